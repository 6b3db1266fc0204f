// The queue of books for the device, shared by the window and kiv-book. It
// owns the order, each book's state and the cancel flags; one runner thread
// sends the books one after another through the client while the next book
// is prepared on a worker thread, asks the upload history before sending and
// tells it after, sends a book again when the device went away in the middle
// of it, and restarts the device once, after the last book of a batch that
// arrived. Events come as signals from the runner's threads. (One book's turn
// is in book_turn.cpp.)
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include "src/client/client.h"
#include "src/history/upload_history.h"
#include "src/upload/transfer.h"
#include "src/upload/upload_result.h"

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
    // What became of it (its outcome and cause, once it has one) and its
    // numbers (the sizes once prepared).
    UploadResult result;
    bool again = false;   // sent even when the history says it was sent to the device before
    int batch = 0;        // the batch that took the book (0 until one did)

    QString name() const;  // the file's name
    bool finished() const {
        return state == BookState::Done || state == BookState::Failed || state == BookState::Skipped ||
               state == BookState::Cancelled;
    }
};

struct QueueSettings {
    std::optional<QString> history_path;  // the upload history's file; none: no history
    // How long a book waits for the device to be connected; once a wait ran
    // out, the rest of the batch does not wait again. Negative: no limit.
    int device_wait_ms = 30000;
    int restart_wait_ms = 10000;  // how long the end of a batch waits for the restart request
    // How often a book whose transfer was cut by the device going away is
    // sent again once the device is back (each time waiting for it as above,
    // also when an earlier wait of the batch ran out).
    int resend_after_loss = 2;
};

class BookQueue : public QObject {
    Q_OBJECT
public:
    BookQueue(Client &client, QueueSettings settings, QObject *parent = nullptr);
    // Cancels what runs and waits for the runner, which ends within the
    // client's own time-outs (or once the client has been silent longer than
    // they allow). No client callback reaches the queue once this has begun.
    ~BookQueue() override;

    // Any thread. Appends the books in order; a batch starts when none runs,
    // and books added while one runs join it (unless it was cancelled: they
    // then start the next). On an idle queue the finished books of earlier
    // batches are cleared first (`cleared` is emitted).
    QList<int> add(const QStringList &paths, bool again = false);
    // A skipped, cancelled or failed book goes back to waiting and is sent
    // whatever the history says, under the id it went to the device under
    // before (the device replaces that copy). False for any other book.
    bool send_again(int id);
    // Ends the running batch: the book on the wire stops at its next block
    // boundary (cleaned up like a failed transfer); it and the books waiting
    // now are cancelled. Books added afterwards are not: they start the next
    // batch. Nothing happens on an idle queue.
    void cancel();

    QList<QueuedBook> books() const;
    std::optional<QueuedBook> book(int id) const;
    bool busy() const;
    // Blocks until no batch runs and the last one's batch_finished has been
    // emitted (negative: no limit). True when idle.
    bool wait_idle(int timeout_ms = -1) const;

signals:
    void book_added(const kiv::QueuedBook &book);    // on the thread that called add
    void book_changed(const kiv::QueuedBook &book);  // on the runner's, the worker's or the client's thread
    void cleared();                                  // on the thread that called add
    void notice(const QString &text);                // a line for the user, not about one book
    // The device is about to be asked to restart (after a batch that arrived);
    // batch_finished follows once the request is answered.
    void device_restarting();
    // On the runner's thread, once every book of the batch has finished,
    // before the restart (which may take a while); `restarted` is not set yet.
    void batch_through(const kiv::BatchSummary &summary);
    // On the runner's thread, once busy() says false (unless another batch
    // has already begun).
    void batch_finished(const kiv::BatchSummary &summary);

private:
    struct Preparation;
    struct Batch;
    struct ClientHook;
    // What a book's send came to: sent, or why not.
    enum class Sent { Yes, No, Cancelled, LinkLost };

    void run();
    BatchSummary run_batch();
    // Prepares one book (any thread): the chosen file's checks and digest,
    // then the rewriting, unless the history already knows that the device
    // with `serial_hint` has these bytes.
    std::shared_ptr<Preparation> prepare(const QueuedBook &book, const QString &serial_hint);
    void prepare_next_ahead(Batch &batch, int id);
    // One book's turn (book_turn.cpp): the device, the history, the room, the
    // transfer, and another transfer when the device went away meanwhile.
    void process_turn(Batch &batch, int id, std::shared_ptr<Preparation> prep);
    Sent send_book(Batch &batch, int id, PreparedBook &book, std::optional<UploadReason> &failure);
    // Title and sizes of a book once it is prepared.
    void note_prepared(int id, const PreparedBook &prepared);
    // Waits (bounded by the settings) for the client to be connected. After
    // a lost link it waits even when an earlier wait of the batch ran out.
    bool wait_for_device(Batch &batch, bool after_loss = false);
    QString device_serial(const DeviceInfo &info);

    // History calls; a failure is said once per batch and never stops an upload.
    std::optional<HistoryEntry> history_find(const QString &serial, const QString &sha256);
    void history_add(const HistoryEntry &entry);
    void history_failed(const QString &error);
    // The id the book with `sha256` went to the device `serial` under before
    // (the history's, else this queue's own memory); empty when none.
    QString known_book_id(const QString &serial, const QString &sha256);
    void remember_book_id(const QString &serial, const QString &sha256, const QString &id);

    // Changes one book under the lock and emits the change.
    template <typename Change>
    void update(int id, Change change);
    // Ends one book with its outcome; its numbers are filled in (the bytes
    // that reached the device, the seconds since its preparation began).
    void finish(int id, Outcome outcome, const UploadReason &reason = {});
    // The book leaves waiting for its preparation: its clock starts (once).
    void start_preparing_locked(QueuedBook &book);
    const QElapsedTimer *clock_locked(int id) const;
    int next_waiting_locked(int after_id = -1) const;
    QueuedBook *find_locked(int id);
    bool cancelled_locked(const Batch &batch, int id) const;
    void on_client_state(const ClientState &state);

    Client &client_;
    const QueueSettings settings_;
    std::optional<UploadHistory> history_;
    std::shared_ptr<ClientHook> client_hook_;

    mutable std::mutex mutex_;
    mutable std::condition_variable wake_;
    QList<QueuedBook> books_;
    int next_id_ = 1;
    int batch_number_ = 0;
    bool busy_ = false;
    bool finishing_ = false;  // busy_ is false, but batch_finished is still being emitted
    bool quit_ = false;
    int sending_id_ = -1;
    bool link_lost_ = false;  // the client left CONNECTED while sending_id_ was on the wire
    QString last_serial_;
    // The running batch's cancel flag (handed to the client's transfer), and
    // the waiting books a cancel took.
    std::shared_ptr<std::atomic<bool>> batch_cancel_;
    QSet<int> cancelled_ids_;
    QHash<QString, QString> book_ids_;  // device and file digest -> the id the book went under
    QHash<int, QElapsedTimer> clocks_;  // by book id: since its preparation began
    std::atomic<bool> history_said_{false};         // its unavailability was said in this batch
    std::atomic<bool> record_failure_said_{false};  // a record that could not be written, in this batch

    QThreadPool prep_pool_;
    std::thread runner_;
};

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::QueuedBook)
