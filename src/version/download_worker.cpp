/*
 * Downloads one update file over HTTP into a private folder under the log file's folder, resuming
 * from whatever an earlier attempt left there. download() checks its inputs, makes the folders,
 * follows redirects itself one request at a time, and checks the final response's headers. It then
 * streams the body into the partial file block by block, emitting progress as it goes. On macOS it
 * then tests and unpacks the zip, and on every platform it runs the signature check before
 * renaming the file to its final name. run() wraps download() so that every exception becomes a
 * log line and an empty path in download_complete.
 */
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

#include "src/base/private_files.h"
#include "src/logging_config/logging_config.h"
#include "src/version/reply_wait.h"
#include "src/version/update_archive.h"

#ifdef Q_OS_UNIX
#include <fcntl.h>
#endif

namespace kiv {
namespace {

// Every update file here logs under this one name, so the check's, the download's and the
// unpacking's lines sit together.
std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

// Size of the stack buffer each read fills. Progress is emitted once per block read, so a 1 MiB
// body gives at least 128 signals.
constexpr qint64 kBlockSize = 8192;
// Download mirrors redirect two or three times; more is a loop.
constexpr int kMaxRedirects = 10;
// What Qt may hold of the response beyond the block being written.
constexpr qint64 kReadBufferSize = 64 * 1024;

// Every failure in download() is a std::runtime_error carrying this text, which run() catches and
// logs.
std::runtime_error failure(const QString &text) { return std::runtime_error(text.toStdString()); }

// Removes a file or a whole folder (links themselves, never what they lead to).
void remove_path(const QString &path) {
    // Errors go into ec and are dropped: a path that is missing or cannot be removed is left as it
    // is, without a throw.
    std::error_code ec;
    std::filesystem::remove_all(QFile::encodeName(path).toStdString(), ec);
}

// The partial file, opened to append to it (or emptied for a fresh start):
// this user's alone, never through a link.
void open_partial(QFile &partial, bool append) {
#ifdef Q_OS_UNIX
    QString problem;
    // O_APPEND keeps a resumed download writing at the end, and O_TRUNC empties a stale partial
    // file for a fresh start. On failure, problem holds the reason.
    const int fd = open_private_file(partial.fileName(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), &problem);
    // With AutoCloseHandle, QFile owns the descriptor, so closing or destroying partial closes it.
    // The error text comes from whichever step failed.
    if (fd < 0 || !partial.open(fd, append ? QIODevice::Append : QIODevice::WriteOnly, QFileDevice::AutoCloseHandle))
        throw failure(QStringLiteral("Cannot open %1: %2").arg(partial.fileName(), fd < 0 ? problem : partial.errorString()));
#else
    if (!partial.open(append ? QIODevice::Append : (QIODevice::WriteOnly | QIODevice::Truncate)))
        throw failure(QStringLiteral("Cannot open %1: %2").arg(partial.fileName(), partial.errorString()));
#endif
}

// Only these statuses are followed by hand in download(). Any other, 304 included, ends the
// redirect loop and is handled as the final response.
bool is_redirect_status(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// Example: "attachment; filename=a/b\c.exe" gives "c.exe". With no separator, both lastIndexOf
// calls give -1, so mid(0) keeps the whole name. Quotes and any later parameters stay part of the
// name.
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
    // "." and ".." name a folder rather than a file, so they count as no name, and download() then
    // fails.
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

// Every path of the download hangs off the folder holding the log file, made absolute so that no
// path depends on the working directory.
QString DownloadWorker::folder() const { return QFileInfo(log_file_path).absolutePath(); }

QString DownloadWorker::downloads_folder() const { return folder() + QLatin1Char('/') + QLatin1String(kDownloadsFolderName); }

QString DownloadWorker::extraction_folder() const { return downloads_folder() + QStringLiteral("/desktop-app-v") + version; }

qint64 DownloadWorker::_get_start_byte(const QString &file_name) {
    const QFileInfo info(file_name);
    return info.exists() ? info.size() : 0;
}

bool DownloadWorker::_verify_zip_file(const QString &zip_file_name) { return verify_update_zip(zip_file_name); }

QString DownloadWorker::_extract_zip(const QString &zip_file_name) {
    // Unpacked afresh: nothing left by an earlier attempt takes part.
    remove_path(extraction_folder());
    const auto bundle = extract_update_zip(zip_file_name, extraction_folder());
    // Without a bundle, the half-filled folder goes too, so the folder exists only when a path is
    // returned.
    if (!bundle) remove_path(extraction_folder());
    return bundle.value_or(QString());
}

// The only place that catches exceptions from download(). It logs e.what() as an error, so a
// failure reaches the signal only as the empty string.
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
    // The version becomes part of the file names built below, so text refused here stops the
    // download before any folder is made.
    if (!is_safe_version_text(version)) throw failure(QStringLiteral("Unusable version text: ") + version);
    const QUrl url(desktop_app_url);
    if (!is_downloadable_url(url)) throw failure(QStringLiteral("Unusable download address: ") + desktop_app_url);

    // The download has a folder of its own and names of its own: the server
    // chooses neither (what it calls the file is only shown in the log).
    for (const QString &private_folder : {folder(), downloads_folder()}) {
        const PrivateCheck check = make_private_folder(private_folder);
        if (!check.ok) throw failure(QStringLiteral("The folder %1 cannot be used: %2").arg(private_folder, check.problem));
    }
    const QString extension = mac ? QStringLiteral(".zip") : QStringLiteral(".exe");
    const QString partial_path = downloads_folder() + QStringLiteral("/desktop-app-v") + version + extension;
    const QString final_path = downloads_folder() + QStringLiteral("/kiv-uploader-v") + version + extension;
    // A partial file left by an earlier attempt makes the request ask only for the rest: an offset
    // of 1000 sends Range: bytes=1000-.
    qint64 offset = _get_start_byte(partial_path);

    // Redirects are followed here, one request per hop, so that the headers
    // read below are the final response's alone (Qt's own following merges
    // the headers of every hop into one list).
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply;
    ReplyWaitResult waited = ReplyWaitResult::Data;
    int status = 0;
    QUrl current = url;
    // hops counts the redirects already seen. The check below lets hops 0 to 9 redirect, so ten
    // redirects are followed, and an eleventh redirect response fails.
    for (int hops = 0;; ++hops) {
        QNetworkRequest request(current);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (offset > 0) request.setRawHeader("Range", "bytes=" + QByteArray::number(offset) + "-");
        reply.reset(manager.get(request));
        // Caps what Qt buffers ahead of the reads, so a fast connection does not pull the whole
        // file into memory while the disk falls behind.
        reply->setReadBufferSize(kReadBufferSize);

        // With want_data true, the wait returns once body bytes are readable or the reply has
        // finished, and the headers are available by then. A timeout or an interruption has
        // already aborted the reply.
        waited = wait_for_reply(reply.get(), options_.time_limit_ms, true);
        if (waited == ReplyWaitResult::TimedOut || waited == ReplyWaitResult::Interrupted)
            throw failure(reply_wait_error(waited, options_.time_limit_ms));
        const QVariant status_attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A reply without an HTTP status never got an answer from a server, so its network error
        // text is the reason.
        if (!status_attribute.isValid()) throw failure(reply->errorString());
        status = status_attribute.toInt();
        if (!is_redirect_status(status)) break;

        const QUrl target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
        if (target.isEmpty()) throw failure(QStringLiteral("Redirect %1 from %2 without a Location").arg(status).arg(current.toString()));
        // resolved() turns a relative Location such as /files/x into an address on current's host.
        const QUrl next = current.resolved(target);
        // Never to a plain connection elsewhere, nor from an encrypted one to
        // a plain one.
        if (!is_downloadable_url(next)) throw failure(QStringLiteral("Unusable redirect address: ") + next.toString());
        if (current.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
            next.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
            throw failure(QStringLiteral("Refusing a redirect from %1 to %2").arg(current.toString(), next.toString()));
        if (hops + 1 > kMaxRedirects) throw failure(QStringLiteral("Too many redirects (more than %1)").arg(kMaxRedirects));
        // Aborted before the next request replaces the pointer and deletes this reply, so its
        // transfer stops.
        reply->abort();
        current = next;
    }
    // Any other non-redirect status, such as 200, 206 or 204, goes on to the body handling.
    if (status >= 400 && status <= 599)
        throw failure(QStringLiteral("%1 error for url %2: %3").arg(status).arg(url.toString(), reply->errorString()));

    qint64 content_length = 0;
    if (reply->hasRawHeader("Content-Length")) {
        bool ok = false;
        content_length = reply->rawHeader("Content-Length").trimmed().toLongLong(&ok);
        if (!ok || content_length < 0)
            throw failure(QStringLiteral("Invalid Content-Length: ") + QString::fromLatin1(reply->rawHeader("Content-Length")));
    }
    // Checked only for a resumed 206 that carries the header. With offset 1000 the value must
    // start with "bytes 1000-", so "bytes 0-4999/5000" is refused.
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
        // With offset 0, open_partial below truncates the file instead of appending to it.
        offset = 0;
    }
    // For a 206, Content-Length counts only the rest: 4000 more bytes after a 1000-byte partial
    // file give a total of 5000.
    const qint64 total = content_length + offset;

    // The header is required even though the name is only logged. Without a usable name the
    // download fails here, before the partial file is touched.
    const QString file_name = content_disposition_file_name(QString::fromUtf8(reply->rawHeader("Content-Disposition")));
    if (file_name.isEmpty())
        throw failure(QStringLiteral("No file name in Content-Disposition: \"%1\"")
                          .arg(QString::fromUtf8(reply->rawHeader("Content-Disposition"))));
    logger()->info("Downloading {} (the server calls it {}) into {}", url.toString().toStdString(),
                   file_name.toStdString(), partial_path.toStdString());

    {
        QFile partial(partial_path);
        open_partial(partial, offset > 0);

        // Counting from offset makes the percentage cover the whole file, not just this response.
        qint64 count = offset;
        char block[kBlockSize];
        for (;;) {
            // Waits only when Qt holds no unread bytes. A finished reply with nothing left to read
            // ends the loop.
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
            // A fresh start without a Content-Length leaves total at 0, so it fails at its first
            // written block.
            if (total == 0) throw failure(QStringLiteral("The size of the download is unknown (no Content-Length)"));
            // Example: count 3000 of total 5000 gives 60. The cast truncates, so 4999 of 5000
            // gives 99.
            const int percentage = static_cast<int>(static_cast<double>(count) / static_cast<double>(total) * 100.0);
            emit download_progress(percentage);
        }
        // A connection lost mid-body ends the reply with an error. The throw keeps the partial
        // file, and the next attempt resumes from its size.
        if (reply->error() != QNetworkReply::NoError) throw failure(reply->errorString());
        // Flushing before close() reports a failed write to disk, which close() alone would not
        // return.
        if (!partial.flush()) throw failure(QStringLiteral("Cannot write %1: %2").arg(partial_path, partial.errorString()));
        partial.close();
    }
    // Deleting the reply here ends its network use before the archive and signature checks run.
    reply.reset();

    // The checks come first; only a download that passed them gets its final
    // name. One that failed them is removed, so the next attempt starts anew.
    const auto discard = [&](const QString &reason) {
        remove_path(partial_path);
        if (mac) remove_path(extraction_folder());
        return failure(reason);
    };
    QString result = partial_path;
    if (mac) {
        if (!_verify_zip_file(partial_path)) throw discard(QStringLiteral("Downloaded zip file is corrupted"));
        // On macOS the signature is checked on the unpacked bundle, so result becomes its path. On
        // Windows it stays the downloaded file.
        result = _extract_zip(partial_path);
        if (result.isEmpty()) throw discard(QStringLiteral("Failed to process downloaded file"));
    }
    // A verifier in the options replaces the platform check. Either one returns an empty string on
    // success and the reason otherwise.
    const QString reason = options_.verify_signature ? options_.verify_signature(result)
                                                     : verify_code_signature(result, options_.platform);
    if (!reason.isEmpty()) throw discard(reason);

    std::error_code ec;
    // The rename happens only after every check has passed. If it fails, the partial file stays
    // where it is.
    std::filesystem::rename(QFile::encodeName(partial_path).toStdString(), QFile::encodeName(final_path).toStdString(), ec);
    if (ec)
        throw failure(QStringLiteral("Cannot move %1 to %2: %3").arg(partial_path, final_path, QString::fromStdString(ec.message())));
    // On macOS the returned path is the bundle in extraction_folder, not the renamed zip.
    if (!mac) result = final_path;
    return QFileInfo(result).absoluteFilePath();
}

}  // namespace kiv
