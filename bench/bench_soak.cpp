// Soak of the window application against the device simulator: kiv-uploader
// runs (offscreen) with its port pointed at the simulator, whose port is
// unplugged every N seconds for M minutes; the window's process is measured
// after its first connection and after its last reconnection (open file
// descriptors, threads, resident memory).
//
//   bench_soak [--minutes M] [--unplug-s N] [--replug-ms MS]
//
// Defaults: 6.5 minutes, an unplug every 15 s, the port back after 1 s.
#include <cstdio>
#include <csignal>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

namespace {

// Each field stays -1 when it could not be read.
struct Figures {
    int descriptors = -1;
    int threads = -1;
    double rss_mb = -1;
};

// Counts entries in /proc/<pid>/fd and reads Threads and VmRSS from /proc/<pid>/status. VmRSS is
// in kB, so "VmRSS: 51200 kB" gives 50.0 MB. An unreadable status file leaves threads and memory
// at -1.
Figures measure(qint64 pid) {
    Figures f;
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    f.descriptors = int(QDir(proc + QStringLiteral("/fd"))
                            .entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)
                            .size());
    QFile status(proc + QStringLiteral("/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // simplified collapses tabs and runs of spaces, so "VmRSS:\t  51200 kB" splits into
            // three words, the number being second.
            const QList<QByteArray> words = line.simplified().split(' ');
            if (words.size() < 2) continue;
            if (words[0] == "Threads:") f.threads = words[1].toInt();
            if (words[0] == "VmRSS:") f.rss_mb = words[1].toDouble() / 1024.0;
        }
    }
    return f;
}

// Reads what a child printed so far, waiting at most `ms` for more.
class Output {
public:
    // Holds a reference to the process, so the QProcess must outlive this object.
    explicit Output(QProcess &p) : p_(p) {}
    // Polls without blocking and appends whatever arrived; text_ keeps everything read so far, so
    // counts are cumulative since the child started.
    const QString &text() {
        p_.waitForReadyRead(0);
        text_ += QString::fromUtf8(p_.readAllStandardOutput());
        return text_;
    }
    int count(const QString &needle) { return int(text().count(needle)); }
    // Waits until `needle` appears `times` times.
    bool wait_for(const QString &needle, int times, int timeout_ms) {
        QDeadlineTimer deadline(timeout_ms);
        while (count(needle) < times) {
            // Gives up when the deadline passes or the child is no longer running, so a crashed
            // child does not cost the full timeout.
            if (deadline.hasExpired() || p_.state() != QProcess::Running) return false;
            p_.waitForReadyRead(50);
        }
        return true;
    }

private:
    QProcess &p_;
    QString text_;
};

// Returns the fallback when the flag is missing, is the last argument, or is followed by a
// non-number or a value of zero or less; "--minutes 0" gives 6.5.
double option(const QStringList &args, const QString &name, double fallback) {
    const qsizetype i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size()) return fallback;
    bool ok = false;
    const double v = args[i + 1].toDouble(&ok);
    return ok && v > 0 ? v : fallback;
}

void print_figures(const char *when, const Figures &f) {
    std::printf("%-6s descriptors %4d   threads %3d   resident memory %6.1f MB\n", when, f.descriptors, f.threads,
                f.rss_mb);
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::printf("usage: bench_soak [--minutes M] [--unplug-s N] [--replug-ms MS]\n");
        return 0;
    }
    const double minutes = option(args, QStringLiteral("--minutes"), 6.5);
    const double unplug_s = option(args, QStringLiteral("--unplug-s"), 15.0);
    // Truncated to whole milliseconds.
    const int replug_ms = int(option(args, QStringLiteral("--replug-ms"), 1000));
    const QString bin = QCoreApplication::applicationDirPath();

    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("kiv-reader"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(bin + QStringLiteral("/kiv-device-sim"),
              {QStringLiteral("--link"), link, QStringLiteral("--store"), dir.filePath(QStringLiteral("store")),
               QStringLiteral("--replug-ms"), QString::number(replug_ms)});
    Output sim_out(sim);
    // The simulator announces READY on its standard output once it is serving.
    if (!sim_out.wait_for(QStringLiteral("READY"), 1, 10000)) {
        std::fprintf(stderr, "bench_soak: the simulator did not come up\n");
        return 1;
    }

    // The window, offscreen, with its app data folder in the scratch folder.
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // HOME points at the scratch folder, so the window's own data files go there and are removed
    // with it.
    env.insert(QStringLiteral("HOME"), dir.path());
    // A platform already set in the environment is kept; otherwise the window runs offscreen.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM"))) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    // Merged channels, so lines the window logs on standard error are counted as well.
    window.setProcessChannelMode(QProcess::MergedChannels);
    window.start(bin + QStringLiteral("/kiv-uploader"), {QStringLiteral("--port"), link});
    Output window_out(window);
    // "Starting timer" is logged on every CONNECTED.
    const QString connected = QStringLiteral("Starting timer");
    if (!window.waitForStarted(10000) || !window_out.wait_for(connected, 1, 30000)) {
        std::fprintf(stderr, "bench_soak: the window did not connect\n%s\n", qPrintable(window_out.text()));
        return 1;
    }
    QThread::msleep(500);  // let the start-up settle (update check, first keep-alive)
    // Baseline taken after the first connection has settled; the final figures are compared
    // against it.
    const Figures start = measure(window.processId());

    std::printf("bench_soak: window pid %lld, port unplugged every %.1f s for %.1f minutes (back after %d ms)\n",
                window.processId(), unplug_s, minutes, replug_ms);
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    int unplugs = 0;
    int missed = 0;
    // The loop starts a round only if a full interval still fits. Example: 6.5 minutes is 390000
    // ms; with 15 s intervals a round starts only while elapsed ≤ 375000 ms, so there are at most
    // 26 unplugs, fewer when reconnections take time.
    const qint64 end_ms = qint64(minutes * 60000.0);
    while (clock.elapsed() + qint64(unplug_s * 1000) <= end_ms) {
        QThread::msleep(static_cast<unsigned long>(unplug_s * 1000));
        // The count is taken before the simulator is sent SIGUSR1, the unplug, so only a
        // connection logged after it satisfies the wait.
        const int before = window_out.count(connected);
        ::kill(pid_t(sim.processId()), SIGUSR1);
        ++unplugs;
        // A reconnection not seen within 30 s is counted as missed, and the soak carries on.
        if (!window_out.wait_for(connected, before + 1, 30000)) ++missed;
        if (window.state() != QProcess::Running) {
            std::fprintf(stderr, "bench_soak: the window ended after %d unplugs\n", unplugs);
            return 1;
        }
        // Intermediate figures every fourth unplug, so growth over the run can be seen.
        if (unplugs % 4 == 0) {
            const Figures now = measure(window.processId());
            std::printf("  %5.1f min, %3d unplugs: descriptors %d, threads %d, %.1f MB\n", clock.elapsed() / 60000.0,
                        unplugs, now.descriptors, now.threads, now.rss_mb);
            std::fflush(stdout);
        }
    }
    // Same settling pause as before the first measurement, so both figures are taken under like
    // conditions.
    QThread::msleep(500);
    const Figures end = measure(window.processId());

    std::printf("minutes %.2f, unplugs %d, reconnections %d, unplugs without reconnection %d\n",
                clock.elapsed() / 60000.0, unplugs, window_out.count(connected) - 1, missed);
    print_figures("start", start);
    print_figures("end", end);
    window.terminate();
    // Killed if it does not end within 5 s of terminate.
    if (!window.waitForFinished(5000)) window.kill();
    sim.terminate();
    if (!sim.waitForFinished(3000)) sim.kill();
    // Exit 2 marks a soak that ran but grew in descriptors or missed a reconnection; 1 is kept for
    // set-up failures.
    return end.descriptors <= start.descriptors && missed == 0 ? 0 : 2;
}
