#include "src/ui/app_window/app_model.h"

#include <exception>

#include <QElapsedTimer>

#include "src/logging_config/logging_config.h"
#include "src/upload/transfer.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.app_model");
    return logger;
}

bool thread_running(const QThread *thread) { return thread && !thread->isFinished(); }

// One book through the queue (its history included), waited for on the
// transfer thread and reported as a single upload.
UploadReport queued_upload(BookQueue &queue, const QString &file_path) {
    QElapsedTimer timer;
    timer.start();
    const QList<int> ids = queue.add({file_path});
    queue.wait_idle();
    const QueuedBook book = queue.book(ids.value(0)).value_or(QueuedBook());
    UploadReport report;
    report.file_path = file_path;
    report.title = book.title;
    report.message = book.message;
    report.reason = book.reason;
    report.bytes_to_send = book.bytes;
    report.record_bytes = book.record_bytes;
    report.seconds = timer.nsecsElapsed() / 1e9;
    return report;
}
}  // namespace

AppModel::AppModel(std::optional<QString> port_override, QObject *parent) : QObject(parent) {
    upload_procedure = [this](const QString &file_path, Client *c) {
        // The queue is made before the first upload and stays until the model goes.
        return queue ? queued_upload(*queue, file_path) : upload_book(file_path, *c);
    };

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
    // Threads that are still running keep their objects: destroying a running
    // QThread aborts the process, and the client may still be in use by it or by
    // the upload. The process ends soon after without waiting for them.
    const bool client_busy = thread_running(client_thread);
    const bool transfer_busy = thread_running(transfer_thread);
    if (transfer_busy) {
        log()->warn("Upload still running at exit; leaving it to end with the process");
        disconnect(worker, nullptr, this, nullptr);
    } else if (transfer_thread) {
        transfer_thread->wait();
        delete worker;
        delete transfer_thread;
    }
    if (client_busy || transfer_busy) {
        if (client_busy) log()->warn("Client thread still running at exit; leaving it to end with the process");
        return;
    }
    delete client;
    delete client_thread;
}

bool AppModel::threads_ended() const { return !thread_running(client_thread) && !thread_running(transfer_thread); }

void AppModel::toggle_debug_mode() {
    debug_mode = !debug_mode;
    emit updated(this);
}

void AppModel::restart_device() {
    // Nobody waits for the answer; the client drops the link and reconnects.
    (void)client->restart();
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
    if (transfer_thread) transfer_thread->quit();
}

bool AppModel::transfer_file(const QString &file_path, std::function<void(const QString &)> show_message) {
    return transfer_book(file_path, [show_message = std::move(show_message)](const UploadReport &report) {
        show_message(report.message);
    });
}

bool AppModel::transfer_book(const QString &file_path, std::function<void(const UploadReport &)> show_report) {
    if (transfer_thread) {
        log()->warn("An upload is already running; not starting another for {}", file_path.toStdString());
        return false;
    }
    transfer_thread = new QThread();
    transfer_thread->setObjectName(QStringLiteral("transfer"));

    auto job = [procedure = upload_procedure, c = client, file_path, show_report = std::move(show_report)] {
        UploadReport report;
        try {
            report = procedure(file_path, c);
        } catch (const std::exception &e) {
            // The upload reports its own failures as messages; anything that
            // still escapes must not leave the window waiting without a word.
            log()->error("Upload of {} failed: {}", file_path.toStdString(), e.what());
            report.file_path = file_path;
            report.message = upload_message::kFailedUpload;
            report.reason = QString::fromUtf8(e.what());
        }
        show_report(report);
    };
    worker = new ThreadWorker(transfer_thread, std::move(job));
    worker->moveToThread(transfer_thread);
    connect(worker, &ThreadWorker::worker_finished, this, &AppModel::finish_transfer, Qt::QueuedConnection);
    connect(transfer_thread, &QThread::started, worker, &ThreadWorker::run);
    transfer_thread->start();
    return true;
}

void AppModel::finish_transfer() {
    if (!transfer_thread) return;
    transfer_thread->wait();
    delete worker;
    delete transfer_thread;
    worker = nullptr;
    transfer_thread = nullptr;
}

}  // namespace kiv
