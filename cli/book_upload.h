// The command line's view of an upload queue: the progress display follows
// the book on the wire, each finished book is kept (and gives its result
// line on standard output), and the batch's summary is kept for the end.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include <QString>

#include "cli/progress_display.h"
#include "src/upload/book_queue.h"

namespace kiv::cli {

class QueueReporter {
public:
    // `print`, when given, gets each finished book's result line.
    QueueReporter(ProgressDisplay &progress, std::function<void(const QString &)> print);

    // Any thread (the queue's signals, connected directly).
    void changed(const QueuedBook &book);
    void finished(const BatchSummary &summary);

    std::vector<QueuedBook> results() const;  // the finished books, in the order they finished
    BatchSummary summary() const;

private:
    ProgressDisplay &progress_;
    const std::function<void(const QString &)> print_;
    mutable std::mutex mutex_;
    int sending_id_ = -1;
    std::vector<QueuedBook> results_;
    BatchSummary summary_;
};

// The book's result line on standard output: "<file>: <message>", with the
// reason in parentheses after a failure whose message does not say it.
QString book_result_line(const QueuedBook &book);

}  // namespace kiv::cli
