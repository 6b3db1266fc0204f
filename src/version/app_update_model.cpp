#include "src/version/app_update_model.h"

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

}  // namespace

AppUpdateModel::AppUpdateModel(const QString &log_file_path_, QObject *parent)
    : QObject(parent), log_file_path(log_file_path_) {}

AppUpdateModel::~AppUpdateModel() {
    end_thread(update_check_thread, true);
    end_thread(download_thread, true);
    delete update_check_worker;
    delete download_worker;
}

// Asks the thread to leave its event loop once its worker's run is over (and,
// when interrupt, the worker to give up its request), waits for it and
// releases it. The worker is released by the caller.
void AppUpdateModel::end_thread(QThread *&thread, bool interrupt) {
    if (!thread) return;
    if (interrupt) thread->requestInterruption();
    thread->quit();
    thread->wait();
    delete thread;
    thread = nullptr;
}

void AppUpdateModel::start_check_for_updates() {
    end_thread(update_check_thread, false);
    delete update_check_worker;

    update_check_thread = new QThread;
    update_check_thread->setObjectName(QStringLiteral("update-check"));
    update_check_worker = new UpdateCheckWorker(check_platform, check_time_limit_ms);
    update_check_worker->moveToThread(update_check_thread);
    connect(update_check_worker, &UpdateCheckWorker::update_available, this, &AppUpdateModel::on_update_available);
    connect(update_check_worker, &UpdateCheckWorker::no_update, this, &AppUpdateModel::on_no_update);
    connect(update_check_thread, &QThread::started, update_check_worker, &UpdateCheckWorker::run);
    update_check_thread->start();
}

void AppUpdateModel::on_update_available(const QString &latest_version_, const QString &desktop_app_url_) {
    logger()->info("Update available: {} Desktop App: {}", latest_version_.toStdString(), desktop_app_url_.toStdString());
    latest_version = latest_version_;
    desktop_app_url = desktop_app_url_;
    emit update_available(latest_version_, desktop_app_url_);
    if (update_check_thread) update_check_thread->quit();
}

void AppUpdateModel::on_no_update() {
    // The check itself said why (no newer version, or why it could not ask).
    logger()->debug("No updates available.");
    if (update_check_thread) update_check_thread->quit();
}

void AppUpdateModel::download_update() {
    end_thread(download_thread, false);
    delete download_worker;

    download_thread = new QThread;
    download_thread->setObjectName(QStringLiteral("update-download"));
    download_worker = new DownloadWorker(latest_version, desktop_app_url, log_file_path, download_options);
    download_worker->moveToThread(download_thread);
    connect(download_worker, &DownloadWorker::download_progress, this, &AppUpdateModel::on_download_progress);
    connect(download_worker, &DownloadWorker::download_complete, this, &AppUpdateModel::on_download_complete);
    // quit() is thread-safe; called directly it needs no turn of the UI loop.
    connect(download_worker, &DownloadWorker::download_complete, download_thread, &QThread::quit,
            Qt::DirectConnection);
    connect(download_thread, &QThread::started, download_worker, &DownloadWorker::run);
    download_thread->start();
}

void AppUpdateModel::on_download_progress(int progress) { emit download_progress(progress); }

void AppUpdateModel::on_download_complete(const QString &executable_file_path) {
    emit download_complete(executable_file_path);
}

}  // namespace kiv
