// Runs a command-line tool (esptool, the NVS partition generator) as a child
// process with an argument vector, capturing its standard output and standard
// error as line-readable streams, and reports its exit status.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QByteArray>
#include <QString>
#include <QStringList>

class QThread;

namespace kiv {

// One captured output stream of a tool run. A reader thread drains the child's
// pipe into memory continuously, so the tool never waits for a reader however
// much it writes; the caller reads lines or the whole rest from here.
class CapturedStream {
public:
    // The next line with its line feed. Waits until a whole line, or the end,
    // is there; empty text at the end.
    QString readline();
    // Up to `size` bytes, or everything up to the end when `size` is -1.
    // Waits until that much is there or the end is reached.
    QString read(qint64 size = -1);
    // No buffering of our own lies between the pipe and the reader.
    void flush() {}

    // Writer side (the run thread): append drained data, then close once the
    // tool has ended; readers see the end once they have read everything.
    void write(const QByteArray &data);
    void close();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray buffer_;
    bool closed_ = false;
};

// The handle of one tool run, shaped like a child-process handle. Construction
// starts the tool; the handle runs it once and is not reused. Destroying a
// handle whose tool still runs kills the tool.
class PopenLike {
    // Declared first: the public stream references below are bound to them.
    std::shared_ptr<CapturedStream> out_;
    std::shared_ptr<CapturedStream> err_;

public:
    // The failure raised by check_returncode().
    class CalledProcessError : public std::runtime_error {
    public:
        CalledProcessError(int returncode, std::shared_ptr<CapturedStream> out, std::shared_ptr<CapturedStream> err);
        int returncode;
        std::shared_ptr<CapturedStream> std_out;
        std::shared_ptr<CapturedStream> std_err;
        // "Command died with SIGKILL (9).", "Command died with unknown signal 99."
        // or "Command returned non-zero exit status 2."
        static QString describe(int returncode);
    };

    // argv[0] is the program (a path, or a name looked up on the PATH); the
    // rest are its arguments, passed as they are (no shell is involved).
    explicit PopenLike(const QStringList &argv);
    ~PopenLike();
    PopenLike(const PopenLike &) = delete;
    PopenLike &operator=(const PopenLike &) = delete;

    // The tool's standard output and standard error. (Not named stdout and
    // stderr: those are macros of the C library on some platforms.)
    CapturedStream &std_out;
    CapturedStream &std_err;

    const QStringList &args() const { return argv_; }
    // 0 until the tool has ended; then its exit status, the negative signal
    // number when a signal ended it, or 1 when it could not be started.
    int returncode() const;

    // Waits, without a time limit, until the tool has ended; gives returncode().
    int wait();
    // wait(), then everything left in the standard output and standard error.
    std::pair<QString, QString> communicate();
    // Throws CalledProcessError when returncode() is not 0.
    void check_returncode() const;

private:
    friend class ToolThread;
    void finish(int returncode);

    QStringList argv_;
    mutable std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool ended_ = false;
    int returncode_ = 0;
    std::unique_ptr<QThread> thread_;
};

// Starts a run of the tool named by argv[0] and returns its handle at once.
std::unique_ptr<PopenLike> run_cli(const QStringList &argv);

}  // namespace kiv
