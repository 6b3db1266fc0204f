// The command line's view of an upload queue: the progress display follows
// the book on the wire, each finished book gives its result (and its line on
// standard output), and the batch's summary is kept for the end.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <QElapsedTimer>
#include <QString>

#include "cli/json_output.h"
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

    std::vector<BookResult> results() const;  // in the order the books finished
    BatchSummary summary() const;

private:
    ProgressDisplay &progress_;
    const std::function<void(const QString &)> print_;
    mutable std::mutex mutex_;
    int sending_id_ = -1;
    std::map<int, QElapsedTimer> started_;  // from the moment a book left waiting
    std::vector<BookResult> results_;
    BatchSummary summary_;
};

// The result's line on standard output: "<file>: <message>", with the reason
// in parentheses after a failure whose message does not say it.
QString book_result_line(const BookResult &result);

}  // namespace kiv::cli
