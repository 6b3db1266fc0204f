// The words of an upload's result that every program shares, each made in one
// place from the value (upload_result.h): the result message ("Success!",
// "Error: ..."), the reason, the two on one line, and a batch's summary. The
// window, kiv-book and --json put their own words around these.
#pragma once

#include <QString>

#include "src/epub/process.h"
#include "src/history/upload_history.h"
#include "src/upload/upload_result.h"

namespace kiv {

// What failed, as a sentence: "Could not read EPUB file", "File {path} does
// not exist.", "Failed to upload file.", ...
QString failure_text(const UploadReason &reason);
// The same as a result message: "Error: " and the sentence.
QString failure_message(const UploadReason &reason);
// The cause in words: "not a ZIP archive", "the Kiv Reader is not connected",
// "device full: 1.23 MB needed, ...", the operating system's or the client's
// words, "..., and it did not come back"; empty for none and for a skip.
QString cause_text(const UploadReason &reason);

// The result's message: "Success!", a failure's "Error: ..." message, "Sent
// before: TITLE, on DATE", "Cancelled", "Waiting for the Kiv Reader to come
// back"; empty while the book has no result.
QString message_text(const UploadResult &result);
// Why it failed, in words (never empty after a failure whose cause has
// words); empty for every other outcome.
QString reason_text(const UploadResult &result);
// The reason as it follows the message: empty when the message says it
// already ("Error: File a.epub does not exist.").
QString reason_after_message(const UploadResult &result);
// The message and, in parentheses, the reason that follows it: "Error: Could
// not read EPUB file (not a ZIP archive)".
QString message_with_reason(const UploadResult &result);

// "Sent before: <title>, on <yyyy-MM-dd HH:mm>" (local time): what the
// history knows, which is not whether the device still holds the book.
QString sent_before_text(const HistoryEntry &entry);
// Said once per batch when the upload history cannot be used.
QString history_unavailable_text(const QString &error);

// A preparation that failed, as the cause of an upload's failure, and as one
// line: "Error: Could not read EPUB file (not a ZIP archive)".
UploadReason preparation_failure(const PrepareResult &result);
QString preparation_failure_message(const PrepareResult &result);

}  // namespace kiv
