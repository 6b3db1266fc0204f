// The application model: owns the device client and its thread, the two view
// models, the debug-mode flag and the queue that every book goes through, one
// book or several. Lives on the UI thread.
#pragma once

#include <optional>

#include <QObject>
#include <QString>
#include <QThread>

#include "src/client/client.h"
#include "src/ui/app_window/book_queue_model.h"
#include "src/ui/app_window/connection_status_model.h"
#include "src/ui/app_window/device_info_mirror_model.h"

namespace kiv {

class AppModel : public QObject {
    Q_OBJECT
public:
    // How long shutdown waits for the client thread to end.
    static constexpr int kClientThreadWaitMs = 300;
    // How long shutdown waits for a cancelled upload queue to stop.
    static constexpr int kQueueStopWaitMs = 3000;

    explicit AppModel(std::optional<QString> port_override = std::nullopt, QObject *parent = nullptr);
    ~AppModel() override;

    void toggle_debug_mode();
    void restart_device();
    void shutdown();
    // Makes the queue of books (once), with its upload history in
    // `history_path` (none: no history). It waits for the device without limit.
    void enable_queue(const std::optional<QString> &history_path);
    bool queue_busy() const { return queue_ && queue_->busy(); }
    // True when no thread of the model is still running (the process may then
    // end through the usual clean-up).
    bool threads_ended() const;

    Client *client() const { return client_; }
    QThread *client_thread() const { return client_thread_; }
    ConnectionStatusModel *connection_status_model() const { return connection_status_model_; }
    DeviceInfoMirrorModel *device_info_mirror_model() const { return device_info_mirror_model_; }
    BookQueue *queue() const { return queue_; }  // after enable_queue
    BookQueueModel *queue_model() const { return queue_model_; }
    bool debug_mode() const { return debug_mode_; }
    void set_debug_mode(bool on);
    // Whether the window asks the update service for a newer version at start.
    bool check_for_updates() const { return check_for_updates_; }
    void set_check_for_updates(bool on) { check_for_updates_ = on; }

signals:
    void updated(QObject *model);

private:
    Client *client_ = nullptr;
    QThread *client_thread_ = nullptr;
    ConnectionStatusModel *connection_status_model_ = nullptr;
    DeviceInfoMirrorModel *device_info_mirror_model_ = nullptr;
    bool debug_mode_ = false;
    bool check_for_updates_ = true;
    BookQueue *queue_ = nullptr;
    BookQueueModel *queue_model_ = nullptr;
};

}  // namespace kiv
