// What became of one book's upload, and of a batch of them, as values: what
// happened, why (a cause with the details its words are made from) and the
// numbers. The queue makes them; the window, kiv-book and --json turn them
// into words (upload_words.h and each program's own words), and nothing
// learns what happened from a text.
#pragma once

#include <optional>
#include <utility>

#include <QMetaType>
#include <QString>
#include <QStringList>

#include "src/history/upload_history.h"

namespace kiv {

enum class Outcome {
    None,       // not finished yet
    Sent,       // the Kiv Reader confirmed the whole book
    Replaced,   // sent, and the Kiv Reader replaced its copy of the book under the same id
    Skipped,    // not sent because it need not be (the cause says why)
    Failed,     // the cause says why
    Cancelled,  // the batch was cancelled before the book arrived
    Resending,  // the transfer was cut by the Kiv Reader going away: sent again once it is back
};

// Why an upload did not end in a book sent, grouped by the step that stopped it.
enum class Cause {
    None,
    // The chosen file (its path in `path`).
    FileMissing,     // names nothing
    FileIsFolder,
    FileNotRegular,  // a device, a pipe, ...
    FileUnreadable,  // `detail`: the operating system's error text
    // Its preparation (`detail`: the preparation's own reason).
    NotEpub,
    PreparationFailed,
    NoTemporaryFile,          // `path`: the temporary folder
    PreparedFilesUnreadable,  // the rewritten book could not be opened for sending
    // The device information, asked for before sending.
    InfoNotConnected,
    InfoNoAnswer,
    InfoEmpty,
    InfoNoFreeSpace,
    InfoFreeSpaceUnreadable,
    // The room on the device (`room`).
    DeviceFull,
    // The transfer.
    TransferNotConnected,  // the client refused it
    TransferSilent,        // the client gave no sign of it for longer than its own waits allow
    TransferNotConfirmed,  // it ended without the device's confirmation, and without a word why
    TransferFailed,        // `detail`: the client's words (what the device said, that it went away, ...)
    // Not sent because it need not be.
    SentBefore,  // `sent_before`: what the history says was sent to this device
};

// The sizes behind a full device, in bytes.
struct RoomFigures {
    qint64 needed = 0;    // the larger of the two sizes below
    qint64 free = 0;      // what the device reported
    qint64 reserve = 0;   // what an upload always leaves free
    qint64 chosen = 0;    // the chosen file
    qint64 as_sent = 0;   // the record and the rewritten book
};

struct UploadReason {
    UploadReason() = default;
    explicit UploadReason(Cause cause, QString detail = QString()) : cause(cause), detail(std::move(detail)) {}
    // A cause about the file or folder at `path` (the chosen file, the temporary folder).
    static UploadReason at(Cause cause, QString path, QString detail = QString()) {
        UploadReason reason(cause, std::move(detail));
        reason.path = std::move(path);
        return reason;
    }
    // A book the history says was sent to this device before.
    static UploadReason already_sent(HistoryEntry entry) {
        UploadReason reason(Cause::SentBefore);
        reason.sent_before = std::move(entry);
        return reason;
    }

    Cause cause = Cause::None;
    QString path;    // the chosen file; the temporary folder for NoTemporaryFile
    QString detail;  // the operating system's, the preparation's or the client's words, as the cause says
    RoomFigures room;
    std::optional<HistoryEntry> sent_before;
    // The transfer was cut by the device going away, and the device did not
    // come back within the wait for it.
    bool device_gone = false;
};

struct UploadResult {
    Outcome outcome = Outcome::None;
    UploadReason reason;   // a failure's cause; a skip's; for Resending, what cut the transfer
    qint64 bytes_to_send = 0;  // the record and the rewritten book, once prepared
    qint64 record_bytes = 0;   // the record's part of it
    qint64 bytes_sent = 0;     // what reached the device (all of it after a success)
    double seconds = 0;        // from the start of the book's preparation to its end

    bool arrived() const { return outcome == Outcome::Sent || outcome == Outcome::Replaced; }
};

// What one batch came to, counted by the queue once its books are through.
struct BatchSummary {
    int books = 0;
    int sent = 0;  // replaced ones included
    int failed = 0;
    int skipped = 0;
    int cancelled = 0;
    QStringList failed_names;  // file names of the failed books, in order
    bool restarted = false;    // the device was asked to restart after the batch

    // Counts one finished book (`name`: its file's name).
    void count(Outcome outcome, const QString &name) {
        ++books;
        switch (outcome) {
        case Outcome::Sent:
        case Outcome::Replaced: ++sent; break;
        case Outcome::Failed:
            ++failed;
            failed_names << name;
            break;
        case Outcome::Skipped: ++skipped; break;
        case Outcome::Cancelled: ++cancelled; break;
        case Outcome::None:
        case Outcome::Resending: --books; break;  // not finished: not counted
        }
    }
    // "3 books: 2 sent, 1 failed (b.epub)"; skipped and cancelled books are
    // counted when there are any ("3 books: 0 sent, 3 cancelled"). (Its words
    // are in upload_words.cpp.)
    QString text() const;
};

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::BatchSummary)
