// Whether a serial port is there, and which appearance of it: a device that
// restarts takes its port away and brings up a new one (often under the same
// name), and the client must not take the old one for the new.
#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

struct PortPresence {
    bool present = false;
    // Tells one appearance of the port from the next; empty where the
    // platform gives nothing to tell them apart (then only absence counts).
    QByteArray identity;

    // True when `now` is not the appearance this record describes: the port
    // is gone, or a new one stands under the same name.
    bool superseded_by(const PortPresence &now) const {
        return !now.present || (!identity.isEmpty() && now.identity != identity);
    }
};

PortPresence port_presence(const QString &port_name);

}  // namespace kiv
