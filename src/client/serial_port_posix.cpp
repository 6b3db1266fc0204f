// POSIX serial port: termios in raw mode, non-blocking descriptor, poll() with a
// wake-up pipe so that close() can interrupt a blocked reader or writer.
#ifndef _WIN32

#include "src/client/serial_port.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace kiv {

namespace {

// Cap on a line without line feed: such a run is handed out in pieces.
constexpr qsizetype kMaxLineLength = 1 << 20;

// Maps a numeric rate to its termios constant; any other rate gives 0, which open() reports as an
// EINVAL "baud rate" failure. 460800 and 921600 are accepted only where the platform defines their
// constants.
speed_t baud_constant(int baudrate) {
    switch (baudrate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
#ifdef B460800
    case 460800: return B460800;
#endif
#ifdef B921600
    case 921600: return B921600;
#endif
    default: return 0;
    }
}

QString errno_text(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Applied to both ends of the wake-up pipe, so the single byte close() writes can never block;
// false if any of the three fcntl calls fails.
bool set_nonblocking_cloexec(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

}  // namespace

// State shared by every thread using the port: `m` guards the descriptors and the count of running
// operations so that close() can wait for them, while reading and writing are each serialized by
// their own mutex.
struct SerialPort::Impl {
    // Handle and life cycle, guarded by `m`.
    std::mutex m;
    // Signalled by end() whenever an operation finishes; close() waits on it until `active` is
    // back to zero.
    std::condition_variable drained;
    int fd = -1;
    int wake_read = -1;
    int wake_write = -1;
    int active = 0;  // operations currently using fd
    std::atomic<bool> open{false};
    QString name;
    QString error;
    // Idle timeout for reads in milliseconds; 0 makes poll() return at once.
    std::atomic<int> timeout_ms{1000};

    std::mutex read_mutex;  // one reader at a time; guards `pending`
    // Bytes read beyond a line feed or beyond a requested size wait here for the next read_line()
    // or read().
    QByteArray pending;     // received but not yet handed out
    std::mutex write_mutex;  // one writer at a time

    // Marks the start of an operation; false when the port is not open.
    bool begin(int &out_fd, int &out_wake) {
        // Checked and counted under `m`, so close() cannot close the descriptor between this check
        // and its use; each successful begin() must be paired with end().
        std::lock_guard lock(m);
        if (!open.load()) return false;
        ++active;
        out_fd = fd;
        out_wake = wake_read;
        return true;
    }
    void end() {
        std::lock_guard lock(m);
        --active;
        drained.notify_all();
    }

    enum class Wait { Ready, Timeout, Closed, Failed };
    // Waits for `events` on the descriptor for at most `ms` milliseconds.
    Wait wait_for(int pfd, int wake, short events, int ms, QString *err) {
        // The second entry watches the wake-up pipe. close() writes one byte that is never read
        // back, so every later poll on it reports Closed at once.
        pollfd fds[2] = {{pfd, events, 0}, {wake, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                *err = errno_text(errno);
                return Wait::Failed;
            }
            if (r == 0) return Wait::Timeout;
            // The wake-up pipe is checked first, so a close wins even when data has arrived at the
            // same time.
            if (fds[1].revents) return Wait::Closed;
            if (fds[0].revents & (POLLNVAL | POLLERR)) {
                *err = QStringLiteral("device reports an error (disconnected?)");
                return Wait::Failed;
            }
            // Readiness is checked before POLLHUP, so bytes still buffered after a hang-up are
            // read before the loss is reported.
            if (fds[0].revents & events) return Wait::Ready;
            if (fds[0].revents & POLLHUP) {
                *err = QStringLiteral("device disconnected");
                return Wait::Failed;
            }
            return Wait::Ready;
        }
    }

    // Reads what is available into `pending`, waiting at most `ms`.
    // Returns false (with `err`) when the port is closed or failed.
    bool fill(int pfd, int wake, int ms, QString *err) {
        const Wait w = wait_for(pfd, wake, POLLIN, ms, err);
        // A timeout is not a failure: nothing is added, and the caller's deadline decides what
        // happens next.
        if (w == Wait::Timeout) return true;
        if (w == Wait::Closed) {
            *err = QStringLiteral("port closed");
            return false;
        }
        if (w == Wait::Failed) return false;
        char buf[4096];
        for (;;) {
            // One read of at most 4096 bytes per call; the callers loop until they have enough.
            const ssize_t n = ::read(pfd, buf, sizeof buf);
            if (n > 0) {
                pending.append(buf, n);
                return true;
            }
            if (n == 0) {
                // Readable but nothing to read: the other end hung up.
                *err = QStringLiteral("device disconnected");
                return false;
            }
            if (errno == EINTR) continue;
            // Readiness without data is treated as nothing received yet.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            *err = errno_text(errno);
            return false;
        }
    }
};

SerialPort::SerialPort() : d(std::make_unique<Impl>()) {}

SerialPort::~SerialPort() { close(); }

bool SerialPort::open(const QString &port_name, int baudrate, double timeout) {
    // Reopening closes any earlier port first; `error` is cleared only once this open succeeds.
    close();
    set_timeout(timeout);
    d->name = port_name;
    const QByteArray path = port_name.toLocal8Bit();
    // Non-blocking, so reads and writes never stall outside poll(), where close() can reach them.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        d->error = QStringLiteral("could not open port %1: %2").arg(port_name, errno_text(err));
        return false;
    }
    // errno is taken before ::close(fd) can change it; the lambda also releases the descriptor.
    auto fail = [&](const char *what) {
        const int err = errno;
        d->error = QStringLiteral("could not configure port %1 (%2): %3")
                       .arg(port_name, QLatin1String(what), errno_text(err));
        ::close(fd);
        return false;
    };
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines and CREAD enables the receiver; hardware and software
    // flow control are both switched off below.
    tio.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    tio.c_cflag &= ~CRTSCTS;
#endif
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // VMIN and VTIME of 0 make read() return at once with whatever is there; all timing comes from
    // poll().
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    const speed_t speed = baud_constant(baudrate);
    if (speed == 0) {
        errno = EINVAL;
        return fail("baud rate");
    }
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return fail("tcsetattr");
    // Drops input that arrived before the port was configured.
    tcflush(fd, TCIFLUSH);

    int wake[2];
    if (::pipe(wake) != 0) return fail("pipe");
    if (!set_nonblocking_cloexec(wake[0]) || !set_nonblocking_cloexec(wake[1])) {
        ::close(wake[0]);
        ::close(wake[1]);
        return fail("pipe");
    }
    {
        // The descriptors are published together under `m`, so begin() never sees only part of
        // them.
        std::lock_guard lock(d->m);
        d->fd = fd;
        d->wake_read = wake[0];
        d->wake_write = wake[1];
        d->error.clear();
        d->open.store(true);
    }
    {
        std::lock_guard lock(d->read_mutex);
        d->pending.clear();
    }
    return true;
}

bool SerialPort::is_open() const { return d->open.load(); }

void SerialPort::close() {
    // `m` is held while waking and waiting; the wait releases it so that end() in the woken
    // operations can take it.
    std::unique_lock lock(d->m);
    if (!d->open.load()) return;
    d->open.store(false);
    // Wake every operation blocked in poll() and wait until none uses the handle.
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = ::write(d->wake_write, &byte, 1);
    d->drained.wait(lock, [this] { return d->active == 0; });
    ::close(d->fd);
    ::close(d->wake_read);
    ::close(d->wake_write);
    d->fd = d->wake_read = d->wake_write = -1;
}

QString SerialPort::port_name() const { return d->name; }

QString SerialPort::error_string() const {
    std::lock_guard lock(d->m);
    return d->error;
}

double SerialPort::timeout() const { return d->timeout_ms.load() / 1000.0; }

void SerialPort::set_timeout(double seconds) {
    // Rounds to whole milliseconds: 0.25 s gives 250 and 1.0004 s gives 1000; zero or negative
    // gives 0.
    d->timeout_ms.store(seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5));
}

bool SerialPort::write(const QByteArray &data) {
    // Held for the whole buffer, so the data of two writers never interleave.
    std::lock_guard wl(d->write_mutex);
    int fd = -1, wake = -1;
    if (!d->begin(fd, wake)) return false;
    qsizetype done = 0;
    QString err;
    bool ok = true;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, static_cast<size_t>(data.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Output full: wait until it drains (or the port is closed/lost).
            const auto w = d->wait_for(fd, wake, POLLOUT, -1, &err);
            if (w == Impl::Wait::Ready) continue;
            if (w == Impl::Wait::Closed) err = QStringLiteral("port closed");
        } else {
            err = n < 0 ? errno_text(errno) : QStringLiteral("write returned nothing");
        }
        ok = false;
        break;
    }
    // end() comes before the error is stored, because end() takes `m` itself.
    d->end();
    if (!ok) {
        std::lock_guard lock(d->m);
        d->error = err;
    }
    return ok;
}

SerialReadResult SerialPort::read_line() {
    std::lock_guard rl(d->read_mutex);
    SerialReadResult result;
    int fd = -1, wake = -1;
    if (!d->begin(fd, wake)) {
        result.failed = true;
        result.error = QStringLiteral("port not open");
        return result;
    }
    using clock = std::chrono::steady_clock;
    // The deadline restarts whenever new bytes arrive, so a line ends only after a full timeout of
    // silence, however long the bytes keep trickling in.
    const auto idle = std::chrono::milliseconds(d->timeout_ms.load());
    auto deadline = clock::now() + idle;
    // The search for a line feed resumes where the previous one stopped instead of rescanning
    // `pending`.
    qsizetype scanned = 0;
    for (;;) {
        const qsizetype lf = d->pending.indexOf('\n', scanned);
        if (lf >= 0) {
            result.data = d->pending.left(lf + 1);
            d->pending.remove(0, lf + 1);
            break;
        }
        scanned = d->pending.size();
        // After 1 MiB without a line feed that run is handed out as it is, without a line feed at
        // its end.
        if (scanned >= kMaxLineLength) {
            result.data = d->pending;
            d->pending.clear();
            break;
        }
        const auto now = clock::now();
        // If nothing at all arrived, the result is empty and not failed, which callers read as
        // silence.
        if (now >= deadline) {
            // No further byte within the timeout: hand out what has arrived.
            result.data = d->pending;
            d->pending.clear();
            break;
        }
        const int ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        QString err;
        // On failure the bytes already in `pending` stay there, and the result carries no data.
        if (!d->fill(fd, wake, ms, &err)) {
            result.failed = true;
            result.error = err;
            break;
        }
        if (d->pending.size() > scanned) deadline = clock::now() + idle;
    }
    d->end();
    return result;
}

// Collects up to `size` bytes, returning fewer after a timeout of silence; a failed read hands out
// nothing and leaves the received bytes in `pending`.
SerialReadResult SerialPort::read(qsizetype size) {
    std::lock_guard rl(d->read_mutex);
    SerialReadResult result;
    int fd = -1, wake = -1;
    if (!d->begin(fd, wake)) {
        result.failed = true;
        result.error = QStringLiteral("port not open");
        return result;
    }
    using clock = std::chrono::steady_clock;
    const auto idle = std::chrono::milliseconds(d->timeout_ms.load());
    auto deadline = clock::now() + idle;
    while (d->pending.size() < size) {
        const auto now = clock::now();
        if (now >= deadline) break;
        const int ms = static_cast<int>(
            std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count());
        const qsizetype before = d->pending.size();
        QString err;
        if (!d->fill(fd, wake, ms, &err)) {
            result.failed = true;
            result.error = err;
            break;
        }
        if (d->pending.size() > before) deadline = clock::now() + idle;
    }
    if (!result.failed) {
        result.data = d->pending.left(size);
        d->pending.remove(0, result.data.size());
    }
    d->end();
    return result;
}

// Clears both `pending` and the kernel's input queue; when the port is not open, only `pending` is
// cleared.
void SerialPort::reset_input_buffer() {
    std::lock_guard rl(d->read_mutex);
    d->pending.clear();
    int fd = -1, wake = -1;
    if (!d->begin(fd, wake)) return;
    tcflush(fd, TCIFLUSH);
    d->end();
}

}  // namespace kiv

#endif  // !_WIN32
