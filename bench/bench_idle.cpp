// What waiting for the device costs: the window without a device, and the time
// from plugging the device in to connected.
//
//   bench_idle [--seconds S] [--rounds N] [--strace]
//
// 1. kiv-uploader (offscreen, its own home folder, no device, no --port) after
//    3 s of start-up: its CPU time over S seconds (20), from /proc/<pid>/stat;
//    with --strace, also `strace -c -f` on it for 6 s (strace must be on the PATH).
// 2. The device client as the window runs it (the product's timings, no port
//    override) over a stand-in device tree (FakeDeviceTree) whose node leads to
//    the simulator: N rounds (10) of plugging the port in at a random moment
//    of the search, each timed until CONNECTED, then unplugged.
// The machine's load average is printed before and after.
#include <cstdio>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include "bench/support/bench_books.h"
#include "bench/support/fake_device_tree.h"
#include "src/client/client.h"
#include "src/serial/ports.h"

namespace {

using Clock = std::chrono::steady_clock;

// The first three fields of /proc/loadavg are the 1, 5 and 15 minute averages; "unknown" is
// printed where the file cannot be read.
QString load_average() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

// User and system CPU seconds of a process so far.
double process_cpu_seconds(qint64 pid) {
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    // This returns -1 once the process is gone or its stat file is unreadable.
    if (!file.open(QIODevice::ReadOnly)) return -1;
    const QByteArray text = file.readAll();
    // The fields after the program's name, which is in parentheses.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13) return -1;
    // Both times are counted in clock ticks: 250 ticks at 100 per second come to 2.5 s.
    const double ticks = double(sysconf(_SC_CLK_TCK));
    return (fields[11].toDouble() + fields[12].toDouble()) / ticks;  // utime, stime
}

// This returns the number after `name` only when it parses and is above zero. "--rounds 0",
// "--rounds x" or a trailing "--rounds" give the fallback.
double option(const QStringList &args, const QString &name, double fallback) {
    const qsizetype i = args.indexOf(name);
    if (i < 0 || i + 1 >= args.size()) return fallback;
    bool ok = false;
    const double v = args[i + 1].toDouble(&ok);
    return ok && v > 0 ? v : fallback;
}

// Reads what a child printed so far, waiting at most `ms` for more.
class Output {
public:
    explicit Output(QProcess &p) : p_(p) {}
    // The text only grows, so a count is of every occurrence since the child started, not just of
    // new output. Waiting for 0 ms collects what is ready without blocking.
    int count(const QString &needle) {
        p_.waitForReadyRead(0);
        text_ += QString::fromUtf8(p_.readAllStandardOutput());
        return int(text_.count(needle));
    }
    // This gives up when the deadline passes or the child stops running, checking for new output
    // every 50 ms.
    bool wait_for(const QString &needle, int times, int timeout_ms) {
        QDeadlineTimer deadline(timeout_ms);
        while (count(needle) < times) {
            if (deadline.hasExpired() || p_.state() != QProcess::Running) return false;
            p_.waitForReadyRead(50);
        }
        return true;
    }

private:
    QProcess &p_;
    QString text_;
};

int idle_window(const QString &bin, double seconds, bool with_strace) {
    QTemporaryDir home;
    QProcess window;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Its own home folder gives the window its own data folder and instance socket, so it cannot
    // hand over to a window that already runs and end at once.
    env.insert(QStringLiteral("HOME"), home.path());
    // Offscreen is used only where the caller has not chosen a platform.
    if (!env.contains(QStringLiteral("QT_QPA_PLATFORM")))
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    window.setProcessEnvironment(env);
    window.setStandardOutputFile(QProcess::nullDevice());
    window.setStandardErrorFile(QProcess::nullDevice());
    window.start(bin + QStringLiteral("/kiv-uploader"), {});
    if (!window.waitForStarted(10000)) {
        std::fprintf(stderr, "bench_idle: the window did not start\n");
        return 1;
    }
    // The first 3 s of start-up are left out of the measured CPU time.
    QThread::msleep(3000);
    const qint64 pid = window.processId();
    const double cpu_before = process_cpu_seconds(pid);
    const auto start = Clock::now();
    QThread::msleep(static_cast<unsigned long>(seconds * 1000));
    const double cpu = process_cpu_seconds(pid) - cpu_before;
    const double wall = kiv::bench::seconds_since(start);
    std::printf("window without a device: %.2f s of CPU in %.1f s = %.2f %% of a core\n", cpu, wall,
                100.0 * cpu / wall);
    std::fflush(stdout);

    if (with_strace) {
        if (QStandardPaths::findExecutable(QStringLiteral("strace")).isEmpty()) {
            std::printf("strace is not on the PATH: no system call counts\n");
        } else {
            QTemporaryDir out;
            const QString summary = out.filePath(QStringLiteral("strace.txt"));
            QProcess strace;
            strace.start(QStringLiteral("strace"), {QStringLiteral("-c"), QStringLiteral("-f"), QStringLiteral("-o"),
                                                    summary, QStringLiteral("-p"), QString::number(pid)});
            strace.waitForStarted(5000);
            QThread::msleep(6000);
            ::kill(pid_t(strace.processId()), SIGINT);
            strace.waitForFinished(10000);
            QFile file(summary);
            if (file.open(QIODevice::ReadOnly))
                std::printf("system calls of the window in 6 s (strace -c -f):\n%s", file.readAll().constData());
        }
    }
    // The window gets 5 s to end after terminate before it is killed.
    window.terminate();
    if (!window.waitForFinished(5000)) window.kill();
    return 0;
}

int plug_in_rounds(const QString &bin, int rounds) {
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("kiv-reader"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(bin + QStringLiteral("/kiv-device-sim"),
              {QStringLiteral("--link"), link, QStringLiteral("--store"), dir.filePath(QStringLiteral("store")),
               QStringLiteral("--replug-ms"), QStringLiteral("300")});
    Output sim_out(sim);
    // The simulator prints READY once it is up; the first one is awaited here.
    if (!sim_out.wait_for(QStringLiteral("READY"), 1, 10000)) {
        std::fprintf(stderr, "bench_idle: the simulator did not come up\n");
        return 1;
    }

    kiv::bench::FakeDeviceTree tree;
    // Port discovery now looks in the fake tree. Plugging in `reader` creates a node that leads to
    // the simulator's link.
    kiv::set_serial_device_folders(tree.folders());
    kiv::bench::FakeUsbPort reader;
    reader.node_target = link;

    std::mutex mutex;
    std::condition_variable changed;
    int connections = 0;
    Clock::time_point connected_at;
    QThread thread;
    auto client = std::make_unique<kiv::Client>(std::nullopt);  // the product's timings
    // The direct connection runs the lambda on the client's thread, so the mutex guards
    // `connections` and `connected_at`, which this thread reads.
    QObject::connect(
        client.get(), &kiv::Client::update_state, client.get(),
        [&](const kiv::ClientState &state) {
            if (state.state != kiv::ClientState::State::CONNECTED) return;
            std::lock_guard lock(mutex);
            ++connections;
            connected_at = Clock::now();
            changed.notify_all();
        },
        Qt::DirectConnection);
    // The client is moved before the thread starts, so start runs on that thread through
    // `started`.
    client->moveToThread(&thread);
    QObject::connect(&thread, &QThread::started, client.get(), &kiv::Client::start);
    thread.start();

    // A fixed seed repeats the same plug-in moments on every run, so runs can be compared.
    std::mt19937 random(7);
    std::uniform_int_distribution<int> moment_ms(200, 6000);  // anywhere in a 5 s search, or the next one
    std::vector<double> latencies;
    int status = 0;
    for (int round = 0; round < rounds; ++round) {
        while (client->state() != kiv::ClientState::State::SEARCHING) QThread::msleep(5);
        QThread::msleep(static_cast<unsigned long>(moment_ms(random)));
        const auto plugged_at = Clock::now();
        tree.plug(QStringLiteral("ttyACM0"), reader);
        std::unique_lock lock(mutex);
        // Each round expects exactly one new connection: round 0 waits for a count of 1, round 1
        // for 2. The predicate also guards against spurious wake-ups.
        if (!changed.wait_for(lock, std::chrono::seconds(15), [&] { return connections == round + 1; })) {
            std::fprintf(stderr, "bench_idle: round %d: not connected within 15 s\n", round + 1);
            status = 1;
            break;
        }
        // The time is taken from when the callback saw CONNECTED, not from when this thread woke.
        const double ms = std::chrono::duration<double, std::milli>(connected_at - plugged_at).count();
        lock.unlock();
        latencies.push_back(ms);
        std::printf("  round %2d: connected %.1f ms after the port appeared\n", round + 1, ms);
        std::fflush(stdout);
        tree.unplug(QStringLiteral("ttyACM0"));
        ::kill(pid_t(sim.processId()), SIGUSR1);
        if (!sim_out.wait_for(QStringLiteral("READY"), round + 2, 10000)) {
            std::fprintf(stderr, "bench_idle: the simulator did not come back\n");
            status = 1;
            break;
        }
    }
    if (!latencies.empty()) {
        const double worst = *std::max_element(latencies.begin(), latencies.end());
        std::printf("plug-in to connected over %zu rounds: median %.1f ms, worst %.1f ms\n", latencies.size(),
                    kiv::bench::median(latencies), worst);
    }
    kiv::Client *raw = client.get();
    // The client is stopped and its stop awaited, then its thread ends. Only then is the client
    // destroyed, so nothing on that thread still uses it.
    raw->stop(true).waitForFinished();
    thread.quit();
    thread.wait(10000);
    client.reset();
    sim.terminate();
    if (!sim.waitForFinished(3000)) sim.kill();
    return status;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("--help")) || args.contains(QStringLiteral("-h"))) {
        std::printf("usage: bench_idle [--seconds S] [--rounds N] [--strace]\n");
        return 0;
    }
    // The defaults are 20 s of idle measurement and 10 plug-in rounds.
    const double seconds = option(args, QStringLiteral("--seconds"), 20.0);
    const int rounds = int(option(args, QStringLiteral("--rounds"), 10));
    const QString bin = QCoreApplication::applicationDirPath();
    std::printf("load average before: %s\n", qPrintable(load_average()));
    std::fflush(stdout);
    int status = idle_window(bin, seconds, args.contains(QStringLiteral("--strace")));
    // The plug-in rounds run only if the idle window measurement succeeded.
    if (status == 0) status = plug_in_rounds(bin, rounds);
    std::printf("load average after: %s\n", qPrintable(load_average()));
    return status;
}
