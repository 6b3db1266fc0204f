/*
 * Carries out the file and device steps of one upload. It checks a chosen file and can compute its
 * SHA-256, then rewrites it through prepare_book into two temporary files, a record and the book;
 * the record alone can later be rewritten under another id. It asks the device for its information
 * and compares its free space, less a reserve, with the sizes to send. It then sends both files
 * through the client's transfer, waiting on the calling thread. The waiter gives up only when the
 * client has published no state record for longer than a limit derived from its timings; a shared
 * watch keeps the opened files alive until the client is done with them.
 */
#include "src/upload/transfer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include "src/base/sha256.h"
#include "src/client/client.h"
#include "src/epub/process.h"
#include "src/epub/record.h"
#include "src/logging_config/logging_config.h"
#include "src/upload/upload_words.h"

namespace kiv {

namespace {

const QString kFreeSpaceKey = QStringLiteral("FREE_SPACE");

auto log() {
    static auto logger = get_logger("src.upload.transfer");
    return logger;
}

// A new, empty file with a unique name in the system's temporary folder,
// closed again; empty text when none could be made.
QString create_temporary_file(const QString &suffix) {
    // The XXXXXX part is replaced by QTemporaryFile to make the name unique. Auto-removal is off
    // so the file outlives this object; remove_files deletes it later.
    QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("kiv-upload-XXXXXX") + suffix));
    file.setAutoRemove(false);
    if (!file.open()) {
        log()->error("Could not create a temporary file in {}: {}", QDir::tempPath().toStdString(),
                     file.errorString().toStdString());
        return {};
    }
    const QString path = file.fileName();
    file.close();
    return path;
}

// Checks that the chosen file can be read and gives its size, without holding
// its content: opening it and reading its first bytes proves it readable.
// With `digest`, the whole file is read for its SHA-256.
std::optional<qint64> readable_size_and_digest(const QString &file_path, QString &reason, QString *digest) {
    QFile file(file_path);
    if (!file.open(QIODevice::ReadOnly)) {
        reason = file.errorString();
        return std::nullopt;
    }
    // A readable empty file reads 0 bytes and passes; only a negative result, which means a read
    // error, fails.
    char probe[4096];
    const qint64 first = file.read(probe, sizeof probe);
    if (first < 0) {
        reason = file.errorString();
        return std::nullopt;
    }
    if (digest) {
        Sha256 hash;
        // The probe's bytes are hashed first, then the rest in pieces of 1 MiB. An empty piece
        // ends the loop both at the end of the file and on an error, so the error state is checked
        // afterwards.
        hash.add(QByteArrayView(probe, first));
        for (;;) {
            const QByteArray piece = file.read(1 << 20);
            if (piece.isEmpty()) break;
            hash.add(piece);
        }
        if (file.error() != QFileDevice::NoError) {
            reason = file.errorString();
            return std::nullopt;
        }
        *digest = hash.hex_digest();
    }
    // The size comes from the file itself, not from the bytes read.
    return file.size();
}

}  // namespace

// Accepts the word SIMULATOR, or 1 to 18 ASCII digits. At most 18 digits always fits a 64-bit
// integer, while signs, spaces and an empty value are refused; "1048576" gives 1048576.
std::optional<std::int64_t> parse_free_space(const QString &value) {
    if (value == QLatin1String("SIMULATOR")) return kSimulatorFreeSpace;
    if (value.isEmpty() || value.size() > 18) return std::nullopt;
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

bool upload_fits(std::int64_t upload_size, std::int64_t free_space) {
    // The reserve is kept free: with free space F and reserve R, a size fits only when it is at
    // most F minus R.
    return upload_size <= free_space - kFreeSpaceReserve;
}

// Both sizes must fit. The room reported as needed is the larger one, so a chosen file of 5 MB
// sent as 6 MB reports 6 MB.
std::optional<UploadReason> room_shortfall(std::int64_t chosen_size, std::int64_t send_size, std::int64_t free_space) {
    if (upload_fits(chosen_size, free_space) && upload_fits(send_size, free_space)) return std::nullopt;
    UploadReason reason;
    reason.cause = Cause::DeviceFull;
    reason.room = {std::max(chosen_size, send_size), free_space, kFreeSpaceReserve, chosen_size, send_size};
    return reason;
}

ChosenBook check_chosen_book(const QString &file_path, bool with_digest) {
    ChosenBook chosen;
    chosen.path = file_path;
    const auto fail = [&chosen](Cause cause, const QString &detail = QString()) {
        chosen.failure = UploadReason::at(cause, chosen.path, detail);
        return chosen;
    };
    const QFileInfo info(file_path);
    if (!info.isFile()) {
        log()->error("File {} does not exist", file_path.toStdString());
        // A path that is not a regular file is reported as missing, as a folder, or as some other
        // kind of entry. The returned ChosenBook then keeps size 0 and no digest.
        return fail(!info.exists() ? Cause::FileMissing : info.isDir() ? Cause::FileIsFolder : Cause::FileNotRegular);
    }
    QString error;
    const auto size = readable_size_and_digest(file_path, error, with_digest ? &chosen.sha256 : nullptr);
    if (!size) {
        log()->error("Could not read file {}: {}", file_path.toStdString(), error.toStdString());
        return fail(Cause::FileUnreadable, error);
    }
    chosen.size = *size;
    return chosen;
}

// The record file goes first, then the book file. Each path is cleared afterwards, so a second
// call does nothing; a warning is logged only when a file is still there after a failed removal.
void PreparedBook::remove_files() {
    for (QString *path : {&record_path, &book_path}) {
        if (path->isEmpty()) continue;
        if (!QFile::remove(*path) && QFileInfo::exists(*path))
            log()->warn("Could not remove temporary file {}", path->toStdString());
        path->clear();
    }
}

std::unique_ptr<PreparedBook> prepare_chosen_book(const ChosenBook &chosen, const QString &record_id) {
    auto book = std::make_unique<PreparedBook>();
    // The record file first, then the book file.
    book->record_path = create_temporary_file(QStringLiteral(".json"));
    // The book file is made only when the record file was; if either is missing, whatever exists
    // is removed and the failure names the temporary folder.
    if (!book->record_path.isEmpty()) book->book_path = create_temporary_file(QStringLiteral(".epub"));
    if (book->record_path.isEmpty() || book->book_path.isEmpty()) {
        book->remove_files();
        book->failure = UploadReason::at(Cause::NoTemporaryFile, QDir::tempPath());
        return book;
    }
    PrepareOptions options;
    // An id that is not a valid record id is not passed on, so prepare_book then gives no id of
    // its own choosing from here.
    if (is_record_id(record_id)) options.record_id = record_id;
    book->result = prepare_book(chosen.path, book->book_path, book->record_path, options);
    // A failed preparation removes its files, so a book with a failure holds no temporary files.
    if (!book->result.ok()) {
        book->remove_files();
        book->failure = preparation_failure(book->result);
    }
    return book;
}

bool set_record_id(PreparedBook &book, const QString &record_id) {
    // Returns true without writing when the id is already the book's. Returns false for a failed
    // book or an invalid id.
    if (book.failure || book.result.uuid == record_id) return !book.failure;
    if (!is_record_id(record_id)) return false;
    const PrepareResult &r = book.result;
    try {
        // Only the record is rewritten, from the same title, author, book size and digest. The
        // uuid and record size change only after the write succeeds.
        write_book_record({r.title, r.author}, book.record_path, r.book_bytes, r.book_sha256, record_id);
    } catch (const std::exception &e) {
        log()->error("Could not write the book record again: {}", e.what());
        return false;
    }
    book.result.uuid = record_id;
    book.result.record_bytes = QFileInfo(book.record_path).size();
    return true;
}

// Each way of failing has its own cause, checked in this order: no answer in time, not connected,
// empty information, no free-space key, unreadable free-space value. On success the information is
// kept so the serial can be read from it.
DeviceRoom ask_device_room(Client &client, int wait_ms) {
    DeviceRoom room;
    auto fail = [&room](Cause cause) {
        room.failure = UploadReason(cause);
        return room;
    };
    const auto info_future = client.commands().get_device_info();
    if (!wait_for_future(info_future, wait_ms)) {
        log()->error("No device information within {} seconds", wait_ms / 1000);
        return fail(Cause::InfoNoAnswer);
    }
    const auto info = future_value(info_future);
    if (!info) {
        log()->error("Failed to get device info");
        return fail(Cause::InfoNotConnected);
    }
    if (info->isEmpty()) {
        // No answer in time, or none that could be read.
        log()->error("Failed to get device info");
        return fail(Cause::InfoEmpty);
    }
    const auto free_text = info->value(kFreeSpaceKey);
    if (!free_text) {
        log()->error("Failed to get device info");
        return fail(Cause::InfoNoFreeSpace);
    }
    const auto free_space = parse_free_space(*free_text);
    if (!free_space) {
        log()->error("Unreadable FREE_SPACE value in the device info: {}", free_text->toStdString());
        return fail(Cause::InfoFreeSpaceUnreadable);
    }
    room.info = *info;
    room.free_space = *free_space;
    return room;
}

int transfer_silence_limit_ms(const ClientTimings &t) {
    // Allows every step's timeout, two line waits, and five seconds more. With the timings 10, 5,
    // 2, 3 and 4 s, that is 10 + 5 + 4 + 3 + 4 + 5 = 31 s, or 31000 ms.
    const double seconds = t.transfer_book_s + t.file_put_s + 2 * t.line_wait_s + t.continue_s + t.write_wait_s + 5;
    return int(seconds * 1000);
}

namespace {

// A transfer under way, seen from the thread that waits for it: when the
// client last published something, and whether the future is complete. The
// open files are kept alive by the client's side until it is done with them,
// also when the waiting side has given up.
struct TransferWatch {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    // Written from the client's thread without the mutex, hence atomic. It holds the milliseconds
    // on clock since the start; at 0, the first silent stretch counts from the start.
    std::atomic<qint64> last_sign_ms{0};
    QElapsedTimer clock;
    std::unique_ptr<QFile> record;
    std::unique_ptr<QFile> epub;

    void sign_of_life() { last_sign_ms.store(clock.elapsed()); }
    // done is set under the mutex before the notify, so a waiter between its check and its wait
    // cannot miss it.
    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        done_changed.notify_all();
    }
};

}  // namespace

std::optional<UploadReason> send_prepared_book(const PreparedBook &book, Client &client, FileTransfer::CancelFlag cancel) {
    auto watch = std::make_shared<TransferWatch>();
    watch->clock.start();
    watch->record = std::make_unique<QFile>(book.record_path);
    watch->epub = std::make_unique<QFile>(book.book_path);
    // Unopenable files end the send before the client is involved; send_book never resends for
    // this cause.
    if (!watch->record->open(QIODevice::ReadOnly) || !watch->epub->open(QIODevice::ReadOnly)) {
        log()->error("Could not open the prepared book files: {} {}", watch->record->errorString().toStdString(),
                     watch->epub->errorString().toStdString());
        return UploadReason(Cause::PreparedFilesUnreadable);
    }
    // Every state or progress record of the client is a sign that it works.
    const QMetaObject::Connection signs = QObject::connect(
        &client, &Client::update_state, [watch](const ClientState &) { watch->sign_of_life(); });
    // The cancel flag goes to the client, which stops at its next block boundary when the flag is
    // set.
    auto transfer_future =
        client.files().transfer_book(book.result.uuid, watch->record.get(), watch->epub.get(), std::move(cancel));
    // The watch (and the files) stay until the client completes the future,
    // or drops it without running the operation.
    transfer_future
        .then(QtFuture::Launch::Sync, [watch](const std::optional<bool> &) { watch->finish(); })
        .onCanceled([watch] { watch->finish(); });

    const qint64 silence_limit_ms = transfer_silence_limit_ms(client.timings());
    bool gave_up = false;
    {
        std::unique_lock lock(watch->mutex);
        // Wakes every 200 ms or when finished. With a 31000 ms limit, 31 s without a state record
        // ends the wait while the client's future may still run.
        while (!watch->done && !transfer_future.isFinished()) {
            if (watch->clock.elapsed() - watch->last_sign_ms.load() > silence_limit_ms) {
                gave_up = true;
                break;
            }
            watch->done_changed.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    // Later state records no longer reach the watch once the waiting is over.
    QObject::disconnect(signs);
    if (gave_up) {
        log()->error("The client gave no sign of the book transfer for {} seconds; no longer waiting for it",
                     silence_limit_ms / 1000);
        return UploadReason(Cause::TransferSilent);
    }
    const std::optional<bool> sent = future_value(transfer_future);
    // true means sent. No value means the client was not connected. false takes the client's own
    // failure text, and an empty text means the device never confirmed the book.
    if (sent.value_or(false)) return std::nullopt;
    if (!sent) return UploadReason(Cause::TransferNotConnected);
    // What the client says went wrong (the device's own words among them).
    const QString why = client.files().last_transfer_failure();
    if (why.isEmpty()) return UploadReason(Cause::TransferNotConfirmed);
    return UploadReason(Cause::TransferFailed, why);
}

}  // namespace kiv
