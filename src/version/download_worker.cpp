#include "src/version/download_worker.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include "src/logging_config/logging_config.h"
#include "src/version/reply_wait.h"
#include "src/version/update_archive.h"

namespace kiv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

constexpr qint64 kBlockSize = 8192;
// Download mirrors redirect two or three times; more is a loop.
constexpr int kMaxRedirects = 10;
// What Qt may hold of the response beyond the block being written.
constexpr qint64 kReadBufferSize = 64 * 1024;

std::runtime_error failure(const QString &text) { return std::runtime_error(text.toStdString()); }

bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

QString content_disposition_file_name(const QString &header) {
    static const QLatin1String key("filename=");
    const qsizetype start = header.indexOf(key);
    if (start < 0) return QString();
    QString name = header.mid(start + key.size());
    const qsizetype next = name.indexOf(key);
    if (next >= 0) name.truncate(next);
    // Either separator counts, so that no name reaches outside the folder on
    // any platform.
    const qsizetype slash = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    name = name.mid(slash + 1);
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) return QString();
    return name;
}

DownloadWorker::DownloadWorker(const QString &version_, const QString &desktop_app_url_, const QString &log_file_path_,
                               DownloadOptions options, QObject *parent)
    : QObject(parent),
      version(version_),
      desktop_app_url(desktop_app_url_),
      log_file_path(log_file_path_),
      options_(std::move(options)) {}

QString DownloadWorker::folder() const { return QFileInfo(log_file_path).absolutePath(); }

qint64 DownloadWorker::_get_start_byte(const QString &file_name) {
    const QFileInfo info(file_name);
    return info.exists() ? info.size() : 0;
}

bool DownloadWorker::_verify_zip_file(const QString &zip_file_name) { return verify_update_zip(zip_file_name); }

QString DownloadWorker::_extract_zip(const QString &zip_file_name) {
    const QString extraction_folder = folder() + QStringLiteral("/desktop-app-v") + version;
    return extract_update_zip(zip_file_name, extraction_folder).value_or(QString());
}

void DownloadWorker::run() {
    QString result;
    try {
        result = download();
    } catch (const std::exception &e) {
        logger()->error("Error downloading or processing file: {}", e.what());
        result.clear();
    }
    emit download_complete(result);
}

QString DownloadWorker::download() {
    const bool mac = options_.platform == TargetPlatform::Mac;
    if (!is_safe_version_text(version)) throw failure(QStringLiteral("Unusable version text: ") + version);
    const QString dir = folder();
    const QString partial_path =
        dir + QStringLiteral("/desktop-app-v") + version + (mac ? QStringLiteral(".zip") : QStringLiteral(".exe"));
    qint64 offset = _get_start_byte(partial_path);

    const QUrl url(desktop_app_url);
    if (!is_downloadable_url(url)) throw failure(QStringLiteral("Unusable download address: ") + desktop_app_url);
    // Redirects are followed here, one request per hop, so that the headers
    // read below are the final response's alone (Qt's own following merges
    // the headers of every hop into one list).
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply;
    ReplyWaitResult waited = ReplyWaitResult::Data;
    int status = 0;
    QUrl current = url;
    for (int hops = 0;; ++hops) {
        QNetworkRequest request(current);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (offset > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
        reply.reset(manager.get(request));
        reply->setReadBufferSize(kReadBufferSize);

        waited = wait_for_reply(reply.get(), options_.time_limit_ms, true);
        if (waited == ReplyWaitResult::TimedOut || waited == ReplyWaitResult::Interrupted)
            throw failure(reply_wait_error(waited, options_.time_limit_ms));
        const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status_attribute.isValid()) throw failure(reply->errorString());
        status = status_attribute.toInt();
        if (!is_redirect_status(status)) break;

        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isEmpty()) throw failure(QStringLiteral("Redirect %1 from %2 without a Location").arg(status).arg(current.toString()));
        const QUrl next = current.resolved(target);
        if (!is_downloadable_url(next)) throw failure(QStringLiteral("Unusable redirect address: ") + next.toString());
        // Never from an encrypted connection to a plain one.
        if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
            next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            throw failure(QStringLiteral("Refusing a redirect from %1 to %2").arg(current.toString(), next.toString()));
        if (hops + 1 > kMaxRedirects) throw failure(QStringLiteral("Too many redirects (more than %1)").arg(kMaxRedirects));
        reply->abort();
        current = next;
    }
    if (status >= 400 && status <= 599)
        throw failure(QStringLiteral("%1 error for url %2: %3").arg(status).arg(url.toString(), reply->errorString()));

    qint64 content_length = 0;
    if (reply->hasRawHeader("Content-Length")) {
        bool ok = false;
        content_length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || content_length < 0)
            throw failure(QStringLiteral("Invalid Content-Length: ") + QString::fromLatin1(reply->rawHeader("Content-Length")));
    }
    if (offset > 0 && status == 206 && reply->hasRawHeader("Content-Range")) {
        // The rest must begin where the partial file ends.
        const QByteArray range = reply->rawHeader("Content-Range").trimmed();
        const QByteArray expected = "bytes " + QByteArray::number(offset) + "-";
        if (!range.startsWith(expected))
            throw failure(QStringLiteral("The server answered the range from byte %1 with Content-Range: %2")
                              .arg(offset).arg(QString::fromLatin1(range)));
    }
    if (offset > 0 && status == 200) {
        // The server sent the whole file instead of the rest: appending it
        // would only produce a damaged file, so begin again from the start.
        logger()->warn("The server ignored the range request; downloading from the start");
        offset = 0;
    }
    const qint64 total = content_length + offset;

    const QString file_name = content_disposition_file_name(QString::fromUtf8(reply->rawHeader("Content-Disposition")));
    if (file_name.isEmpty())
        throw failure(QStringLiteral("No file name in Content-Disposition: \"%1\"")
                          .arg(QString::fromUtf8(reply->rawHeader("Content-Disposition"))));

    {
        QFile partial(partial_path);
        const QIODevice::OpenMode mode = offset > 0 ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate);
        if (!partial.open(mode)) throw failure(QStringLiteral("Cannot open %1: %2").arg(partial_path, partial.errorString()));

        qint64 count = offset;
        char block[kBlockSize];
        for (;;) {
            if (reply->bytesAvailable() == 0) {
                if (reply->isFinished()) break;
                waited = wait_for_reply(reply.get(), options_.time_limit_ms, true);
                if (waited == ReplyWaitResult::TimedOut || waited == ReplyWaitResult::Interrupted)
                    throw failure(reply_wait_error(waited, options_.time_limit_ms));
                continue;
            }
            const qint64 n = reply->read(block, kBlockSize);
            if (n <= 0) break;
            count += n;
            if (partial.write(block, n) != n)
                throw failure(QStringLiteral("Cannot write %1: %2").arg(partial_path, partial.errorString()));
            if (total == 0) throw failure(QStringLiteral("The size of the download is unknown (no Content-Length)"));
            const int percentage = static_cast<int>(static_cast<double>(count) / static_cast<double>(total) * 100.0);
            emit download_progress(percentage);
        }
        if (reply->error() != QNetworkReply::NoError) throw failure(reply->errorString());
        if (!partial.flush()) throw failure(QStringLiteral("Cannot write %1: %2").arg(partial_path, partial.errorString()));
        partial.close();
    }
    reply.reset();

    const QString final_path = dir + QLatin1Char('/') + file_name;
    if (final_path != partial_path) {
        std::error_code ec;
        std::filesystem::rename(QFile::encodeName(partial_path).toStdString(),
                                QFile::encodeName(final_path).toStdString(), ec);
        if (ec) throw failure(QStringLiteral("Cannot move %1 to %2: %3").arg(partial_path, final_path,
                                                                            QString::fromStdString(ec.message())));
    }

    QString result = final_path;
    if (mac) {
        if (!_verify_zip_file(final_path)) throw failure(QStringLiteral("Downloaded zip file is corrupted"));
        result = _extract_zip(final_path);
        if (result.isEmpty()) throw failure(QStringLiteral("Failed to process downloaded file"));
    }

    const QString reason = options_.verify_signature ? options_.verify_signature(result)
                                                     : verify_code_signature(result, options_.platform);
    if (!reason.isEmpty()) throw failure(reason);
    return QFileInfo(result).absoluteFilePath();
}

}  // namespace kiv
