/*
 * Opens a pseudo-terminal pair in raw mode and keeps a non-blocking controlling-side descriptor.
 * Bytes read from it collect in pending_, so read_line and read_bytes can hand out exact pieces
 * whatever size the reads arrive in. read_mutex_ keeps the test thread and the responder thread
 * from reading at the same time. close stops the responder before closing the descriptors.
 */
#include "tests/support/pty_peer.h"

#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace kiv::testsupport {

PtyPeer::PtyPeer() {
    int master = -1, slave = -1;
    char name[256] = {};
    // On failure both descriptors stay -1: is_valid() is false, and writes and reads return false
    // or nothing.
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    termios tio{};
    if (tcgetattr(slave, &tio) == 0) {
        // Raw mode means no echo, no line buffering and no CR/LF translation, so bytes pass
        // unchanged in both directions.
        cfmakeraw(&tio);
        tcsetattr(slave, TCSANOW, &tio);
    }
    // Non-blocking, so a full terminal buffer makes write() fail with EAGAIN, which write_bytes
    // waits out with poll.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    // Close-on-exec keeps child processes started by the test from inheriting the pair and holding
    // it open after close().
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    master_ = master;
    // The peer keeps a terminal-side handle too, so that the pair stays usable
    // before and after the code under test opens or closes its own.
    slave_ = slave;
    path_ = QString::fromLocal8Bit(name);
}

PtyPeer::~PtyPeer() { close(); }

bool PtyPeer::write_bytes(const QByteArray &bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        if (master_ < 0) return false;
        const ssize_t n = ::write(master_, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            // Bytes written before this failure stay written.
            return false;
        }
    }
    return true;
}

bool PtyPeer::fill(int timeout_ms) {
    if (master_ < 0) return false;
    pollfd p{master_, POLLIN, 0};
    // A timeout or poll error leaves pending_ untouched.
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;
    pending_.append(buf, n);
    return true;
}

std::optional<QByteArray> PtyPeer::read_line(int timeout_ms) {
    std::lock_guard lock(read_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A read may hold part of a line or several lines; whatever follows the first line feed
        // stays in pending_ for the next call.
        const qsizetype lf = pending_.indexOf('\n');
        if (lf >= 0) {
            QByteArray line = pending_.left(lf);
            pending_.remove(0, lf + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return std::nullopt;
        // At most 50 ms per wait, so the deadline is checked often.
        fill(static_cast<int>(std::min<long long>(left, 50)));
    }
}

QByteArray PtyPeer::read_bytes(qsizetype size, int timeout_ms) {
    std::lock_guard lock(read_mutex_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (pending_.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) break;
        fill(static_cast<int>(std::min<long long>(left, 50)));
    }
    // On timeout this returns fewer bytes: asking for 10 with 6 pending returns those 6 and
    // empties pending_.
    QByteArray out = pending_.left(size);
    pending_.remove(0, out.size());
    return out;
}

void PtyPeer::start_responder(std::function<QByteArray(const QByteArray &)> respond) {
    // Only one responder runs; any earlier one is joined first.
    stop_responder();
    responder_running_.store(true);
    responder_ = std::thread([this, respond = std::move(respond)] {
        while (responder_running_.load()) {
            // The short timeout lets the thread see a cleared flag within about 50 ms.
            const auto line = read_line(50);
            if (!line) continue;
            const QByteArray answer = respond(*line);
            // An empty answer sends nothing.
            if (!answer.isEmpty()) write_bytes(answer);
        }
    });
}

void PtyPeer::stop_responder() {
    responder_running_.store(false);
    if (responder_.joinable()) responder_.join();
}

void PtyPeer::close() {
    // Stopping the responder first keeps it from using descriptors that are being closed.
    stop_responder();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
    // With both at -1, a second close (from the destructor) does nothing.
    slave_ = master_ = -1;
}

}  // namespace kiv::testsupport
