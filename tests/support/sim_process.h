// Runs the device simulator (kiv-device-sim) as a real child process in its
// own temporary folder, for tests that talk to a device over a pseudo-terminal.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kiv::testsupport {

class SimProcess {
public:
    // `extra_args` are simulator options beyond --link and --store (see
    // `kiv-device-sim --help`), e.g. {"--no-ack", "CONNECT"}.
    explicit SimProcess(QStringList extra_args = {});
    ~SimProcess();  // ends the simulator (SIGTERM, then SIGKILL)
    SimProcess(const SimProcess &) = delete;
    SimProcess &operator=(const SimProcess &) = delete;

    // Starts the simulator and waits (bounded) until its control port link
    // exists. False (with a warning printed) when it did not come up in time.
    bool start(int timeout_ms = 10000);
    void stop();

    QString link() const;       // the control port's path (a symlink to the pty)
    QString jtag_link() const;  // where the programming port appears after PROGRAM
    QString store() const;      // received books: <uuid>.json and <uuid>.epub
    QString dir() const;        // the temporary folder holding all of these
    qint64 pid() const;
    bool running() const;

    // Makes the control port vanish now; it returns after --replug-ms (default 1000).
    void unplug();
    // Clears every fault option given on the command line.
    void clear_faults();

    bool wait_for_link(int timeout_ms);
    bool wait_for_link_gone(int timeout_ms);
    // Waits until the simulator has printed a line containing `text`
    // (READY, GONE, JTAG, STORED <uuid>, ...); lines already seen count.
    bool wait_for_output(const QString &text, int timeout_ms);
    // Everything the simulator printed on standard output so far.
    QString output();

    // A file placed in the store, to be served by FILE GET.
    bool put_in_store(const QString &name, const QByteArray &bytes);

    // The simulator's checks of every book it received (see its --help): how
    // many books it checked so far, and its "VIOLATION ..." lines.
    int books_checked();
    QStringList violations();

private:
    void collect();

    QStringList extra_args_;
    QTemporaryDir tmp_;
    QProcess proc_;
    QString output_;
};

// Path of the simulator executable in the build's bin folder.
QString sim_executable();
// A program of the build's bin folder (kiv-book, kiv-uploader, ...).
QString bin_executable(const QString &name);

}  // namespace kiv::testsupport
