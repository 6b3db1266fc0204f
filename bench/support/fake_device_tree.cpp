/*
 * Builds a Linux-like layout of sysfs, /dev and udev folders inside a temporary folder, so that
 * the serial port search can run against ports that appear and vanish. The constructor makes the
 * fixed folders. plug() writes a USB device's attribute files, then its tty class entry with a
 * device link and a dev number, and only then the node; unplug() removes the node before the class
 * entry. add_platform_port() makes a terminal whose device link leads under platform.
 * manager_runs() and manager_set_up() create the udev folder and the per-device data file that
 * folders() already names.
 */
#include "bench/support/fake_device_tree.h"

#include <QDir>
#include <QFile>

namespace kiv::bench {
namespace {

// Succeeds only when the file opens and every byte is written, so an empty text counts as written.
bool write(const QString &path, const QByteArray &text) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(text) == text.size();
}

}  // namespace

FakeDeviceTree::FakeDeviceTree() {
    QDir().mkpath(path(QStringLiteral("sys/class/tty")));
    QDir().mkpath(path(QStringLiteral("sys/devices")));
    QDir().mkpath(path(QStringLiteral("dev")));
}

SerialDeviceFolders FakeDeviceTree::folders() const {
    SerialDeviceFolders f;
    f.sys_class_tty = path(QStringLiteral("sys/class/tty"));
    f.dev = path(QStringLiteral("dev"));
    f.udev = path(QStringLiteral("run/udev"));
    return f;
}

bool FakeDeviceTree::plug(const QString &tty, const FakeUsbPort &port, int minor) {
    const QString usb = path(QStringLiteral("sys/devices/usb1/") + port.usb_device);
    const QString interface = usb + QLatin1Char('/') + port.usb_device + QStringLiteral(":1.") +
                              QString::number(port.interface);
    // For a converter the terminal folder sits one level below the interface folder, as in
    // sys/devices/usb1/1-2/1-2:1.0/ttyUSB0; otherwise the device link leads to the interface
    // folder itself.
    const QString device = port.converter ? interface + QLatin1Char('/') + tty : interface;
    if (!QDir().mkpath(device)) return false;
    // IDs are written as four lowercase hex digits, padded with zeros, so 0x303A becomes 303a.
    const auto hex = [](quint16 id) { return QByteArray::number(id, 16).rightJustified(4, '0'); };
    bool ok = write(usb + QStringLiteral("/idVendor"), hex(port.vid) + '\n') &&
              write(usb + QStringLiteral("/idProduct"), hex(port.pid) + '\n') &&
              (port.product.isEmpty() || write(usb + QStringLiteral("/product"), port.product.toUtf8() + '\n')) &&
              (port.serial.isEmpty() || write(usb + QStringLiteral("/serial"), port.serial.toUtf8() + '\n'));
    const QString entry = path(QStringLiteral("sys/class/tty/") + tty);
    // The dev file holds major 166 and the given minor, the same pair that manager_set_up() uses
    // to name the udev data file.
    ok = ok && QDir().mkpath(entry) && QFile::link(device, entry + QStringLiteral("/device")) &&
         write(entry + QStringLiteral("/dev"), "166:" + QByteArray::number(minor) + '\n');
    if (!ok) return false;
    const QString node = path(QStringLiteral("dev/") + tty);
    // With a node_target the node is a symbolic link to it; otherwise it is an empty regular file.
    return port.node_target.isEmpty() ? write(node, QByteArray()) : QFile::link(port.node_target, node);
}

bool FakeDeviceTree::unplug(const QString &tty) {
    // Whether the node was removed does not count; only removing the class entry decides the
    // result.
    QFile::remove(path(QStringLiteral("dev/") + tty));
    return QDir(path(QStringLiteral("sys/class/tty/") + tty)).removeRecursively();
}

bool FakeDeviceTree::add_platform_port(const QString &tty) {
    const QString device = path(QStringLiteral("sys/devices/platform/serial8250"));
    const QString entry = path(QStringLiteral("sys/class/tty/") + tty);
    return QDir().mkpath(device) && QDir().mkpath(entry) && QFile::link(device, entry + QStringLiteral("/device")) &&
           write(path(QStringLiteral("dev/") + tty), QByteArray());
}

bool FakeDeviceTree::manager_runs() {
    return QDir().mkpath(path(QStringLiteral("run/udev/data"))) && write(path(QStringLiteral("run/udev/control")), {});
}

bool FakeDeviceTree::manager_set_up(int minor) {
    return write(path(QStringLiteral("run/udev/data/c166:") + QString::number(minor)), "E:ID_MODEL=x\n");
}

}  // namespace kiv::bench
