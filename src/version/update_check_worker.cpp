/*
 * Asks the update service which desktop version is current for this platform and compares it with
 * the running build. run() calls check(), which fetches the service's JSON, takes the object named
 * for the device, reads its version and url, and emits update_available or no_update. Any failure
 * along the way is an exception that run() logs at info level and turns into no_update, so every
 * run emits exactly one of the two signals. _verify_url is a separate HEAD probe of a download
 * address.
 */
#include "src/version/update_check_worker.h"

#include <stdexcept>

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

#include "src/logging_config/logging_config.h"
#include "src/version/reply_wait.h"
#include "src/version/version.h"

namespace kiv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

std::string s(const QString &text) { return text.toStdString(); }

// A type of its own for failures raised in check(). run() catches these like any other
// std::exception.
struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

QString json_text(const QJsonObject &object) {
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

}  // namespace

// The device name picks the JSON member: "latest_desktop_mac_arm" on macOS and
// "latest_desktop_windows" otherwise.
UpdateCheckWorker::UpdateCheckWorker(TargetPlatform platform, int time_limit_ms, QObject *parent)
    : QObject(parent),
      desktop_app_device(platform == TargetPlatform::Mac ? QStringLiteral("mac_arm") : QStringLiteral("windows")),
      time_limit_ms_(time_limit_ms) {}

// Takes the first "major.minor" with an optional patch from the release text: "2.10.3-rc" gives
// "2.10.3", "2.10" gives "2.10.0", and text without that pattern gives "0.0.0".
QString UpdateCheckWorker::get_local_version() {
    const QString version = git_release();
    static const QRegularExpression pattern(QStringLiteral("(\\d+)\\.(\\d+)\\.?(\\d+)?"));
    const QRegularExpressionMatch match = pattern.match(version);
    const QString description =
        match.hasMatch() ? QStringLiteral("<match span=(%1, %2), match='%3'>")
                               .arg(match.capturedStart())
                               .arg(match.capturedEnd())
                               .arg(match.captured(0))
                         : QStringLiteral("None");
    logger()->info("Version string: {} Version match: {}", s(version), s(description));
    if (!match.hasMatch()) return QStringLiteral("0.0.0");
    const QString third = match.captured(3).isEmpty() ? QStringLiteral("0") : match.captured(3);
    return match.captured(1) + QLatin1Char('.') + match.captured(2) + QLatin1Char('.') + third;
}

bool UpdateCheckWorker::_verify_url(const QString &url) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    std::unique_ptr<QNetworkReply> reply(manager.head(request));
    // Without want_data, the wait lasts until the whole reply has finished. A timeout or an
    // interruption counts as unusable.
    if (wait_for_reply(reply.get(), time_limit_ms_, false) != ReplyWaitResult::Finished) return false;
    // Error codes below ContentAccessDenied are connection and proxy failures. HTTP errors fall
    // through and are decided by the status.
    if (reply->error() != QNetworkReply::NoError &&
        reply->error() < QNetworkReply::ContentAccessDenied)  // transport failures; HTTP errors have a status
        return false;
    // True only for status 200 with a Content-Type of exactly "application/zip"; a value with
    // parameters does not match.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200 &&
           reply->header(QNetworkRequest::ContentTypeHeader).toString() == QLatin1String("application/zip");
}

void UpdateCheckWorker::run() {
    try {
        check();
    } catch (const std::exception &e) {
        // Being offline is normal for this program: one plain line, no alarm.
        logger()->info("Could not check for updates: {}", e.what());
        // The only catch, so any failed check ends in no_update.
        emit no_update();
    }
}

void UpdateCheckWorker::check() {
    const QUrl url = update_check_url();
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // With want_data false, the whole body has arrived before it is parsed.
    const ReplyWaitResult waited = wait_for_reply(reply.get(), time_limit_ms_, false);
    if (waited != ReplyWaitResult::Finished) throw CheckError(s(reply_wait_error(waited, time_limit_ms_)));

    const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status_attribute.isValid()) throw CheckError(s(reply->errorString()));
    const int status = status_attribute.toInt();
    if (status >= 400 && status <= 599)
        throw CheckError(std::to_string(status) + " error for url " + s(url.toString()) + ": " +
                         s(reply->errorString()));
    // Any status other than 200 outside 400..599, such as 204, is a failure too.
    if (status != 200) throw CheckError("the service answered with status " + std::to_string(status));

    QJsonParseError parse_error{};
    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll(), &parse_error);
    if (parse_error.error != QJsonParseError::NoError) throw CheckError("Invalid JSON: " + s(parse_error.errorString()));
    if (!document.isObject()) throw CheckError("The answer is not a JSON object");
    const QJsonObject answer = document.object();
    logger()->debug("Latest version info: {}", s(json_text(answer)));

    const QString member = QStringLiteral("latest_desktop_") + desktop_app_device;
    // Each required value is checked for its type before use, so a malformed answer fails with the
    // member's name instead of reading as empty text.
    if (!answer.value(member).isObject()) throw CheckError("Missing member " + s(member));
    const QJsonObject entry = answer.value(member).toObject();
    if (!entry.value(QStringLiteral("version")).isString()) throw CheckError("Missing or non-text 'version' in " + s(member));
    const QString latest_version = entry.value(QStringLiteral("version")).toString();
    logger()->info("Latest version: {} (current version: {})", s(latest_version), s(get_local_version()));
    if (!entry.value(QStringLiteral("url")).isString()) throw CheckError("Missing or non-text 'url' in " + s(member));
    const QString desktop_app_url = entry.value(QStringLiteral("url")).toString();

    const QString local_version = get_local_version();
    logger()->info("Current version is {}", s(local_version));

    // An update is offered only when compare_versions(local, latest) is positive.
    if (compare_versions(local_version, latest_version) > 0) {
        // The version becomes part of file names and the address is fetched:
        // refuse what could lead a download elsewhere.
        if (!is_safe_version_text(latest_version)) throw CheckError("Unusable version text: " + s(latest_version));
        if (!is_downloadable_url(QUrl(desktop_app_url))) throw CheckError("Unusable download address: " + s(desktop_app_url));
        logger()->info("Update available: {}", s(latest_version));
        emit update_available(latest_version, desktop_app_url);
    } else {
        logger()->info("No updates available: running {} latest {}", s(local_version), s(latest_version));
        emit no_update();
    }
}

}  // namespace kiv
