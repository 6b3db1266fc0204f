// The serial command channel: a reader thread hands awaited answers (matched by
// their echo) to the caller and other lines to a callback; a caller may pause it
// to read raw bytes itself. Port loss ends the reader with one callback.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QString>

#include "src/serial/serial_port.h"

namespace kiv {

class Commander {
public:
    using AsyncMessageCallback = std::function<void(const QString &line)>;
    using DisconnectCallback = std::function<void()>;

    explicit Commander(AsyncMessageCallback async_message_callback = {},
                       DisconnectCallback disconnect_callback = {});
    ~Commander();  // stops the reader (no disconnect callback)
    Commander(const Commander &) = delete;
    Commander &operator=(const Commander &) = delete;

    // Takes the open port and starts a new reader thread on it.
    void start(std::shared_ptr<SerialPort> ser);
    // Clears `running`, closes the port and waits for the reader to end.
    // Called on the reader thread itself (from a callback) it does not wait.
    void stop();

    // Sends one command line without waiting. False when nothing was written
    // (no port, closed port, write failure); a failed write closes the port,
    // so that the reader ends with the disconnect callback.
    bool write(const QString &command);
    // Sends a command and returns its answer without the echo, or absent.
    std::optional<QString> write_with_response(const QString &command, double timeout = 1.0,
                                               bool pause_after = false);
    // True exactly when the answer is the bare echo.
    bool write_with_ack(const QString &command, double timeout = 1.0, bool pause_after = false);
    // The next line the device sends on its own, whole, or "" on failure.
    QString await_response(double timeout = 1.0);
    // Releases a reader that stopped after an answer.
    void unpause();

    // The port the channel runs on (null before the first start and after the
    // reader lost it). Raw reads are allowed only while the reader is paused.
    std::shared_ptr<SerialPort> ser() const;
    bool running() const { return running_.load(); }

    // For protocols that must be ready for a line before they write the bytes
    // after which the device sends it: arm the queue, write, then _await_response.
    void set_awaiting_response() { is_awaiting_response_.store(true); }
    bool is_awaiting_response() const { return is_awaiting_response_.load(); }
    // Takes one queued answer line, waiting at most `timeout` seconds; "" when
    // the time runs out (with a warning) or the port is gone.
    QString _await_response(double timeout = 0.2);
    // Discards every queued line.
    void _clear_read_buffer();

private:
    void _read_serial_loop(std::shared_ptr<SerialPort> ser);
    bool port_usable() const;
    void forget_port(const std::shared_ptr<SerialPort> &lost);

    mutable std::mutex ser_mutex_;
    std::shared_ptr<SerialPort> ser_;
    std::atomic<bool> running_{false};
    std::thread reading_thread_;
    std::mutex thread_mutex_;  // guards reading_thread_ between start and stop

    // read_buffer, is_awaiting_response and continue_running share one lock and
    // one condition so that the reader and the caller wake each other.
    std::mutex queue_mutex_;
    std::condition_variable queue_cv_;
    std::deque<QString> read_buffer_;
    std::atomic<bool> is_awaiting_response_{false};
    std::atomic<bool> continue_running_{true};
    // Counts unpause() calls: a release wakes the paused reader even when the
    // next exchange asks for a new pause before the reader got to run.
    quint64 unpause_count_ = 0;

    AsyncMessageCallback async_message_callback_;
    DisconnectCallback disconnect_callback_;
    std::mutex write_lock_;
};

}  // namespace kiv
