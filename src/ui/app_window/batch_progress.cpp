/*
 * Works out the batch figures from the queue's books on every update: it picks the running batch's
 * members, adds each sendable book's size (its prepared byte count, else its file's size cached by
 * book id) to the total, and adds the bytes already sent, counting a sending book's share from its
 * percent. Speed is measured from the first update that had bytes done in the current batch, and
 * time left follows from it. The clock and the file-size source are injected, so the figures can
 * be worked out without a real clock or disk.
 */
#include "src/ui/app_window/batch_progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <QFileInfo>

#include "src/client/client.h"

namespace kiv {

namespace {
// Speed is told once it has been measured over this long.
constexpr qint64 kMinMeasureMs = 300;

// Books in these states add to neither the done nor the total bytes, so a book that fails shrinks
// the batch's total.
bool sends_nothing(BookState state) {
    return state == BookState::Failed || state == BookState::Skipped || state == BookState::Cancelled;
}
}  // namespace

QString bytes_of_text(qint64 done, qint64 total) {
    // 1,500,000 of 4,800,000 gives "1.5 of 4.8 MB"; a total under 1,000,000 uses rounded kB, so
    // 312,400 of 900,000 gives "312 of 900 kB".
    if (total >= 1000000)
        return QStringLiteral("%1 of %2 MB").arg(done / 1e6, 0, 'f', 1).arg(total / 1e6, 0, 'f', 1);
    return QStringLiteral("%1 of %2 kB").arg(std::llround(done / 1e3)).arg(std::llround(total / 1e3));
}

int BatchFigures::percent() const {
    // No known bytes yet gives 0 rather than a division by zero; 1.2 MB of 4.8 MB gives 25.
    if (total_bytes <= 0) return 0;
    return int(std::clamp<qint64>(done_bytes * 100 / total_bytes, 0, 100));
}

QString BatchFigures::book_text() const { return QStringLiteral("Book %1 of %2").arg(index).arg(count); }

QString BatchFigures::line() const {
    const QString dot = QStringLiteral(" \u00b7 ");
    QString text = book_text();
    if (total_bytes > 0) text += dot + bytes_of_text(done_bytes, total_bytes);
    if (bytes_per_second > 0) text += dot + speed_text(bytes_per_second);
    // Time left is dropped once every byte is done, so a finished batch never shows "0:00 left".
    if (seconds_left >= 0 && done_bytes < total_bytes) text += dot + time_left_text(seconds_left) + QStringLiteral(" left");
    return text;
}

BatchProgress::BatchProgress(std::function<qint64()> now_ms, std::function<qint64(const QString &)> file_size)
    : now_ms_(std::move(now_ms)), file_size_(std::move(file_size)) {
    if (!now_ms_) {
        now_ms_ = [] {
            return qint64(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
        };
    }
    if (!file_size_) file_size_ = [](const QString &path) { return QFileInfo(path).size(); };
}

QList<QueuedBook> BatchProgress::batch_members(const QList<QueuedBook> &books) {
    // Finished books of earlier batches drop out, unfinished ones stay: with batches 1, 1, 2 and
    // the first two done, only the third counts. An empty list gives no members.
    int latest = 0;
    for (const QueuedBook &b : books) latest = std::max(latest, b.batch);
    QList<QueuedBook> members;
    for (const QueuedBook &b : books)
        if (!b.finished() || b.batch == latest) members << b;
    return members;
}

qint64 BatchProgress::size_of(const QueuedBook &book) {
    // A prepared book's own count wins; before that the file is read once per book id, and a
    // negative size counts as 0.
    if (book.result.bytes_to_send > 0) return book.result.bytes_to_send;
    auto it = file_sizes_.find(book.id);
    if (it == file_sizes_.end()) it = file_sizes_.emplace(book.id, std::max<qint64>(0, file_size_(book.path))).first;
    return it->second;
}

BatchFigures BatchProgress::update(const QList<QueuedBook> &books) {
    const QList<QueuedBook> members = batch_members(books);
    BatchFigures f;
    f.count = int(members.size());
    int latest = 0;
    for (const QueuedBook &b : members) {
        latest = std::max(latest, b.batch);
        if (b.finished()) ++f.finished;
        if (sends_nothing(b.state)) continue;
        const qint64 size = size_of(b);
        f.total_bytes += size;
        if (b.state == BookState::Done) f.done_bytes += size;
        const UploadResult &r = b.result;
        // A sending book adds the part of its bytes that its percent stands for, as
        // FileTransfer::book_transfer_bytes works it out from the record bytes and the rest.
        if (b.state == BookState::Sending && r.bytes_to_send > 0)
            f.done_bytes += FileTransfer::book_transfer_bytes(b.percent, r.record_bytes, r.bytes_to_send - r.record_bytes);
    }
    // The book after the finished ones, capped at the count: 5 members with 2 finished give "Book
    // 3 of 5"; with all 5 finished, "Book 5 of 5".
    f.index = std::min(f.finished + 1, f.count);

    // A new batch, or fewer bytes than before (a book failed): measure afresh.
    if (latest != batch_) {
        batch_ = latest;
        measuring_ = false;
        speed_ = 0;
    }
    const qint64 now = now_ms_();
    // The starting point is taken again while nothing has been sent (measuring_ stays false at 0
    // bytes) or when the done bytes fell.
    if (!measuring_ || f.done_bytes < first_bytes_) {
        measuring_ = f.done_bytes > 0;
        first_ms_ = now;
        first_bytes_ = f.done_bytes;
    } else if (now - first_ms_ >= kMinMeasureMs && f.done_bytes > first_bytes_) {
        speed_ = double(f.done_bytes - first_bytes_) * 1000.0 / double(now - first_ms_);
    }
    f.bytes_per_second = speed_;
    // For example, 3,600,000 bytes left at 25,000 bytes/s give 144 seconds.
    if (speed_ > 0) f.seconds_left = double(std::max<qint64>(0, f.total_bytes - f.done_bytes)) / speed_;
    return f;
}

}  // namespace kiv
