/*
 * Shows the update dialog when the update model reports a newer version, but only where the
 * platform can verify code signatures and the run is not a development run. start_update_offer
 * creates the offer as a child of the main window and starts the update check at once.
 */
#include "src/ui/app_update_offer.h"

#include <QWidget>

#include "src/base/platform.h"
#include "src/logging_config/logging_config.h"
#include "src/ui/app_update_dialog.h"
#include "src/version/app_update_model.h"
#include "src/version/code_signature.h"

namespace kiv {

UpdateOffer::UpdateOffer(QWidget *main_window, QObject *app_model, std::function<void()> shutdown_app_model,
                         const QString &log_file_path)
    : QObject(main_window),
      platform_offers_updates(can_verify_code_signatures()),
      app_model_(app_model),
      shutdown_app_model_(std::move(shutdown_app_model)),
      log_file_path_(log_file_path) {
    // The model is a child of the offer and is deleted with it.
    app_update_model = new AppUpdateModel(log_file_path, this);
    connect(app_update_model, &AppUpdateModel::update_available, this, &UpdateOffer::on_update_available);
}

UpdateOffer::~UpdateOffer() = default;

void UpdateOffer::on_update_available(const QString &latest_version, const QString &desktop_app_url) {
    auto log = get_logger("src.ui.app_window");
    log->info("Update available: {} Desktop App: {}", latest_version.toStdString(), desktop_app_url.toStdString());
    if (!platform_offers_updates) {
        log->info("Updates are not offered on this platform");
        return;
    }
    if (is_development_run()) return;
    // Each report replaces the dialog, and unique_ptr destroys the previous one. The dialog has no
    // parent, so it opens as its own top-level window.
    app_update_dialog = std::make_unique<AppUpdateDialog>(app_update_model, app_model_, shutdown_app_model_, log_file_path_);
    app_update_dialog->show();
}

UpdateOffer *start_update_offer(QWidget *main_window, QObject *app_model, std::function<void()> shutdown_app_model,
                                const QString &log_file_path) {
    auto *offer = new UpdateOffer(main_window, app_model, std::move(shutdown_app_model), log_file_path);
    // The check starts only after the constructor connected update_available, so no report can be
    // missed.
    offer->app_update_model->start_check_for_updates();
    return offer;
}

}  // namespace kiv
