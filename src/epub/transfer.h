// The book upload: prepares the chosen EPUB for the device, checks the free
// space the device reports, sends the book record and the rewritten EPUB
// through the client, restarts the device after a success, and returns one
// short message for the user ("Success!" or a text beginning with "Error:").
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include <QString>

namespace kiv {

class Client;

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

// What one upload came to, for the window, the command line or a batch.
struct UploadReport {
    QString file_path;      // as the caller gave it
    QString title;          // the book's title; empty when the book was not prepared
    QString message;        // "Success!" or one of the "Error: ..." messages
    QString reason;         // why it failed, in words, when the message does not say it; else empty
    qint64 bytes_to_send = 0;  // the record and the rewritten book; 0 when not prepared
    qint64 record_bytes = 0;   // the record's part of it
    double seconds = 0;        // the whole run, preparation included

    bool success() const { return message == upload_message::kSuccess; }
    // The message, followed by the reason when there is one.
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

// Runs one whole upload of the book at `file_path` and returns its message.
// Blocks for the whole upload: call it on a thread of its own, never on a
// thread with a user interface nor on the client's thread (it waits on the
// client's futures). Temporary files are removed on every way out.
QString process_and_transfer_epub(const QString &file_path, Client &client);

}  // namespace kiv
