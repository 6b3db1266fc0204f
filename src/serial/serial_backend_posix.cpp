// POSIX serial handle: termios in raw mode on a non-blocking descriptor, poll()
// with a wake-up pipe so that interrupt() ends a blocked read or write at once.
// The port is this program's alone: an advisory lock (which every program
// meets, also one with CAP_SYS_ADMIN) and the terminal's exclusive mode.
#ifndef _WIN32

#include "src/serial/serial_backend.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace kiv::detail {

namespace {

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

bool set_flags(int fd) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

class PosixSerialBackend final : public SerialBackend {
public:
    PosixSerialBackend(int fd, int wake_read, int wake_write) : fd_(fd), wake_read_(wake_read), wake_write_(wake_write) {}

    ~PosixSerialBackend() override {
        // A terminal that outlives this descriptor (a pseudo-terminal whose
        // other side stays open) must not stay exclusive to nobody.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        ::close(wake_read_);
        ::close(wake_write_);
    }

    Status read_some(QByteArray &out, int ms, QString *error) override {
        const Status w = wait_for(POLLIN, ms, error);
        if (w != Status::Data) return w;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) {
                out.append(buf, n);
                return Status::Data;
            }
            if (n == 0) {
                // Readable yet nothing to read: the other end hung up.
                *error = QStringLiteral("device disconnected");
                return Status::Failed;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Timeout;
            *error = errno_text(errno);
            return Status::Failed;
        }
    }

    Status write_all(const QByteArray &data, int ms, QString *error, qsizetype *written) override {
        using Clock = std::chrono::steady_clock;
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
        qsizetype done = 0;
        const auto finish = [&](Status s) {
            *written = done;
            return s;
        };
        while (done < data.size()) {
            if (interrupted_.load()) return finish(Status::Interrupted);
            const ssize_t n = ::write(fd_, data.constData() + done, static_cast<size_t>(data.size() - done));
            if (n > 0) {
                done += n;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Output full: wait until it drains, the port is closed or
                // lost, or the deadline passes (a device that stopped reading).
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
                if (left <= 0) return finish(Status::Timeout);
                const Status w = wait_for(POLLOUT, static_cast<int>(left), error);
                if (w == Status::Data) continue;
                return finish(w);
            }
            *error = n < 0 ? errno_text(errno) : QStringLiteral("write returned nothing");
            return finish(Status::Failed);
        }
        return finish(Status::Data);
    }

    void interrupt() override {
        interrupted_.store(true);
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_write_, &byte, 1);
    }

    void flush_input() override { tcflush(fd_, TCIFLUSH); }

private:
    // Data: the descriptor is ready for `events`.
    Status wait_for(short events, int ms, QString *error) {
        pollfd fds[2] = {{fd_, events, 0}, {wake_read_, POLLIN, 0}};
        for (;;) {
            if (interrupted_.load()) return Status::Interrupted;
            const int r = ::poll(fds, 2, ms);
            if (r < 0) {
                if (errno == EINTR) continue;
                *error = errno_text(errno);
                return Status::Failed;
            }
            if (r == 0) return Status::Timeout;
            if (fds[1].revents) return Status::Interrupted;
            const short rev = fds[0].revents;
            if (rev & events) return Status::Data;  // read first what is still there
            if (rev & (POLLHUP | POLLERR | POLLNVAL)) {
                *error = QStringLiteral("device disconnected");
                return Status::Failed;
            }
        }
    }

    const int fd_;
    const int wake_read_;
    const int wake_write_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::unique_ptr<SerialBackend> SerialBackend::open(const QString &port_name, int baudrate, QString *error,
                                                   bool *busy) {
    *busy = false;
    const QByteArray path = port_name.toLocal8Bit();
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // EBUSY: another program holds the terminal in exclusive mode.
        *busy = errno == EBUSY;
        *error = QStringLiteral("could not open port %1: %2").arg(port_name, errno_text(errno));
        return nullptr;
    }
    auto fail = [&](const char *what) {
        *error = QStringLiteral("could not configure port %1 (%2): %3")
                     .arg(port_name, QLatin1String(what), errno_text(errno));
        ::close(fd);
        return nullptr;
    };
    // Reading the settings changes nothing; it tells a terminal from any
    // other file, which is never locked.
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return fail("tcgetattr");
    // The lock comes before anything that changes the port (settings, the
    // input flush), so that a program that does not get it changes nothing
    // for the one that has it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        *busy = true;
        *error = QStringLiteral("could not open port %1: it is in use by another program").arg(port_name);
        ::close(fd);
        return nullptr;
    }
    // Later opens by other programs fail with EBUSY (except with CAP_SYS_ADMIN,
    // which only the lock above stops).
    ::ioctl(fd, TIOCEXCL);
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
#ifdef CRTSCTS
    tio.c_cflag &= ~CRTSCTS;
#endif
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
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
    tcflush(fd, TCIFLUSH);

    int wake[2];
    if (::pipe(wake) != 0) return fail("pipe");
    if (!set_flags(wake[0]) || !set_flags(wake[1])) {
        ::close(wake[0]);
        ::close(wake[1]);
        return fail("pipe");
    }
    return std::make_unique<PosixSerialBackend>(fd, wake[0], wake[1]);
}

}  // namespace kiv::detail

#endif  // !_WIN32
