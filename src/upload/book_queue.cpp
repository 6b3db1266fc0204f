#include "src/upload/book_queue.h"

#include <chrono>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QtConcurrent>

#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {

auto log() {
    static auto logger = get_logger("src.upload.book_queue");
    return logger;
}

const QString kSerialKey = QStringLiteral("SERIAL");
constexpr int kSerialWaitMs = 5000;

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
    return QStringLiteral("unknown");
}

QString QueuedBook::name() const { return QFileInfo(path).fileName(); }

QString BatchSummary::text() const {
    QString text = QStringLiteral("%1 %2: %3 sent")
                       .arg(books)
                       .arg(books == 1 ? QStringLiteral("book") : QStringLiteral("books"))
                       .arg(sent);
    if (failed > 0)
        text += QStringLiteral(", %1 failed (%2)").arg(failed).arg(failed_names.join(QStringLiteral(", ")));
    if (skipped > 0) text += QStringLiteral(", %1 skipped").arg(skipped);
    if (cancelled > 0) text += QStringLiteral(", %1 cancelled").arg(cancelled);
    return text;
}

namespace queue_message {
QString sent_before(const HistoryEntry &entry) {
    return kSentBefore + QStringLiteral(": %1, on %2")
        .arg(entry.title, entry.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}
QString history_unavailable(const QString &reason) {
    return QStringLiteral("Upload history unavailable (%1); sending without it.").arg(reason);
}
}  // namespace queue_message

// What the worker made of one book.
struct BookQueue::Preparation {
    ChosenBook chosen;
    std::unique_ptr<PreparedBook> book;  // empty when the chosen file failed its checks, or when deferred
    bool deferred = false;               // the history says it was sent before: rewrite only if it must be sent
};

// What one batch has seen so far.
struct BookQueue::Batch {
    int number = 0;
    bool arrived = false;            // a book of the batch reached the device
    bool device_wait_spent = false;  // a wait for the device ran out
    int ahead_id = -1;               // the book being prepared ahead, on the worker
    QFuture<std::shared_ptr<Preparation>> ahead;
};

BookQueue::BookQueue(Client &client, QueueSettings settings, QObject *parent)
    : QObject(parent), client_(client), settings_(std::move(settings)) {
    qRegisterMetaType<kiv::QueuedBook>("kiv::QueuedBook");
    qRegisterMetaType<kiv::BatchSummary>("kiv::BatchSummary");
    if (settings_.history_path) history_.emplace(*settings_.history_path);
    // One book is prepared ahead; the preparation itself uses every core.
    prep_pool_.setMaxThreadCount(1);
    connect(&client_, &Client::update_state, this, [this](const ClientState &s) { on_client_state(s); },
            Qt::DirectConnection);
    runner_ = std::thread([this] { run(); });
}

BookQueue::~BookQueue() {
    disconnect(&client_, nullptr, this, nullptr);
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        cancel_->store(true);
    }
    wake_.notify_all();
    runner_.join();
    prep_pool_.waitForDone();
}

// ---- the caller's side ------------------------------------------------------------

QList<int> BookQueue::add(const QStringList &paths, bool again) {
    QList<int> ids;
    QList<QueuedBook> added;
    bool clear = false;
    {
        std::lock_guard lock(mutex_);
        if (!busy_) {
            clear = !books_.isEmpty();
            books_.clear();
        }
        for (const QString &path : paths) {
            QueuedBook book;
            book.id = next_id_++;
            book.path = path;
            book.again = again;
            books_.append(book);
            added << book;
            ids << book.id;
        }
        if (!added.isEmpty()) busy_ = true;
    }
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
        if (!book || (book->state != BookState::Skipped && book->state != BookState::Cancelled)) return false;
        book->state = BookState::Waiting;
        book->again = true;
        book->message.clear();
        book->reason.clear();
        book->percent = 0;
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
        if (!busy_) return;
        log()->info("Cancelling the upload queue");
        cancel_->store(true);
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
    if (timeout_ms < 0) {
        wake_.wait(lock, [this] { return !busy_; });
        return true;
    }
    return wake_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] { return !busy_; });
}

// ---- books --------------------------------------------------------------------------

QueuedBook *BookQueue::find_locked(int id) {
    for (QueuedBook &b : books_)
        if (b.id == id) return &b;
    return nullptr;
}

int BookQueue::next_waiting_locked(int after_id) const {
    bool past = after_id < 0;
    for (const QueuedBook &b : books_) {
        if (past && pending(b.state)) return b.id;
        if (b.id == after_id) past = true;
    }
    return -1;
}

template <typename Change>
void BookQueue::update(int id, Change change) {
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        QueuedBook *book = find_locked(id);
        if (!book) return;
        change(*book);
        copy = *book;
    }
    emit book_changed(copy);
}

void BookQueue::finish(int id, BookState state, const QString &message, const QString &reason) {
    update(id, [&](QueuedBook &b) {
        b.state = state;
        b.message = message;
        b.reason = reason;
    });
}

void BookQueue::on_client_state(const ClientState &state) {
    if (state.state != ClientState::State::TRANSFERRING_BOOK) return;
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        QueuedBook *book = sending_id_ >= 0 ? find_locked(sending_id_) : nullptr;
        if (!book || book->percent == state.progress) return;
        book->percent = state.progress;
        copy = *book;
    }
    emit book_changed(copy);
}

// ---- history ------------------------------------------------------------------------

void BookQueue::history_failed(const QString &error) {
    if (history_broken_.exchange(true)) return;
    log()->error("Upload history {} unavailable: {}", history_->path().toStdString(), error.toStdString());
    emit notice(queue_message::history_unavailable(error));
}

std::optional<HistoryEntry> BookQueue::history_find(const QString &serial, const QString &sha256) {
    if (!history_ || history_broken_.load() || serial.isEmpty() || sha256.isEmpty()) return std::nullopt;
    const auto lookup = history_->find_sent(serial, sha256);
    if (!lookup.ok) {
        history_failed(lookup.error);
        return std::nullopt;
    }
    return lookup.entry;
}

void BookQueue::history_add(const HistoryEntry &entry) {
    if (!history_ || history_broken_.load()) return;
    const QString error = history_->add(entry);
    if (!error.isEmpty()) history_failed(error);
}

// ---- the runner ---------------------------------------------------------------------

void BookQueue::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return quit_ || next_waiting_locked() >= 0; });
        if (quit_) return;
        lock.unlock();
        run_batch();
        lock.lock();
        if (next_waiting_locked() < 0) {
            busy_ = false;
            cancel_->store(false);
            wake_.notify_all();
        }
    }
}

std::shared_ptr<BookQueue::Preparation> BookQueue::prepare(const QueuedBook &book, const QString &serial_hint) {
    auto prep = std::make_shared<Preparation>();
    prep->chosen = check_chosen_book(book.path, history_.has_value());
    if (prep->chosen.error) return prep;
    if (!book.again && history_find(serial_hint, prep->chosen.sha256)) {
        prep->deferred = true;
        return prep;
    }
    prep->book = prepare_chosen_book(prep->chosen);
    return prep;
}

void BookQueue::run_batch() {
    Batch batch;
    {
        std::lock_guard lock(mutex_);
        batch.number = ++batch_number_;
    }
    history_broken_.store(false);
    log()->info("Upload batch {} begins", batch.number);

    for (;;) {
        int id = -1;
        QList<QueuedBook> cancelled;
        QueuedBook current;
        {
            std::lock_guard lock(mutex_);
            if (cancel_->load()) {
                for (QueuedBook &b : books_) {
                    if (!pending(b.state)) continue;
                    b.state = BookState::Cancelled;
                    b.message = queue_message::kCancelled;
                    b.batch = batch.number;
                    cancelled << b;
                }
            } else {
                id = next_waiting_locked();
                if (id >= 0) {
                    QueuedBook *b = find_locked(id);
                    b->batch = batch.number;
                    current = *b;
                }
            }
        }
        for (const QueuedBook &b : cancelled) emit book_changed(b);
        if (id < 0) break;

        std::shared_ptr<Preparation> prep;
        if (batch.ahead_id == id) {
            prep = batch.ahead.result();
            batch.ahead_id = -1;
            batch.ahead = {};
        } else {
            update(id, [](QueuedBook &b) { b.state = BookState::Preparing; });
            QString hint;
            {
                std::lock_guard lock(mutex_);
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

    BatchSummary summary;
    if (batch.arrived) {
        log()->info("Restarting the Kiv Reader after the batch");
        summary.restarted = wait_value(client_.restart(), settings_.restart_wait_ms).has_value();
    }
    {
        std::lock_guard lock(mutex_);
        for (const QueuedBook &b : books_) {
            if (b.batch != batch.number || !b.finished()) continue;
            ++summary.books;
            if (b.state == BookState::Done) ++summary.sent;
            if (b.state == BookState::Failed) {
                ++summary.failed;
                summary.failed_names << b.name();
            }
            if (b.state == BookState::Skipped) ++summary.skipped;
            if (b.state == BookState::Cancelled) ++summary.cancelled;
        }
    }
    log()->info("Upload batch {} ends: {}", batch.number, summary.text().toStdString());
    emit batch_finished(summary);
}

void BookQueue::process_turn(Batch &batch, int id, std::shared_ptr<Preparation> prep) {
    // The next book is prepared while this one goes through the device.
    {
        std::unique_lock lock(mutex_);
        const int next = next_waiting_locked(id);
        if (next >= 0 && batch.ahead_id < 0 && !cancel_->load()) {
            QueuedBook *b = find_locked(next);
            b->state = BookState::Preparing;
            const QueuedBook copy = *b;
            const QString hint = last_serial_;
            lock.unlock();
            emit book_changed(copy);
            batch.ahead_id = next;
            batch.ahead = QtConcurrent::run(&prep_pool_, [this, copy, hint] {
                auto p = prepare(copy, hint);
                if (p->book && !p->book->error) {
                    // Prepared and waiting for its turn, unless the batch was
                    // cancelled meanwhile: a book already reported as finished
                    // is not reported again.
                    QueuedBook waiting;
                    {
                        std::lock_guard lock(mutex_);
                        QueuedBook *b = find_locked(copy.id);
                        if (!b || b->state != BookState::Preparing) return p;
                        b->state = BookState::Waiting;
                        waiting = *b;
                    }
                    emit book_changed(waiting);
                }
                return p;
            });
        }
    }

    const ChosenBook &chosen = prep->chosen;
    if (chosen.error) return finish(id, BookState::Failed, *chosen.error, chosen.reason);
    if (prep->book && prep->book->error) return finish(id, BookState::Failed, *prep->book->error, prep->book->reason);
    if (prep->book) note_prepared(id, *prep->book);

    // The device: connected, its room and its serial number.
    wait_for_device(batch);
    if (cancel_->load()) return finish(id, BookState::Cancelled, queue_message::kCancelled);
    const DeviceRoom room = ask_device_room(client_, settings_.device_info_wait_ms);
    if (room.error) return finish(id, BookState::Failed, *room.error, room.reason);
    const QString serial = device_serial(room.info);
    {
        std::lock_guard lock(mutex_);
        last_serial_ = serial;
    }

    QueuedBook current = book(id).value_or(QueuedBook());
    if (!current.again) {
        if (const auto sent = history_find(serial, chosen.sha256)) {
            log()->info("{} was sent to the device {} before (on {}); skipped", chosen.path.toStdString(),
                        serial.toStdString(), sent->time.toString(Qt::ISODate).toStdString());
            const QString title = sent->title;
            update(id, [&](QueuedBook &b) { b.title = title; });
            return finish(id, BookState::Skipped, queue_message::sent_before(*sent));
        }
    }
    if (!prep->book) {  // deferred, and the device does not have it after all
        update(id, [](QueuedBook &b) { b.state = BookState::Preparing; });
        prep->book = prepare_chosen_book(chosen);
        if (prep->book->error) return finish(id, BookState::Failed, *prep->book->error, prep->book->reason);
        note_prepared(id, *prep->book);
    }
    PreparedBook &book = *prep->book;

    HistoryEntry entry;
    entry.device = serial;
    entry.file_name = QFileInfo(chosen.path).fileName();
    entry.file_sha256 = chosen.sha256;
    entry.title = book.result.title;
    entry.author = book.result.author;
    entry.epub_size = book.result.book_bytes;
    entry.epub_sha256 = book.result.book_sha256;

    if (!upload_fits(chosen.size, room.free_space)) {
        log()->error("Not enough space on device for {}: {} bytes to send, {} bytes free", chosen.path.toStdString(),
                     chosen.size, room.free_space);
        entry.time = QDateTime::currentDateTimeUtc();
        entry.message = upload_message::kNotEnoughSpace;
        history_add(entry);
        return finish(id, BookState::Failed, upload_message::kNotEnoughSpace,
                      not_enough_space_reason(chosen.size, room.free_space));
    }

    {
        std::lock_guard lock(mutex_);
        sending_id_ = id;
    }
    update(id, [](QueuedBook &b) {
        b.state = BookState::Sending;
        b.percent = 0;
    });
    QString reason;
    const QString message = send_prepared_book(book, client_, cancel_, &reason);
    {
        std::lock_guard lock(mutex_);
        sending_id_ = -1;
    }
    const bool sent = message == upload_message::kSuccess;
    if (!sent && cancel_->load()) return finish(id, BookState::Cancelled, queue_message::kCancelled);
    if (sent) batch.arrived = true;
    else log()->error("Failed to upload file {}: {}", chosen.path.toStdString(), reason.toStdString());
    entry.time = QDateTime::currentDateTimeUtc();
    entry.sent = sent;
    entry.message = message;
    history_add(entry);
    finish(id, sent ? BookState::Done : BookState::Failed, message, sent ? QString() : reason);
}

void BookQueue::note_prepared(int id, const PreparedBook &prepared) {
    const PrepareResult &r = prepared.result;
    update(id, [&r](QueuedBook &b) {
        b.title = r.title;
        b.bytes = r.book_bytes + r.record_bytes;
        b.record_bytes = r.record_bytes;
    });
}

bool BookQueue::wait_for_device(Batch &batch) {
    if (client_.state() == ClientState::State::CONNECTED) return true;
    if (batch.device_wait_spent) return false;
    log()->info("Waiting for the Kiv Reader");
    const QDeadlineTimer deadline =
        settings_.device_wait_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(settings_.device_wait_ms);
    std::unique_lock lock(mutex_);
    while (!quit_ && !cancel_->load()) {
        if (client_.state() == ClientState::State::CONNECTED) return true;
        if (deadline.hasExpired()) {
            log()->warn("No Kiv Reader connected within {} seconds", settings_.device_wait_ms / 1000);
            batch.device_wait_spent = true;
            return false;
        }
        wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
    return false;
}

QString BookQueue::device_serial(const DeviceInfo &info) {
    if (const auto serial = info.value(kSerialKey); serial && !serial->isEmpty()) return *serial;
    return wait_value(client_.get_serial_number(), kSerialWaitMs).value_or(QString()).trimmed();
}

}  // namespace kiv
