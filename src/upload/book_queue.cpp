/*
 * Runs the upload queue on its own runner thread. Callers add books, send some again or cancel,
 * all under one mutex. The runner takes pending books in list order, in batches, and can prepare
 * the next book ahead on a one-thread pool. Book changes leave as copies through book_changed,
 * emitted with the mutex released. A batch ends when no pending book is left or it is cancelled.
 * Its summary goes out through batch_through, then an optional device restart follows, then
 * batch_finished.
 */
#include "src/upload/book_queue.h"

#include <chrono>

#include <QFileInfo>
#include <QtConcurrent>

#include "src/logging_config/logging_config.h"
#include "src/upload/book_queue_parts.h"
#include "src/upload/upload_words.h"

namespace kiv {

namespace {

auto log() {
    static auto logger = get_logger("src.upload.book_queue");
    return logger;
}

// Waiting and Preparing books are the ones not yet taken: only they can be picked as next or
// cancelled before their turn.
bool pending(BookState s) { return s == BookState::Waiting || s == BookState::Preparing; }

}  // namespace

QString to_string(BookState state) {
    switch (state) {
    case BookState::Waiting: return QStringLiteral("waiting");
    case BookState::Preparing: return QStringLiteral("preparing");
    case BookState::Sending: return QStringLiteral("sending");
    case BookState::Done: return QStringLiteral("done");
    case BookState::Failed: return QStringLiteral("failed");
    case BookState::Skipped: return QStringLiteral("skipped");
    case BookState::Cancelled: return QStringLiteral("cancelled");
    }
    // Reached only for a value outside the listed states.
    return QStringLiteral("unknown");
}

QString QueuedBook::name() const { return QFileInfo(path).fileName(); }

BookQueue::BookQueue(Client &client, QueueSettings settings, QObject *parent)
    : QObject(parent), client_(client), settings_(std::move(settings)) {
    qRegisterMetaType<kiv::QueuedBook>("kiv::QueuedBook");
    qRegisterMetaType<kiv::BatchSummary>("kiv::BatchSummary");
    // Without a history path no history is kept.
    if (settings_.history_path) history_.emplace(*settings_.history_path);
    // One book is prepared ahead; the preparation itself uses every core.
    prep_pool_.setMaxThreadCount(1);
    // The connection captures the shared hook, not this, and with DirectConnection it runs on
    // whichever thread emits update_state. The destructor closes the hook before the members go.
    client_hook_ = std::make_shared<ClientHook>();
    client_hook_->queue = this;
    connect(&client_, &Client::update_state, this,
            [hook = client_hook_](const ClientState &s) { hook->deliver(s); }, Qt::DirectConnection);
    // The runner thread starts last, once every member it reads is set up.
    runner_ = std::thread([this] { run(); });
}

BookQueue::~BookQueue() {
    // The teardown order matters: no new state records, then the hook is closed, then the runner
    // is told to quit.
    disconnect(&client_, nullptr, this, nullptr);
    // A state record being delivered right now ends before this goes on.
    client_hook_->close();
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        // Setting the running batch's cancel flag makes it stop taking books, so the join below
        // does not wait for the whole queue.
        if (batch_cancel_) batch_cancel_->store(true);
    }
    wake_.notify_all();
    runner_.join();
    // The pool is waited for after the join, so a preparation started ahead ends before the
    // members it uses are destroyed.
    prep_pool_.waitForDone();
}

// ---- the caller's side ------------------------------------------------------------

QList<int> BookQueue::add(const QStringList &paths, bool again) {
    QList<int> ids;
    QList<QueuedBook> added;
    bool clear = false;
    {
        std::lock_guard lock(mutex_);
        // Adding to an idle queue starts afresh. The books, cancellations and clocks of earlier
        // batches are dropped, and cleared is emitted if any books were there.
        if (!busy_) {
            clear = !books_.isEmpty();
            books_.clear();
            cancelled_ids_.clear();
            clocks_.clear();
        }
        for (const QString &path : paths) {
            QueuedBook book;
            // Ids only grow, so the id of a dropped book never matches a new one.
            book.id = next_id_++;
            book.path = path;
            book.again = again;
            books_.append(book);
            added << book;
            ids << book.id;
        }
        // busy_ is set under the same lock, so busy() is already true when add returns with books.
        if (!added.isEmpty()) busy_ = true;
    }
    // cleared comes before the book_added signals, so listeners empty their view first.
    if (clear) emit cleared();
    for (const QueuedBook &book : added) emit book_added(book);
    wake_.notify_all();
    return ids;
}

bool BookQueue::send_again(int id) {
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        QueuedBook *book = find_locked(id);
        // Only Skipped, Cancelled or Failed books can be sent again. An unknown id, or a Waiting,
        // Preparing, Sending or Done book, gives false.
        if (!book || (book->state != BookState::Skipped && book->state != BookState::Cancelled &&
                      book->state != BookState::Failed))
            return false;
        // Leaving the id in the cancelled set would make the runner cancel the book again at its
        // next turn.
        cancelled_ids_.remove(id);
        book->state = BookState::Waiting;
        book->again = true;
        // The sizes stay known; the outcome and its figures go.
        book->result.outcome = Outcome::None;
        book->result.reason = {};
        book->result.bytes_sent = 0;
        book->result.seconds = 0;
        book->percent = 0;
        // Without a clock, start_preparing_locked times the new attempt from zero.
        clocks_.remove(id);
        busy_ = true;
        copy = *book;
    }
    emit book_changed(copy);
    wake_.notify_all();
    return true;
}

void BookQueue::cancel() {
    {
        std::lock_guard lock(mutex_);
        // An idle queue has nothing to cancel, and nothing is logged.
        if (!busy_) return;
        log()->info("Cancelling the upload queue");
        if (batch_cancel_) batch_cancel_->store(true);
        // What waits now goes with the batch; what is added later does not.
        for (const QueuedBook &b : books_)
            if (pending(b.state)) cancelled_ids_.insert(b.id);
    }
    wake_.notify_all();
}

QList<QueuedBook> BookQueue::books() const {
    std::lock_guard lock(mutex_);
    return books_;
}

std::optional<QueuedBook> BookQueue::book(int id) const {
    std::lock_guard lock(mutex_);
    for (const QueuedBook &b : books_)
        if (b.id == id) return b;
    return std::nullopt;
}

bool BookQueue::busy() const {
    std::lock_guard lock(mutex_);
    return busy_;
}

bool BookQueue::wait_idle(int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // finishing_ covers the emit of batch_finished, so a waiter does not return between busy_
    // going false and the summary going out.
    const auto idle = [this] { return !busy_ && !finishing_; };
    if (timeout_ms < 0) {
        // A negative timeout waits with no limit.
        wake_.wait(lock, idle);
        return true;
    }
    return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), idle);
}

// ---- books --------------------------------------------------------------------------

QueuedBook *BookQueue::find_locked(int id) {
    for (QueuedBook &b : books_)
        if (b.id == id) return &b;
    return nullptr;
}

bool BookQueue::cancelled_locked(const Batch &batch, int id) const {
    return batch.cancel->load() || cancelled_ids_.contains(id);
}

int BookQueue::next_waiting_locked(int after_id) const {
    // A negative after_id searches from the start; otherwise only books after that id in list
    // order count. Example: books 4, 5, 6 with only 5 pending: after 4 gives 5, after 5 gives -1.
    bool past = after_id < 0;
    for (const QueuedBook &b : books_) {
        if (past && pending(b.state)) return b.id;
        if (b.id == after_id) past = true;
    }
    return -1;
}

namespace {

BookState state_of(Outcome outcome) {
    switch (outcome) {
    case Outcome::Sent:
    case Outcome::Replaced: return BookState::Done;
    case Outcome::Failed: return BookState::Failed;
    case Outcome::Skipped: return BookState::Skipped;
    case Outcome::Cancelled: return BookState::Cancelled;
    case Outcome::None:
    case Outcome::Resending: break;
    }
    // None and Resending are not endings, so the book is left Waiting.
    return BookState::Waiting;
}

// The outcome, its cause and its numbers, at the end of `book`.
void end_book(QueuedBook &book, Outcome outcome, const UploadReason &reason, const QElapsedTimer *clock) {
    UploadResult &r = book.result;
    r.outcome = outcome;
    r.reason = reason;
    // A book that arrived counts all its bytes; one that stopped before the wire counts none.
    if (r.arrived())
        r.bytes_sent = r.bytes_to_send;
    else if (book.state == BookState::Sending)  // stopped on the wire: what the device took of it
        r.bytes_sent = FileTransfer::book_transfer_bytes(book.percent, r.record_bytes, r.bytes_to_send - r.record_bytes);
    else
        r.bytes_sent = 0;
    // The seconds run from the first time the book was prepared, or are 0 when it never had a
    // clock.
    r.seconds = clock && clock->isValid() ? clock->nsecsElapsed() / 1e9 : 0.0;
    // The state changes last, because the byte count above reads whether the book was Sending.
    book.state = state_of(outcome);
}

}  // namespace

void BookQueue::finish(int id, Outcome outcome, const UploadReason &reason) {
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        QueuedBook *book = find_locked(id);
        // A book no longer in the list, dropped by an add to an idle queue, is ignored.
        if (!book) return;
        end_book(*book, outcome, reason, clock_locked(id));
        copy = *book;
    }
    emit book_changed(copy);
}

const QElapsedTimer *BookQueue::clock_locked(int id) const {
    const auto clock = clocks_.constFind(id);
    return clock == clocks_.cend() ? nullptr : &*clock;
}

void BookQueue::start_preparing_locked(QueuedBook &book) {
    book.state = BookState::Preparing;
    // A clock that is already running is kept, so a book prepared ahead is timed from its first
    // start.
    if (!clocks_.contains(book.id)) clocks_[book.id].start();
}

void BookQueue::on_client_state(const ClientState &state) {
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        // State records outside a send are ignored.
        if (sending_id_ < 0) return;
        if (!state.connected()) {
            // A lost link is only flagged here; nothing is emitted.
            link_lost_ = true;
            return;
        }
        if (state.state != ClientState::State::TRANSFERRING_BOOK) return;
        QueuedBook *book = find_locked(sending_id_);
        // An unchanged percentage emits nothing, so repeated progress records do not flood
        // book_changed.
        if (!book || book->percent == state.progress) return;
        book->percent = state.progress;
        copy = *book;
    }
    emit book_changed(copy);
}

// ---- the runner ---------------------------------------------------------------------

void BookQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Sleeps until quit or a pending book; the predicate also covers spurious wakeups.
        wake_.wait(lock, [this] { return quit_ || next_waiting_locked() >= 0; });
        if (quit_) return;
        lock.unlock();
        // The batch runs with the lock released, so callers can add or cancel while it runs.
        const BatchSummary summary = run_batch();
        lock.lock();
        // Idle first (unless books came meanwhile: they start the next batch),
        // then the summary; wait_idle() returns once it is out.
        if (next_waiting_locked() < 0) busy_ = false;
        // finishing_ makes wait_idle keep waiting until the summary has been emitted.
        finishing_ = true;
        lock.unlock();
        emit batch_finished(summary);
        lock.lock();
        finishing_ = false;
        // Wakes wait_idle callers, which share this condition variable with the runner.
        wake_.notify_all();
    }
}

std::shared_ptr<BookQueue::Preparation> BookQueue::prepare(const QueuedBook &book, const QString &serial_hint) {
    auto prep = std::make_shared<Preparation>();
    // The digest names the book in the history and in the ids it went under.
    prep->chosen = check_chosen_book(book.path, true);
    // A book that fails the check gets no prepared book; the failure stays in chosen.
    if (prep->chosen.failure) return prep;
    // A book already in the history for the last known serial is deferred, unless it was added or
    // sent again with again set.
    if (!book.again && history_find(serial_hint, prep->chosen.sha256)) {
        prep->deferred = true;
        return prep;
    }
    prep->book = prepare_chosen_book(prep->chosen, known_book_id(serial_hint, prep->chosen.sha256));
    return prep;
}

BatchSummary BookQueue::run_batch() {
    Batch batch;
    // Each batch has its own cancel flag. cancel() reaches it through batch_cancel_, and a later
    // batch starts with a new, false one.
    batch.cancel = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        batch.number = ++batch_number_;
        batch_cancel_ = batch.cancel;
    }
    // Both once-only flags start each batch false.
    history_said_.store(false);
    record_failure_said_.store(false);
    log()->info("Upload batch {} begins", batch.number);

    for (;;) {
        int id = -1;
        QList<QueuedBook> cancelled;
        QueuedBook current;
        {
            std::lock_guard lock(mutex_);
            // The books a cancel took are reported first.
            for (QueuedBook &b : books_) {
                if (!pending(b.state) || !cancelled_ids_.contains(b.id)) continue;
                // Cancelled books get the batch number too, so they are counted in this batch's
                // summary.
                end_book(b, Outcome::Cancelled, {}, clock_locked(b.id));
                b.batch = batch.number;
                cancelled << b;
            }
            // A cancelled batch takes no further book; one added since starts the next.
            if (!batch.cancel->load()) {
                id = next_waiting_locked();
                if (id >= 0) {
                    QueuedBook *b = find_locked(id);
                    b->batch = batch.number;
                    current = *b;
                }
            }
        }
        for (const QueuedBook &b : cancelled) emit book_changed(b);
        // With no book left to take, or a cancelled batch, the loop ends.
        if (id < 0) break;

        std::shared_ptr<Preparation> prep;
        // The book prepared ahead comes from the pool's future; result() blocks until that
        // preparation ends.
        if (batch.ahead_id == id) {
            prep = batch.ahead.result();
            batch.ahead_id = -1;
            batch.ahead = {};
        } else {
            // A book not prepared ahead is marked Preparing and then prepared here, on the runner
            // thread.
            update(id, [this](QueuedBook &b) { start_preparing_locked(b); });
            QString hint;
            {
                std::lock_guard lock(mutex_);
                // last_serial_ is read under the lock and handed on as a copy.
                hint = last_serial_;
            }
            prep = prepare(current, hint);
        }
        process_turn(batch, id, std::move(prep));
    }

    // A preparation ahead whose turn did not come (the batch was cancelled):
    // its files go with it.
    if (batch.ahead_id >= 0) batch.ahead.waitForFinished();
    batch.ahead = {};

    // Every book of the batch has finished: counted once, told at once (the
    // restart that may follow can take a while).
    BatchSummary summary;
    {
        std::lock_guard lock(mutex_);
        // The pointer is cleared only while it still points to this batch's flag.
        if (batch_cancel_ == batch.cancel) batch_cancel_.reset();
        // Ids whose books are gone or no longer pending are dropped; a pending one stays, so its
        // cancel still holds at the next batch.
        for (auto it = cancelled_ids_.begin(); it != cancelled_ids_.end();) {
            const QueuedBook *b = find_locked(*it);
            it = b && pending(b->state) ? std::next(it) : cancelled_ids_.erase(it);
        }
        // Only finished books stamped with this batch's number are counted; books waiting for the
        // next batch are not.
        for (const QueuedBook &b : books_)
            if (b.batch == batch.number && b.finished()) summary.count(b.result.outcome, b.name());
    }
    // batch_through goes out before the restart, which can take a while.
    emit batch_through(summary);
    if (batch.arrived) {
        log()->info("Restarting the Kiv Reader after the batch");
        emit device_restarting();
        // restarted is true only when wait_value yields a value within restart_wait_ms.
        summary.restarted = wait_value(client_.commands().restart(), settings_.restart_wait_ms).has_value();
    }
    log()->info("Upload batch {} ends: {}", batch.number, summary.text().toStdString());
    return summary;
}

void BookQueue::prepare_next_ahead(Batch &batch, int id) {
    std::unique_lock lock(mutex_);
    const int next = next_waiting_locked(id);
    // Nothing is prepared ahead when there is no next book, a book is already ahead, or the next
    // one is cancelled.
    if (next < 0 || batch.ahead_id >= 0 || cancelled_locked(batch, next)) return;
    QueuedBook *b = find_locked(next);
    start_preparing_locked(*b);
    const QueuedBook copy = *b;
    const QString hint = last_serial_;
    lock.unlock();
    emit book_changed(copy);
    // ahead_id is set before the task starts, so the loop in run_batch knows which turn the future
    // belongs to.
    batch.ahead_id = next;
    // The copy and hint are captured by value, so the pool thread works on them without the lock.
    batch.ahead = QtConcurrent::run(&prep_pool_, [this, copy, hint] {
        auto p = prepare(copy, hint);
        if (p->book && !p->book->failure) {
            // Prepared and waiting for its turn, unless the batch was
            // cancelled meanwhile: a book already reported as finished is
            // not reported again.
            QueuedBook waiting;
            {
                std::lock_guard lock(mutex_);
                QueuedBook *b = find_locked(copy.id);
                // A book that is no longer Preparing, for instance ended by a cancel, keeps its
                // state and is not reported again.
                if (!b || b->state != BookState::Preparing) return p;
                b->state = BookState::Waiting;
                waiting = *b;
            }
            emit book_changed(waiting);
        }
        // A failed or deferred preparation leaves the book Preparing until its turn comes.
        return p;
    });
}

}  // namespace kiv
