/*
 * Lets a caller sleep until a USB serial port's node changes, using one non-blocking inotify
 * descriptor. The constructor watches the device folder and the device manager's data folder. wait
 * polls the descriptor until a deadline, drains every queued event, and returns only when one of
 * them names a ttyACM or ttyUSB node, a character-device record, or a lost queue. Off Linux the
 * descriptor stays -1, so armed() is false and wait returns false at once.
 */
#include "src/serial/port_watch.h"

#include <chrono>

#include <QFile>

#include "src/serial/ports.h"

#if defined(Q_OS_LINUX)
#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif

namespace kiv {

#if defined(Q_OS_LINUX)

namespace {

bool is_usb_serial_name(const char *name) {
    // Only the first six characters are compared, so "ttyACM0", "ttyUSB12" and any other name that
    // starts this way all count.
    return qstrncmp(name, "ttyACM", 6) == 0 || qstrncmp(name, "ttyUSB", 6) == 0;
}

}  // namespace

PortWatch::PortWatch(const SerialDeviceFolders &folders) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    dev_watch_ = ::inotify_add_watch(fd_, QFile::encodeName(folders.dev).constData(),
                                     IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR);
    // Without the device folder watch the descriptor is of no use; closing it makes armed() false,
    // so callers poll instead.
    if (dev_watch_ < 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    // Present only where the device manager runs.
    udev_watch_ = ::inotify_add_watch(fd_, QFile::encodeName(folders.udev + QStringLiteral("/data")).constData(),
                                      IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
}

PortWatch::~PortWatch() {
    if (fd_ >= 0) ::close(fd_);
}

bool PortWatch::wait(int ms) {
    if (fd_ < 0) return false;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Rounding up keeps a remainder such as 0.4 ms as a 1 ms poll instead of ending early. The
        // loop ends only once the deadline has really passed.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        const int r = ::poll(&pfd, 1, int(left));
        // An interrupted poll is retried with the time that is left, not the full wait.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        alignas(inotify_event) char buffer[4096];
        bool relevant = false;
        // Reads until the non-blocking read returns nothing, so every queued event is consumed
        // even when none matters. The next poll then waits only for fresh events.
        for (;;) {
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                // Each record is a header followed by len name bytes, so this moves at to the next
                // record before the checks below.
                at += ssize_t(sizeof(inotify_event) + event->len);
                // A lost event or a folder that went away: look again to be sure.
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) relevant = true;
                if (event->len == 0) continue;
                if (event->wd == dev_watch_ && is_usb_serial_name(event->name)) relevant = true;
                // The database names character devices "c<major>:<minor>".
                if (event->wd == udev_watch_ && event->name[0] == 'c') relevant = true;
            }
        }
        // A batch of events about other nodes does not end the wait; the loop polls again for the
        // rest of the time.
        if (relevant) return true;
    }
}

#else

PortWatch::PortWatch(const SerialDeviceFolders &) {}
PortWatch::~PortWatch() = default;
bool PortWatch::wait(int) { return false; }

#endif

}  // namespace kiv
