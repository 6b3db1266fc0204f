// The device's command set: one operation per device command, each a single
// exchange on the client's command channel with its own answer parsing.
#include "src/client/device_commands.h"

#include "src/client/client.h"
#include "src/client/device_limits.h"

namespace kiv {

namespace {

// A whole number as the device writes it; empty for anything else.
std::optional<qint64> parse_int(const QString &text) {
    // Trims surrounding whitespace first, so "42\n" gives 42, while "4x" or an empty answer gives
    // no value.
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Expects exactly two space-separated fields, each holding a colon and taking the text after the
// first colon as a number. For example, "a:3.9 b:80" gives {3.9, 80.0}. Any other shape gives {0,
// 0}, the same pair a failed exchange yields.
std::pair<double, double> parse_battery(const QString &text) {
    const QStringList fields = text.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (fields.size() != 2) return {0.0, 0.0};
    double values[2] = {0.0, 0.0};
    for (int i = 0; i < 2; ++i) {
        const QStringList parts = fields[i].split(QLatin1Char(':'));
        if (parts.size() < 2) return {0.0, 0.0};
        bool ok = false;
        values[i] = parts[1].toDouble(&ok);
        if (!ok) return {0.0, 0.0};
    }
    return {values[0], values[1]};
}

// "k1,v1;k2,v2" gives two entries in arrival order. A part without exactly one comma discards
// everything read so far. A trailing ';' leaves an empty last part, so "k,v;" also gives an empty
// map.
DeviceInfo parse_device_info(const QString &text) {
    DeviceInfo info;
    if (text.isEmpty()) return info;
    for (const QString &part : text.split(QLatin1Char(';'))) {
        const QStringList kv = part.split(QLatin1Char(','));
        if (kv.size() != 2) return DeviceInfo();
        info.insert(kv[0], kv[1]);
    }
    return info;
}

}  // namespace

// Uses the client's logger name, so these messages sit with the client's own.
DeviceCommands::DeviceCommands(Client &link) : link_(link), log_(get_logger("src.client.client")) {}

// ---- answers ------------------------------------------------------------------------

ClientFuture<std::pair<double, double>> DeviceCommands::get_battery() {
    using Battery = std::pair<double, double>;
    // The same zero pair stands for a missing answer and an unparsable one, and it is also handed
    // to call.
    const Battery zero{0.0, 0.0};
    return link_.call<Battery>("get_battery", [this, zero]() -> std::optional<Battery> {
        const auto text = link_.answer(QStringLiteral("BATT"), link_.timings().battery_s);
        return text ? parse_battery(*text) : zero;
    }, zero);
}

ClientFuture<QString> DeviceCommands::get_bootreason() {
    // An unanswered BOOTREASON leaves the optional empty, so callers cannot tell it apart from a
    // refused call.
    return link_.call<QString>("get_bootreason", [this] {
        return link_.answer(QStringLiteral("BOOTREASON"), link_.timings().bootreason_s);
    }, std::nullopt);
}

ClientFuture<QString> DeviceCommands::get_version() {
    return link_.call<QString>("get_version", [this] {
        return link_.answer(QStringLiteral("VERSION"), link_.timings().version_s);
    }, std::nullopt);
}

ClientFuture<QString> DeviceCommands::get_serial_number() {
    return link_.call<QString>("get_serial_number", [this] {
        return link_.answer(QStringLiteral("SERIAL"), link_.timings().serial_number_s);
    }, std::nullopt);
}

ClientFuture<bool> DeviceCommands::get_mirror() {
    return link_.call<bool>("get_mirror", [this]() -> std::optional<bool> {
        const auto text = link_.answer(QStringLiteral("MIRROR"), link_.timings().get_mirror_s);
        // A missing or non-numeric answer returns false and leaves the client's mirroring flag as
        // it was. Any nonzero number counts as on, so "2" gives true.
        const auto value = text ? parse_int(*text) : std::nullopt;
        if (!value) return false;
        link_.set_mirroring(*value != 0);
        return *value != 0;
    }, false);
}

ClientFuture<bool> DeviceCommands::get_usb_power() {
    return link_.call<bool>("get_usb_power", [this]() -> std::optional<bool> {
        const auto text = link_.answer(QStringLiteral("USBPWR"), link_.timings().usb_power_s);
        const auto value = text ? parse_int(*text) : std::nullopt;
        // Only a readable nonzero number gives true; silence and garbage both read as off.
        return value && *value != 0;
    }, false);
}

ClientFuture<DeviceInfo> DeviceCommands::get_device_info() {
    return link_.call<DeviceInfo>("get_device_info", [this]() -> std::optional<DeviceInfo> {
        const auto text = link_.answer(QStringLiteral("DEVICE_INFO"), link_.timings().device_info_s);
        // A failed exchange and a malformed answer both end as an empty DeviceInfo.
        return text ? parse_device_info(*text) : DeviceInfo();
    }, DeviceInfo());
}

ClientFuture<QStringList> DeviceCommands::file_list(const QString &dir) {
    return link_.call<QStringList>("file_list", [this, dir]() -> std::optional<QStringList> {
        // The directory follows a single space, so the default sends "FILE LS /".
        const auto text = link_.answer(QStringLiteral("FILE LS ") + dir, link_.timings().file_list_s);
        // An empty directory, a failed exchange and the device's "Error" all give the same empty
        // list.
        if (!text || text->isEmpty() || *text == QLatin1String("Error")) return QStringList();
        return text->split(QLatin1Char(' '));
    }, QStringList());
}

ClientFuture<QByteArray> DeviceCommands::get_screenshot() {
    return link_.call<QByteArray>("get_screenshot", [this]() -> std::optional<QByteArray> {
        // The final true keeps the channel's reader paused after the size line, so the raw picture
        // bytes are read here. Every exit after a successful answer must therefore unpause it.
        const auto text = link_.answer(QStringLiteral("SCREENSHOT"), link_.timings().screenshot_s, true);
        if (!text) return QByteArray();  // the failed exchange released the reader
        const auto size = parse_int(*text);
        // A negative or unreadable size means there is nothing to read. The reader is released and
        // no bytes are consumed.
        if (!size || *size < 0) {
            link_.channel().unpause();
            return QByteArray();
        }
        log_->debug("Screenshot size: {}", *size);
        if (*size > kMaxScreenBytes) {
            // Refused before a byte is read: no screen of the device is that large.
            log_->error("Refusing a screenshot of {} bytes: no screen of the device holds more than {} bytes", *size,
                        kMaxScreenBytes);
            // Drops whatever the device has already sent of the oversized picture before the
            // reader resumes.
            if (const auto port = link_.port()) port->reset_input_buffer();
            link_.channel().unpause();
            return QByteArray();
        }
        // Gives up when no byte arrives for download_idle_s. A stall then yields an empty array
        // through value_or rather than a partial picture.
        const auto bytes = link_.read_exactly(*size, link_.timings().download_idle_s);
        // Unpaused whether or not the read completed, so the channel can take answers again.
        link_.channel().unpause();
        return bytes.value_or(QByteArray());
    }, QByteArray());
}

// ---- acks ---------------------------------------------------------------------------

ClientFuture<bool> DeviceCommands::ack_operation(const char *name, const char *command,
                                                 double ClientTimings::*wait) {
    // wait is a pointer to a member of ClientTimings, so the lambda reads the timing in force when
    // it runs. For example, &ClientTimings::remote_s gives 1.0 s by default. The name and command
    // are string literals, which live for the whole program.
    return link_.call<bool>(name, [this, command, wait]() -> std::optional<bool> {
        return link_.ack(QString::fromLatin1(command), link_.timings().*wait);
    }, false);
}

ClientFuture<bool> DeviceCommands::get_connect() {
    // The keep-alive uses its own wait, connect_s, which is longer than the 1 s of the remote
    // keys.
    return ack_operation("get_connect", "CONNECT", &ClientTimings::connect_s);
}

ClientFuture<bool> DeviceCommands::remote_up() {
    return ack_operation("remote_up", "UP", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_down() {
    return ack_operation("remote_down", "DOWN", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_left() {
    return ack_operation("remote_left", "LEFT", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_right() {
    return ack_operation("remote_right", "RIGHT", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_enter() {
    return ack_operation("remote_enter", "ENTER", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_back() {
    return ack_operation("remote_back", "BACK", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::remote_unpair() {
    return ack_operation("remote_unpair", "UNPAIRPT", &ClientTimings::remote_s);
}

ClientFuture<bool> DeviceCommands::allow_off() {
    return ack_operation("allow_off", "ALLOWOFF", &ClientTimings::power_s);
}

ClientFuture<bool> DeviceCommands::sleep_off() {
    return ack_operation("sleep_off", "SLEEPOFF", &ClientTimings::power_s);
}

ClientFuture<bool> DeviceCommands::enable_logging() {
    return ack_operation("enable_logging", "LOGGING_ON", &ClientTimings::logging_s);
}

ClientFuture<bool> DeviceCommands::disable_logging() {
    return ack_operation("disable_logging", "LOGGING_OFF", &ClientTimings::logging_s);
}

ClientFuture<bool> DeviceCommands::set_mirror(bool enable) {
    return link_.call<bool>("set_mirror", [this, enable]() -> std::optional<bool> {
        const QString command = enable ? QStringLiteral("MIRROR 1") : QStringLiteral("MIRROR 0");
        // The client is told of the switch only after the device echoed it, so a lost ack leaves
        // the client's mirroring view unchanged.
        const bool ok = link_.ack(command, link_.timings().set_mirror_s);
        if (ok) link_.mirroring_switched(enable);
        return ok;
    }, false);
}

// ---- link changes -------------------------------------------------------------------

void DeviceCommands::program_now() {
    // No answer is awaited. The channel is stopped right after the write, so nothing more is sent
    // over it.
    link_.channel().write(QStringLiteral("PROGRAM"));
    link_.channel().stop();
}

QFuture<void> DeviceCommands::program() {
    // Without a type argument this is a void future: it carries no value and no fallback.
    return link_.call("program", [this] { program_now(); });
}

// The ack is returned only after stop_for_restart, so by the time the future completes the link
// has already ended.
ClientFuture<bool> DeviceCommands::restart() {
    return link_.call<bool>("restart", [this]() -> std::optional<bool> {
        const bool ok = link_.ack(QStringLiteral("RESTART"), link_.timings().restart_s);
        link_.stop_for_restart();  // whatever the answer: the device goes away either way
        return ok;
    }, false);
}

}  // namespace kiv
