// The stages of one book's upload, which the queue of books runs apart: the
// chosen file checked, the book rewritten for the device into temporary
// files, the device's room asked for, the book sent. Each stage ends in a
// value: what it made, or why it could not (upload_result.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QString>

#include "src/client/client.h"
#include "src/epub/process.h"
#include "src/upload/upload_result.h"

namespace kiv {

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

// Why a book does not fit into the device's free space (a DeviceFull reason
// with the sizes); empty when it fits. It fits when both the chosen file
// (`chosen_size`, what the upload has always counted) and what is really sent
// (`send_size`: the record and the rewritten book, which can be the larger)
// fit with the reserve kept free.
std::optional<UploadReason> room_shortfall(std::int64_t chosen_size, std::int64_t send_size, std::int64_t free_space);

// The chosen file, checked: an existing regular file that can be read.
struct ChosenBook {
    QString path;
    std::optional<UploadReason> failure;  // why the file cannot be used
    std::int64_t size = 0;                // the upload size: the chosen file's bytes
    QString sha256;                       // of the chosen file, when asked for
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

    std::optional<UploadReason> failure;  // why the preparation failed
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

// The device's free space in bytes, or why the device gave none within
// `wait_ms` (the client not connected, no answer, no or an unreadable
// FREE_SPACE).
struct DeviceRoom {
    std::optional<UploadReason> failure;
    std::int64_t free_space = 0;
    DeviceInfo info;
};
DeviceRoom ask_device_room(Client &client, int wait_ms);

// Sends a prepared book: nothing when the device confirmed the whole book,
// otherwise why not (the client not connected, the prepared files not
// readable, what the client says: disconnected, no answer, what the device
// said). Asks for no restart; the book's files stay for another try. The wait
// ends when the client has been silent longer than any of its own time-outs
// allows (transfer_silence_limit_ms).
std::optional<UploadReason> send_prepared_book(const PreparedBook &book, Client &client,
                                               FileTransfer::CancelFlag cancel = {});
// The longest a book transfer can go without a progress record while the
// client's own waits still run (the TRANSFER BOOK and FILE PUT acks, a block's
// CONTINUE and the ack of ours, a write the device is slow to take, and the
// two closing lines), with a margin.
int transfer_silence_limit_ms(const ClientTimings &timings);

}  // namespace kiv
