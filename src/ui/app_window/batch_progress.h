// The progress of the batch of books the window shows, worked out from the
// queue's books: which book of how many is on its way, the bytes sent of the
// batch's bytes, the speed and the time left. A book not yet prepared counts
// with its file's size until its own size is known; a book that will not be
// sent (failed, skipped, cancelled) drops out of the bytes.
#pragma once

#include <functional>
#include <map>

#include <QList>
#include <QString>

#include "src/base/rate_text.h"
#include "src/upload/book_queue.h"

namespace kiv {

struct BatchFigures {
    int index = 0;  // 1-based: the book on its way (the last one once all are finished)
    int count = 0;  // books of the batch
    int finished = 0;
    qint64 done_bytes = 0;
    qint64 total_bytes = 0;
    double bytes_per_second = 0;  // 0 until measured
    double seconds_left = -1;     // negative until it can be told

    int percent() const;
    // "Book 2 of 5"
    QString book_text() const;
    // "Book 2 of 5 · 1.2 of 4.8 MB · 25 kB/s · 2:10 left" (speed and time left
    // once they can be told).
    QString line() const;
};

class BatchProgress {
public:
    // `now_ms`: a monotonic clock in milliseconds (a steady clock when empty);
    // `file_size`: the size of a chosen file (read from the disk when empty).
    explicit BatchProgress(std::function<qint64()> now_ms = {},
                           std::function<qint64(const QString &)> file_size = {});

    // Takes the queue's books, in order, after any change, and gives the
    // batch's figures.
    BatchFigures update(const QList<QueuedBook> &books);

    // The books of the running batch (the latest batch number, and every book
    // that has not finished yet).
    static QList<QueuedBook> batch_members(const QList<QueuedBook> &books);

private:
    qint64 size_of(const QueuedBook &book);

    std::function<qint64()> now_ms_;
    std::function<qint64(const QString &)> file_size_;
    std::map<int, qint64> file_sizes_;  // by book id
    int batch_ = -1;
    bool measuring_ = false;
    qint64 first_ms_ = 0;
    qint64 first_bytes_ = 0;
    double speed_ = 0;
};

// "1.2 of 4.8 MB", "312 of 900 kB"
QString bytes_of_text(qint64 done, qint64 total);

}  // namespace kiv
