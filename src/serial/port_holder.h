// Who holds a serial port that this program could not have: the process that
// owns the advisory lock on the port's device node (Linux: /proc/locks), with
// its program name.
#pragma once

#include <optional>

#include <QByteArray>
#include <QString>

namespace kiv {

struct PortHolder {
    qint64 pid = 0;   // 0 when the holder could not be found
    QString program;  // its program name; empty when unknown
};

// The holder of the lock on the node `port_name` leads to; nothing when no
// lock on it is listed (or off Linux).
std::optional<PortHolder> find_port_holder(const QString &port_name);

// The process that holds a lock on the file (`dev_major`:`dev_minor`, `inode`)
// in a /proc/locks text; nothing when none is listed or its owner is unknown.
std::optional<qint64> lock_holder_pid(const QByteArray &proc_locks, unsigned dev_major, unsigned dev_minor,
                                      quint64 inode);

}  // namespace kiv
