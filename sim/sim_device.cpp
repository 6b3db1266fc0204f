// The simulated device's protocol engine.
#include "sim/sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>

#include "sim/book_check.h"

namespace kiv::sim {

namespace {

// Each of these exact lines is answered with an acknowledgement and nothing else.
const QStringList kAckCommands = {
    QStringLiteral("CONNECT"),   QStringLiteral("UP"),       QStringLiteral("DOWN"),
    QStringLiteral("LEFT"),      QStringLiteral("RIGHT"),    QStringLiteral("ENTER"),
    QStringLiteral("BACK"),      QStringLiteral("UNPAIRPT"), QStringLiteral("ALLOWOFF"),
    QStringLiteral("SLEEPOFF"),  QStringLiteral("LOGGING_ON"), QStringLiteral("LOGGING_OFF"),
};

// Uploads over 1 GiB are refused as "no space", whatever free_space says.
constexpr qint64 kMaxFileSize = qint64(1) << 30;

// Accepts only the 8-4-4-4-12 hex form, in either case, so an accepted id holds no path
// characters.
bool is_canonical_uuid(const QString &text) {
    static const QRegularExpression re(QStringLiteral(
        "^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$"));
    return re.match(text).hasMatch();
}

// Exactly 64 hex digits, in either case. start_put lowercases the digest before comparing.
bool is_hex_digest(const QString &text) {
    static const QRegularExpression re(QStringLiteral("^[0-9a-fA-F]{64}$"));
    return re.match(text).hasMatch();
}

}  // namespace

// Seeding from the options makes the noise gaps repeat for a given seed. The first frame is due at
// once and the first noise after noise_ms.
SimDevice::SimDevice(SimOptions &options, SimHost &host) : o_(options), host_(host), rng_(options.seed) {
    const qint64 now = host_.now_ms();
    next_frame_ = now;
    next_noise_ = now + o_.noise_ms;
}

void SimDevice::log(const char *what, const QString &text) const {
    if (!o_.verbose) return;
    std::fprintf(stderr, "sim %s %s\n", what, text.toUtf8().constData());
}

void SimDevice::send_line(const QString &line) {
    log("->", line);
    host_.send(line.toUtf8() + '\n');
}

void SimDevice::answer(const QString &command, const QString &text) {
    send_line(command + QLatin1Char(' ') + text);
}

// Bumping epoch_ lets feed stop mid-buffer when a line it handled took the port away. Fault-fired
// flags, data_bytes_ and boot_reason_ are not reset, so each fault fires once per run.
void SimDevice::reset() {
    ++epoch_;
    mode_ = Mode::Line;
    line_buf_.clear();
    mirroring_ = false;
    book_uuid_.clear();
    book_json_.clear();
    put_data_.clear();
    get_data_.clear();
    flood_left_ = 0;
    delayed_.clear();
}

// o_ refers to the shared options, so cleared faults stay cleared for the rest of the run.
void SimDevice::clear_faults() {
    o_.no_ack.clear();
    o_.answers.clear();
    o_.delays.clear();
    o_.success_for_continue = false;
    o_.stall_after = -1;
    o_.unplug_after = -1;
    o_.noise_ms = 0;
    o_.upper_digest = false;
    o_.store_fails = false;
    if (mode_ == Mode::Stalled) recover_from_stall();
}

void SimDevice::recover_from_stall() {
    // A device back from a hang has not heard what was sent meanwhile.
    host_.discard_input();
    mode_ = Mode::Line;
    line_buf_.clear();
    host_.announce(QStringLiteral("RECOVERED"));
}

// ---- input -----------------------------------------------------------------

void SimDevice::feed(const char *data, qint64 size) {
    // If handling a line reset the device, the epoch changes and the rest of this buffer is
    // ignored.
    qint64 i = 0;
    const int epoch = epoch_;
    while (i < size && epoch == epoch_) {
        if (mode_ == Mode::Stalled) return;  // a stalled device hears nothing (and reads no more)
        if (mode_ == Mode::PutData) {
            qint64 used = 0;
            take_put_data(data + i, size - i, used);
            if (used == 0 && mode_ == Mode::PutData) return;  // the port went away
            i += used;
            continue;
        }
        const char *start = data + i;
        // A line may span several feed calls, and line_buf_ keeps the partial part. Trimming also
        // removes a trailing carriage return, and blank lines are ignored.
        const void *nl = std::memchr(start, '\n', size_t(size - i));
        if (!nl) {
            line_buf_.append(start, size - i);
            if (line_buf_.size() > 65536) line_buf_.clear();  // not a line of this protocol
            return;
        }
        const qint64 len = static_cast<const char *>(nl) - start;
        line_buf_.append(start, len);
        i += len + 1;
        const QString line = QString::fromUtf8(line_buf_).trimmed();
        line_buf_.clear();
        if (!line.isEmpty()) handle_line(line);
    }
}

// A no_ack prefix swallows the line without changing mode, even during a transfer. In a waiting
// mode, any line other than the expected one abandons the transfer and is then handled as an
// ordinary command.
void SimDevice::handle_line(const QString &line) {
    log("<-", line);
    for (const QString &prefix : o_.no_ack) {
        if (line.startsWith(prefix)) {
            log("  ", QStringLiteral("(not answered)"));
            return;
        }
    }
    switch (mode_) {
    case Mode::PutWaitContinue:
        if (line == QLatin1String("CONTINUE")) {
            ack(line);
            // A file ending exactly on a block boundary still got a CONTINUE from
            // end_block_or_file, so the host's CONTINUE is what finishes it here.
            if (put_data_.size() == put_size_) finish_put();
            else mode_ = Mode::PutData;
            return;
        }
        log("  ", QStringLiteral("(upload abandoned)"));
        break;
    case Mode::PutWaitConfirm:
        // The checks are reported before storing. QSaveFile writes each file only on commit, and
        // the second file is attempted only if the first succeeded. The book state is cleared
        // whether or not storing worked.
        if (line == QLatin1String("FILE PUT SUCCESS")) {
            mode_ = Mode::Line;
            report_book_check();
            const QString base = QDir(o_.store).filePath(book_uuid_);
            QSaveFile json(base + QStringLiteral(".json")), epub(base + QStringLiteral(".epub"));
            bool ok = !o_.store_fails && json.open(QIODevice::WriteOnly) && json.write(book_json_) == book_json_.size() && json.commit();
            ok = ok && epub.open(QIODevice::WriteOnly) && epub.write(put_data_) == put_data_.size() && epub.commit();
            if (ok) {
                host_.announce(QStringLiteral("STORED ") + book_uuid_);
                send_line(QStringLiteral("TRANSFER BOOK SUCCESS"));
            } else {
                send_line(QStringLiteral("TRANSFER BOOK ERROR could not store the book"));
            }
            book_uuid_.clear();
            book_json_.clear();
            put_data_.clear();
            return;
        }
        log("  ", QStringLiteral("(book abandoned)"));
        break;
    case Mode::GetWaitContinue:
        if (line == QLatin1String("CONTINUE")) {
            ack(line);
            // When every byte has gone, which happens when the file is an exact number of blocks,
            // this CONTINUE ends the download.
            if (get_sent_ < get_data_.size()) send_get_block();
            else mode_ = Mode::Line;
            return;
        }
        log("  ", QStringLiteral("(download abandoned)"));
        break;
    default:
        break;
    }
    mode_ = Mode::Line;
    if (delay_command(line)) return;
    handle_command(line);
}

// The first matching prefix wins. The line is queued with its due time, and tick answers it later.
bool SimDevice::delay_command(const QString &line) {
    for (const auto &[prefix, ms] : o_.delays) {
        if (!line.startsWith(prefix)) continue;
        log("  ", QStringLiteral("(answered in %1 ms)").arg(ms));
        delayed_.emplace_back(host_.now_ms() + ms, line);
        return true;
    }
    return false;
}

// An exact-line answer from the options takes precedence over every built-in command.
void SimDevice::handle_command(const QString &line) {
    auto override = o_.answers.find(line);
    if (override != o_.answers.end()) {
        answer(line, override->second);
        return;
    }
    const QStringList words = line.split(QLatin1Char(' '));
    const QString &cmd = words.front();

    if (kAckCommands.contains(line)) {
        ack(line);
    } else if (line == QLatin1String("BATT")) {
        answer(line, QStringLiteral("voltage:3.97 percent:81.5"));
    } else if (line == QLatin1String("BOOTREASON")) {
        answer(line, boot_reason_);
    } else if (line == QLatin1String("MIRROR")) {
        answer(line, mirroring_ ? QStringLiteral("1") : QStringLiteral("0"));
    } else if (line == QLatin1String("MIRROR 1") || line == QLatin1String("MIRROR 0")) {
        // Both switching on and switching off push the next frame back by frame_ms.
        mirroring_ = line.endsWith(QLatin1Char('1'));
        next_frame_ = host_.now_ms() + o_.frame_ms;
        ack(line);
    } else if (line == QLatin1String("SCREENSHOT")) {
        // A non-negative screenshot_bytes replaces the frame with that many zero bytes.
        if (o_.screenshot_bytes >= 0) {
            answer(line, QString::number(o_.screenshot_bytes));
            flood_left_ = o_.screenshot_bytes;  // sent by tick() as the port drains
            return;
        }
        answer(line, QString::number(kFrameBytes));
        host_.send(make_frame());
    } else if (line == QLatin1String("PROGRAM")) {
        host_.enter_programming();
    } else if (line == QLatin1String("RESTART")) {
        ack(line);
        boot_reason_ = QStringLiteral("SW_RESET");
        // The acknowledgement is flushed before the port vanishes. boot_reason_ survives the
        // reset, so BOOTREASON reports SW_RESET after replug.
        host_.vanish(o_.restart_ms, true);
    } else if (line == QLatin1String("DEVICE_INFO")) {
        answer(line, device_info());
    } else if (line == QLatin1String("VERSION")) {
        answer(line, QStringLiteral("1.0.0-sim"));
    } else if (line == QLatin1String("SERIAL")) {
        answer(line, QStringLiteral("KIVSIM0001"));
    } else if (line == QLatin1String("USBPWR")) {
        answer(line, QStringLiteral("1"));
    } else if (cmd == QLatin1String("FILE") && words.size() >= 2 && words[1] == QLatin1String("LS")) {
        // The remaining words are joined back together so a directory name containing spaces
        // survives. With no name given, the root is listed.
        const QString dir = words.size() >= 3 ? words.mid(2).join(QLatin1Char(' ')) : QStringLiteral("/");
        answer(line, list_store(dir));
    } else if (cmd == QLatin1String("FILE") && words.size() >= 2 && words[1] == QLatin1String("PUT")) {
        // FILE PUT SUCCESS reaches here only outside PutWaitConfirm, for example after a JSON
        // upload.
        if (line == QLatin1String("FILE PUT SUCCESS")) return;  // the host's confirmation: no answer
        start_put(line, words);
    } else if (cmd == QLatin1String("FILE") && words.size() >= 3 && words[1] == QLatin1String("GET")) {
        if (line == QLatin1String("FILE GET SUCCESS")) return;  // the host's confirmation
        start_get(line, words.mid(2).join(QLatin1Char(' ')));
    } else if (cmd == QLatin1String("TRANSFER") && words.size() == 3 && words[1] == QLatin1String("BOOK")) {
        start_book(line, words[2]);
    } else if (line == QLatin1String("ERROR")) {
        // The host gave up a download; nothing to answer.
    } else if (line == QLatin1String("CONTINUE")) {
        ack(line);  // outside a transfer: harmless
    } else {
        error(line, QStringLiteral("unknown command"));
    }
}

// ---- book upload -------------------------------------------------------------

void SimDevice::start_book(const QString &command, const QString &uuid) {
    // Setting the id also clears the record of any earlier book, so it cannot be stored with this
    // one.
    if (!is_canonical_uuid(uuid)) {  // the id names files in the store
        error(command, QStringLiteral("invalid book id"));
        return;
    }
    book_uuid_ = uuid;
    book_json_.clear();
    host_.announce(QStringLiteral("BOOK ") + uuid);
    ack(command);
}

// Expects "FILE PUT <JSON|EPUB> <size> <64-hex digest>", which is exactly five words. The size is
// parsed only when the word count is right.
void SimDevice::start_put(const QString &command, const QStringList &words) {
    bool ok = false;
    const qint64 size = words.size() == 5 ? words[3].toLongLong(&ok) : -1;
    if (words.size() != 5 || (words[2] != QLatin1String("JSON") && words[2] != QLatin1String("EPUB")) || !ok ||
        size < 0 || !is_hex_digest(words[4])) {
        error(command, QStringLiteral("malformed"));
        return;
    }
    // free_space is text. Only a numeric value limits uploads; otherwise only the 1 GiB cap
    // applies.
    bool numeric = false;
    const qint64 free = o_.free_space.toLongLong(&numeric);
    if (size > kMaxFileSize || (numeric && size > free)) {
        error(command, QStringLiteral("no space"));
        return;
    }
    put_type_ = words[2];
    put_size_ = size;
    put_digest_ = words[4].toLower();
    put_data_.clear();
    put_data_.reserve(size);
    put_hash_.reset();
    ack(command);
    // A zero-byte upload finishes at once, and its digest is checked against the hash of no data.
    if (size == 0) finish_put();
    else mode_ = Mode::PutData;
}

// Limits a single read to the bytes left before the stall threshold, but never below 1. It applies
// to every byte read, not only payload.
qint64 SimDevice::read_limit() const {
    if (o_.stall_after < 0 || stall_fired_) return std::numeric_limits<qint64>::max();
    return std::max<qint64>(1, o_.stall_after - data_bytes_);
}

void SimDevice::take_put_data(const char *data, qint64 size, qint64 &used) {
    used = 0;
    // Counting zero bytes first lets a threshold that is already reached, such as stall_after 0,
    // fire before any byte is taken.
    if (!count_data_bytes(0)) return;
    // n stops at the end of the current block and at the end of the file. With half a block
    // already received, at most half a block more is taken.
    qint64 n = std::min({size, kBlockSize - put_data_.size() % kBlockSize, put_size_ - put_data_.size()});
    // Stop exactly at a fault threshold so the fault fires after N bytes.
    if (o_.stall_after >= 0 && !stall_fired_) n = std::min(n, o_.stall_after - data_bytes_);
    if (o_.unplug_after >= 0 && !unplug_fired_) n = std::min(n, o_.unplug_after - data_bytes_);
    put_data_.append(data, n);
    put_hash_.add(QByteArrayView(data, n));
    used = n;
    if (!count_data_bytes(n)) return;
    // A full block, or the last partial block of the file, has arrived.
    if (n > 0 && (put_data_.size() % kBlockSize == 0 || put_data_.size() == put_size_)) end_block_or_file();
}

// data_bytes_ counts payload in both directions across the whole run and is never reset. When both
// thresholds are reached, the stall takes precedence. An unplug flushes first only outside an
// upload, so in PutData the port drops at once.
bool SimDevice::count_data_bytes(qint64 n) {
    data_bytes_ += n;
    if (o_.stall_after >= 0 && !stall_fired_ && data_bytes_ >= o_.stall_after) {
        stall_fired_ = true;
        mode_ = Mode::Stalled;
        // A negative stall_ms stalls until clear_faults is called.
        stall_end_ = o_.stall_ms < 0 ? -1 : host_.now_ms() + o_.stall_ms;
        host_.announce(QStringLiteral("STALLED"));
        return false;
    }
    if (o_.unplug_after >= 0 && !unplug_fired_ && data_bytes_ >= o_.unplug_after) {
        unplug_fired_ = true;
        host_.vanish(o_.replug_ms, mode_ == Mode::GetWaitContinue || mode_ == Mode::Line);
        return false;
    }
    return true;
}

void SimDevice::end_block_or_file() {
    if (put_data_.size() % kBlockSize == 0) {
        // This fault happens once per run: the first full block is answered with FILE PUT SUCCESS
        // instead of CONTINUE, and the rest of the upload is then treated as command lines.
        if (o_.success_for_continue && !continue_fault_fired_) {
            continue_fault_fired_ = true;
            send_line(QStringLiteral("FILE PUT SUCCESS"));
            mode_ = Mode::Line;
            return;
        }
        send_line(QStringLiteral("CONTINUE"));
        mode_ = Mode::PutWaitContinue;
        return;
    }
    finish_put();
}

// Both the size and the digest must match. The JSON is kept as the book record. An EPUB stays in
// put_data_ and waits for the host's confirmation, but only when a TRANSFER BOOK has named a book.
void SimDevice::finish_put() {
    mode_ = Mode::Line;
    const QString digest = put_hash_.hex_digest();
    if (put_data_.size() != put_size_ || digest != put_digest_) {
        host_.announce(QStringLiteral("CHECKSUM MISMATCH ") + put_type_);
        send_line(QStringLiteral("FILE PUT ERROR checksum mismatch"));
        return;
    }
    send_line(QStringLiteral("FILE PUT SUCCESS"));
    if (put_type_ == QLatin1String("JSON")) {
        book_json_ = put_data_;
        put_data_.clear();
    } else if (!book_uuid_.isEmpty()) {
        mode_ = Mode::PutWaitConfirm;  // TRANSFER BOOK SUCCESS follows the host's confirmation
    }
}

// The device's checks of the book just received, in the log and on standard output.
void SimDevice::report_book_check() {
    // Violations also go to standard error, so they show even where only stderr is watched.
    for (const QString &line : book_check_report(book_uuid_, book_json_, put_data_)) {
        if (line.startsWith(QLatin1String("VIOLATION ")))
            std::fprintf(stderr, "kiv-device-sim: %s\n", line.toUtf8().constData());
        host_.announce(line);
    }
}

// ---- download ------------------------------------------------------------------

QString SimDevice::store_path(const QString &name) const {
    // Leading slashes are stripped, so "/a.epub" serves "a.epub". Any remaining slash or
    // backslash, or a dot name, is refused.
    QString n = name;
    while (n.startsWith(QLatin1Char('/'))) n.remove(0, 1);
    // Only plain names inside the store are served.
    if (n.isEmpty() || n.contains(QLatin1Char('/')) || n.contains(QLatin1Char('\\')) || n == QLatin1String(".") ||
        n == QLatin1String("..")) {
        return {};
    }
    return QDir(o_.store).filePath(n);
}

void SimDevice::start_get(const QString &command, const QString &name) {
    const QString path = store_path(name);
    QFile f(path);
    // An empty path, a directory, a missing file and an unreadable file all give the same "not
    // found".
    if (path.isEmpty() || !QFileInfo(path).isFile() || !f.open(QIODevice::ReadOnly)) {
        error(command, QStringLiteral("not found"));
        return;
    }
    get_data_ = f.readAll();
    get_sent_ = 0;
    QString digest = Sha256::hex_digest_of(get_data_);
    if (o_.upper_digest) digest = digest.toUpper();
    answer(command, QString::number(get_data_.size()) + QLatin1Char(' ') + digest);
    // An empty file gets only the answer line, and the mode stays Line.
    if (get_data_.isEmpty()) return;
    send_get_block();
}

// The block is clipped at the fault thresholds, never below 0. The mode is set before counting so
// that an unplug fired here sees GetWaitContinue and flushes the data first.
void SimDevice::send_get_block() {
    qint64 n = std::min(kBlockSize, qint64(get_data_.size()) - get_sent_);
    if (o_.stall_after >= 0 && !stall_fired_) n = std::min(n, std::max<qint64>(0, o_.stall_after - data_bytes_));
    if (o_.unplug_after >= 0 && !unplug_fired_) n = std::min(n, std::max<qint64>(0, o_.unplug_after - data_bytes_));
    host_.send(get_data_.mid(get_sent_, n));
    get_sent_ += n;
    mode_ = Mode::GetWaitContinue;
    if (!count_data_bytes(n)) return;
    // A full block waits for CONTINUE, even when it is the last one. A file of exactly one block
    // therefore ends in handle_line on that CONTINUE.
    if (get_sent_ % kBlockSize != 0) mode_ = Mode::Line;  // the short last block ends the data
}

// ---- answers ----------------------------------------------------------------------

QString SimDevice::device_info() const {
    // Only files with the epub suffix count as books.
    int books = 0;
    for (const QFileInfo &fi : QDir(o_.store).entryInfoList(QDir::Files))
        if (fi.suffix() == QLatin1String("epub")) ++books;
    return QStringLiteral("FREE_SPACE,%1;VERSION,1.0.0-sim;SERIAL,KIVSIM0001;BOOKS,%2;MODEL,SIMULATOR")
        .arg(o_.free_space).arg(books);
}

QString SimDevice::list_store(const QString &dir) const {
    // Only the root can be listed; any other directory gets "Error".
    if (dir != QLatin1String("/")) return QStringLiteral("Error");
    return QDir(o_.store).entryList(QDir::Files, QDir::Name).join(QLatin1Char(' '));
}

QByteArray SimDevice::make_frame() {
    // 256 x 256 pixels, one bit each, rows of 32 bytes: a checkerboard that
    // moves by one square with every frame.
    QByteArray frame(kFrameBytes, '\0');
    const int shift = frame_counter_++;
    for (int row = 0; row < 256; ++row) {
        for (int col = 0; col < 32; ++col) {
            // Squares are 32 rows tall and 4 bytes (32 pixels) wide. Each frame adds 1 to the
            // shift, flipping every square. For example, row 0, byte 0 is dark in frame 0 and
            // light in frame 1.
            const bool dark = ((row / 32) + (col / 4) + shift) % 2 == 0;
            frame[row * 32 + col] = dark ? char(0xFF) : char(0x00);
        }
    }
    return frame;
}

// ---- periodic work ----------------------------------------------------------------

void SimDevice::tick() {
    const qint64 now = host_.now_ms();
    // Delayed commands run only in Line mode and in queue order, so an entry due soon waits behind
    // an earlier-queued entry that is due later.
    while (!delayed_.empty() && delayed_.front().first <= now && mode_ == Mode::Line) {
        const QString line = delayed_.front().second;
        delayed_.pop_front();
        handle_command(line);
    }
    // After a timed stall ends, the device recovers and goes on with this tick.
    if (mode_ == Mode::Stalled) {
        if (stall_end_ < 0 || now < stall_end_) return;
        recover_from_stall();
    }
    // The flood goes out 64 KiB at a time, and only once earlier output has been written, so the
    // host never queues all of it.
    if (flood_left_ > 0 && !host_.output_pending()) {
        const qint64 n = std::min<qint64>(flood_left_, 65536);
        host_.send(QByteArray(n, '\0'));
        flood_left_ -= n;
    }
    // A frame is sent only when idle in Line mode with nothing queued, so frames never interleave
    // with other output.
    if (mirroring_ && mode_ == Mode::Line && now >= next_frame_ && !host_.output_pending()) {
        log("->", QStringLiteral("FRAME %1").arg(kFrameBytes));
        host_.send(QByteArrayLiteral("FRAME 8192\n") + make_frame());
        next_frame_ = now + o_.frame_ms;
    }
    // Noise is held back during a download so it cannot mix with file data. The next gap is
    // uniform in [noise_ms/2, 1.5*noise_ms]; for example, noise_ms 1000 gives 500 to 1500 ms.
    if (o_.noise_ms > 0 && now >= next_noise_ && mode_ != Mode::GetWaitContinue && !host_.output_pending()) {
        const int n = noise_counter_++;
        QByteArray line = QByteArrayLiteral("I (") + QByteArray::number(now) + QByteArrayLiteral(") kiv: idle tick ") +
                          QByteArray::number(n);
        if (o_.noise_binary) line = QByteArrayLiteral("\xff\xfe\x80 log \xc3\x28 ") + QByteArray::number(n);
        log("->", QStringLiteral("(noise)"));
        host_.send(line + '\n');
        std::uniform_int_distribution<int> gap(o_.noise_ms / 2, o_.noise_ms + o_.noise_ms / 2);
        next_noise_ = now + std::max(1, gap(rng_));
    }
}

// Returns the earliest pending time, or -1 if there is none. A waiting flood returns now, so the
// poll does not sleep.
qint64 SimDevice::next_deadline() const {
    qint64 next = -1;
    auto take = [&next](qint64 t) { if (next < 0 || t < next) next = t; };
    if (mode_ == Mode::Stalled && stall_end_ >= 0) take(stall_end_);
    if (flood_left_ > 0 && !host_.output_pending()) take(host_.now_ms());
    if (!delayed_.empty()) take(delayed_.front().first);
    if (mirroring_) take(next_frame_);
    if (o_.noise_ms > 0) take(next_noise_);
    return next;
}

}  // namespace kiv::sim
