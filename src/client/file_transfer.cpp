// Block file transfer: a book goes up as its record and its EPUB, each a
// FILE PUT in 64-byte writes with a CONTINUE handshake after every 25600-byte
// block; FILE GET brings one file down the same way. Both check SHA-256 over
// the whole file.
#include "src/client/file_transfer.h"

#include "src/client/client.h"

#include <QBuffer>

#include "src/base/sha256.h"
#include "src/client/device_limits.h"
#include "src/serial/ports.h"

namespace kiv {

namespace {

constexpr qint64 kBlockSize = 25600;
constexpr qint64 kWriteSize = 64;
constexpr qint64 kFileReadSize = 64 * 1024;  // file reads; the port still gets 64-byte writes
// Progress of a book transfer: the device took the TRANSFER BOOK, then the
// record is through; the book's own bytes fill the rest.
constexpr int kBookAcceptedPercent = 10;
constexpr int kRecordSentPercent = 20;
const QString kStoppedTakingData = QStringLiteral("the Kiv Reader stopped taking data");

// Digest of the whole file, read from its start; the position is put back.
std::optional<QString> sha256_of(QIODevice *file) {
    const qint64 start = file->pos();
    if (!file->seek(0)) return std::nullopt;
    Sha256 hash;
    for (;;) {
        const QByteArray piece = file->read(kFileReadSize);
        if (piece.isEmpty()) break;
        hash.add(piece);
    }
    file->seek(start);
    return hash.hex_digest();
}

using State = ClientState::State;

}  // namespace

FileTransfer::FileTransfer(Client &link) : link_(link), log_(get_logger("src.client.client")) {}

// ---- book upload ---------------------------------------------------------------------

ClientFuture<bool> FileTransfer::transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file,
                                               CancelFlag cancel) {
    return link_.call<bool>("transfer_book", [this, uuid, json_file, epub_file, cancel]() -> std::optional<bool> {
        // The link may have gone between the call and its turn (a failed
        // keep-alive ran first): busy only from CONNECTED, or the client would
        // stay busy without a port and never reconnect.
        if (!link_.begin_busy(State::TRANSFERRING_BOOK)) return false;
        bool ok = false;
        failure_detail_.clear();
        try {
            ok = _transfer_book(
                uuid, json_file, epub_file,
                [this](int percent) { link_.publish_progress(State::TRANSFERRING_BOOK, percent); }, cancel);
        } catch (const std::exception &e) {
            log_->error("Book transfer failed: {}", e.what());
            failure_detail_ = QStringLiteral("the transfer failed: ") + QString::fromStdString(e.what());
        }
        QString failure;
        if (!ok) {
            const auto port = link_.port();
            // A device that stopped reading has its port closed by us; any
            // other closed port was lost.
            if ((!port || !port->is_open()) && failure_detail_ != kStoppedTakingData)
                failure = QStringLiteral("the Kiv Reader was disconnected during the transfer");
            else if (cancel && cancel->load())
                failure = QStringLiteral("cancelled");
            else
                failure = failure_detail_.isEmpty() ? QStringLiteral("the Kiv Reader did not confirm the transfer")
                                                    : failure_detail_;
            link_.recover_after_failure(State::TRANSFERRING_BOOK);
        }
        {
            std::lock_guard lock(failure_mutex_);
            transfer_failure_ = failure;
        }
        return ok;
    }, false);
}

qint64 FileTransfer::book_transfer_bytes(int percent, qint64 record_bytes, qint64 book_bytes) {
    if (percent < kRecordSentPercent) return 0;
    const int book_percent = std::min(percent, 100) - kRecordSentPercent;
    return record_bytes + book_bytes * book_percent / (100 - kRecordSentPercent);
}

QString FileTransfer::last_transfer_failure() const {
    std::lock_guard lock(failure_mutex_);
    return transfer_failure_;
}

QString FileTransfer::last_download_failure() const {
    std::lock_guard lock(failure_mutex_);
    return download_failure_;
}

QString FileTransfer::unexpected_line(const QString &line) {
    if (line.isEmpty()) return QStringLiteral("the Kiv Reader did not answer");
    // The device's refusals read "<command> ERROR <words>" or "ERROR <words>".
    constexpr qsizetype kMaxShown = 80;
    const QLatin1String error("ERROR");
    const qsizetype at = line.startsWith(error) ? 0 : line.indexOf(QStringLiteral(" ERROR"));
    if (at >= 0) {
        const QString words = line.mid(at + (at == 0 ? 5 : 6)).trimmed();
        if (!words.isEmpty()) return QStringLiteral("the Kiv Reader said \"%1\"").arg(words.left(kMaxShown));
        return QStringLiteral("the Kiv Reader reported an error");
    }
    return QStringLiteral("the Kiv Reader answered \"%1\"").arg(line.left(kMaxShown));
}

bool FileTransfer::_transfer_book(const QString &uuid, QIODevice *json_file, QIODevice *epub_file,
                                  const Progress &progress, const CancelFlag &cancel) {
    Commander &channel = link_.channel();
    const ClientTimings &timings = link_.timings();
    const auto cancelled = [&cancel] { return cancel && cancel->load(); };
    if (cancelled()) {
        log_->info("Book transfer cancelled before it began");
        return false;
    }
    if (!link_.ack(QStringLiteral("TRANSFER BOOK ") + uuid, timings.transfer_book_s)) {
        log_->error("Failed to get TRANSFER  ack");
        failure_detail_ = unexpected_line({});
        return false;
    }
    if (progress) progress(kBookAcceptedPercent);
    if (!_file_put(QStringLiteral("JSON"), json_file, {})) {
        log_->error("Failed to put JSON file");
        return false;
    }
    if (progress) progress(kRecordSentPercent);
    const Progress epub_progress = [&progress](int p) {
        if (progress) progress(kRecordSentPercent + int((100 - kRecordSentPercent) / 100.0 * p));
    };
    if (cancelled()) {
        log_->info("Book transfer cancelled after the record");
        return false;
    }
    // The device's TRANSFER BOOK SUCCESS follows the EPUB's confirmation at once.
    if (!_file_put(QStringLiteral("EPUB"), epub_file, epub_progress, true, cancel)) {
        if (cancelled())
            log_->info("Book transfer cancelled");
        else
            log_->error("Failed to put EPUB file");
        return false;
    }
    const QString line = channel._await_response(timings.line_wait_s);
    if (line != QLatin1String("TRANSFER BOOK SUCCESS")) {
        log_->error("Expected TRANSFER BOOK SUCCESS but got {}", line.toStdString());
        failure_detail_ = unexpected_line(line);
        return false;
    }
    link_.end_busy(State::TRANSFERRING_BOOK);
    return true;
}

bool FileTransfer::_file_put(const QString &file_type, QIODevice *file, const Progress &progress,
                       bool line_follows_confirmation, const CancelFlag &cancel) {
    Commander &channel = link_.channel();
    const ClientTimings &timings = link_.timings();
    if (!file || !file->isOpen()) {
        log_->error("File for FILE PUT {} is not open", file_type.toStdString());
        failure_detail_ = QStringLiteral("the prepared book could not be read");
        return false;
    }
    const qint64 size = file->size();
    const auto digest = sha256_of(file);
    if (!digest) {
        log_->error("Cannot read the file for FILE PUT {}", file_type.toStdString());
        failure_detail_ = QStringLiteral("the prepared book could not be read");
        return false;
    }
    // An empty file: the device's FILE PUT SUCCESS follows the start's echo,
    // so the reader is held after the echo until the queue is armed again.
    const QString start = QStringLiteral("FILE PUT %1 %2 %3").arg(file_type).arg(size).arg(*digest);
    if (!channel.write_with_ack(start, timings.file_put_s, size == 0)) {
        log_->error("Failed to get FILE PUT ack");
        failure_detail_ = unexpected_line({});
        return false;
    }
    if (size == 0) {
        channel.set_awaiting_response();
        channel.unpause();
    }

    // The port is looked up once; a port that is closed or lost meanwhile
    // reports itself closed.
    const auto port = link_.port();
    qint64 written = 0;
    for (;;) {
        const QByteArray buffer = file->read(kFileReadSize);
        if (buffer.isEmpty()) break;
        for (qint64 offset = 0; offset < buffer.size(); offset += kWriteSize) {
            const qint64 length = std::min(kWriteSize, qint64(buffer.size()) - offset);
            if (!port || !port->is_open()) return false;
            // Arm the queue before the bytes after which the device speaks:
            // the piece that completes a block (CONTINUE) and the file's last
            // piece (FILE PUT SUCCESS).
            const qint64 after = written + length;
            if (after % kBlockSize == 0 || after == size) channel.set_awaiting_response();
            qsizetype taken = 0;
            if (!port->write(QByteArray::fromRawData(buffer.constData() + offset, length), &taken)) {
                // A device that stopped reading (the write's deadline passed)
                // or a lost port: what follows could only go astray.
                log_->error("Failed to write full chunk. wrote: {} expected: {} ({})", taken, length,
                            port->error_string().toStdString());
                // The link is unusable: closing the port makes the channel's
                // reader report the loss, and the client reconnects.
                if (port_exists(port->port_name())) failure_detail_ = kStoppedTakingData;
                port->close();
                return false;
            }
            written = after;
            if (progress) progress(int(written * 100 / size));
            if (written % kBlockSize == 0) {
                log_->debug("Sent {} bytes, awaiting CONTINUE", written);
                const QString line = channel._await_response(timings.line_wait_s);
                if (line != QLatin1String("CONTINUE")) {
                    log_->error("Expected CONTINUE but got {}", line.toStdString());
                    failure_detail_ = unexpected_line(line);
                    return false;
                }
                // Cancelled: stop here, where the device waits for a line,
                // without our CONTINUE (the next command ends its upload).
                if (cancel && cancel->load() && written < size) {
                    log_->info("FILE PUT {} cancelled after {} of {} bytes", file_type.toStdString(), written, size);
                    return false;
                }
                // After the file's last block, FILE PUT SUCCESS follows this echo.
                const bool last_block = written == size;
                if (!channel.write_with_ack(QStringLiteral("CONTINUE"), timings.continue_s, last_block)) {
                    log_->error("Failed to get 2nd CONTINUE ack");
                    failure_detail_ = unexpected_line({});
                    return false;
                }
                if (last_block) {
                    channel.set_awaiting_response();
                    channel.unpause();
                }
            }
        }
    }

    const QString line = channel._await_response(timings.line_wait_s);
    if (line != QLatin1String("FILE PUT SUCCESS")) {
        log_->error("Expected FILE PUT SUCCESS but got {}", line.toStdString());
        failure_detail_ = unexpected_line(line);
        return false;
    }
    if (line_follows_confirmation) channel.set_awaiting_response();
    channel.write(QStringLiteral("FILE PUT SUCCESS"));
    return true;
}

// ---- download ------------------------------------------------------------------------

ClientFuture<QByteArray> FileTransfer::file_get(const QString &filename, Progress progress) {
    return link_.call<QByteArray>("file_get", [this, filename, progress]() -> std::optional<QByteArray> {
        QByteArray data;
        QBuffer sink(&data);
        sink.open(QIODevice::WriteOnly);
        const std::optional<bool> complete = run_file_get(filename, &sink, progress);
        if (!complete) return std::nullopt;
        return *complete ? data : QByteArray();
    }, std::nullopt);
}

ClientFuture<bool> FileTransfer::file_get_to(const QString &filename, QIODevice *sink, Progress progress) {
    return link_.call<bool>("file_get_to", [this, filename, sink, progress] {
        return run_file_get(filename, sink, progress);
    }, std::nullopt);
}

std::optional<bool> FileTransfer::run_file_get(const QString &filename, QIODevice *sink, const Progress &progress) {
    if (!link_.begin_busy(State::GETTING_FILE)) return std::nullopt;  // as in transfer_book
    std::optional<bool> complete;
    failure_detail_.clear();
    try {
        complete = _file_get(filename, sink, progress);
    } catch (const std::exception &e) {
        link_.channel().unpause();
        log_->error("Download failed: {}", e.what());
        failure_detail_ = QStringLiteral("the download failed: ") + QString::fromStdString(e.what());
    }
    QString failure;
    if (!complete || !*complete) {
        const auto port = link_.port();
        if (!port || !port->is_open())
            failure = QStringLiteral("the Kiv Reader was disconnected");
        else if (complete)
            failure = QStringLiteral("the file arrived damaged (checksum mismatch)");
        else
            failure = failure_detail_.isEmpty() ? QStringLiteral("the download did not complete") : failure_detail_;
        link_.recover_after_failure(State::GETTING_FILE);
    }
    {
        std::lock_guard lock(failure_mutex_);
        download_failure_ = failure;
    }
    return complete;
}

std::optional<bool> FileTransfer::_file_get(const QString &filename, QIODevice *sink, const Progress &progress) {
    Commander &channel = link_.channel();
    const ClientTimings &timings = link_.timings();
    if (!sink || !sink->isWritable()) {
        log_->error("No open destination for FILE GET {}", filename.toStdString());
        failure_detail_ = QStringLiteral("nowhere to write the file");
        return std::nullopt;
    }
    const auto answer = channel.write_with_response(QStringLiteral("FILE GET ") + filename, timings.file_get_s, true);
    if (!answer) {
        log_->error("Failed to get initial FILE GET ack");
        failure_detail_ = unexpected_line({});
        return std::nullopt;
    }
    log_->debug("FILE GET response: {}", answer->toStdString());
    const QStringList fields = answer->split(QLatin1Char(' '), Qt::SkipEmptyParts);
    bool ok = false;
    const qint64 size = fields.size() >= 2 ? fields[0].toLongLong(&ok) : -1;
    if (!ok || size < 0) {
        log_->error("Unreadable FILE GET answer: {}", answer->toStdString());
        failure_detail_ = unexpected_line(*answer);
        channel.unpause();
        return std::nullopt;
    }
    const QString expected = fields[1];
    log_->debug("Downloading {} with size {} and sha256 {}", filename.toStdString(), size, expected.toStdString());

    const auto port = link_.port();
    auto fail = [this, &channel](const char *what) {
        log_->error("{}", what);
        if (failure_detail_.isEmpty()) failure_detail_ = unexpected_line({});
        channel.unpause();
        channel.write(QStringLiteral("ERROR"));
        return std::optional<bool>();
    };
    if (!port) return fail("No port for FILE GET");
    if (size > kMaxDeviceFileBytes) {
        // Refused before a byte is read: the device tells of a file it cannot hold.
        log_->error("Refusing FILE GET {}: {} bytes is more than any file of the device ({} bytes at most)",
                    filename.toStdString(), size, kMaxDeviceFileBytes);
        failure_detail_ = QStringLiteral("the Kiv Reader announced an impossible size (%1 bytes)").arg(size);
        channel.write(QStringLiteral("ERROR"));
        port->reset_input_buffer();
        channel.unpause();
        return std::nullopt;
    }

    // The bytes go to the sink as they arrive; only the digest is kept.
    qint64 received = 0;
    Sha256 hash;
    const qint64 idle_ms = qint64(timings.download_idle_s * 1000);
    QDeadlineTimer idle(idle_ms);
    while (received < size) {
        // Never read past the next block boundary (the device waits for our
        // CONTINUE there) nor past the announced size.
        const qint64 to_boundary = kBlockSize - received % kBlockSize;
        const qint64 want = std::min({kWriteSize, to_boundary, size - received});
        const SerialReadResult r = port->read(want);
        if (r.failed) return fail("Port lost during FILE GET");
        if (r.data.isEmpty()) {
            if (idle.hasExpired()) return fail("Timed out waiting for FILE GET data");
            continue;
        }
        idle.setRemainingTime(idle_ms);
        if (sink->write(r.data) != r.data.size()) {
            log_->error("Cannot store the downloaded data: {}", sink->errorString().toStdString());
            failure_detail_ = QStringLiteral("the file could not be written: ") + sink->errorString();
            return fail("Download abandoned");
        }
        received += r.data.size();
        hash.add(r.data);
        if (progress) progress(int(received * 100 / size));
        if (received % kBlockSize == 0) {
            log_->debug("Sending CONTINUE");
            channel.unpause();
            if (!channel.write_with_ack(QStringLiteral("CONTINUE"), timings.continue_s, true)) {
                log_->error("Failed to get CONTINUE ack");
                failure_detail_ = unexpected_line({});
                channel.write(QStringLiteral("ERROR"));
                return std::nullopt;
            }
        }
    }
    channel.unpause();

    const QString computed = hash.hex_digest();
    log_->debug("Received sha256: {}", computed.toStdString());
    if (computed != expected) {
        log_->error("Checksum mismatch. received: {} expected: {}", computed.toStdString(), expected.toStdString());
        channel.write(QStringLiteral("ERROR"));
        return false;
    }
    channel.write(QStringLiteral("FILE GET SUCCESS"));
    link_.end_busy(State::GETTING_FILE);
    return true;
}

}  // namespace kiv
