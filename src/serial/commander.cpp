#include "src/serial/commander.h"

#include <chrono>

#include "src/base/utf8_check.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = get_logger("src.serial.commander");
    return log;
}

// Strips blanks, tabs, carriage returns and line feeds at both ends.
QString strip_line(const QString &text) {
    auto is_space = [](QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r') ||
               c == QLatin1Char('\n') || c == QLatin1Char('\f') || c == QLatin1Char('\v');
    };
    qsizetype b = 0, e = text.size();
    while (b < e && is_space(text[b])) ++b;
    while (e > b && is_space(text[e - 1])) --e;
    return text.mid(b, e - b);
}

// How long one slice of a wait lasts, so that a port closed behind the
// channel's back is noticed even without a wake-up.
constexpr auto kWaitSlice = std::chrono::milliseconds(50);

// The channel whose reader runs on this thread, if any: lets stop() and start()
// called from a callback skip waiting for their own thread.
thread_local const Commander *reader_of_this_thread = nullptr;

}  // namespace

Commander::Commander(AsyncMessageCallback async_message_callback, DisconnectCallback disconnect_callback)
    : async_message_callback_(std::move(async_message_callback)),
      disconnect_callback_(std::move(disconnect_callback)) {}

Commander::~Commander() {
    stop();
    std::lock_guard tl(thread_mutex_);
    if (reading_thread_.joinable()) {
        if (reading_thread_.get_id() == std::this_thread::get_id()) {
            reading_thread_.detach();
        } else {
            reading_thread_.join();
        }
    }
}

std::shared_ptr<SerialPort> Commander::ser() const {
    std::lock_guard lock(ser_mutex_);
    return ser_;
}

bool Commander::port_usable() const {
    const auto port = ser();
    return port && port->is_open();
}

void Commander::forget_port(const std::shared_ptr<SerialPort> &lost) {
    std::lock_guard lock(ser_mutex_);
    if (ser_ == lost) ser_.reset();
}

void Commander::start(std::shared_ptr<SerialPort> ser) {
    if (running_.load()) stop();
    std::lock_guard tl(thread_mutex_);
    if (reading_thread_.joinable()) {
        // The previous reader ended (port lost) or is ending; collect it.
        if (reading_thread_.get_id() == std::this_thread::get_id()) {
            reading_thread_.detach();
        } else {
            reading_thread_.join();
        }
    }
    {
        std::lock_guard lock(ser_mutex_);
        ser_ = ser;
    }
    running_.store(true);
    {
        std::lock_guard ql(queue_mutex_);
        continue_running_.store(true);
    }
    queue_cv_.notify_all();
    reading_thread_ = std::thread([this, ser] { _read_serial_loop(ser); });
}

void Commander::stop() {
    running_.store(false);
    if (auto port = ser()) port->close();
    {
        // Taking the lock orders this wake-up after a reader's predicate check.
        std::lock_guard ql(queue_mutex_);
    }
    queue_cv_.notify_all();
    if (reader_of_this_thread == this) return;  // called from a callback: the loop ends by itself
    std::lock_guard tl(thread_mutex_);
    if (reading_thread_.joinable() && reading_thread_.get_id() != std::this_thread::get_id()) {
        reading_thread_.join();
    }
}

bool Commander::write(const QString &command) {
    const auto port = ser();
    if (!port || !port->is_open()) return false;
    logger()->debug("Client ->: {}", command.toStdString());
    if (!port->write(command.toUtf8() + '\n')) {
        logger()->warn("Serial write failed: {}", port->error_string().toStdString());
        // The link is unusable (the port was lost, or the device took nothing
        // until the write's deadline): closing the port makes the reader
        // report the loss, and the client reconnects.
        port->close();
        return false;
    }
    return true;
}

void Commander::_clear_read_buffer() {
    std::lock_guard ql(queue_mutex_);
    read_buffer_.clear();
}

QString Commander::_await_response(double timeout) {
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(timeout));
    std::unique_lock ql(queue_mutex_);
    for (;;) {
        if (!read_buffer_.empty()) {
            QString line = read_buffer_.front();
            read_buffer_.pop_front();
            return line;
        }
        if (!port_usable()) return QString();
        const auto now = clock::now();
        if (now >= deadline) break;
        queue_cv_.wait_until(ql, std::min(deadline, now + kWaitSlice));
    }
    ql.unlock();
    logger()->warn("Timed out waiting for response");
    return QString();
}

std::optional<QString> Commander::write_with_response(const QString &command, double timeout,
                                                      bool pause_after) {
    if (!port_usable()) {
        logger()->warn("Serial port not open, can't write {}", command.toStdString());
        return std::nullopt;
    }
    std::lock_guard wl(write_lock_);
    _clear_read_buffer();
    is_awaiting_response_.store(true);
    if (pause_after) continue_running_.store(false);
    if (!write(command)) {
        // Nothing went out (a closed port, or a device that stopped reading
        // until the write's deadline): no answer can come.
        is_awaiting_response_.store(false);
        unpause();
        return std::nullopt;
    }
    const QString line = _await_response(timeout);

    const qsizetype blank = command.indexOf(QLatin1Char(' '));
    const QString first_word = blank < 0 ? command : command.left(blank);
    if (line.isEmpty() || !line.startsWith(first_word, Qt::CaseInsensitive)) {
        logger()->warn("Unexpected response to command '{}': '{}'", command.toStdString(), line.toStdString());
        unpause();
        return std::nullopt;
    }
    return line.mid(command.size() + 1);
}

bool Commander::write_with_ack(const QString &command, double timeout, bool pause_after) {
    const auto answer = write_with_response(command, timeout, pause_after);
    return answer.has_value() && answer->isEmpty();
}

QString Commander::await_response(double timeout) {
    if (!port_usable()) return QString();
    is_awaiting_response_.store(true);
    return _await_response(timeout);
}

void Commander::unpause() {
    {
        std::lock_guard ql(queue_mutex_);
        continue_running_.store(true);
        ++unpause_count_;
    }
    queue_cv_.notify_all();
}

void Commander::_read_serial_loop(std::shared_ptr<SerialPort> port) {
    reader_of_this_thread = this;
    auto log = logger();
    while (running_.load() && port && port->is_open()) {
        const SerialReadResult r = port->read_line();
        if (r.failed) {
            log->debug("Serial port disconnected");
            port->close();
            forget_port(port);
            port.reset();
            queue_cv_.notify_all();
            break;
        }
        const Utf8Check check = check_utf8(r.data);
        if (!check.ok) {
            log->error("Commander decode error: {}", check.message.toStdString());
            log->error("Bytes: {}", bytes_preview(r.data).toStdString());
            continue;
        }
        const QString line = strip_line(QString::fromUtf8(r.data));
        if (line.isEmpty()) continue;

        if (is_awaiting_response_.load()) {
            log->debug("Client <-: {} (buffered)", line.toStdString());
            std::unique_lock ql(queue_mutex_);
            read_buffer_.push_back(line);
            is_awaiting_response_.store(false);
            queue_cv_.notify_all();
            // Held here while a caller reads raw bytes; stop() also ends the wait
            // so that a forgotten pause cannot hang the shutdown.
            const quint64 released = unpause_count_;
            queue_cv_.wait(ql, [this, released] {
                return continue_running_.load() || unpause_count_ != released || !running_.load();
            });
        } else if (async_message_callback_) {
            log->debug("Client <-: {} (async)", line.toStdString());
            async_message_callback_(line);
        } else {
            log->debug("Client <-: {}", line.toStdString());
        }
    }
    // Cleared by stop(): no callback. Still set: the port ended the loop.
    bool expected = true;
    if (running_.compare_exchange_strong(expected, false) && disconnect_callback_) {
        disconnect_callback_();
    }
    log->debug("Serial loop exiting");
}

}  // namespace kiv
