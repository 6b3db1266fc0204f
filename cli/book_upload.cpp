#include "cli/book_upload.h"

#include "src/client/client.h"

namespace kiv::cli {

namespace {

qint64 bytes_at(const QueuedBook &book) {
    return FileTransfer::book_transfer_bytes(book.percent, book.record_bytes, book.bytes - book.record_bytes);
}

QString progress_label(const QueuedBook &book) {
    return QStringLiteral("Uploading ") + (book.title.isEmpty() ? book.name() : book.title);
}

}  // namespace

QueueReporter::QueueReporter(ProgressDisplay &progress, std::function<void(const QString &)> print)
    : progress_(progress), print_(std::move(print)) {}

void QueueReporter::changed(const QueuedBook &book) {
    std::lock_guard lock(mutex_);
    if (book.state != BookState::Waiting && !started_.count(book.id)) started_[book.id].start();
    if (book.state == BookState::Sending) {
        if (sending_id_ != book.id) {
            if (sending_id_ >= 0) progress_.end();
            sending_id_ = book.id;
            progress_.begin(progress_label(book), book.bytes);
        }
        progress_.update(book.percent, bytes_at(book));
        return;
    }
    // A book whose transfer was cut waits to be sent again: its progress
    // line ends here, and a new one begins when it goes again.
    if (book.state == BookState::Waiting && sending_id_ == book.id) {
        progress_.end();
        sending_id_ = -1;
        return;
    }
    if (!book.finished()) return;
    const bool was_sending = sending_id_ == book.id;
    if (was_sending) {
        progress_.end();
        sending_id_ = -1;
    }
    BookResult result;
    result.report.file_path = book.path;
    result.report.title = book.title;
    result.report.message = book.message;
    result.report.reason = book.reason;
    result.report.bytes_to_send = book.bytes;
    result.report.record_bytes = book.record_bytes;
    const auto started = started_.find(book.id);
    result.report.seconds = started == started_.end() ? 0.0 : started->second.nsecsElapsed() / 1e9;
    result.skipped = book.state == BookState::Skipped;
    result.cancelled = book.state == BookState::Cancelled;
    result.bytes_sent = book.state == BookState::Done ? book.bytes : was_sending ? bytes_at(book) : 0;
    results_.push_back(result);
    if (print_) print_(book_result_line(result));
}

void QueueReporter::finished(const BatchSummary &summary) {
    std::lock_guard lock(mutex_);
    summary_ = summary;
}

std::vector<BookResult> QueueReporter::results() const {
    std::lock_guard lock(mutex_);
    return results_;
}

BatchSummary QueueReporter::summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

QString book_result_line(const BookResult &result) {
    return result.report.file_path + QStringLiteral(": ") + result.report.message_with_reason();
}

}  // namespace kiv::cli
