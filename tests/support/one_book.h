// One book through the upload queue, the way a single upload goes: a queue on
// the given client without a history, that waits for no device and sends a
// cut transfer no second time, takes the book as a batch of its own; the
// finished book and the batch's summary come back once the batch has ended.
#pragma once

#include <optional>

#include <QString>

#include "src/upload/book_queue.h"

namespace kiv::testsupport {

struct OneBook {
    QueuedBook book;                     // as the queue finished it
    std::optional<BatchSummary> summary;  // empty when the batch did not end in time
};

// Blocks until the batch has ended (and the restart after it, if any, was
// asked for), at most `timeout_ms`. Any thread but the client's.
OneBook upload_one_book(Client &client, const QString &path, int timeout_ms = 120000);

}  // namespace kiv::testsupport
