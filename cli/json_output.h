// The JSON documents kiv-book writes on standard output with --json: the
// device information (an object in the device's order), a folder listing (an
// array of names), the results of uploads (one object per book) and the
// upload history. Strings are ASCII with \u escapes, so any device, book or
// file text is safe to embed.
#pragma once

#include <utility>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include "src/history/upload_history.h"
#include "src/upload/book_queue.h"

namespace kiv::cli {

// {"KEY": "value", ...} in the given order.
QByteArray json_object_of_texts(const QList<std::pair<QString, QString>> &entries);

// ["a", "b", ...]
QByteArray json_array_of_texts(const QStringList &texts);

// {"file": ..., "title": ..., "success": ..., "skipped": ..., "cancelled": ...,
//  "message": ..., "reason": ..., "bytes_sent": ..., "seconds": ...} on one
// line, for a finished book.
QByteArray book_result_json(const kiv::QueuedBook &book);

// {"books": [ one book_result_json per line ], "succeeded": n, "failed": m,
//  "skipped": k, "cancelled": c} (the counts: the batch's summary's)
// followed by a line end.
QByteArray upload_results_json(const std::vector<kiv::QueuedBook> &books, const kiv::BatchSummary &summary);

// [ one object per entry and line: {"time", "device", "file", "file_sha256",
//   "title", "author", "epub_size", "epub_sha256", "result", "message"} ]
// followed by a line end; "time" in UTC, ISO 8601; "result" "sent" or "failed".
QByteArray history_json(const QList<HistoryEntry> &entries);

}  // namespace kiv::cli
