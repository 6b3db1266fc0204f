// The main window's update offer: started at the end of the window's
// construction, it runs the update check and shows the update dialog when a
// newer version exists and this platform can install it.
#pragma once

#include <functional>
#include <memory>

#include <QObject>
#include <QString>

class QWidget;

namespace kiv {

class AppUpdateModel;
class AppUpdateDialog;

class UpdateOffer : public QObject {
    Q_OBJECT
public:
    UpdateOffer(QWidget *main_window, QObject *app_model, std::function<void()> shutdown_app_model,
                const QString &log_file_path);
    ~UpdateOffer() override;

    AppUpdateModel *app_update_model = nullptr;  // owned (a child)
    std::unique_ptr<AppUpdateDialog> app_update_dialog;  // once one was shown

    // False where downloaded updates cannot be verified and therefore never
    // installed (Linux): the check still runs, but no dialog is shown.
    bool platform_offers_updates;

public slots:
    void on_update_available(const QString &latest_version, const QString &desktop_app_url);

private:
    QObject *app_model_;
    std::function<void()> shutdown_app_model_;
    QString log_file_path_;
};

// Creates the offer as a child of the main window and starts the check. Call
// it as the last step of building the main window.
UpdateOffer *start_update_offer(QWidget *main_window, QObject *app_model, std::function<void()> shutdown_app_model,
                                const QString &log_file_path);

}  // namespace kiv
