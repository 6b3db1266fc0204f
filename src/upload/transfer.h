// The book upload: prepares the chosen EPUB for the device, checks the free
// space the device reports, sends the book record and the rewritten EPUB
// through the client, restarts the device after a success, and returns one
// short message for the user ("Success!" or a text beginning with "Error:").
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QString>

#include "src/client/client.h"
#include "src/epub/process.h"

namespace kiv {

// The messages the upload can end with.
namespace upload_message {
inline const QString kSuccess = QStringLiteral("Success!");
inline const QString kCouldNotReadEpub = QStringLiteral("Error: Could not read EPUB file");
inline const QString kFailedDeviceInfo = QStringLiteral("Error: Failed to get device info.");
inline const QString kNotEnoughSpace = QStringLiteral("Error: Not enough space on device to upload file.");
inline const QString kFailedUpload = QStringLiteral("Error: Failed to upload file.");
inline const QString kCouldNotPrepare = QStringLiteral("Error: Could not prepare book.");
// "Error: File {file_path} does not exist."
QString file_does_not_exist(const QString &file_path);
// "Error: Could not read file {file_path}. {reason}"
QString could_not_read_file(const QString &file_path, const QString &reason);
}  // namespace upload_message

// A result message followed by its reason in parentheses, the one form every
// failure is shown in ("Error: Could not read EPUB file (not a ZIP
// archive)"); the message alone when the reason is empty or the message says
// it already.
QString message_with_reason(const QString &message, const QString &reason);

// The upload's message for a preparation that failed: "Error: Could not read
// EPUB file" for a file that is no readable EPUB, otherwise "Error: Could not
// prepare book."; its reason is the result's.
QString preparation_failure_base(const PrepareResult &result);
// The same with its reason, as one line.
QString preparation_failure_message(const PrepareResult &result);

// The "SIMULATOR" free-space word stands for this many bytes.
inline constexpr std::int64_t kSimulatorFreeSpace = 1000000000;
// Bytes of the device's free space that an upload always leaves untouched.
inline constexpr std::int64_t kFreeSpaceReserve = 250000;

// The device's FREE_SPACE value in bytes: "SIMULATOR" or a decimal whole
// number; empty for anything else.
std::optional<std::int64_t> parse_free_space(const QString &value);

// True when an upload of `upload_size` bytes fits into `free_space`, keeping
// the reserve free.
bool upload_fits(std::int64_t upload_size, std::int64_t free_space);

// Why a book does not fit into the device's free space, in words with both
// sizes: "device full: 1.23 MB needed, 0.40 MB free, 0.25 MB always kept in
// reserve; the chosen file: 1.23 MB, as sent: 1.10 MB" (MB of 1000000 bytes;
// sizes rounded up, the free space down); empty when it fits. It fits when both the chosen file
// (`chosen_size`, what the upload has always counted) and what is really sent
// (`send_size`: the record and the rewritten book, which can be the larger)
// fit with the reserve kept free.
std::optional<QString> room_shortfall(std::int64_t chosen_size, std::int64_t send_size, std::int64_t free_space);

// What one upload came to, for the window, the command line or a batch.
struct UploadReport {
    QString file_path;      // as the caller gave it
    QString title;          // the book's title; empty when the book was not prepared
    QString message;        // "Success!" or one of the "Error: ..." messages
    QString reason;         // why it failed, in words (never empty after a failure); empty after a success
    qint64 bytes_to_send = 0;  // the record and the rewritten book; 0 when not prepared
    qint64 record_bytes = 0;   // the record's part of it
    double seconds = 0;        // the whole run, preparation included

    bool success() const { return message == upload_message::kSuccess; }
    // The message, followed by the reason unless the message says it.
    QString message_with_reason() const;
};

// Calls into a running upload, made on the upload's thread.
struct UploadHooks {
    // The book is prepared and about to be sent: title and size are known.
    std::function<void(const UploadReport &)> prepared;
};

// Runs one whole upload of the book at `file_path` and reports it. Blocks as
// process_and_transfer_epub does.
UploadReport upload_book(const QString &file_path, Client &client, const UploadHooks &hooks = {});

// ---- the upload in stages (the queue of several books runs them apart) ------

// How long the upload waits for the device information.
inline constexpr int kDeviceInfoWaitMs = 10000;

// The chosen file, checked: an existing regular file that can be read.
struct ChosenBook {
    QString path;
    std::optional<QString> error;  // the upload's message when the file cannot be used
    QString reason;                // why, in words
    std::int64_t size = 0;         // the upload size: the chosen file's bytes
    QString sha256;                // of the chosen file, when asked for
};
ChosenBook check_chosen_book(const QString &file_path, bool with_digest = false);

// A book rewritten for the device into two temporary files (record and
// EPUB), which are removed when the object goes: a book whose transfer was
// cut can be sent again from the same files.
class PreparedBook {
public:
    PreparedBook() = default;
    PreparedBook(const PreparedBook &) = delete;
    PreparedBook &operator=(const PreparedBook &) = delete;
    ~PreparedBook() { remove_files(); }
    void remove_files();

    std::optional<QString> error;  // the upload's message when preparation failed
    QString reason;                // why, in words
    PrepareResult result;
    QString record_path;
    QString book_path;
};
// `record_id`: the id the book went to this device under before (the device
// then replaces that copy); empty: a new one.
std::unique_ptr<PreparedBook> prepare_chosen_book(const ChosenBook &chosen, const QString &record_id = QString());
// Gives a prepared book the id `record_id` (rewriting its record); false,
// with the book unchanged, when the record cannot be written.
bool set_record_id(PreparedBook &book, const QString &record_id);

// The device's free space in bytes, or the upload's message when the device
// gave none within `wait_ms` (the client not connected, no answer, no or an
// unreadable FREE_SPACE).
struct DeviceRoom {
    std::optional<QString> error;
    QString reason;  // why, in words
    std::int64_t free_space = 0;
    DeviceInfo info;
};
DeviceRoom ask_device_room(Client &client, int wait_ms = kDeviceInfoWaitMs);

// Sends a prepared book: "Success!" when the device confirmed the whole
// book, "Error: Failed to upload file." otherwise (with why in `reason`, when
// given: disconnected, no answer, what the device said). Asks for no restart;
// the book's files stay for another try. The wait ends when the client has
// been silent longer than any of its own time-outs allows
// (transfer_silence_limit_ms).
QString send_prepared_book(const PreparedBook &book, Client &client, FileTransfer::CancelFlag cancel = {},
                           QString *reason = nullptr);
// The longest a book transfer can go without a progress record while the
// client's own waits still run (the TRANSFER BOOK and FILE PUT acks, a block's
// CONTINUE and the ack of ours, a write the device is slow to take, and the
// two closing lines), with a margin.
int transfer_silence_limit_ms(const ClientTimings &timings);

// Runs one whole upload of the book at `file_path` and returns its message,
// followed by the reason after a failure (message_with_reason).
// Blocks for the whole upload: call it on a thread of its own, never on a
// thread with a user interface nor on the client's thread (it waits on the
// client's futures). Temporary files are removed on every way out.
QString process_and_transfer_epub(const QString &file_path, Client &client);

}  // namespace kiv
