// The application model: owns the device client and its thread, the two view
// models, the debug-mode flag, the one running upload of a single book (a
// transfer thread with its worker) and the queue of several books. Lives on
// the UI thread.
#pragma once

#include <functional>
#include <optional>

#include <QObject>
#include <QString>
#include <QThread>

#include "src/client/client.h"
#include "src/ui/app_window/book_queue_model.h"
#include "src/ui/app_window/connection_status_model.h"
#include "src/ui/app_window/device_info_mirror_model.h"
#include "src/ui/app_window/thread_worker.h"
#include "src/upload/transfer.h"

namespace kiv {

class AppModel : public QObject {
    Q_OBJECT
public:
    // How long shutdown waits for the client thread to end.
    static constexpr int kClientThreadWaitMs = 300;
    // How long shutdown waits for a cancelled upload queue to stop.
    static constexpr int kQueueStopWaitMs = 3000;

    // The upload procedure the transfer thread runs: book path and client in,
    // its report out. Replaceable so that tests can stand in a job of their own.
    using UploadProcedure = std::function<UploadReport(const QString &file_path, Client *client)>;

    explicit AppModel(std::optional<QString> port_override = std::nullopt, QObject *parent = nullptr);
    ~AppModel() override;

    void toggle_debug_mode();
    void restart_device();
    void shutdown();
    // Starts the upload of one book on a new transfer thread; show_message gets
    // the result message on that thread. Refused (false, nothing else happens)
    // while another upload runs.
    bool transfer_file(const QString &file_path, std::function<void(const QString &)> show_message);
    // The same, handing on the whole report (book title, reason of a failure).
    bool transfer_book(const QString &file_path, std::function<void(const UploadReport &)> show_report);

    bool upload_running() const { return transfer_thread != nullptr; }

    // Makes the queue of several books (once), with its upload history in
    // `history_path` (none: no history). It waits for the device without limit.
    void enable_queue(const std::optional<QString> &history_path);
    bool queue_busy() const { return queue && queue->busy(); }
    // True when no thread of the model is still running (the process may then
    // end through the usual clean-up).
    bool threads_ended() const;

    Client *client = nullptr;
    QThread *client_thread = nullptr;
    ConnectionStatusModel *connection_status_model = nullptr;
    DeviceInfoMirrorModel *device_info_mirror_model = nullptr;
    bool debug_mode = false;
    QThread *transfer_thread = nullptr;
    ThreadWorker *worker = nullptr;
    UploadProcedure upload_procedure;
    BookQueue *queue = nullptr;  // after enable_queue
    BookQueueModel *queue_model = nullptr;

signals:
    void updated(QObject *model);
    void file_dropped(const QString &file_path);
    // Several files, or folders.
    void files_dropped(const QStringList &paths);

private slots:
    void finish_transfer();
};

}  // namespace kiv
