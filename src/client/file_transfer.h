// Block file transfer over the client's link: a book goes up as its record
// and its EPUB (FILE PUT), one file comes down (FILE GET), both in 25600-byte
// blocks with a CONTINUE handshake, checked by SHA-256. Reached as
// client.files().
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QByteArray>
#include <QIODevice>
#include <QString>

#include "src/client/client_future.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

class Client;

class FileTransfer {
public:
    using Progress = std::function<void(int percent)>;
    // Set by another thread to end a book transfer at its next block boundary.
    using CancelFlag = std::shared_ptr<const std::atomic<bool>>;

    explicit FileTransfer(Client &link);
    FileTransfer(const FileTransfer &) = delete;
    FileTransfer &operator=(const FileTransfer &) = delete;

    // Any thread; refused with the empty result unless the client is CONNECTED.
    //
    // Sends a book's record and EPUB. The files are open for reading at their
    // start and stay open (untouched by the caller) until the future completes.
    // Once `cancel` is set, the transfer ends as failed where the device waits
    // for the next line (before the EPUB, or after a block it took), so that
    // the device is left between commands.
    ClientFuture<bool> transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file,
                                     CancelFlag cancel = {});
    // Why the latest book transfer failed, in words for the user ("the Kiv
    // Reader was disconnected during the transfer", "the Kiv Reader did not
    // answer", what the device reported); empty after a success.
    QString last_transfer_failure() const;
    // How many bytes of a book transfer (the record, then the book) its
    // progress percentage stands for.
    static qint64 book_transfer_bytes(int percent, qint64 record_bytes, qint64 book_bytes);
    // Fetches one file: its bytes, empty bytes after a digest mismatch, absent
    // on other failures. `progress` gets whole percentages on the client thread.
    ClientFuture<QByteArray> file_get(const QString &filename, Progress progress = {});
    // Fetches one file into `sink` as its bytes arrive, never holding it whole:
    // true when all of it came and matched its digest, false after a digest
    // mismatch, absent on other failures (the sink then holds what came). The
    // sink is open for writing and left to the client until the future completes.
    ClientFuture<bool> file_get_to(const QString &filename, QIODevice *sink, Progress progress = {});
    // Why the latest download failed, in words for the user (what the device
    // said, "the Kiv Reader did not answer", ...); empty after a success.
    QString last_download_failure() const;

private:
    // The bodies, on the client thread.
    bool _transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file, const Progress &progress,
                        const CancelFlag &cancel);
    // With `line_follows_confirmation`, the queue is armed before the closing
    // FILE PUT SUCCESS, for the line the device sends right after it.
    bool _file_put(const QString &file_type, QIODevice *file, const Progress &progress,
                   bool line_follows_confirmation = false, const CancelFlag &cancel = {});
    // A download into `sink` with the state kept (GETTING_FILE, then back).
    std::optional<bool> run_file_get(const QString &filename, QIODevice *sink, const Progress &progress);
    std::optional<bool> _file_get(const QString &filename, QIODevice *sink, const Progress &progress);
    // What a wait for the device's line came to: the device stayed silent,
    // or said something else (its own error text, when it gave one).
    static QString unexpected_line(const QString &line);

    Client &link_;
    std::shared_ptr<spdlog::logger> log_;
    mutable std::mutex failure_mutex_;
    QString transfer_failure_;  // guarded by failure_mutex_
    QString download_failure_;  // guarded by failure_mutex_
    // Why the operation running on the client thread failed, as it failed
    // (client thread only); handed to the fields above when it ends.
    QString failure_detail_;
};

}  // namespace kiv
