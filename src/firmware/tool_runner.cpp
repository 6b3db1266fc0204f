/*
 * Runs an external command on its own thread and offers a handle in the manner of a subprocess.
 * run_cli builds a PopenLike, which starts a ToolThread; that thread runs a QProcess in its own
 * event loop, appends each chunk of standard output and error to two CapturedStream buffers, and
 * on exit calls finish, which closes both buffers and records the status. Callers block on a
 * buffer's condition variable (readline, read) or on the handle's (wait), so they can read lines
 * while the tool still runs. On Unix a negative status names the ending signal, and destroying the
 * handle kills a tool still running.
 */
#include "src/firmware/tool_runner.h"

#include <csignal>

#include <QProcess>
#include <QThread>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

auto logger() {
    static auto log = get_logger("src.firmware.tool_runner");
    return log;
}

struct SignalName {
    int number;
    const char *name;
};

// The signals this platform defines, by number and symbolic name.
constexpr SignalName kSignals[] = {
#define KIV_SIGNAL(s) {s, #s},
#ifdef SIGHUP
    KIV_SIGNAL(SIGHUP)
#endif
#ifdef SIGINT
    KIV_SIGNAL(SIGINT)
#endif
#ifdef SIGQUIT
    KIV_SIGNAL(SIGQUIT)
#endif
#ifdef SIGILL
    KIV_SIGNAL(SIGILL)
#endif
#ifdef SIGTRAP
    KIV_SIGNAL(SIGTRAP)
#endif
#ifdef SIGABRT
    KIV_SIGNAL(SIGABRT)
#endif
#ifdef SIGBUS
    KIV_SIGNAL(SIGBUS)
#endif
#ifdef SIGFPE
    KIV_SIGNAL(SIGFPE)
#endif
#ifdef SIGKILL
    KIV_SIGNAL(SIGKILL)
#endif
#ifdef SIGUSR1
    KIV_SIGNAL(SIGUSR1)
#endif
#ifdef SIGSEGV
    KIV_SIGNAL(SIGSEGV)
#endif
#ifdef SIGUSR2
    KIV_SIGNAL(SIGUSR2)
#endif
#ifdef SIGPIPE
    KIV_SIGNAL(SIGPIPE)
#endif
#ifdef SIGALRM
    KIV_SIGNAL(SIGALRM)
#endif
#ifdef SIGTERM
    KIV_SIGNAL(SIGTERM)
#endif
#ifdef SIGCHLD
    KIV_SIGNAL(SIGCHLD)
#endif
#ifdef SIGCONT
    KIV_SIGNAL(SIGCONT)
#endif
#ifdef SIGSTOP
    KIV_SIGNAL(SIGSTOP)
#endif
#ifdef SIGTSTP
    KIV_SIGNAL(SIGTSTP)
#endif
#ifdef SIGTTIN
    KIV_SIGNAL(SIGTTIN)
#endif
#ifdef SIGTTOU
    KIV_SIGNAL(SIGTTOU)
#endif
#ifdef SIGURG
    KIV_SIGNAL(SIGURG)
#endif
#ifdef SIGXCPU
    KIV_SIGNAL(SIGXCPU)
#endif
#ifdef SIGXFSZ
    KIV_SIGNAL(SIGXFSZ)
#endif
#ifdef SIGVTALRM
    KIV_SIGNAL(SIGVTALRM)
#endif
#ifdef SIGPROF
    KIV_SIGNAL(SIGPROF)
#endif
#ifdef SIGWINCH
    KIV_SIGNAL(SIGWINCH)
#endif
#ifdef SIGSYS
    KIV_SIGNAL(SIGSYS)
#endif
#undef KIV_SIGNAL
};

// Gives nullptr for a number missing from the table, and describe then speaks of an unknown
// signal.
const char *signal_name(int number) {
    for (const auto &s : kSignals)
        if (s.number == number) return s.name;
    return nullptr;
}

}  // namespace

// ---- CapturedStream ----------------------------------------------------------

void CapturedStream::write(const QByteArray &data) {
    // An empty chunk is skipped so that waiting readers are not woken for nothing.
    if (data.isEmpty()) return;
    {
        std::lock_guard lock(mutex_);
        buffer_.append(data);
    }
    changed_.notify_all();
}

void CapturedStream::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

// Blocks until a whole line is buffered or the stream is closed, and returns the line with its
// '\n'. After the close it returns the last partial text and then empty strings, so an empty
// result means the stream is closed and drained; an empty line still comes back as "\n".
QString CapturedStream::readline() {
    std::unique_lock lock(mutex_);
    qsizetype end = -1;
    changed_.wait(lock, [&] {
        end = buffer_.indexOf('\n');
        return end >= 0 || closed_;
    });
    const qsizetype take = end >= 0 ? end + 1 : buffer_.size();
    const QString line = QString::fromLocal8Bit(buffer_.first(take));
    buffer_.remove(0, take);
    return line;
}

// A negative size waits for the close and returns everything; otherwise it returns once size bytes
// are buffered or the stream is closed, giving at most size bytes. Size counts bytes, not
// characters.
QString CapturedStream::read(qint64 size) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || (size >= 0 && buffer_.size() >= size); });
    const qsizetype take = size < 0 ? buffer_.size() : std::min<qsizetype>(size, buffer_.size());
    const QString text = QString::fromLocal8Bit(buffer_.first(take));
    buffer_.remove(0, take);
    return text;
}

// ---- the run thread ----------------------------------------------------------

// Starts the child, drains both of its pipes as data arrives (its own event
// loop), and hands the exit status to the handle when the child has ended.
class ToolThread final : public QThread {
public:
    explicit ToolThread(PopenLike *owner) : owner_(owner) {}

protected:
    // The QProcess is made in this thread, so exec() below delivers its signals here.
    void run() override {
        const QStringList argv = owner_->args();
        QProcess process;
        // Standard input is the null device, so a tool that asks for input reads end-of-file
        // instead of waiting for ever.
        process.setStandardInputFile(QProcess::nullDevice());
        process.setProgram(argv.value(0));
        process.setArguments(argv.mid(1));

        auto &out = *owner_->out_;
        auto &err = *owner_->err_;
        bool ended = false;
        int status = 0;
        // Picks up output still buffered in the process when it ends.
        auto drain = [&] {
            out.write(process.readAllStandardOutput());
            err.write(process.readAllStandardError());
        };
        QObject::connect(&process, &QProcess::readyReadStandardOutput, [&] { out.write(process.readAllStandardOutput()); });
        QObject::connect(&process, &QProcess::readyReadStandardError, [&] { err.write(process.readAllStandardError()); });
        QObject::connect(&process, &QProcess::finished, [&](int code, QProcess::ExitStatus exit_status) {
            drain();
#ifdef Q_OS_UNIX
            // A child ended by a signal reports the signal's number.
            status = exit_status == QProcess::NormalExit ? code : -code;
#else
            Q_UNUSED(exit_status);
            status = code;
#endif
            if (status >= 0)
                logger()->debug("CLI exited with code {}", status);
            else
                logger()->debug("CLI ended by signal {}", -status);
            ended = true;
            quit();
        });
        QObject::connect(&process, &QProcess::errorOccurred, [&](QProcess::ProcessError error) {
            // Only a failed start is handled here; other errors are followed by finished, and
            // ended stops a second report.
            if (error != QProcess::FailedToStart || ended) return;
            logger()->error("Exception in CLI: cannot start '{}': {}", argv.value(0).toStdString(),
                            process.errorString().toStdString());
            status = 1;
            ended = true;
            quit();
        });

        process.start();
        exec();
        // Reached only when the loop was quit from outside, that is by the handle's destructor.
        if (!ended) {
            // The handle is being destroyed while the tool still runs.
            process.kill();
            process.waitForFinished(-1);
            drain();
            // The same status a SIGKILL would give on Unix, where SIGKILL is 9, so describe names
            // it.
            status = -9;
        }
        // Called last, so the buffers close only after the final drain.
        owner_->finish(status);
    }

private:
    PopenLike *owner_;
};

// ---- PopenLike ---------------------------------------------------------------

PopenLike::CalledProcessError::CalledProcessError(int code, std::shared_ptr<CapturedStream> out,
                                                  std::shared_ptr<CapturedStream> err)
    : std::runtime_error(describe(code).toStdString()), returncode(code), std_out(std::move(out)), std_err(std::move(err)) {}

QString PopenLike::CalledProcessError::describe(int code) {
    if (code < 0) {
        if (const char *name = signal_name(-code))
            return QStringLiteral("Command died with %1 (%2).").arg(QLatin1String(name)).arg(-code);
        return QStringLiteral("Command died with unknown signal %1.").arg(-code);
    }
    return QStringLiteral("Command returned non-zero exit status %1.").arg(code);
}

// std_out and std_err are bound to the buffers that out_ and err_ own.
PopenLike::PopenLike(const QStringList &argv)
    : out_(std::make_shared<CapturedStream>()),
      err_(std::make_shared<CapturedStream>()),
      std_out(*out_),
      std_err(*err_),
      argv_(argv) {
    // An empty command finishes at once with status 1 and starts no thread, so wait returns at
    // once and the buffers read empty.
    if (argv_.isEmpty() || argv_.first().isEmpty()) {
        logger()->error("Exception in CLI: no tool to run");
        finish(1);
        return;
    }
    thread_ = std::make_unique<ToolThread>(this);
    thread_->start();
}

// Waiting for the thread keeps its owner_ pointer valid for as long as run uses it.
PopenLike::~PopenLike() {
    if (thread_) {
        thread_->quit();  // ends the run thread's loop; a tool still running is killed
        thread_->wait();
    }
}

// The buffers are closed before ended_ is set, so once wait returns no read on them can block.
void PopenLike::finish(int code) {
    out_->close();
    err_->close();
    {
        std::lock_guard lock(mutex_);
        returncode_ = code;
        ended_ = true;
    }
    ended_cv_.notify_all();
}

int PopenLike::returncode() const {
    std::lock_guard lock(mutex_);
    return returncode_;
}

int PopenLike::wait() {
    std::unique_lock lock(mutex_);
    ended_cv_.wait(lock, [&] { return ended_; });
    return returncode_;
}

std::pair<QString, QString> PopenLike::communicate() {
    wait();
    return {out_->read(), err_->read()};
}

// The exception shares the output buffers, so whoever catches it can still read what the tool
// printed.
void PopenLike::check_returncode() const {
    const int code = returncode();
    if (code != 0) throw CalledProcessError(code, out_, err_);
}

std::unique_ptr<PopenLike> run_cli(const QStringList &argv) {
    return std::make_unique<PopenLike>(argv);
}

}  // namespace kiv
