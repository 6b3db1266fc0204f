#include "src/ui/app_window/app_model.h"

#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.app_model");
    return logger;
}

bool thread_running(const QThread *thread) { return thread && !thread->isFinished(); }

}  // namespace

AppModel::AppModel(std::optional<QString> port_override, QObject *parent) : QObject(parent) {
    client_ = new Client(port_override);
    client_thread_ = new QThread();
    client_thread_->setObjectName(QStringLiteral("client"));
    client_->moveToThread(client_thread_);
    connect(client_thread_, &QThread::started, client_, &Client::start);
    client_thread_->start();

    connection_status_model_ = new ConnectionStatusModel(client_, this);
    device_info_mirror_model_ = new DeviceInfoMirrorModel(client_, this);
}

AppModel::~AppModel() {
    if (queue_) {
        queue_->cancel();
        if (!queue_->wait_idle(kQueueStopWaitMs)) {
            // It still uses the client: both end with the process.
            log()->warn("Upload queue still running at exit; leaving it to end with the process");
            return;
        }
        delete queue_;
        queue_ = nullptr;
    }
    // A client thread that is still running keeps its objects: destroying a
    // running QThread aborts the process. The process ends soon after without
    // waiting for it.
    if (thread_running(client_thread_)) {
        log()->warn("Client thread still running at exit; leaving it to end with the process");
        return;
    }
    delete client_;
    delete client_thread_;
}

bool AppModel::threads_ended() const { return !thread_running(client_thread_) && !queue_busy(); }

void AppModel::toggle_debug_mode() { set_debug_mode(!debug_mode_); }

void AppModel::set_debug_mode(bool on) {
    if (debug_mode_ == on) return;
    debug_mode_ = on;
    emit updated(this);
}

void AppModel::restart_device() {
    // The client drops the link and reconnects; until the reader is back the
    // window tells of a restart, not of a lost reader.
    if (client_->state() == ClientState::State::CONNECTED) connection_status_model_->expect_restart();
    client_->commands().restart().then(this, [this](ClientFuture<bool> future) {
        // Refused (the client was not connected): no restart comes. Any answer,
        // or none, and the device goes away all the same.
        if (!future_value(future)) connection_status_model_->restart_dropped();
    });
}

void AppModel::enable_queue(const std::optional<QString> &history_path) {
    if (queue_) return;
    QueueSettings settings;
    settings.history_path = history_path;
    settings.device_wait_ms = -1;  // the window waits for the device; Cancel ends the wait
    queue_ = new BookQueue(*client_, settings);
    queue_model_ = new BookQueueModel(queue_, this);
}

void AppModel::shutdown() {
    log()->info("Shutting down");
    if (queue_ && queue_->busy()) {
        // The book on the wire stops at its next block while the client still answers.
        queue_->cancel();
        if (!queue_->wait_idle(kQueueStopWaitMs)) log()->warn("Upload queue did not stop within {} ms", kQueueStopWaitMs);
    }
    client_->stop(true).waitForFinished();
    client_thread_->exit(0);
    if (!client_thread_->wait(QDeadlineTimer(kClientThreadWaitMs)))
        log()->warn("Client thread did not end within {} ms", kClientThreadWaitMs);
}

}  // namespace kiv
