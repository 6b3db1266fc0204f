#include "cli/book_upload.h"

#include <atomic>

#include <QFileInfo>

namespace kiv::cli {

BookResult upload_one_book(DeviceSession &session, ProgressDisplay &progress, const QString &path) {
    std::atomic<int> last_percent{0};
    std::atomic<qint64> record_bytes{0};
    std::atomic<qint64> book_bytes{0};
    session.on_progress([&](int percent) {
        last_percent = percent;
        progress.update(percent, Client::book_transfer_bytes(percent, record_bytes, book_bytes));
    });
    progress.begin(QStringLiteral("Uploading ") + QFileInfo(path).fileName());

    UploadHooks hooks;
    hooks.prepared = [&](const UploadReport &report) {
        record_bytes = report.record_bytes;
        book_bytes = report.bytes_to_send - report.record_bytes;
        progress.relabel(QStringLiteral("Uploading ") + (report.title.isEmpty() ? QFileInfo(path).fileName() : report.title),
                         report.bytes_to_send);
    };
    BookResult result;
    result.report = upload_book(path, session.client(), hooks);
    session.on_progress({});
    progress.end();
    result.bytes_sent = result.report.success()
                            ? result.report.bytes_to_send
                            : Client::book_transfer_bytes(last_percent, record_bytes, book_bytes);
    return result;
}

QString book_result_line(const BookResult &result) {
    return result.report.file_path + QStringLiteral(": ") + result.report.message_with_reason();
}

}  // namespace kiv::cli
