// Device client: the command set, one operation per device command, each a
// single exchange on the command channel with its own answer parsing.
#include "src/client/client.h"
#include "src/client/device_limits.h"

namespace kiv {

// ---- exchanges ------------------------------------------------------------------

bool Client::_ack(const QString &command, double timeout) { return commander_->write_with_ack(command, timeout); }

// Returns the device's answer, or nothing when the exchange fails; with `pause_after` set, a
// successful exchange leaves the reader paused, which is why `get_screenshot` calls `unpause` on
// every path after a reply.
std::optional<QString> Client::_answer(const QString &command, double timeout, bool pause_after) {
    return commander_->write_with_response(command, timeout, pause_after);
}

namespace {

// A whole number as the device writes it; empty for anything else.
std::optional<qint64> parse_int(const QString &text) {
    bool ok = false;
    // Surrounding whitespace is trimmed first, so " 12\r" gives 12; "1a" or an empty answer gives
    // nothing.
    const qint64 v = text.trimmed().toLongLong(&ok);
    return ok ? std::optional<qint64>(v) : std::nullopt;
}

// Expects exactly two space-separated "name:value" fields and takes the text after the first colon
// of each, so "A:3.9 B:80" gives {3.9, 80}. Any other shape, or a value that is not a number,
// gives {0, 0}.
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

// Parses "key,value" pairs separated by ';', so "a,1;b,2" gives a→1 and b→2. A single part without
// exactly one comma, such as a trailing ';', discards everything and returns empty info.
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

// ---- answers ------------------------------------------------------------------------

ClientFuture<std::pair<double, double>> Client::get_battery() {
    // The same zero pair stands for no answer, an unparsable answer and a thrown body, so callers
    // cannot tell a failure from a real zero reading.
    const std::pair<double, double> zero{0.0, 0.0};
    return call<std::pair<double, double>>("get_battery", [this, zero]() -> std::optional<std::pair<double, double>> {
        const auto text = _answer(QStringLiteral("BATT"), timings_.battery_s);
        return text ? parse_battery(*text) : zero;
    }, zero);
}

ClientFuture<QString> Client::get_bootreason() {
    // No answer and a thrown body both complete the future with an empty value.
    return call<QString>("get_bootreason", [this] { return _answer(QStringLiteral("BOOTREASON"), timings_.bootreason_s); },
                         std::nullopt);
}

ClientFuture<QString> Client::get_version() {
    return call<QString>("get_version", [this] { return _answer(QStringLiteral("VERSION"), timings_.version_s); }, std::nullopt);
}

ClientFuture<QString> Client::get_serial_number() {
    return call<QString>("get_serial_number", [this] { return _answer(QStringLiteral("SERIAL"), timings_.serial_number_s); },
                         std::nullopt);
}

ClientFuture<bool> Client::get_mirror() {
    return call<bool>("get_mirror", [this]() -> std::optional<bool> {
        const auto text = _answer(QStringLiteral("MIRROR"), timings_.get_mirror_s);
        const auto value = text ? parse_int(*text) : std::nullopt;
        // An unparsable answer reports false but leaves the mirroring flag as it was.
        if (!value) return false;
        // This updates the flag `_ping` checks, so the keep-alive pauses while the device says it
        // mirrors.
        mirroring_.store(*value != 0);
        return *value != 0;
    }, false);
}

ClientFuture<bool> Client::get_usb_power() {
    return call<bool>("get_usb_power", [this]() -> std::optional<bool> {
        const auto text = _answer(QStringLiteral("USBPWR"), timings_.usb_power_s);
        const auto value = text ? parse_int(*text) : std::nullopt;
        // Only a whole number other than 0 counts as powered; no answer or a non-number gives
        // false.
        return value && *value != 0;
    }, false);
}

ClientFuture<DeviceInfo> Client::get_device_info() {
    return call<DeviceInfo>("get_device_info", [this]() -> std::optional<DeviceInfo> {
        const auto text = _answer(QStringLiteral("DEVICE_INFO"), timings_.device_info_s);
        return text ? parse_device_info(*text) : DeviceInfo();
    }, DeviceInfo());
}

ClientFuture<QStringList> Client::file_list(const QString &dir) {
    return call<QStringList>("file_list", [this, dir]() -> std::optional<QStringList> {
        const auto text = _answer(QStringLiteral("FILE LS ") + dir, timings_.file_list_s);
        // An empty answer and the device's "Error" both give an empty list; otherwise names are
        // split at each single space.
        if (!text || text->isEmpty() || *text == QLatin1String("Error")) return QStringList();
        return text->split(QLatin1Char(' '));
    }, QStringList());
}

ClientFuture<QByteArray> Client::get_screenshot() {
    return call<QByteArray>("get_screenshot", [this]() -> std::optional<QByteArray> {
        // `pause_after` keeps the reader from taking the raw image bytes that follow the size
        // line.
        const auto text = _answer(QStringLiteral("SCREENSHOT"), timings_.screenshot_s, true);
        if (!text) return QByteArray();  // the failed exchange released the reader
        const auto size = parse_int(*text);
        // A missing or negative size ends the download; the reader is released because no bytes
        // will be read.
        if (!size || *size < 0) {
            commander_->unpause();
            return QByteArray();
        }
        log_->debug("Screenshot size: {}", *size);
        if (*size > kMaxScreenBytes) {
            // Refused before a byte is read: no screen of the device is that large.
            log_->error("Refusing a screenshot of {} bytes: no screen of the device holds more than {} bytes", *size,
                        kMaxScreenBytes);
            // Drops whatever image bytes have already arrived, so the resumed reader does not
            // parse them as lines.
            if (const auto port = commander_->ser()) port->reset_input_buffer();
            commander_->unpause();
            return QByteArray();
        }
        // A download that stalls or fails returns an empty array, and any partial data is
        // discarded.
        const auto bytes = _read_exactly(*size, timings_.download_idle_s);
        commander_->unpause();
        return bytes.value_or(QByteArray());
    }, QByteArray());
}

// Each read asks only for the bytes still missing, and the idle deadline restarts after every
// chunk. The total time is therefore unbounded while data keeps coming. For example, with size
// 1000 and idle 2 s, 600 bytes followed by 2 s of silence gives nothing.
std::optional<QByteArray> Client::_read_exactly(qsizetype size, double idle_s) {
    const auto port = commander_->ser();
    if (!port) return std::nullopt;
    QByteArray data;
    data.reserve(size);
    QDeadlineTimer idle(qint64(idle_s * 1000));
    while (data.size() < size) {
        const SerialReadResult r = port->read(size - data.size());
        // A port error ends the read at once, without waiting for the idle deadline.
        if (r.failed) return std::nullopt;
        if (r.data.isEmpty()) {
            if (idle.hasExpired()) {
                log_->error("No data for {} seconds: got {} of {} bytes", idle_s, data.size(), size);
                return std::nullopt;
            }
            continue;
        }
        data += r.data;
        idle.setRemainingTime(qint64(idle_s * 1000));
    }
    return data;
}

// ---- acks ---------------------------------------------------------------------------

#define KIV_ACK_OPERATION(method, text, wait)                                                         \
    ClientFuture<bool> Client::method() {                                                              \
        return call<bool>(#method, [this]() -> std::optional<bool> {                                   \
            return _ack(QStringLiteral(text), timings_.wait);                                          \
        }, false);                                                                                     \
    }

// The keep-alive `_ping` calls this; a false result there stops the link. Each expansion names its
// call after the method and fails with false.
KIV_ACK_OPERATION(get_connect, "CONNECT", connect_s)
KIV_ACK_OPERATION(remote_up, "UP", remote_s)
KIV_ACK_OPERATION(remote_down, "DOWN", remote_s)
KIV_ACK_OPERATION(remote_left, "LEFT", remote_s)
KIV_ACK_OPERATION(remote_right, "RIGHT", remote_s)
KIV_ACK_OPERATION(remote_enter, "ENTER", remote_s)
KIV_ACK_OPERATION(remote_back, "BACK", remote_s)
KIV_ACK_OPERATION(remote_unpair, "UNPAIRPT", remote_s)
KIV_ACK_OPERATION(allow_off, "ALLOWOFF", power_s)
KIV_ACK_OPERATION(sleep_off, "SLEEPOFF", power_s)
KIV_ACK_OPERATION(enable_logging, "LOGGING_ON", logging_s)
KIV_ACK_OPERATION(disable_logging, "LOGGING_OFF", logging_s)

#undef KIV_ACK_OPERATION

ClientFuture<bool> Client::set_mirror(bool enable) {
    return call<bool>("set_mirror", [this, enable]() -> std::optional<bool> {
        const bool ok = _ack(enable ? QStringLiteral("MIRROR 1") : QStringLiteral("MIRROR 0"), timings_.set_mirror_s);
        // The flag changes only after the device acknowledges, so a refused switch leaves the
        // current mirroring state in place.
        if (ok) {
            mirroring_.store(enable);
            // Resetting lets the next frame log its INFO line again.
            frame_log_.reset();  // each mirroring says once what its frames are
        }
        return ok;
    }, false);
}

// ---- link changes -------------------------------------------------------------------

void Client::_program() {
    // No answer is awaited: the command is written, then the channel is stopped, and this method
    // does not change the state.
    commander_->write(QStringLiteral("PROGRAM"));
    commander_->stop();
}

QFuture<void> Client::program() {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    // When the gate refuses, the future is already finished on return, and nothing is sent.
    if (!gate()) {
        promise->finish();
        return future;
    }
    post_or_run([this, promise] {
        _program();
        promise->finish();
    });
    return future;
}

bool Client::_restart() {
    // The answer is kept only for the result; the link ends whether or not it came.
    const bool ok = _ack(QStringLiteral("RESTART"), timings_.restart_s);
    // The device takes its port away a moment after the answer; until then
    // the old port still opens. The reconnection waits for it to go.
    restart_pending_ = !link_port_.isEmpty();
    // Publishes DISCONNECTED carrying the restart detail. The queued `_state_updated` then
    // schedules `start`, and `start` calls the wait below first.
    _stop(false);  // whatever the answer: the device goes away either way
    return ok;
}

void Client::_await_port_gone_after_restart() {
    if (!restart_pending_) return;
    // Cleared before waiting, so only the first connect attempt after a restart waits.
    restart_pending_ = false;
    const QDeadlineTimer deadline(qint64(timings_.restart_gone_s * 1000));
    while (!shut_down_.load()) {
        // Compares the presence recorded when the link opened with a fresh check, which shows when
        // the old device's port has gone.
        if (link_presence_.superseded_by(port_presence(link_port_))) {
            log_->info("Port {} went away after the restart", link_port_.toStdString());
            return;
        }
        if (deadline.hasExpired()) {
            log_->warn("Port {} did not go away within {} seconds of the restart; connecting again all the same",
                       link_port_.toStdString(), timings_.restart_gone_s);
            return;
        }
        // Polls every 20 ms until the port goes, the deadline passes or a shutdown is asked for.
        // With a 5 s deadline, that is at most about 250 checks.
        QThread::msleep(20);
    }
}

ClientFuture<bool> Client::restart() {
    return call<bool>("restart", [this]() -> std::optional<bool> { return _restart(); }, false);
}

// A false result covers both a failed update and a refusal by the gate.
ClientFuture<bool> Client::update_firmware() {
    return call<bool>("update_firmware", [this] { return _update_firmware(); }, false);
}

}  // namespace kiv
