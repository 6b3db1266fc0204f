// Device client's link: construction, the call convention, the state machine,
// the connect procedure, keep-alive, reconnection, mirror frames and stop.
#include "src/client/client.h"

#include <QDateTime>
#include <QDebug>

#include "src/base/control_escape.h"
#include "src/base/utf8_check.h"
#include "src/client/device_limits.h"
#include "src/permissions/serial_permissions.h"
#include "src/serial/ports.h"

namespace kiv {

namespace {

double now_seconds() { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }

QString in_use_text(const QString &port, const PortHolder &holder) {
    QString who;
    if (holder.pid > 0) {
        // The name is what the other process calls itself: shown as plain text.
        const QString program = escape_control_characters(holder.program);
        who = program.isEmpty() ? QStringLiteral(" (process %1)").arg(holder.pid)
                                : QStringLiteral(" (%1, process %2)").arg(program).arg(holder.pid);
    }
    return QStringLiteral("The Kiv Reader's port %1 is in use by another program%2.").arg(port, who);
}

QString thread_identity(const QThread *thread) {
    QString text;
    QDebug(&text).nospace() << thread;
    return text;
}

}  // namespace

QString to_string(ClientState::State state) {
    switch (state) {
    case ClientState::State::DISCONNECTED: return QStringLiteral("State.DISCONNECTED");
    case ClientState::State::SEARCHING: return QStringLiteral("State.SEARCHING");
    case ClientState::State::NOT_FOUND: return QStringLiteral("State.NOT_FOUND");
    case ClientState::State::CONNECTED: return QStringLiteral("State.CONNECTED");
    case ClientState::State::UPDATING_FIRMWARE: return QStringLiteral("State.UPDATING_FIRMWARE");
    case ClientState::State::TRANSFERRING_BOOK: return QStringLiteral("State.TRANSFERRING_BOOK");
    case ClientState::State::GETTING_FILE: return QStringLiteral("State.GETTING_FILE");
    }
    return QStringLiteral("State.UNKNOWN");
}

bool ClientState::connected(State s) {
    return s == State::CONNECTED || s == State::UPDATING_FIRMWARE || s == State::TRANSFERRING_BOOK ||
           s == State::GETTING_FILE;
}

Client::Client(std::optional<QString> port_override, QObject *parent)
    : QObject(parent), log_(get_logger("src.client.client")), port_override_(std::move(port_override)) {
    qRegisterMetaType<kiv::ClientState>("kiv::ClientState");
    qRegisterMetaType<std::function<void()>>("std::function<void()>");
    commander_ = std::make_unique<Commander>([this](const QString &message) { _handle_async_message(message); },
                                             [this] { _set_state(State::DISCONNECTED); });
    connect(this, &Client::command_queue, this, &Client::_do_command, Qt::QueuedConnection);
    // The client follows its own records, queued to its thread. Only the
    // connection states start or stop anything there, so progress records
    // (one after every 64-byte write of a book) are not queued at all.
    connect(
        this, &Client::update_state, this,
        [this](const ClientState &record) {
            if (record.state == State::CONNECTED || record.state == State::DISCONNECTED ||
                record.state == State::NOT_FOUND) {
                QMetaObject::invokeMethod(this, [this, record] { _state_updated(record); }, Qt::QueuedConnection);
            }
        },
        Qt::DirectConnection);
    commands_ = std::make_unique<DeviceCommands>(*this);
    files_ = std::make_unique<FileTransfer>(*this);
    firmware_ = std::make_unique<FirmwareUpdate>(*this);
}

Client::~Client() {
    shut_down_.store(true);
    commander_.reset();  // ends the reader without a disconnect callback
    close_port();
}

// ---- call convention ------------------------------------------------------------

bool Client::gate() const {
    if (state_.load() != State::CONNECTED) {
        log_->error("Client is not connected");
        return false;
    }
    return true;
}

void Client::post_or_run(std::function<void()> task) {
    if (QThread::currentThread() == thread()) {
        task();
    } else {
        emit command_queue(task);
    }
}

QFuture<void> Client::call(const char *name, std::function<void()> body) {
    auto promise = std::make_shared<QPromise<void>>();
    QFuture<void> future = promise->future();
    promise->start();
    if (!gate()) {
        promise->finish();
        return future;
    }
    post_or_run([this, name, promise, body = std::move(body)] {
        try {
            body();
        } catch (const std::exception &e) {
            log_->error("{} failed: {}", name, e.what());
        } catch (...) {
            log_->error("{} failed", name);
        }
        promise->finish();
    });
    return future;
}

void Client::_check_thread(const char *method) const {
    if (QThread::currentThread() == thread()) return;
    log_->error("{} called from {} (should have been called from {})", method,
                thread_identity(QThread::currentThread()).toStdString(), thread_identity(thread()).toStdString());
}

void Client::_do_command(const std::function<void()> &func) {
    _check_thread("_do_command");
    func();
}

// ---- state --------------------------------------------------------------------------

void Client::_set_state(State state, const QString &detail) {
    std::lock_guard lock(state_mutex_);
    if (state == state_.load()) {
        log_->debug("Ignoring state change {}", to_string(state).toStdString());
        return;
    }
    log_->debug("Client state: {}", to_string(state).toStdString());
    state_.store(state);
    emit update_state(ClientState(state, 0, detail));
}

bool Client::set_state_if(State from, State to) {
    std::lock_guard lock(state_mutex_);
    if (state_.load() != from) return false;
    _set_state(to);
    return true;
}

bool Client::begin_busy(State busy) {
    if (set_state_if(State::CONNECTED, busy)) return true;
    log_->error("Client is not connected");
    return false;
}

void Client::end_busy(State busy) { set_state_if(busy, State::CONNECTED); }

void Client::publish_progress(State state, int percent) {
    std::lock_guard lock(state_mutex_);
    // A record of a state that is already over (the port was lost) would
    // arrive after the record of the loss and contradict it.
    if (state_.load() == state) emit update_state(ClientState(state, percent));
}

std::shared_ptr<SerialPort> Client::opened_port() const {
    std::lock_guard lock(ser_mutex_);
    return ser_;
}

QString Client::port_in_use() const {
    std::lock_guard lock(port_in_use_mutex_);
    return port_in_use_;
}

void Client::set_port_in_use(const QString &text) {
    std::lock_guard lock(port_in_use_mutex_);
    port_in_use_ = text;
}

std::optional<QString> Client::connected_port() const {
    const auto port = opened_port();
    if (!port || !port->is_open()) return std::nullopt;
    return port->port_name();
}

void Client::close_port() {
    std::shared_ptr<SerialPort> port;
    {
        std::lock_guard lock(ser_mutex_);
        port = ser_;
    }
    if (port) port->close();
}

void Client::recover_after_failure(State busy) {
    const auto port = commander_->ser();
    if (port && port->is_open() && commander_->running()) set_state_if(busy, State::CONNECTED);
}

// ---- exchanges and mirroring, for the groups ----------------------------------------------

bool Client::ack(const QString &command, double timeout, bool pause_after) {
    return commander_->write_with_ack(command, timeout, pause_after);
}

std::optional<QString> Client::answer(const QString &command, double timeout, bool pause_after) {
    return commander_->write_with_response(command, timeout, pause_after);
}

std::optional<QByteArray> Client::read_exactly(qsizetype size, double idle_s) {
    const auto port = commander_->ser();
    if (!port) return std::nullopt;
    QByteArray data;
    data.reserve(size);
    QDeadlineTimer idle(qint64(idle_s * 1000));
    while (data.size() < size) {
        const SerialReadResult r = port->read(size - data.size());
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

void Client::set_mirroring(bool on) { mirroring_.store(on); }

void Client::mirroring_switched(bool on) {
    mirroring_.store(on);
    frame_log_.reset();  // each mirroring says once what its frames are
}

// ---- connect procedure ------------------------------------------------------------------

void Client::start() {
    _check_thread("start");
    if (shut_down_.load()) return;
    running_.store(true);
    last_connect_time_ = now_seconds();
    {
        std::lock_guard lock(ser_mutex_);
        ser_.reset();
    }
    _set_state(State::SEARCHING);
    _await_port_gone_after_restart();

    // Each attempt that meets what the one before met says nothing new: its
    // lines go to DEBUG until the device is connected.
    auto &search = device_search_quieter();
    std::optional<QString> port_name;
    if (port_override_) {
        search.log(log_, spdlog::level::info, "Using port override: " + port_override_->toStdString());
        if (!port_exists(*port_override_)) {
            const QString detail = QStringLiteral("Port %1 does not exist").arg(*port_override_);
            search.log(log_, spdlog::level::err,
                       "Exception opening port " + port_override_->toStdString() + ": the port does not exist");
            _set_state(State::NOT_FOUND, detail);
            return;
        }
        port_name = port_override_;
    } else {
        port_name = wait_for_kivreader_control_port(timings_.search_timeout_s);
    }
    if (!port_name) {
        search.log(log_, spdlog::level::err, "Failed to find Kiv Reader");
        set_port_in_use({});
        _set_state(State::NOT_FOUND);
        return;
    }
    search.log(log_, spdlog::level::info, "Found Kiv Reader on port: " + port_name->toStdString());

    // Rights are asked for only for a port that exists and that this user
    // cannot open; the request itself asks at most once per run.
    if (serial_access(*port_name) == SerialAccess::Denied) {
        log_->warn("Port {} lacks serial access; requesting access", port_name->toStdString());
        if (request_serial_permissions())
            QThread::msleep(static_cast<unsigned long>(timings_.permission_pause_s * 1000));
    }

    auto port = std::make_shared<SerialPort>();
    port->set_write_timeout(timings_.write_wait_s);
    if (!port->open(*port_name, baudrate_, timeout_)) {
        search.log(log_, spdlog::level::err, "Exception opening port " + port->error_string().toStdString());
        // Another program's port is left alone; the retries go on as for
        // any port that cannot be opened, and say who holds it.
        const auto holder = port->held_by();
        const QString in_use = holder ? in_use_text(*port_name, *holder) : QString();
        set_port_in_use(in_use);
        _set_state(State::NOT_FOUND, !in_use.isEmpty() ? in_use
                                                       : QStringLiteral("Port %1 could not be opened: %2")
                                                             .arg(*port_name, port->error_string()));
        return;
    }
    {
        std::lock_guard lock(ser_mutex_);
        if (shut_down_.load()) {  // a shutdown came while the port was opening
            port->close();
            return;
        }
        ser_ = port;
    }
    set_port_in_use({});
    link_port_ = *port_name;
    link_presence_ = port_presence(*port_name);
    commander_->start(port);
    if (shut_down_.load()) {
        commander_->stop();
        return;
    }
    if (port->is_open()) search.reset();
    _set_state(port->is_open() ? State::CONNECTED : State::NOT_FOUND);
}

QTimer *Client::new_timer() {
    auto *timer = new QTimer(this);
    // Stopped on this thread as it ends, so that the client, deleted later on
    // another thread, leaves no timer behind that only its own thread may stop.
    connect(thread(), &QThread::finished, timer, &QTimer::stop, Qt::DirectConnection);
    return timer;
}

void Client::_state_updated(const ClientState &record) {
    _check_thread("_state_updated");
    if (shut_down_.load()) return;
    switch (record.state) {
    case State::CONNECTED:
        log_->info("Starting timer");
        if (!ping_timer_) {
            ping_timer_ = new_timer();
            connect(ping_timer_, &QTimer::timeout, this, &Client::_ping);
        }
        ping_timer_->start(timings_.keep_alive_ms);
        break;
    case State::DISCONNECTED:
    case State::NOT_FOUND: {
        // A record that is no longer the state (a newer attempt began) starts nothing.
        if (state_.load() != record.state) break;
        const double elapsed = now_seconds() - last_connect_time_;
        if (elapsed > timings_.retry_after_s) {
            log_->debug("Restarting client after {} seconds", elapsed);
            start();
        } else {
            if (!retry_timer_) {
                retry_timer_ = new_timer();
                retry_timer_->setSingleShot(true);
                connect(retry_timer_, &QTimer::timeout, this, [this] {
                    const State s = state_.load();
                    if (!shut_down_.load() && (s == State::DISCONNECTED || s == State::NOT_FOUND)) start();
                });
            }
            retry_timer_->start(timings_.retry_ms);
        }
        break;
    }
    default:
        break;
    }
}

// ---- keep-alive --------------------------------------------------------------------------

void Client::_ping() {
    _check_thread("_ping");
    if (shut_down_.load()) return;
    if (state_.load() != State::CONNECTED || mirroring_.load()) return;
    const auto ack = future_value(commands_->get_connect());  // runs inside the call on this thread
    if (!ack || !*ack) {
        log_->error("Failed to ping device");
        stop();
    }
}

// ---- mirror frames (reader thread) ------------------------------------------------------

void Client::_handle_async_message(const QString &message) {
    if (!message.startsWith(QLatin1String("FRAME"))) return;
    const QStringList fields = message.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    const int count = fields.size() >= 2 ? fields[1].toInt(&ok) : 0;
    if (!ok || count <= 0 || count > kMaxScreenBytes) {
        log_->warn("Ignoring FRAME message without a usable byte count: {}", message.toStdString());
        return;
    }
    const auto port = commander_->ser();
    if (!port) return;
    // One read returns when every byte has come or none came for the read
    // timeout; a frame that pauses shorter than that is still read whole.
    const SerialReadResult r = port->read(count);
    const QByteArray &data = r.data;
    log_->debug("Received {} byte frame buffer: {} {}", count, bytes_repr(data.left(10)).toStdString(),
                bytes_repr(data.right(10)).toStdString());
    frame_log_.log(log_, spdlog::level::info, "Received " + std::to_string(data.size()) + " byte frame buffer");
    if (data.size() != count) {
        log_->warn("Dropping incomplete frame: {} of {} bytes", data.size(), count);
        return;
    }
    emit update_mirror_bytes(data);
}

// ---- stop --------------------------------------------------------------------------------

QFuture<void> Client::stop(bool shutdown) {
    if (!shutdown) return call("stop", [this] { _stop(false); });
    // Never refused, whatever the state: close the link now from this thread
    // (which also ends an operation under way on the client thread) and keep
    // the client from reconnecting.
    shut_down_.store(true);
    running_.store(false);
    close_port();
    commander_->stop();
    _set_state(State::DISCONNECTED);
    if (QThread::currentThread() == thread()) {
        _stop(true);
    } else {
        QMetaObject::invokeMethod(this, [this] { _stop(true); }, Qt::QueuedConnection);
    }
    QPromise<void> promise;
    promise.start();
    promise.finish();
    return promise.future();
}

void Client::_stop(bool shutdown) {
    _check_thread("stop");
    commander_->stop();
    if (ping_timer_) ping_timer_->stop();
    if (retry_timer_ && shutdown) retry_timer_->stop();
    close_port();
    if (shutdown) running_.store(false);
    // The record itself says that a restart ends the link: whoever shows the
    // state learns it in order with the records, however they are relayed.
    _set_state(State::DISCONNECTED, restart_pending_ ? ClientState::kRestartDetail : QString());
}

// ---- restart -----------------------------------------------------------------------------

void Client::stop_for_restart() {
    // The device takes its port away a moment after the answer; until then
    // the old port still opens. The reconnection waits for it to go.
    restart_pending_ = !link_port_.isEmpty();
    _stop(false);
}

void Client::_await_port_gone_after_restart() {
    if (!restart_pending_) return;
    restart_pending_ = false;
    const QDeadlineTimer deadline(qint64(timings_.restart_gone_s * 1000));
    while (!shut_down_.load()) {
        if (link_presence_.superseded_by(port_presence(link_port_))) {
            log_->info("Port {} went away after the restart", link_port_.toStdString());
            return;
        }
        if (deadline.hasExpired()) {
            log_->warn("Port {} did not go away within {} seconds of the restart; connecting again all the same",
                       link_port_.toStdString(), timings_.restart_gone_s);
            return;
        }
        QThread::msleep(20);
    }
}

}  // namespace kiv
