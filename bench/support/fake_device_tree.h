// A stand-in for the kernel's device tree and device folder on Linux, for the
// tests and the benchmark of the port search: USB serial ports come and go
// as their entries are made and removed, in the kernel's order.
#pragma once

#include <QString>
#include <QTemporaryDir>

#include "src/serial/ports.h"

namespace kiv::bench {

struct FakeUsbPort {
    QString usb_device = QStringLiteral("1-2");  // the USB device's name in the tree
    int interface = 0;                           // its interface the port belongs to
    quint16 vid = 0x303A;
    quint16 pid = 0x4002;
    QString product = QStringLiteral("Kiv Reader");  // empty: the device gives none
    QString serial = QStringLiteral("KIVREADER");
    bool converter = false;  // a USB serial converter (ttyUSB): the terminal one level below its interface
    QString node_target;     // where the node leads (a pseudo-terminal's link); empty: a plain file
};

class FakeDeviceTree {
public:
    FakeDeviceTree();
    bool valid() const { return dir_.isValid(); }
    // The folders to hand to set_serial_device_folders(); the device
    // manager's folder is absent unless manager_runs() made it.
    SerialDeviceFolders folders() const;

    // The terminal `tty` ("ttyACM0") appears: its entries in the device tree,
    // then its node. `minor` numbers its device for the device manager.
    bool plug(const QString &tty, const FakeUsbPort &port, int minor = 0);
    // The node goes, then the entries.
    bool unplug(const QString &tty);
    // A terminal that is no USB port (a built-in serial port).
    bool add_platform_port(const QString &tty);

    // The device manager runs (its control socket stands for it) and has set
    // up the device numbered 166:`minor`.
    bool manager_runs();
    bool manager_set_up(int minor);

private:
    QString path(const QString &relative) const { return dir_.filePath(relative); }
    QTemporaryDir dir_;
};

}  // namespace kiv::bench
