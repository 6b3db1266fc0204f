// Finding the device's serial ports (control, logging, USB JTAG for programming).
// Selection is pure functions over port lists; find_* feed them the live (test-
// replaceable) enumeration; wait_* wake on the system's hot-plug events where
// there are any (Linux), and poll in 0.1 s steps elsewhere.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace kiv {

// What the search reads of one enumerated serial port.
struct PortInfo {
    QString device;         // device path (macOS, Linux) or COM name (Windows)
    QString description;    // USB product text on macOS and Linux
    QString hwid;           // e.g. "USB VID:PID=303A:1001 SER=... LOCATION=1-2:1.0", or "n/a"
    QString serial_number;  // USB serial number, empty when unknown
};

// One Win32_SerialPort record of the Windows management query.
struct WmiSerialPort {
    QString device_id;                     // COM port name
    std::optional<QString> pnp_device_id;  // plug-and-play instance path, may be missing
};

enum class PortPlatform { Linux, Mac, Windows };
PortPlatform current_port_platform();

inline constexpr const char *kKivReaderVid = "303A";
inline constexpr const char *kKivReaderPid = "4002";
inline constexpr const char *kKivReaderSerialNumber = "KIVREADER";
inline constexpr const char *kKivReaderDescription = "Kiv Reader";
inline constexpr const char *kUsbJtagHwid = "USB VID:PID=303A:1001";
inline constexpr const char *kUsbJtagDescription = "USB JTAG/serial debug unit";

// ---- the Linux enumeration ---------------------------------------------------
// Where the system's serial devices are found on Linux; tests point these at
// folders of their own.
struct SerialDeviceFolders {
    QString sys_class_tty = QStringLiteral("/sys/class/tty");  // the kernel's terminals
    QString dev = QStringLiteral("/dev");                       // their device nodes
    // The device manager's state: "control" while it runs, and "data/c<major>:<minor>"
    // once it has set a device up (its node's rights among other things).
    QString udev = QStringLiteral("/run/udev");
};

// The USB serial ports (ttyACM*, ttyUSB*) under `folders`, read from the
// kernel's device tree: the node in `dev`, the USB product text as the
// description, the hardware id text and the USB serial number. Only these
// names are looked at, never every terminal. A port whose node is not there
// yet, or that the running device manager has not finished setting up (for
// at most 2 seconds after its node appeared), is left out.
std::vector<PortInfo> scan_usb_serial_ports(const SerialDeviceFolders &folders);
SerialDeviceFolders serial_device_folders();
// Test hook: the folders the live enumeration and the waits use on Linux;
// default-constructed folders restore the system's.
void set_serial_device_folders(const SerialDeviceFolders &folders);

// ---- enumeration (live, replaceable) ----------------------------------------
using PortListProvider = std::function<std::vector<PortInfo>()>;
using WmiQueryProvider = std::function<std::vector<WmiSerialPort>()>;

// The system's serial ports, or what the installed provider returns.
std::vector<PortInfo> list_serial_ports();
// The Win32_SerialPort records ("SELECT * FROM Win32_SerialPort"), or what the
// installed provider returns; empty off Windows.
std::vector<WmiSerialPort> query_wmi_serial_ports();
// Test hooks: replace the enumeration / the management query; an empty function
// restores the system's.
void set_port_list_provider(PortListProvider provider);
void set_wmi_query_provider(WmiQueryProvider provider);

// The hardware id text of one USB port in the enumeration's usual form.
QString format_usb_hwid(std::optional<quint16> vid, std::optional<quint16> pid, const QString &serial_number,
                        const QString &location);

// ---- pure selection over lists ---------------------------------------------
using PortMatch = std::function<bool(const PortInfo &)>;
using PortSortKey = std::function<QString(const PortInfo &)>;

// Keeps the ports for which `match_func` holds, ordered (stably, ascending) by
// `sort` when given; returns their device names.
QStringList select_ports(const std::vector<PortInfo> &ports, const PortMatch &match_func,
                         const PortSortKey &sort = {});
// The COM names of the WMI records of device `vid`/`pid`, ordered by interface
// number; with a serial number, ports whose enumerated serial differs are skipped.
QStringList select_windows_com_ports(const std::vector<WmiSerialPort> &records,
                                     const std::vector<PortInfo> &ports, const QString &vid,
                                     const QString &pid, const std::optional<QString> &serial_number);
// The reader's ports for a platform, control port first.
QStringList select_kivreader_ports(PortPlatform platform, const std::vector<PortInfo> &ports,
                                   const std::vector<WmiSerialPort> &records);
// The USB JTAG ports for a platform, in order.
QStringList select_usb_jtag_ports(PortPlatform platform, const std::vector<PortInfo> &ports);

std::optional<QString> port_by_index(const QStringList &ports, int index = 0);

// True when a port of that name is there to be opened: a device node (or a
// link to one) on macOS and Linux, an enumerated COM port on Windows.
bool port_exists(const QString &name);

// ---- live searches ----------------------------------------------------------
QStringList find_windows_com_ports(const QString &vid, const QString &pid,
                                   const std::optional<QString> &serial_number = std::nullopt);
QStringList find_ports_matching(const PortMatch &match_func, const PortSortKey &sort = {});
QStringList find_ports_by_device_name(const QString &name);
QStringList find_ports_by_hwid(const QString &hwid);

QStringList find_kivreader_ports();
std::optional<QString> find_kivreader_control_port();
std::optional<QString> find_kivreader_logging_port();
QStringList find_usb_jtag_ports();
std::optional<QString> find_usb_jtag_port();

// ---- waits ------------------------------------------------------------------
// Calls `find_port` until it yields a port or `timeout` seconds have passed,
// sleeping 0.1 s between calls; calls it at least once.
std::optional<QString> wait_for_not_none(const std::function<std::optional<QString>()> &find_port,
                                         double timeout);
// The same, calling `find_port` again only when the system's serial devices
// changed (Linux, system enumeration); polls as wait_for_not_none where no
// change can be watched or a test replaced the enumeration.
std::optional<QString> wait_for_port_change(const std::function<std::optional<QString>()> &find_port,
                                            double timeout);
// These wait with wait_for_port_change.
std::optional<QString> wait_for_kivreader_control_port(double timeout = 10.0);
std::optional<QString> wait_for_kivreader_logging_port(double timeout = 10.0);
std::optional<QString> wait_for_usb_jtag_port(double timeout = 10.0);

}  // namespace kiv
