/*
 * Turns an upload queue's book changes into progress lines and kept results. changed follows one
 * book at a time through sending_id_: a Sending book with a new id closes any open line and opens
 * one sized to its bytes to send. A cut transfer or a finished book closes that line, and a
 * finished book is also appended to results_ and printed. Every member takes one mutex, because
 * the queue may call it from any thread.
 */
#include "cli/book_upload.h"

#include "src/client/client.h"
#include "src/upload/upload_words.h"

namespace kiv::cli {

namespace {

qint64 bytes_at(const QueuedBook &book) {
    const UploadResult &r = book.result;
    // The record's bytes and the rest of the bytes to send are passed separately, along with the
    // percent.
    return FileTransfer::book_transfer_bytes(book.percent, r.record_bytes, r.bytes_to_send - r.record_bytes);
}

QString progress_label(const QueuedBook &book) {
    // An empty title falls back to the book's name.
    return QStringLiteral("Uploading ") + (book.title.isEmpty() ? book.name() : book.title);
}

}  // namespace

QueueReporter::QueueReporter(ProgressDisplay &progress, std::function<void(const QString &)> print)
    : progress_(progress), print_(std::move(print)) {}

void QueueReporter::changed(const QueuedBook &book) {
    std::lock_guard lock(mutex_);
    if (book.state == BookState::Sending) {
        // A sending_id_ of -1 means no line is open; only a different id begins a new one.
        if (sending_id_ != book.id) {
            if (sending_id_ >= 0) progress_.end();
            sending_id_ = book.id;
            progress_.begin(progress_label(book), book.result.bytes_to_send);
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
    // Any other change to a book that has not finished is ignored.
    if (!book.finished()) return;
    if (sending_id_ == book.id) {
        progress_.end();
        sending_id_ = -1;
    }
    results_.push_back(book);
    if (print_) print_(book_result_line(book));
}

void QueueReporter::finished(const BatchSummary &summary) {
    std::lock_guard lock(mutex_);
    summary_ = summary;
}

std::vector<QueuedBook> QueueReporter::results() const {
    std::lock_guard lock(mutex_);
    // A copy is returned under the lock, so callers can read while the queue is still running.
    return results_;
}

BatchSummary QueueReporter::summary() const {
    std::lock_guard lock(mutex_);
    return summary_;
}

QString book_result_line(const QueuedBook &book) {
    return QStringLiteral("%1: %2").arg(book.path, message_with_reason(book.result));
}

}  // namespace kiv::cli
