/*
 * Lists serial ports and picks out the Kiv Reader and USB JTAG ports. Listing goes through
 * replaceable providers and device folders, all swapped under one mutex. Without a provider, Linux
 * scans sysfs and the device folder itself, Windows asks PowerShell for WMI records, and other
 * systems use QSerialPortInfo. The select_* functions are pure filters over lists they are given;
 * the find_* functions feed them the current lists. The wait_for_* functions repeat a finder until
 * it yields a port, sleeping on a PortWatch on Linux and polling every 100 ms otherwise.
 */
#include "src/serial/ports.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPortInfo>

#include "src/logging_config/logging_config.h"
#include "src/serial/port_watch.h"

namespace kiv {

namespace {

// A function-local static, so the logger is fetched once, on first use, with thread-safe
// initialization.
std::shared_ptr<spdlog::logger> logger() {
    static const auto log = get_logger("src.serial.ports");
    return log;
}

// Guards both providers and device_folders. Readers copy a provider under the lock and call it
// only after releasing it, so a slow provider does not block the setters.
std::mutex provider_mutex;
PortListProvider port_list_provider;
WmiQueryProvider wmi_query_provider;

SerialDeviceFolders device_folders;  // guarded by provider_mutex

QByteArray read_small_file(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    // Reads at most 4096 bytes and trims the trailing newline that sysfs values end with. A file
    // that cannot be opened gives the same empty result as an empty one.
    return file.read(4096).trimmed();
}

std::optional<quint16> hex_id(const QByteArray &text) {
    bool ok = false;
    const uint value = text.toUInt(&ok, 16);
    // For example "1a2b" gives 6699. Text that is not hex, or is above ffff, gives nothing, and
    // usb_serial_port then skips the port.
    return ok && value <= 0xffff ? std::optional<quint16>(quint16(value)) : std::nullopt;
}

// The USB serial port `name` of the kernel's device tree, or nothing when it
// is no USB port, has no node yet or is not set up yet.
std::optional<PortInfo> usb_serial_port(const SerialDeviceFolders &folders, const QString &name, bool manager_runs) {
    // The node path, for example the device folder plus "/ttyACM0"; a port whose node is not there
    // yet is not listed.
    const QString node = folders.dev + QLatin1Char('/') + name;
    const QFileInfo node_info(node);
    if (!node_info.exists()) return std::nullopt;
    const QString tty = folders.sys_class_tty + QLatin1Char('/') + name;
    if (manager_runs) {
        // Until the device manager has set the port up, its node may not
        // have the rights it will have: it is taken only then, or when the
        // manager has not done so 2 seconds after the node appeared.
        const QByteArray number = read_small_file(tty + QStringLiteral("/dev"));
        // The sysfs "dev" file holds "major:minor", and the manager's record for it is "c"
        // followed by that text. For example, "166:0" leads to data/c166:0.
        const bool set_up = !number.isEmpty() &&
                            QFileInfo::exists(folders.udev + QStringLiteral("/data/c") + QString::fromLatin1(number));
        // A node whose metadata changed 500 ms ago and has no record is skipped for now. A scan
        // more than 2000 ms after that change takes it even without a record.
        if (!set_up && node_info.metadataChangeTime().msecsTo(QDateTime::currentDateTime()) < 2000)
            return std::nullopt;
    }
    // The terminal's device is its USB interface ("1-2:1.0"); a ttyUSB node
    // sits one level below it. The USB device holds the interface.
    QString interface = QFileInfo(tty + QStringLiteral("/device")).canonicalFilePath();
    // An empty canonical path means the device link could not be resolved, which happens for
    // terminals that are not on a bus.
    if (interface.isEmpty()) return std::nullopt;
    // For a ttyUSB port the link resolves to a folder like ".../1-2:1.0/ttyUSB0", so one step up
    // reaches the interface. For ttyACM the link already is the interface.
    if (QFileInfo(interface).fileName().startsWith(QLatin1String("tty"))) interface = QFileInfo(interface).path();
    // The interface's parent folder is the USB device, which holds idVendor, idProduct, product
    // and serial.
    const QString usb = QFileInfo(interface).path();
    const auto vid = hex_id(read_small_file(usb + QStringLiteral("/idVendor")));
    const auto pid = hex_id(read_small_file(usb + QStringLiteral("/idProduct")));
    if (!vid || !pid) return std::nullopt;
    PortInfo p;
    p.device = node;
    p.description = QString::fromUtf8(read_small_file(usb + QStringLiteral("/product")));
    // "n/a" replaces an empty product name, matching what the non-Linux listing puts there.
    if (p.description.isEmpty()) p.description = QStringLiteral("n/a");
    p.serial_number = QString::fromUtf8(read_small_file(usb + QStringLiteral("/serial")));
    const QString location = QFileInfo(interface).fileName();
    // The location is the interface folder's name, and only when it has the
    // "bus-port:config.interface" form with a colon; otherwise the hwid has no LOCATION part.
    p.hwid = format_usb_hwid(vid, pid, p.serial_number, location.contains(QLatin1Char(':')) ? location : QString());
    return p;
}

std::vector<PortInfo> system_serial_ports() {
#if defined(Q_OS_LINUX)
    // Linux uses its own sysfs scan, so the device-manager readiness check applies here too.
    return scan_usb_serial_ports(serial_device_folders());
#else
    std::vector<PortInfo> ports;
    for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
        PortInfo p;
#if defined(Q_OS_WIN)
        // On Windows the device is the bare COM name, which is what the WMI DeviceID and
        // port_exists compare against. Elsewhere it is the full path.
        p.device = info.portName();
#else
        p.device = info.systemLocation();
#endif
        p.description = info.description().isEmpty() ? QStringLiteral("n/a") : info.description();
        p.serial_number = info.serialNumber();
        // If only one of the two ids is known, the other is formatted as 0000. With neither known,
        // the hwid is just "n/a", so hwid matches cannot hit it.
        if (info.hasVendorIdentifier() || info.hasProductIdentifier()) {
            p.hwid = format_usb_hwid(
                info.hasVendorIdentifier() ? std::optional<quint16>(info.vendorIdentifier()) : std::nullopt,
                info.hasProductIdentifier() ? std::optional<quint16>(info.productIdentifier()) : std::nullopt,
                p.serial_number, QString());
        } else {
            p.hwid = QStringLiteral("n/a");
        }
        ports.push_back(p);
    }
    return ports;
#endif
}

// Reads Win32_SerialPort through PowerShell's CIM cmdlets: one line per record,
// DeviceID and PNPDeviceID separated by a tab. Runs only on Windows.
std::vector<WmiSerialPort> system_wmi_serial_ports() {
    std::vector<WmiSerialPort> records;
    // Off Windows this returns an empty list without starting a process.
    if (current_port_platform() != PortPlatform::Windows) return records;
    QProcess ps;
    ps.start(QStringLiteral("powershell"),
             {QStringLiteral("-NoProfile"), QStringLiteral("-NonInteractive"), QStringLiteral("-Command"),
              QStringLiteral("Get-CimInstance -Query 'SELECT * FROM Win32_SerialPort' | "
                             "ForEach-Object { \"$($_.DeviceID)`t$($_.PNPDeviceID)\" }")});
    // Waits up to 10 seconds. On timeout or a crash the process is killed and briefly awaited
    // before being destroyed, and the failure gives an empty list. A normal exit with any exit
    // code is still parsed.
    if (!ps.waitForFinished(10000) || ps.exitStatus() != QProcess::NormalExit) {
        ps.kill();
        ps.waitForFinished(1000);
        logger()->warn("Serial port query failed: {}", ps.errorString().toStdString());
        return records;
    }
    const QString out = QString::fromLocal8Bit(ps.readAllStandardOutput());
    for (const QString &line : out.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        // trimmed() also strips the carriage return that ends each Windows output line.
        const QStringList fields = line.trimmed().split(QLatin1Char('\t'));
        // A record needs a DeviceID. A missing or empty PNPDeviceID leaves pnp_device_id absent,
        // and such a record never matches an id search.
        if (fields.isEmpty() || fields[0].isEmpty()) continue;
        WmiSerialPort rec;
        rec.device_id = fields[0];
        if (fields.size() > 1 && !fields[1].isEmpty()) rec.pnp_device_id = fields[1];
        records.push_back(rec);
    }
    return records;
}

}  // namespace

PortPlatform current_port_platform() {
#if defined(Q_OS_WIN)
    return PortPlatform::Windows;
#elif defined(Q_OS_MACOS)
    return PortPlatform::Mac;
#else
    return PortPlatform::Linux;
#endif
}

std::vector<PortInfo> scan_usb_serial_ports(const SerialDeviceFolders &folders) {
    std::vector<PortInfo> ports;
    // Whether the device manager runs is decided once per scan, from its control file.
    const bool manager_runs = QFileInfo::exists(folders.udev + QStringLiteral("/control"));
    // One read of the folder; only the USB serial names are looked at further.
    QDirIterator names(folders.sys_class_tty, {QStringLiteral("ttyACM*"), QStringLiteral("ttyUSB*")},
                       QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    while (names.hasNext()) {
        names.next();
        if (auto port = usb_serial_port(folders, names.fileName(), manager_runs)) ports.push_back(*port);
    }
    return ports;
}

SerialDeviceFolders serial_device_folders() {
    std::lock_guard lock(provider_mutex);
    // Returns a copy, so callers use a consistent set even if the folders are replaced meanwhile.
    return device_folders;
}

void set_serial_device_folders(const SerialDeviceFolders &folders) {
    std::lock_guard lock(provider_mutex);
    device_folders = folders;
}

std::vector<PortInfo> list_serial_ports() {
    PortListProvider provider;
    {
        std::lock_guard lock(provider_mutex);
        provider = port_list_provider;
    }
    // An installed provider fully replaces the system listing; an empty function means none is
    // set.
    return provider ? provider() : system_serial_ports();
}

std::vector<WmiSerialPort> query_wmi_serial_ports() {
    WmiQueryProvider provider;
    {
        std::lock_guard lock(provider_mutex);
        provider = wmi_query_provider;
    }
    return provider ? provider() : system_wmi_serial_ports();
}

void set_port_list_provider(PortListProvider provider) {
    std::lock_guard lock(provider_mutex);
    port_list_provider = std::move(provider);
}

void set_wmi_query_provider(WmiQueryProvider provider) {
    std::lock_guard lock(provider_mutex);
    wmi_query_provider = std::move(provider);
}

QString format_usb_hwid(std::optional<quint16> vid, std::optional<quint16> pid, const QString &serial_number,
                        const QString &location) {
    // For example, vid 0x1a2b with no pid gives "USB VID:PID=1A2B:0000". Only this prefix is
    // upper-cased, so the serial number and location keep their case.
    QString text = QStringLiteral("USB VID:PID=%1:%2")
                       .arg(vid.value_or(0), 4, 16, QLatin1Char('0'))
                       .arg(pid.value_or(0), 4, 16, QLatin1Char('0'))
                       .toUpper();
    if (!serial_number.isEmpty()) text += QStringLiteral(" SER=") + serial_number;
    if (!location.isEmpty()) text += QStringLiteral(" LOCATION=") + location;
    return text;
}

QStringList select_ports(const std::vector<PortInfo> &ports, const PortMatch &match_func, const PortSortKey &sort) {
    std::vector<PortInfo> kept;
    for (const auto &p : ports) {
        if (match_func(p)) kept.push_back(p);
    }
    // The stable sort keeps the listing order among equal keys. Without a sort key, the listing
    // order is kept as it is.
    if (sort) {
        std::stable_sort(kept.begin(), kept.end(),
                         [&](const PortInfo &a, const PortInfo &b) { return sort(a) < sort(b); });
    }
    QStringList names;
    for (const auto &p : kept) names << p.device;
    return names;
}

QStringList select_windows_com_ports(const std::vector<WmiSerialPort> &records, const std::vector<PortInfo> &ports,
                                     const QString &vid, const QString &pid,
                                     const std::optional<QString> &serial_number) {
    // Compiled once. It captures the hex interface number after "MI_" in the PNPDeviceID.
    static const QRegularExpression interface_re(QStringLiteral("MI_([0-9A-F]+)"));
    // The ids are matched as text with the casing given, for example "VID_1A2B&PID_3C4D" as a
    // substring of the PNPDeviceID.
    const QString id_text = QStringLiteral("VID_") + vid + QStringLiteral("&PID_") + pid;
    std::vector<std::pair<QString, QString>> found;  // (COM name, interface number)
    for (const auto &rec : records) {
        // Every record is logged, including those the filters below drop.
        logger()->info("Found COM port: {} {}", rec.device_id.toStdString(),
                       rec.pnp_device_id.value_or(QStringLiteral("None")).toStdString());
        if (!rec.pnp_device_id || !rec.pnp_device_id->contains(id_text)) continue;
        const auto m = interface_re.match(*rec.pnp_device_id);
        // Interface numbers are compared as text, so "00" comes before "02", and "Unknown" sorts
        // after any number made of digits or capital hex letters.
        const QString interface_number = m.hasMatch() ? m.captured(1) : QStringLiteral("Unknown");
        if (serial_number) {
            QString found_serial;
            bool listed = false;
            for (const auto &p : ports) {
                if (p.device == rec.device_id) {
                    found_serial = p.serial_number;
                    listed = true;
                    break;
                }
            }
            // When a serial number is asked for, a record whose COM name is not in the listing, or
            // whose listed serial differs even in case, is dropped.
            if (!listed || found_serial != *serial_number) {
                logger()->info("Skipping {} ({} != {})", rec.device_id.toStdString(), serial_number->toStdString(),
                               listed ? found_serial.toStdString() : std::string("None"));
                continue;
            }
        }
        found.emplace_back(rec.device_id, interface_number);
    }
    // Ordering by interface number decides which port is index 0 (control) and which is index 1
    // (logging). Records with equal numbers keep their WMI order.
    std::stable_sort(found.begin(), found.end(), [](const auto &a, const auto &b) { return a.second < b.second; });
    QStringList names;
    for (const auto &f : found) names << f.first;
    return names;
}

QStringList select_kivreader_ports(PortPlatform platform, const std::vector<PortInfo> &ports,
                                   const std::vector<WmiSerialPort> &records) {
    // On Windows the reader is found by ids and serial number in the WMI records; elsewhere by its
    // description, ordered by device path.
    if (platform == PortPlatform::Windows) {
        return select_windows_com_ports(records, ports, QLatin1String(kKivReaderVid),
                                        QLatin1String(kKivReaderPid), QLatin1String(kKivReaderSerialNumber));
    }
    const QString name = QLatin1String(kKivReaderDescription);
    return select_ports(
        ports, [&](const PortInfo &p) { return p.description.contains(name); },
        [](const PortInfo &p) { return p.device; });
}

QStringList select_usb_jtag_ports(PortPlatform platform, const std::vector<PortInfo> &ports) {
    if (platform == PortPlatform::Windows) {
        // On Windows the JTAG port is recognized by a substring of its hwid rather than its
        // description.
        const QString hwid = QLatin1String(kUsbJtagHwid);
        return select_ports(
            ports, [&](const PortInfo &p) { return p.hwid.contains(hwid); },
            [](const PortInfo &p) { return p.device; });
    }
    const QString name = QLatin1String(kUsbJtagDescription);
    return select_ports(
        ports, [&](const PortInfo &p) { return p.description.contains(name); },
        [](const PortInfo &p) { return p.device; });
}

std::optional<QString> port_by_index(const QStringList &ports, int index) {
    // A negative index or one past the end gives nothing. For example, index 1 of a one-port list
    // is absent.
    if (index >= 0 && index < ports.size()) return ports[index];
    return std::nullopt;
}

QStringList find_windows_com_ports(const QString &vid, const QString &pid,
                                   const std::optional<QString> &serial_number) {
    const auto records = query_wmi_serial_ports();
    // The serial number look-up needs the enumeration only when asked for.
    const auto ports = serial_number ? list_serial_ports() : std::vector<PortInfo>{};
    return select_windows_com_ports(records, ports, vid, pid, serial_number);
}

QStringList find_ports_matching(const PortMatch &match_func, const PortSortKey &sort) {
    return select_ports(list_serial_ports(), match_func, sort);
}

QStringList find_ports_by_device_name(const QString &name) {
    return find_ports_matching([&](const PortInfo &p) { return p.description.contains(name); },
                               [](const PortInfo &p) { return p.device; });
}

QStringList find_ports_by_hwid(const QString &hwid) {
    return find_ports_matching([&](const PortInfo &p) { return p.hwid.contains(hwid); },
                               [](const PortInfo &p) { return p.device; });
}

QStringList find_kivreader_ports() {
    const PortPlatform platform = current_port_platform();
    if (platform == PortPlatform::Windows) {
        return find_windows_com_ports(QLatin1String(kKivReaderVid), QLatin1String(kKivReaderPid),
                                      QString::fromLatin1(kKivReaderSerialNumber));
    }
    return find_ports_by_device_name(QLatin1String(kKivReaderDescription));
}

std::optional<QString> find_kivreader_control_port() { return port_by_index(find_kivreader_ports(), 0); }

// With only one reader port found, the logging port is absent while the control port is present.
std::optional<QString> find_kivreader_logging_port() { return port_by_index(find_kivreader_ports(), 1); }

QStringList find_usb_jtag_ports() { return select_usb_jtag_ports(current_port_platform(), list_serial_ports()); }

std::optional<QString> find_usb_jtag_port() { return port_by_index(find_usb_jtag_ports(), 0); }

// Looks at once, then every 100 ms. It gives up only after a failed look at or past the timeout,
// so a timeout of 0 makes exactly one look.
std::optional<QString> wait_for_not_none(const std::function<std::optional<QString>()> &find_port, double timeout) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (;;) {
        if (auto port = find_port()) return port;
        const std::chrono::duration<double> elapsed = clock::now() - start;
        if (elapsed.count() >= timeout) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

std::optional<QString> wait_for_port_change(const std::function<std::optional<QString>()> &find_port,
                                            double timeout) {
    bool replaced = false;
    {
        std::lock_guard lock(provider_mutex);
        // With a provider installed, file events say nothing about the ports it lists, so polling
        // is used instead.
        replaced = bool(port_list_provider);
    }
    if (replaced || current_port_platform() != PortPlatform::Linux) return wait_for_not_none(find_port, timeout);
    // Watching before the first look: a port that comes in between is seen.
    PortWatch watch(serial_device_folders());
    if (!watch.armed()) return wait_for_not_none(find_port, timeout);
    using clock = std::chrono::steady_clock;
    // The timeout is in seconds as a double; for example, 1.5 becomes a deadline 1500 ms away.
    const auto deadline = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    for (;;) {
        if (auto port = find_port()) return port;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return std::nullopt;
        // A true result only means something changed, so the loop looks again. A false result
        // means the time ran out or the watch failed.
        if (!watch.wait(int(left))) return find_port();  // the time is up: one last look
    }
}

std::optional<QString> wait_for_kivreader_control_port(double timeout) {
    auto port = wait_for_port_change(find_kivreader_control_port, timeout);
    // Said once while the device stays away, however often it is looked for.
    if (!port) device_search_quieter().log(logger(), spdlog::level::warn, "Kiv Reader control not found");
    return port;
}

std::optional<QString> wait_for_kivreader_logging_port(double timeout) {
    auto port = wait_for_port_change(find_kivreader_logging_port, timeout);
    // Unlike the control port search, this warning is logged on every failed search.
    if (!port) logger()->warn("Kiv Reader logger not found");
    return port;
}

std::optional<QString> wait_for_usb_jtag_port(double timeout) {
    auto port = wait_for_port_change(find_usb_jtag_port, timeout);
    if (!port) logger()->warn("USB JTAG not found");
    return port;
}

bool port_exists(const QString &name) {
    // An empty name never counts as present.
    if (name.isEmpty()) return false;
    // Outside Windows, any existing path counts, without checking that it is a serial device. On
    // Windows the names are compared without case, so "com3" matches "COM3".
    if (current_port_platform() != PortPlatform::Windows) return QFileInfo::exists(name);
    for (const PortInfo &port : list_serial_ports())
        if (port.device.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

}  // namespace kiv
