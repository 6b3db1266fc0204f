/*
 * Supplies the update service's address, preferring KIV_UPDATE_SERVICE_URL from the environment
 * over the build's value, builds the check address from it, vets the version texts and download
 * addresses the service names, and reads the start-up check from the INI settings file.
 */
#include "src/version/update_settings.h"

#include <QDir>
#include <QHostAddress>
#include <QSettings>

namespace kiv {

QString update_service_base_url() {
    const QString env = qEnvironmentVariable("KIV_UPDATE_SERVICE_URL");
    if (!env.isEmpty()) return env;
    return QStringLiteral(KIV_UPDATE_SERVICE_URL);
}

QUrl update_check_url() {
    QString base = update_service_base_url();
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return QUrl(base + QStringLiteral("/firmware/desktop/"));
}

bool is_safe_version_text(const QString &version) {
    if (version.isEmpty() || version == QLatin1String(".") || version == QLatin1String("..")) return false;
    for (QChar c : version) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':')) return false;
        if (c.category() == QChar::Other_Control) return false;
    }
    return true;
}

bool is_downloadable_url(const QUrl &url) {
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty()) return false;
    if (scheme == QLatin1String("https")) return true;
    if (scheme != QLatin1String("http")) return false;
    const QString host = url.host().toLower();
    // A host name that is not an address parses to a null QHostAddress, which is not loopback, so
    // only "localhost" and literal loopback addresses pass.
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

QString settings_file_in(const QString &app_data_dir) {
    return QDir(app_data_dir).filePath(QStringLiteral("settings.ini"));
}

bool update_check_at_start(const QString &settings_file, bool turned_off_on_command_line) {
    if (turned_off_on_command_line) return false;
    // A missing file or key counts as true.
    return QSettings(settings_file, QSettings::IniFormat).value(kCheckAtStartKey, true).toBool();
}

}  // namespace kiv
