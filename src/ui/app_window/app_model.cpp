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
    client = new Client(port_override);
    client_thread = new QThread();
    client_thread->setObjectName(QStringLiteral("client"));
    client->moveToThread(client_thread);
    connect(client_thread, &QThread::started, client, &Client::start);
    client_thread->start();

    connection_status_model = new ConnectionStatusModel(client, this);
    device_info_mirror_model = new DeviceInfoMirrorModel(client, this);
    debug_mode = false;
}

AppModel::~AppModel() {
    if (queue) {
        queue->cancel();
        if (!queue->wait_idle(kQueueStopWaitMs)) {
            // It still uses the client: both end with the process.
            log()->warn("Upload queue still running at exit; leaving it to end with the process");
            return;
        }
        delete queue;
        queue = nullptr;
    }
    // A client thread that is still running keeps its objects: destroying a
    // running QThread aborts the process. The process ends soon after without
    // waiting for it.
    if (thread_running(client_thread)) {
        log()->warn("Client thread still running at exit; leaving it to end with the process");
        return;
    }
    delete client;
    delete client_thread;
}

bool AppModel::threads_ended() const { return !thread_running(client_thread) && !queue_busy(); }

void AppModel::toggle_debug_mode() {
    debug_mode = !debug_mode;
    emit updated(this);
}

void AppModel::restart_device() {
    // The client drops the link and reconnects; until the reader is back the
    // window tells of a restart, not of a lost reader.
    if (client->state() == ClientState::State::CONNECTED) connection_status_model->expect_restart();
    client->commands().restart().then(this, [this](ClientFuture<bool> future) {
        // Refused (the client was not connected): no restart comes. Any answer,
        // or none, and the device goes away all the same.
        if (!future_value(future)) connection_status_model->restart_dropped();
    });
}

void AppModel::enable_queue(const std::optional<QString> &history_path) {
    if (queue) return;
    QueueSettings settings;
    settings.history_path = history_path;
    settings.device_wait_ms = -1;  // the window waits for the device; Cancel ends the wait
    queue = new BookQueue(*client, settings);
    queue_model = new BookQueueModel(queue, this);
}

void AppModel::shutdown() {
    log()->info("Shutting down");
    if (queue && queue->busy()) {
        // The book on the wire stops at its next block while the client still answers.
        queue->cancel();
        if (!queue->wait_idle(kQueueStopWaitMs)) log()->warn("Upload queue did not stop within {} ms", kQueueStopWaitMs);
    }
    client->stop(true).waitForFinished();
    client_thread->exit(0);
    if (!client_thread->wait(QDeadlineTimer(kClientThreadWaitMs)))
        log()->warn("Client thread did not end within {} ms", kClientThreadWaitMs);
}

}  // namespace kiv
