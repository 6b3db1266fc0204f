// The device client: the application's one connection to the reader. It lives
// on its own thread, finds and opens the control port, keeps the link alive,
// reconnects on its own, and runs every device operation there, answering each
// call with a future (see client_future.h for the conventions).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QFuture>
#include <QIODevice>
#include <QObject>
#include <QPromise>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include "src/client/client_future.h"
#include "src/client/client_state.h"
#include "src/client/client_timings.h"
#include "src/client/device_info.h"
#include "src/logging_config/logging_config.h"
#include "src/serial/commander.h"
#include "src/serial/port_presence.h"
#include "src/serial/serial_port.h"

namespace kiv {

class Client : public QObject {
    Q_OBJECT
public:
    using State = ClientState::State;
    using Progress = std::function<void(int percent)>;
    // Set by another thread to end a book transfer at its next block boundary.
    using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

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

    // ---- operations: any thread; refused with the empty result unless CONNECTED
    ClientFuture<std::pair<double, double>> get_battery();
    ClientFuture<QString> get_bootreason();
    ClientFuture<bool> get_connect();
    ClientFuture<bool> set_mirror(bool enable);
    ClientFuture<bool> get_mirror();
    ClientFuture<QByteArray> get_screenshot();
    ClientFuture<bool> remote_up();
    ClientFuture<bool> remote_down();
    ClientFuture<bool> remote_left();
    ClientFuture<bool> remote_right();
    ClientFuture<bool> remote_enter();
    ClientFuture<bool> remote_back();
    ClientFuture<bool> remote_unpair();
    ClientFuture<bool> allow_off();
    ClientFuture<bool> sleep_off();
    QFuture<void> program();
    ClientFuture<bool> restart();
    ClientFuture<DeviceInfo> get_device_info();
    ClientFuture<QString> get_version();
    ClientFuture<bool> enable_logging();
    ClientFuture<bool> disable_logging();
    ClientFuture<QString> get_serial_number();
    ClientFuture<bool> get_usb_power();
    ClientFuture<QStringList> file_list(const QString &dir = QStringLiteral("/"));

    // Sends a book's record and EPUB. The files are open for reading at their
    // start and stay open (untouched by the caller) until the future completes.
    // Once `cancel` is set, the transfer ends as failed where the device waits
    // for the next line (before the EPUB, or after a block it took), so that
    // the device is left between commands.
    ClientFuture<bool> transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file,
                                     CancelFlag cancel = {});
    // Why the latest book transfer failed, in words for the user ("the Kiv
    // Reader was disconnected during the transfer", "the Kiv Reader did not
    // answer", what the device reported); empty after a success.
    QString last_transfer_failure() const;
    // How many bytes of a book transfer (the record, then the book) its
    // progress percentage stands for.
    static qint64 book_transfer_bytes(int percent, qint64 record_bytes, qint64 book_bytes);
    // Fetches one file: its bytes, empty bytes after a digest mismatch, absent
    // on other failures. `progress` gets whole percentages on the client thread.
    ClientFuture<QByteArray> file_get(const QString &filename, Progress progress = {});
    // Fetches one file into `sink` as its bytes arrive, never holding it whole:
    // true when all of it came and matched its digest, false after a digest
    // mismatch, absent on other failures (the sink then holds what came). The
    // sink is open for writing and left to the client until the future completes.
    ClientFuture<bool> file_get_to(const QString &filename, QIODevice *sink, Progress progress = {});
    // Why the latest download failed, in words for the user (what the device
    // said, "the Kiv Reader did not answer", ...); empty after a success.
    QString last_download_failure() const;

    // Brings the device's firmware up to the shipped package (client_firmware.cpp):
    // true when the device holds it at the end, false when flashing failed or no
    // package was found, absent when the programming port did not appear.
    ClientFuture<bool> update_firmware();

    // Ends the connection; it is re-established on its own unless `shutdown`.
    // A shutdown stop is never refused: it closes the channel and the port in
    // any state, and no reconnection follows.
    QFuture<void> stop(bool shutdown = false);

public slots:
    // The connect procedure; runs on the client thread (at its start, and
    // again for every reconnection).
    void start();

signals:
    void update_state(const kiv::ClientState &state);
    void update_mirror_bytes(const QByteArray &bytes);
    void command_queue(const std::function<void()> &func);

protected:
    // ---- the call convention ------------------------------------------------
    // Gate, then run `body` on the client thread (at once when already there),
    // completing the future with its value. A body that throws yields `failure`.
    template <typename T, typename Body>
    ClientFuture<T> call(const char *name, Body body, std::optional<T> failure);
    bool gate() const;
    void post_or_run(std::function<void()> task);

    void _check_thread(const char *method) const;
    // `detail` goes with the record (NOT_FOUND: why).
    void _set_state(State state, const QString &detail = {});
    // Sets `to` only while the state is still `from`; true when it did.
    bool _set_state_if(State from, State to);
    // Publishes a progress record of a long operation (no state change).
    void _publish_progress(State state, int percent);

    // Bodies run on the client thread, also used inside other operations
    // without passing the gate (a firmware update calls _program).
    bool _ack(const QString &command, double timeout);
    std::optional<QString> _answer(const QString &command, double timeout, bool pause_after = false);
    void _program();
    bool _restart();
    // At the start of the reconnection after a restart: waits (bounded) until
    // the port of the restarted device has gone, so that the link is made to
    // the device that comes back and not to the one going away.
    void _await_port_gone_after_restart();
    void _stop(bool shutdown);
    bool _transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file, const Progress &progress,
                        const CancelFlag &cancel = {});
    bool _file_put(const QString &file_type, QIODevice *file, const Progress &progress);
    // With `line_follows_confirmation`, the queue is armed before the closing
    // FILE PUT SUCCESS, for the line the device sends right after it.
    bool _file_put(const QString &file_type, QIODevice *file, const Progress &progress,
                   bool line_follows_confirmation, const CancelFlag &cancel = {});
    // A download into `sink` with the state kept (GETTING_FILE, then back).
    std::optional<bool> _run_file_get(const QString &filename, QIODevice *sink, const Progress &progress);
    std::optional<bool> _file_get(const QString &filename, QIODevice *sink, const Progress &progress);
    std::optional<bool> _update_firmware();

    // After a failed transfer or download: back to CONNECTED while the port is
    // still open, so the keep-alive resumes.
    void _recover_after_failure(State busy_state);
    std::shared_ptr<SerialPort> _port() const;
    // Reads exactly `size` raw bytes while the reader is paused; empty bytes
    // when no byte came for `idle_s` seconds or the port failed.
    std::optional<QByteArray> _read_exactly(qsizetype size, double idle_s);

    Commander &commander() { return *commander_; }

private slots:
    void _do_command(const std::function<void()> &func);
    void _ping();
    void _state_updated(const kiv::ClientState &state);

private:
    void _handle_async_message(const QString &message);
    void _close_port();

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
    mutable std::mutex failure_mutex_;
    QString transfer_failure_;  // guarded by failure_mutex_
    QString download_failure_;  // guarded by failure_mutex_
    // Why the operation running on the client thread failed, as it failed
    // (client thread only); handed to the fields above when it ends.
    QString failure_detail_;
    // What a wait for the device's `line` came to: the device stayed silent,
    // or said something else (its own error text, when it gave one).
    QString _unexpected_line(const QString &line);
    QString port_in_use_;       // guarded by failure_mutex_
    void _set_port_in_use(const QString &text);
    // A timer of this client's thread (call on that thread).
    QTimer *new_timer();
    QTimer *ping_timer_ = nullptr;
    QTimer *retry_timer_ = nullptr;
    double last_connect_time_ = 0;
    ClientTimings timings_;
    // The port of the current link as it was when opened, and whether the
    // next connect attempt must first see it go (client thread only).
    QString link_port_;
    PortPresence link_presence_;
    bool restart_pending_ = false;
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
