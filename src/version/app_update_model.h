// The update coordinator on the UI thread: runs the update check and the
// download, each on a thread of its own (at most one of each at a time), and
// relays their answers as its own signals.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include "src/version/download_worker.h"
#include "src/version/update_check_worker.h"

namespace kiv {

class AppUpdateModel : public QObject {
    Q_OBJECT
public:
    explicit AppUpdateModel(const QString &log_file_path, QObject *parent = nullptr);
    // Stops a running check or download (they end within a fraction of a
    // second) and waits for their threads.
    ~AppUpdateModel() override;

    const QString log_file_path;
    QString latest_version;
    QString desktop_app_url;
    QThread *update_check_thread = nullptr;
    UpdateCheckWorker *update_check_worker = nullptr;
    QThread *download_thread = nullptr;
    DownloadWorker *download_worker = nullptr;

    // Surroundings of the workers; tests shorten the time limit and bring
    // their own signature check.
    DownloadOptions download_options;
    int check_time_limit_ms = kDefaultNetworkTimeLimitMs;
    TargetPlatform check_platform = current_target_platform();

    void start_check_for_updates();
    void download_update();

public slots:
    void on_update_available(const QString &latest_version, const QString &desktop_app_url);
    void on_no_update();
    void on_download_progress(int progress);
    void on_download_complete(const QString &executable_file_path);

signals:
    void update_available(const QString &latest_version, const QString &desktop_app_url);
    void download_progress(int progress);
    void download_complete(const QString &executable_file_path);

private:
    static void end_thread(QThread *&thread, bool interrupt);
};

}  // namespace kiv
