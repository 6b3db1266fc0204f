// The queue of books for the device, shared by the window and kiv-book. It
// owns the order, each book's state and the cancel flag; one runner thread
// sends the books one after another through the client while the next book
// is prepared on a worker thread, asks the upload history before sending and
// tells it after, and restarts the device once, after the last book of a
// batch that arrived. Events come as signals from the runner's threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QList>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include "src/client/client.h"
#include "src/history/upload_history.h"
#include "src/upload/transfer.h"

namespace kiv {

// Cancelled: the batch was cancelled before the book arrived (never counted
// as skipped, which means the book was not sent because it needed not be).
enum class BookState { Waiting, Preparing, Sending, Done, Failed, Skipped, Cancelled };

// "waiting", "preparing", "sending", "done", "failed", "skipped", "cancelled".
QString to_string(BookState state);

struct QueuedBook {
    int id = 0;           // unique within its queue
    QString path;         // as the user gave it
    BookState state = BookState::Waiting;
    int percent = 0;      // while sending
    QString title;        // once known: after preparation, or from the history
    QString message;      // done: the upload's message; failed: its "Error: ..." message; skipped: why;
                          // cancelled: "Cancelled"
    QString reason;       // failed: why, in words (never empty); see UploadReport::reason
    qint64 bytes = 0;     // once prepared: the record and the rewritten book, what a transfer sends
    qint64 record_bytes = 0;  // the record's part of it
    bool again = false;   // sent even when the history says it was sent to the device before
    int batch = 0;        // the batch that took the book (0 until one did)

    QString name() const;  // the file's name
    bool finished() const {
        return state == BookState::Done || state == BookState::Failed || state == BookState::Skipped ||
               state == BookState::Cancelled;
    }
};

struct BatchSummary {
    int books = 0;
    int sent = 0;
    int failed = 0;
    int skipped = 0;
    int cancelled = 0;
    QStringList failed_names;  // file names of the failed books, in order
    bool restarted = false;    // the device was asked to restart after the batch

    // "3 books: 2 sent, 1 failed (b.epub)"; skipped and cancelled books are
    // counted when there are any ("3 books: 0 sent, 3 cancelled").
    QString text() const;
};

struct QueueSettings {
    std::optional<QString> history_path;  // the upload history's file; none: no history
    // How long a book waits for the device to be connected; once a wait ran
    // out, the rest of the batch does not wait again. Negative: no limit.
    int device_wait_ms = 30000;
    int device_info_wait_ms = kDeviceInfoWaitMs;
    int restart_wait_ms = 10000;  // how long the end of a batch waits for the restart request
};

// Lines of the queue that users read.
namespace queue_message {
inline const QString kCancelled = QStringLiteral("Cancelled");
// A book the history says was sent to this device before: what the history
// knows, which is not whether the device still holds it.
inline const QString kSentBefore = QStringLiteral("Sent before");
// "Sent before: <title>, on <yyyy-MM-dd HH:mm>" (local time)
QString sent_before(const HistoryEntry &entry);
// Said once per batch when the history cannot be used.
QString history_unavailable(const QString &reason);
}  // namespace queue_message

class BookQueue : public QObject {
    Q_OBJECT
public:
    BookQueue(Client &client, QueueSettings settings, QObject *parent = nullptr);
    // Cancels what runs and waits for the runner: destroy only an idle queue,
    // or one whose client still answers.
    ~BookQueue() override;

    // Any thread. Appends the books in order; a batch starts when none runs,
    // and books added while one runs join it. On an idle queue the finished
    // books of earlier batches are cleared first (`cleared` is emitted).
    QList<int> add(const QStringList &paths, bool again = false);
    // A skipped or cancelled book goes back to waiting and is sent whatever
    // the history says. False when the book is neither.
    bool send_again(int id);
    // Ends the batch: the book on the wire stops at its next block boundary
    // (cleaned up like a failed transfer); it and the books not yet sent are
    // cancelled. Nothing happens on an idle queue.
    void cancel();

    QList<QueuedBook> books() const;
    std::optional<QueuedBook> book(int id) const;
    bool busy() const;
    // Blocks until no batch runs (negative: no limit). True when idle.
    bool wait_idle(int timeout_ms = -1) const;

signals:
    void book_added(const kiv::QueuedBook &book);    // on the thread that called add
    void book_changed(const kiv::QueuedBook &book);  // on the runner's, the worker's or the client's thread
    void cleared();                                  // on the thread that called add
    void notice(const QString &text);                // a line for the user, not about one book
    void batch_finished(const kiv::BatchSummary &summary);

private:
    struct Preparation;
    struct Batch;

    void run();
    void run_batch();
    // Prepares one book (any thread): the chosen file's checks and digest,
    // then the rewriting, unless the history already knows that the device
    // with `serial_hint` has these bytes.
    std::shared_ptr<Preparation> prepare(const QueuedBook &book, const QString &serial_hint);
    void process_turn(Batch &batch, int id, std::shared_ptr<Preparation> prep);
    // Title and sizes of a book once it is prepared.
    void note_prepared(int id, const PreparedBook &prepared);
    bool wait_for_device(Batch &batch);
    QString device_serial(const DeviceInfo &info);

    // History calls that turn a failure into "no history" for the batch.
    std::optional<HistoryEntry> history_find(const QString &serial, const QString &sha256);
    void history_add(const HistoryEntry &entry);
    void history_failed(const QString &error);

    // Changes one book under the lock and emits the change.
    template <typename Change>
    void update(int id, Change change);
    void finish(int id, BookState state, const QString &message, const QString &reason = QString());
    int next_waiting_locked(int after_id = -1) const;
    QueuedBook *find_locked(int id);
    void on_client_state(const ClientState &state);

    Client &client_;
    const QueueSettings settings_;
    std::optional<UploadHistory> history_;

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    QList<QueuedBook> books_;
    int next_id_ = 1;
    int batch_number_ = 0;
    bool busy_ = false;
    bool quit_ = false;
    int sending_id_ = -1;
    QString last_serial_;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> history_broken_{false};

    QThreadPool prep_pool_;
    std::thread runner_;
};

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::QueuedBook)
Q_DECLARE_METATYPE(kiv::BatchSummary)
