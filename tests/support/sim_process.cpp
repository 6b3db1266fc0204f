// The device simulator as a child process of a test.
#include "tests/support/sim_process.h"

#include <csignal>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

namespace kiv::testsupport {

// KIV_BIN_DIR is a string macro joined at compile time, so "kiv-book" becomes KIV_BIN_DIR followed
// by "/kiv-book".
QString bin_executable(const QString &name) { return QStringLiteral(KIV_BIN_DIR "/") + name; }
QString sim_executable() { return bin_executable(QStringLiteral("kiv-device-sim")); }

SimProcess::SimProcess(QStringList extra_args) : extra_args_(std::move(extra_args)) {
    // The simulator's standard error goes straight to the test's, so only standard output is read
    // for wait_for_output.
    proc_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

SimProcess::~SimProcess() { stop(); }

QString SimProcess::dir() const { return tmp_.path(); }
// Every path lies inside tmp_, so each SimProcess has its own, and QTemporaryDir removes them with
// the object.
QString SimProcess::link() const { return tmp_.filePath(QStringLiteral("kiv-reader")); }
QString SimProcess::jtag_link() const { return tmp_.filePath(QStringLiteral("kiv-reader-jtag")); }
QString SimProcess::store() const { return tmp_.filePath(QStringLiteral("store")); }
qint64 SimProcess::pid() const { return proc_.processId(); }
bool SimProcess::running() const { return proc_.state() == QProcess::Running; }

bool SimProcess::start(int timeout_ms) {
    if (!tmp_.isValid()) {
        qWarning("SimProcess: no temporary folder");
        return false;
    }
    // The store folder is made before the simulator is started with it.
    QDir().mkpath(store());
    QStringList args{QStringLiteral("--link"), link(), QStringLiteral("--store"), store(),
                     QStringLiteral("--jtag-link"), jtag_link()};
    args << extra_args_;
    proc_.start(sim_executable(), args);
    if (!proc_.waitForStarted(timeout_ms)) {
        qWarning("SimProcess: %s did not start: %s", qPrintable(sim_executable()), qPrintable(proc_.errorString()));
        return false;
    }
    // With a start delay the port appears later, and the caller waits for it with wait_for_link.
    if (extra_args_.contains(QStringLiteral("--start-delay-ms"))) return true;  // the port comes later
    // READY is awaited first, then the link on disk.
    if (!wait_for_output(QStringLiteral("READY"), timeout_ms) || !wait_for_link(timeout_ms)) {
        qWarning("SimProcess: the simulator's port did not appear within %d ms", timeout_ms);
        return false;
    }
    return true;
}

void SimProcess::stop() {
    if (proc_.state() == QProcess::NotRunning) return;
    proc_.terminate();
    // SIGTERM first; after 3 s without an exit, SIGKILL.
    if (!proc_.waitForFinished(3000)) {
        proc_.kill();
        proc_.waitForFinished(3000);
    }
}

void SimProcess::unplug() {
    // SIGUSR1 asks the simulator to unplug; this does nothing when it is not running.
    if (running()) ::kill(pid_t(pid()), SIGUSR1);
}

void SimProcess::clear_faults() {
    if (running()) ::kill(pid_t(pid()), SIGUSR2);
}

bool SimProcess::wait_for_link(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    // Checks every 10 ms until the link exists or the deadline passes.
    while (!QFileInfo::exists(link())) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(10);
    }
    return true;
}

bool SimProcess::wait_for_link_gone(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (QFileInfo::exists(link())) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(10);
    }
    return true;
}

// Appends, so output_ holds everything since the start, and text printed earlier still matches.
void SimProcess::collect() { output_ += QString::fromUtf8(proc_.readAllStandardOutput()); }

bool SimProcess::wait_for_output(const QString &text, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    collect();
    while (!output_.contains(text)) {
        // A simulator that has exited fails at once instead of waiting out the deadline.
        if (deadline.hasExpired() || proc_.state() != QProcess::Running) return false;
        // Waits between 1 and 100 ms per step, so the deadline and the exit are checked often.
        proc_.waitForReadyRead(int(qMin<qint64>(100, qMax<qint64>(1, deadline.remainingTime()))));
        collect();
    }
    return true;
}

QString SimProcess::output() {
    collect();
    return output_;
}

bool SimProcess::put_in_store(const QString &name, const QByteArray &bytes) {
    QFile f(QDir(store()).filePath(name));
    // False when the file cannot be opened or the write is short; an existing file of that name is
    // replaced.
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

int SimProcess::books_checked() {
    // Only lines that begin with "CHECKED " count.
    return int(output().split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^CHECKED "))).size());
}

QStringList SimProcess::violations() {
    return output().split(QLatin1Char('\n')).filter(QRegularExpression(QStringLiteral("^VIOLATION ")));
}

}  // namespace kiv::testsupport
