// One book's turn in the queue: wait for the device, ask it for its room and
// serial number, skip what the history says it has, give the book the id it
// went to this device under before, check the room, send, and send again from
// the same files when the device went away in the middle (it then replaces
// what it took of the cut transfer). The queue's history calls are here too.
#include <QDeadlineTimer>
#include <QFileInfo>

#include "src/epub/record.h"
#include "src/logging_config/logging_config.h"
#include "src/upload/book_queue.h"
#include "src/upload/book_queue_parts.h"
#include "src/upload/upload_words.h"

namespace kiv {

namespace {

// One logger is made on the first call and handed out on every later call, since the local static
// is initialised once.
auto log() {
    static auto logger = get_logger("src.upload.book_turn");
    return logger;
}

// The device-information key that device_serial reads first; only when it is absent or empty is
// the device asked for its serial number directly.
const QString kSerialKey = QStringLiteral("SERIAL");
constexpr int kSerialWaitMs = 5000;

// Builds the key of book_ids_ by joining the serial and the file digest with a newline, so serial
// "S1" and digest "ab12" give "S1\nab12".
QString id_key(const QString &serial, const QString &sha256) { return serial + QLatin1Char('\n') + sha256; }

}  // namespace

// Every return below goes through finish, so the book always leaves its turn with exactly one
// outcome; the loop only repeats, through continue, after a cut transfer while tries remain.
void BookQueue::process_turn(Batch &batch, int id, std::shared_ptr<Preparation> prep) {
    // The next book is prepared while this one goes through the device.
    prepare_next_ahead(batch, id);

    const ChosenBook &chosen = prep->chosen;
    // The worker's failures come first: the chosen file's checks, then the rewriting. A deferred
    // preparation has no book yet, so its title and sizes are noted only once it is rewritten
    // further down.
    if (chosen.failure) return finish(id, Outcome::Failed, *chosen.failure);
    if (prep->book && prep->book->failure) return finish(id, Outcome::Failed, *prep->book->failure);
    if (prep->book) note_prepared(id, *prep->book);

    // A resend setting of 2 gives 3 tries; a negative setting gives 1, so a cut transfer then
    // simply fails.
    const int tries = 1 + std::max(0, settings_.resend_after_loss);
    // The upload's wait for the device information is the link timing table's.
    const int info_wait_ms = int(client_.timings().upload_device_info_s * 1000);
    // Set only just before a continue, so on every try after the first it holds the cause of the
    // previous cut.
    std::optional<UploadReason> loss;  // what cut the latest try
    for (int attempt = 1;; ++attempt) {
        const bool after_loss = attempt > 1;
        // The device: connected, its room and its serial number.
        const bool connected = wait_for_device(batch, after_loss);
        // Checked right after the wait, so a cancel during the wait ends the book as cancelled
        // rather than failed.
        if (batch.cancel->load()) return finish(id, Outcome::Cancelled);
        // Only a try that follows a loss fails here; it reports the cut's own cause, marked as the
        // device having gone. On the first try an unconnected device goes on to the room request
        // instead.
        if (after_loss && !connected) {
            UploadReason gone = *loss;
            gone.device_gone = true;
            log()->error("Failed to upload file {}: {}", chosen.path.toStdString(), cause_text(gone).toStdString());
            return finish(id, Outcome::Failed, gone);
        }
        // Asked again on each try, so a resend after a reconnection uses fresh free space and a
        // fresh serial.
        const DeviceRoom room = ask_device_room(client_, info_wait_ms);
        if (room.failure) return finish(id, Outcome::Failed, *room.failure);
        const QString serial = device_serial(room.info);
        {
            std::lock_guard lock(mutex_);
            last_serial_ = serial;
        }

        // A book that is no longer in the queue yields a default copy, whose again flag is false,
        // so the history is still asked.
        const QueuedBook current = book(id).value_or(QueuedBook());
        if (!current.again) {
            // A book the history knows for this device ends as skipped, with the history's title.
            // Nothing is recorded for it, because the history already holds its entry.
            if (const auto sent = history_find(serial, chosen.sha256)) {
                log()->info("{} was sent to the device {} before (on {}); skipped", chosen.path.toStdString(),
                            serial.toStdString(), sent->time.toString(Qt::ISODate).toStdString());
                const QString title = sent->title;
                update(id, [&](QueuedBook &b) { b.title = title; });
                return finish(id, Outcome::Skipped, UploadReason::already_sent(*sent));
            }
        }
        // The id the book went to this device under before, if it did: the
        // device then replaces that copy instead of keeping two.
        const QString known_id = known_book_id(serial, chosen.sha256);
        // The worker deferred the rewriting because the history knew these bytes, but no entry
        // matched for this device, or again was set. The book is therefore rewritten here, on the
        // runner's thread, directly under the known id, and its clock starts as the preparation
        // begins.
        if (!prep->book) {  // deferred, and the device does not have it after all
            update(id, [this](QueuedBook &b) { start_preparing_locked(b); });
            prep->book = prepare_chosen_book(chosen, known_id);
            if (prep->book->failure) return finish(id, Outcome::Failed, *prep->book->failure);
            note_prepared(id, *prep->book);
        }
        PreparedBook &book = *prep->book;
        // The worker wrote the record without this device's id. Only the record is rewritten, and
        // the noted sizes are refreshed because the record's length can change. When the rewrite
        // fails, the book goes under the id it already has.
        if (!known_id.isEmpty() && known_id != book.result.uuid) {
            if (set_record_id(book, known_id)) {
                log()->info("{} goes under the id it was sent under before: {}", chosen.path.toStdString(),
                            known_id.toStdString());
                note_prepared(id, book);
            }
        }

        // Everything but the time, the sent flag and the message is fixed before sending. The
        // record lambda below fills in those three at the moment an outcome is recorded.
        HistoryEntry entry;
        entry.device = serial;
        entry.file_name = QFileInfo(chosen.path).fileName();
        entry.file_sha256 = chosen.sha256;
        entry.title = book.result.title;
        entry.author = book.result.author;
        entry.epub_size = book.result.book_bytes;
        entry.epub_sha256 = book.result.book_sha256;
        entry.book_id = book.result.uuid;
        // The history keeps the result's message as every program says it.
        const auto record = [&](Outcome outcome, const UploadReason &reason) {
            UploadResult result;
            result.outcome = outcome;
            result.reason = reason;
            entry.time = QDateTime::currentDateTimeUtc();
            entry.sent = result.arrived();
            entry.message = message_text(result);
            history_add(entry);
        };

        // Both the chosen file and the two files to be sent must fit. A shortfall is written to
        // the history as a failed upload before the book ends.
        const qint64 send_size = book.result.book_bytes + book.result.record_bytes;
        if (const auto shortfall = room_shortfall(chosen.size, send_size, room.free_space)) {
            log()->error("Not enough space on device for {}: {} bytes to send (chosen file: {} bytes), {} bytes free",
                         chosen.path.toStdString(), send_size, chosen.size, room.free_space);
            record(Outcome::Failed, *shortfall);
            return finish(id, Outcome::Failed, *shortfall);
        }

        // The id is remembered before sending, so a resend in this turn and any later book with
        // the same digest for this device reuse it, even when the history cannot be written.
        remember_book_id(serial, chosen.sha256, book.result.uuid);
        std::optional<UploadReason> failure;
        const Sent sent = send_book(batch, id, book, failure);
        if (sent == Sent::Cancelled) return finish(id, Outcome::Cancelled);
        // A cut transfer with tries left puts the book back to waiting with its outcome set to
        // resending. It then reaches the wait for the device at the top of the loop; with 3 tries,
        // the first cut logs "try 2 of 3".
        if (sent == Sent::LinkLost && attempt < tries && !batch.cancel->load()) {
            loss = failure;
            log()->warn("The transfer of {} was cut ({}); it is sent again once the Kiv Reader is back (try {} of {})",
                        chosen.path.toStdString(), cause_text(*loss).toStdString(), attempt + 1, tries);
            update(id, [&](QueuedBook &b) {
                b.state = BookState::Waiting;
                b.percent = 0;
                b.result.outcome = Outcome::Resending;
                b.result.reason = *loss;
            });
            continue;
        }
        if (sent == Sent::Yes) {
            // The batch's arrived flag is what makes the queue ask the device to restart after the
            // batch's last book.
            batch.arrived = true;
            record(Outcome::Sent, {});
            return finish(id, Outcome::Sent);
        }
        // Reached for Sent::No, and for a lost link on the last try. In both cases failure holds
        // the transfer's reason, because send_book returns Yes only when there is none.
        log()->error("Failed to upload file {}: {}", chosen.path.toStdString(), cause_text(*failure).toStdString());
        record(Outcome::Failed, *failure);
        return finish(id, Outcome::Failed, *failure);
    }
}

// sending_id_ and link_lost_ are published under the lock so the client-state handler can mark a
// loss for the book on the wire. link_lost_ is reset for each try, so an earlier loss never counts
// again.
BookQueue::Sent BookQueue::send_book(Batch &batch, int id, PreparedBook &book, std::optional<UploadReason> &failure) {
    {
        std::lock_guard lock(mutex_);
        sending_id_ = id;
        link_lost_ = false;
    }
    // Clears the resending outcome and reason that an earlier cut may have left.
    update(id, [](QueuedBook &b) {
        b.state = BookState::Sending;
        b.percent = 0;
        b.result.outcome = Outcome::None;
        b.result.reason = {};
    });
    // Blocks this thread until the transfer ends, the client stays silent too long, or the cancel
    // flag stops it.
    failure = send_prepared_book(book, client_, batch.cancel);
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        sending_id_ = -1;
        lost = link_lost_;
    }
    // The order matters. A set cancel flag wins over any failure. Unreadable prepared files are
    // not resent, since a resend would use the same files. Only after these checks does a loss
    // count.
    if (!failure) return Sent::Yes;
    if (batch.cancel->load()) return Sent::Cancelled;
    if (failure->cause == Cause::PreparedFilesUnreadable) return Sent::No;
    // The state record of the loss can come a moment after the transfer has
    // failed; the port is closed before that.
    if (lost || !client_.connected_port()) return Sent::LinkLost;
    // Any other failure while the port is still open is final for this book.
    return Sent::No;
}

// Also called after a rewrite on the runner's thread. bytes_to_send counts the record and the book
// file together.
void BookQueue::note_prepared(int id, const PreparedBook &prepared) {
    const PrepareResult &r = prepared.result;
    update(id, [&r](QueuedBook &b) {
        b.title = r.title;
        b.result.bytes_to_send = r.book_bytes + r.record_bytes;
        b.result.record_bytes = r.record_bytes;
    });
}

// Returns at once when connected. Once a wait of this batch has run out, later books fail at once,
// except after a loss. The loop polls every 50 ms; wait_for releases the lock meanwhile, and it
// ends early on quit or cancel, returning false.
bool BookQueue::wait_for_device(Batch &batch, bool after_loss) {
    if (client_.state() == ClientState::State::CONNECTED) return true;
    if (batch.device_wait_spent && !after_loss) return false;
    log()->info("Waiting for the Kiv Reader");
    const QDeadlineTimer deadline =
        settings_.device_wait_ms < 0 ? QDeadlineTimer(QDeadlineTimer::Forever) : QDeadlineTimer(settings_.device_wait_ms);
    std::unique_lock lock(mutex_);
    while (!quit_ && !batch.cancel->load()) {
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

// An empty serial, from no answer within 5 s, turns off the history lookups and the id memory for
// this turn, since those calls return early on an empty serial.
QString BookQueue::device_serial(const DeviceInfo &info) {
    if (const auto serial = info.value(kSerialKey); serial && !serial->isEmpty()) return *serial;
    return wait_value(client_.commands().get_serial_number(), kSerialWaitMs).value_or(QString()).trimmed();
}

// ---- history ------------------------------------------------------------------------

void BookQueue::history_failed(const QString &error) {
    // exchange returns the earlier value, so only the first failure while the flag is unset logs
    // the error and emits the notice.
    if (history_said_.exchange(true)) return;
    log()->error("Upload history {} unavailable: {}", history_->path().toStdString(), error.toStdString());
    emit notice(history_unavailable_text(error));
}

// Without a history, a serial or a digest, the book counts as not sent before. A failed lookup
// counts the same way, so the upload goes on.
std::optional<HistoryEntry> BookQueue::history_find(const QString &serial, const QString &sha256) {
    if (!history_ || serial.isEmpty() || sha256.isEmpty()) return std::nullopt;
    const auto lookup = history_->find_sent(serial, sha256);
    if (!lookup.ok) {
        history_failed(lookup.error);
        return std::nullopt;
    }
    return lookup.entry;
}

void BookQueue::history_add(const HistoryEntry &entry) {
    if (!history_) return;
    const QString error = history_->add(entry);
    if (error.isEmpty()) return;
    history_failed(error);
    // This flag is separate from history_said_, so the warning that the book may be sent again is
    // still logged once, even when the history's unavailability was already reported.
    if (!record_failure_said_.exchange(true))
        log()->error("Could not record {} in the upload history ({}); it may be sent again next time",
                     entry.file_name.toStdString(), error.toStdString());
}

// The queue's own memory is asked first: it holds the ids used in this run, including those the
// history could not record.
QString BookQueue::known_book_id(const QString &serial, const QString &sha256) {
    if (serial.isEmpty() || sha256.isEmpty()) return {};
    {
        std::lock_guard lock(mutex_);
        const QString mine = book_ids_.value(id_key(serial, sha256));
        if (!mine.isEmpty()) return mine;
    }
    if (!history_) return {};
    const auto lookup = history_->find_book_id(serial, sha256);
    if (!lookup.ok) {
        history_failed(lookup.error);
        return {};
    }
    // The file is outside input: an id that is not one is not used.
    if (!lookup.entry || !is_record_id(lookup.entry->book_id)) return {};
    return lookup.entry->book_id;
}

void BookQueue::remember_book_id(const QString &serial, const QString &sha256, const QString &id) {
    // Later ids replace earlier ones for the same device and digest.
    if (serial.isEmpty() || sha256.isEmpty()) return;
    std::lock_guard lock(mutex_);
    book_ids_.insert(id_key(serial, sha256), id);
}

}  // namespace kiv
