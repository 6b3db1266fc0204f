// A scripted peer for serial tests: a real pseudo-terminal pair in raw mode. The
// code under test opens device_path(); the test reads/writes the other end (or a
// responder thread answers lines), and close() plays a pulled cable.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <QByteArray>
#include <QString>

namespace kiv::testsupport {

class PtyPeer {
public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer &) = delete;
    PtyPeer &operator=(const PtyPeer &) = delete;

    bool is_valid() const { return master_ >= 0; }
    // The terminal side for the code under test, e.g. "/dev/pts/7".
    QString device_path() const { return path_; }

    bool write_bytes(const QByteArray &bytes);
    bool write_line(const QByteArray &line) { return write_bytes(line + '\n'); }
    // The next line the code under test sent (without its line feed), or absent
    // when none came within `timeout_ms` or the pair is closed.
    std::optional<QByteArray> read_line(int timeout_ms = 3000);
    // Exactly `size` bytes, or fewer when `timeout_ms` ran out.
    QByteArray read_bytes(qsizetype size, int timeout_ms = 3000);

    // Answers every received line from a thread of its own: the function gets
    // the line and returns the bytes to send back (nothing to stay silent).
    // Replaces manual read_line() use while it runs.
    void start_responder(std::function<QByteArray(const QByteArray &line)> respond);
    void stop_responder();

    // Closes the controlling side: the terminal side sees a hang-up.
    void close();

private:
    bool fill(int timeout_ms);

    int master_ = -1;
    int slave_ = -1;
    QString path_;
    std::mutex read_mutex_;
    QByteArray pending_;
    std::thread responder_;
    std::atomic<bool> responder_running_{false};
};

}  // namespace kiv::testsupport
