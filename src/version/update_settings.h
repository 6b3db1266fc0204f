// Settings of the self-update: where the update service lives, how long a
// request may go without progress, and the checks applied to what the service
// names (versions become file names, addresses are downloaded).
#pragma once

#include <QString>
#include <QUrl>

namespace kiv {

// A request that makes no progress (no connection, no bytes) for this long
// ends with a failure.
inline constexpr int kDefaultNetworkTimeLimitMs = 30000;

// Base address of the update service: the build setting, unless
// KIV_UPDATE_SERVICE_URL in the environment names another one.
QString update_service_base_url();

// The address the update check asks: base address + "/firmware/desktop/".
QUrl update_check_url();

// A version text that can safely become part of a file name in the app data
// folder: not empty, no path separators, no control characters, not "." or "..".
bool is_safe_version_text(const QString &version);

// Only encrypted web addresses are followed (https), and plain http only to
// this computer's loopback interface (127.0.0.0/8, ::1, "localhost"); no
// local files or other schemes.
bool is_downloadable_url(const QUrl &url);

// The window's settings file in the app data folder (also the file dialog's
// last folder), and its key that turns the update check at start off:
//   [updates]
//   check_at_start=false
QString settings_file_in(const QString &app_data_dir);
inline const QString kCheckAtStartKey = QStringLiteral("updates/check_at_start");
// Whether the window asks the update service at start: yes unless the
// settings file says check_at_start=false (or the command line said no).
bool update_check_at_start(const QString &settings_file, bool turned_off_on_command_line);

}  // namespace kiv
