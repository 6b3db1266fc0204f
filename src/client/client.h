// The device client's link: the application's one connection to the reader.
// It lives on its own thread, finds and opens the control port, keeps the link
// alive and reconnects on its own. The device operations, grouped over it
// (commands(), files(), firmware()), pass its gate and run on that thread,
// answering each call with a future (see client_future.h for the conventions).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QFuture>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QThread>
#include <QTimer>

#include "src/client/client_future.h"
#include "src/client/client_state.h"
#include "src/client/client_timings.h"
#include "src/client/device_commands.h"
#include "src/client/file_transfer.h"
#include "src/client/firmware_update.h"
#include "src/logging_config/logging_config.h"
#include "src/serial/commander.h"
#include "src/serial/port_presence.h"
#include "src/serial/serial_port.h"

namespace kiv {

class Client : public QObject {
    Q_OBJECT
public:
    using State = ClientState::State;

    explicit Client(std::optional<QString> port_override = std::nullopt, QObject *parent = nullptr);
    ~Client() override;

    // Set before the client thread starts.
    void set_timings(const ClientTimings &timings) { timings_ = timings; }
    const ClientTimings &timings() const { return timings_; }

    // ---- state (any thread) ------------------------------------------------
    State state() const { return state_.load(); }
    bool mirroring() const { return mirroring_.load(); }
    std::optional<QString> port_override() const { return port_override_; }
    // The port the command channel runs on; empty while there is none.
    std::optional<QString> connected_port() const;
    // True while the command channel runs on an open port.
    bool channel_running() const { return commander_->running(); }
    // While the latest connect attempts met the port held by another program:
    // "The Kiv Reader's port <port> is in use by another program (<name>,
    // process <pid>)." (the holder left out when it could not be found).
    // Empty once an attempt connects or fails for another reason.
    QString port_in_use() const;

    // ---- the device operations, by group (any thread; refused with the empty
    // result unless CONNECTED) ----------------------------------------------------
    DeviceCommands &commands() { return *commands_; }
    FileTransfer &files() { return *files_; }
    FirmwareUpdate &firmware() { return *firmware_; }

    // Ends the connection; it is re-established on its own unless `shutdown`.
    // A shutdown stop is never refused: it closes the channel and the port in
    // any state, and no reconnection follows.
    QFuture<void> stop(bool shutdown = false);

    // ---- for the operation groups ------------------------------------------------
    // The call convention: the gate (refused unless CONNECTED, with the empty
    // result), then `body` on the client thread (inside the call when already
    // there), completing the future with its value. A body that throws yields
    // `failure`. Everything below `call` is for bodies, on the client thread.
    template <typename T, typename Body>
    ClientFuture<T> call(const char *name, Body body, std::optional<T> failure);
    // The same for an operation without a value.
    QFuture<void> call(const char *name, std::function<void()> body);

    // One exchange on the command channel: true for the bare echo; the answer
    // without its echo, or absent.
    bool ack(const QString &command, double timeout, bool pause_after = false);
    std::optional<QString> answer(const QString &command, double timeout, bool pause_after = false);
    // The channel itself, for protocols beyond one exchange (raw writes, the
    // device's own lines, pausing the reader).
    Commander &channel() { return *commander_; }
    // The channel's port; null once the reader lost it.
    std::shared_ptr<SerialPort> port() const { return commander_->ser(); }
    // Reads exactly `size` raw bytes while the reader is paused; absent when
    // no byte came for `idle_s` seconds or the port failed.
    std::optional<QByteArray> read_exactly(qsizetype size, double idle_s);
    // Closes the port the link opened (a running reader then reports it lost).
    void close_port();

    // Sets and publishes the state, the one writer of it; `detail` goes with
    // the record (NOT_FOUND: why).
    void _set_state(State state, const QString &detail = {});
    // A long operation takes the link: CONNECTED becomes `busy`. False (with
    // the gate's error) when the link went between the call and its turn, so
    // that the client never stays busy without a port.
    bool begin_busy(State busy);
    // Back to CONNECTED after a success, unless the link was lost meanwhile.
    void end_busy(State busy);
    // Back to CONNECTED after a failure while the port is still open, so that
    // the keep-alive resumes.
    void recover_after_failure(State busy);
    // Publishes a progress record of a long operation (no state change).
    void publish_progress(State state, int percent);

    // What the device reports about mirroring its screen; the keep-alive
    // pauses while it does.
    void set_mirroring(bool on);
    // A switch of mirroring that the device acknowledged: as set_mirroring,
    // and the frames of the new stream are described once again.
    void mirroring_switched(bool on);
    // The device was asked to restart: ends the link now, and has the next
    // connect attempt first wait (bounded) until the old port has gone, so
    // that the link is made to the device that comes back.
    void stop_for_restart();

public slots:
    // The connect procedure; runs on the client thread (at its start, and
    // again for every reconnection).
    void start();

signals:
    void update_state(const kiv::ClientState &state);
    void update_mirror_bytes(const QByteArray &bytes);
    void command_queue(const std::function<void()> &func);

private slots:
    void _do_command(const std::function<void()> &func);
    void _ping();
    void _state_updated(const kiv::ClientState &state);

private:
    bool gate() const;
    void post_or_run(std::function<void()> task);
    void _check_thread(const char *method) const;
    // Sets `to` only while the state is still `from`; true when it did.
    bool set_state_if(State from, State to);
    void _handle_async_message(const QString &message);
    void _await_port_gone_after_restart();
    void _stop(bool shutdown);
    // The port the link opened (the channel forgets a lost one; this keeps it).
    std::shared_ptr<SerialPort> opened_port() const;
    void set_port_in_use(const QString &text);
    // A timer of this client's thread (call on that thread).
    QTimer *new_timer();

    std::shared_ptr<spdlog::logger> log_;
    std::atomic<State> state_{State::DISCONNECTED};
    mutable std::recursive_mutex state_mutex_;  // orders state changes and their records
    mutable std::mutex ser_mutex_;
    std::shared_ptr<SerialPort> ser_;
    int baudrate_ = 115200;
    double timeout_ = 1.0;
    std::unique_ptr<Commander> commander_;
    std::optional<QString> port_override_;
    std::atomic<bool> running_{false};
    std::atomic<bool> shut_down_{false};  // a shutdown stop was asked for: no reconnection
    std::atomic<bool> mirroring_{false};
    RepeatQuieter frame_log_;  // one INFO line per kind of frame while mirroring, not one per frame
    mutable std::mutex port_in_use_mutex_;
    QString port_in_use_;  // guarded by port_in_use_mutex_
    QTimer *ping_timer_ = nullptr;
    QTimer *retry_timer_ = nullptr;
    double last_connect_time_ = 0;
    ClientTimings timings_;
    // The port of the current link as it was when opened, and whether the
    // next connect attempt must first see it go (client thread only).
    QString link_port_;
    PortPresence link_presence_;
    bool restart_pending_ = false;
    // The groups work over this link; made last, as they hold it.
    std::unique_ptr<DeviceCommands> commands_;
    std::unique_ptr<FileTransfer> files_;
    std::unique_ptr<FirmwareUpdate> firmware_;
};

// ---- template implementation ------------------------------------------------

template <typename T, typename Body>
ClientFuture<T> Client::call(const char *name, Body body, std::optional<T> failure) {
    auto promise = std::make_shared<QPromise<std::optional<T>>>();
    ClientFuture<T> future = promise->future();
    promise->start();
    if (!gate()) {
        promise->addResult(std::optional<T>());
        promise->finish();
        return future;
    }
    post_or_run([this, name, promise, body = std::move(body), failure]() mutable {
        std::optional<T> value;
        try {
            value = body();
        } catch (const std::exception &e) {
            log_->error("{} failed: {}", name, e.what());
            value = failure;
        } catch (...) {
            log_->error("{} failed", name);
            value = failure;
        }
        promise->addResult(std::move(value));
        promise->finish();
    });
    return future;
}

}  // namespace kiv

Q_DECLARE_METATYPE(std::function<void()>)
