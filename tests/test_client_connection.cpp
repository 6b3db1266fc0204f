// The device client's connection life over a real pseudo-terminal with the
// simulator: connect with a port override, the gate and the futures, the
// keep-alive, the loss of the port and the reconnection, mirror frames, stop.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "bench/support/fake_device_tree.h"
#include "src/serial/ports.h"
#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::ClientHarness;
using kiv::testsupport::LogCapture;
using kiv::testsupport::SimProcess;
using State = ClientState::State;

namespace {

// The process's open file descriptors.
QStringList open_descriptors() {
    QStringList out;
    for (const QFileInfo &fd : QDir(QStringLiteral("/proc/self/fd"))
                                   .entryInfoList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        out << fd.fileName() + QStringLiteral(" -> ") + fd.symLinkTarget();
    return out;
}

// Whether the terminal behind `path` is in exclusive mode: another open is
// refused (EBUSY), or, for a process that may open it all the same, the
// terminal says so itself.
bool terminal_exclusive(const QString &path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == EBUSY;
    int exclusive = 0;
    const bool asked = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0;
    ::close(fd);
    return asked && exclusive != 0;
}

QString own_program_name() {
    QFile comm(QStringLiteral("/proc/self/comm"));
    return comm.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(comm.readAll()).trimmed() : QString();
}

}  // namespace

class TestClientConnection : public QObject {
    Q_OBJECT
private slots:
    void connects_through_the_port_override() {
        LogCapture log;
        SimProcess sim;
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(h.state_changes(), (QList<State>{State::SEARCHING, State::CONNECTED}));
        QVERIFY(log.contains(QStringLiteral("Using port override: ") + sim.link()));
        QVERIFY(log.contains(QStringLiteral("Found Kiv Reader on port: ") + sim.link()));
        QVERIFY(log.contains(QStringLiteral("Client state: State.CONNECTED")));
        QCOMPARE(wait_value(h.client().commands().get_version()).value_or(QString()), QStringLiteral("1.0.0-sim"));
    }

    // A port that is not there: every NOT_FOUND record says so, in words a
    // window can show, and the log says it once, not once per attempt.
    void missing_override_port_retries_for_ever() {
        LogCapture log;
        QTemporaryDir dir;
        const QString port = dir.filePath(QStringLiteral("no-such-port"));
        ClientHarness h(port);
        h.start();
        QVERIFY(h.wait_until([&] { return h.count(State::NOT_FOUND) >= 3; }, 10000));
        for (const ClientState &record : h.records())
            if (record.state == State::NOT_FOUND) QCOMPARE(record.detail, QStringLiteral("Port %1 does not exist").arg(port));
        QCOMPARE(log.count(QStringLiteral(" - ERROR - Exception opening port ")), 1);
        QCOMPARE(log.count(QStringLiteral(" - INFO - Using port override: ")), 1);
        QVERIFY(log.count(QStringLiteral(" - DEBUG - Exception opening port ")) >= 2);
        const auto changes = h.state_changes();
        for (int i = 0; i + 1 < changes.size(); ++i) QVERIFY(changes[i] != changes[i + 1]);
        QCOMPARE(changes.first(), State::SEARCHING);
        QVERIFY(!changes.contains(State::CONNECTED));
    }

    // One program per port: a second client meets the port held, says by
    // whom, changes nothing for the first and keeps trying; it connects
    // once the first lets go, and the terminal is exclusive to whichever
    // holds it, and to nobody afterwards.
    void port_held_by_another_client() {
        SimProcess sim;
        QVERIFY(sim.start());
        auto first = std::make_unique<ClientHarness>(sim.link());
        first->start();
        QVERIFY(first->wait_for_state(State::CONNECTED));
        QVERIFY(terminal_exclusive(sim.link()));

        ClientHarness second(sim.link());
        second.start();
        QVERIFY(second.wait_until([&] { return second.count(State::NOT_FOUND) >= 3; }, 10000));
        QCOMPARE(second.client().port_in_use(),
                 QStringLiteral("The Kiv Reader's port %1 is in use by another program (%2, process %3).")
                     .arg(sim.link(), own_program_name())
                     .arg(QCoreApplication::applicationPid()));
        QVERIFY(!second.state_changes().contains(State::CONNECTED));
        // The first goes on as if alone.
        for (int i = 0; i < 3; ++i)
            QCOMPARE(wait_value(first->client().commands().get_version()).value_or(QString()),
                     QStringLiteral("1.0.0-sim"));
        QCOMPARE(first->count(State::DISCONNECTED), 0);

        first.reset();  // lets go of the port
        QVERIFY(second.wait_for_state(State::CONNECTED));
        QVERIFY(second.client().port_in_use().isEmpty());
        QCOMPARE(wait_value(second.client().commands().get_version()).value_or(QString()), QStringLiteral("1.0.0-sim"));
        second.shutdown();
        QVERIFY(!terminal_exclusive(sim.link()));
    }

    // Without a port override the client waits for the device's port to be
    // plugged in, and connects as soon as it is, again after an unplug.
    void device_plugged_in_while_searching_is_connected() {
        SimProcess sim({QStringLiteral("--replug-ms"), QStringLiteral("300")});
        QVERIFY(sim.start());
        kiv::bench::FakeDeviceTree tree;
        set_serial_device_folders(tree.folders());
        auto restore = qScopeGuard([] { set_serial_device_folders({}); });
        kiv::bench::FakeUsbPort reader;
        reader.node_target = sim.link();

        // The product's cadence at half, but its whole search of 5 s: a
        // search that slept its time out instead of waking would show.
        ClientTimings timings = kiv::testsupport::scaled_timings(0.5);
        timings.search_timeout_s = ClientTimings{}.search_timeout_s;
        const int woken_within_ms = int(timings.search_timeout_s * 1000 / 2);
        // The port comes while the search runs, not before it begins.
        constexpr int kIntoTheSearchMs = 300;
        ClientHarness h(std::nullopt, timings);
        h.start();
        for (int round = 1; round <= 2; ++round) {
            QVERIFY(h.wait_until([&] { return h.count(State::SEARCHING) == round; }, 10000));
            QTest::qWait(kIntoTheSearchMs);
            QVERIFY(tree.plug(QStringLiteral("ttyACM0"), reader));
            QVERIFY(h.wait_until([&] { return h.count(State::CONNECTED) == round; }, woken_within_ms));
            QCOMPARE(h.client().connected_port(), std::optional<QString>(tree.folders().dev + QStringLiteral("/ttyACM0")));
            QCOMPARE(wait_value(h.client().commands().get_version()).value_or(QString()), QStringLiteral("1.0.0-sim"));
            QVERIFY(tree.unplug(QStringLiteral("ttyACM0")));
            sim.unplug();
            QVERIFY(h.wait_until([&] { return h.count(State::DISCONNECTED) == round; }, 5000));
            QVERIFY(sim.wait_for_output(QStringLiteral("READY"), 5000));
        }
    }

    void refused_call_completes_at_once_with_the_empty_result() {
        LogCapture log;
        QTemporaryDir dir;
        ClientHarness h(dir.filePath(QStringLiteral("no-such-port")));
        // Not started: DISCONNECTED. The future is complete when the call returns
        // and a callback attached to it runs at once on this thread.
        auto f = h.client().commands().get_device_info();
        QVERIFY(f.isFinished());
        QVERIFY(!future_value(f).has_value());
        QThread *ran_on = nullptr;
        f.then(QtFuture::Launch::Sync, [&](std::optional<DeviceInfo> v) {
            QVERIFY(!v);
            ran_on = QThread::currentThread();
        });
        QCOMPARE(ran_on, QThread::currentThread());
        QVERIFY(h.client().stop().isFinished());
        QVERIFY(!wait_value(h.client().commands().get_connect()).has_value());
        // Every group of operations passes the same gate.
        QVERIFY(h.client().commands().program().isFinished());
        const auto download = h.client().files().file_get(QStringLiteral("a.json"));
        QVERIFY(download.isFinished() && !future_value(download));
        const auto update = h.client().firmware().update_firmware();
        QVERIFY(update.isFinished() && !future_value(update));
        QVERIFY(log.contains(QStringLiteral("Client is not connected")));
    }

    void call_on_the_client_thread_completes_inside_the_call() {
        // SERIAL is answered late, so that its future is still open when the
        // callback below is attached (an answer already in would run it here).
        SimProcess sim({QStringLiteral("--delay"), QStringLiteral("SERIAL=1000")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        bool finished_inside = false;
        QString version;
        QThread *callback_thread = nullptr;
        h.run_on_client_thread([&] {
            auto f = h.client().commands().get_version();
            finished_inside = f.isFinished();
            version = future_value(f).value_or(QString());
        });
        QVERIFY(finished_inside);
        QCOMPARE(version, QStringLiteral("1.0.0-sim"));
        // A callback attached from another thread runs on the client thread.
        auto serial = h.client().commands().get_serial_number();
        QVERIFY(!serial.isFinished());
        auto f = serial.then(QtFuture::Launch::Sync, [&](std::optional<QString>) {
            callback_thread = QThread::currentThread();
        });
        f.waitForFinished();
        QCOMPARE(callback_thread, &h.thread());
    }

    void keep_alive_runs_every_interval_but_not_while_mirroring() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--frame-ms"), QStringLiteral("5000")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QVERIFY(log.contains(QStringLiteral("Starting timer")));
        QVERIFY(h.wait_until([&] { return log.count(QStringLiteral("Client ->: CONNECT")) >= 3; }, 5000));
        QCOMPARE(wait_value(h.client().commands().set_mirror(true)), std::optional<bool>(true));
        QVERIFY(h.client().mirroring());
        const int before = log.count(QStringLiteral("Client ->: CONNECT"));
        // Observation window: several keep-alive intervals, in which none may go out.
        const int quiet_window_ms = 4 * h.client().timings().keep_alive_ms;
        QTest::qWait(quiet_window_ms);
        QCOMPARE(log.count(QStringLiteral("Client ->: CONNECT")), before);
        QCOMPARE(wait_value(h.client().commands().set_mirror(false)), std::optional<bool>(true));
        QVERIFY(h.wait_until([&] { return log.count(QStringLiteral("Client ->: CONNECT")) > before; }, 5000));
        QCOMPARE(h.count(State::DISCONNECTED), 0);
    }

    void unanswered_keep_alive_stops_and_reconnects() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--no-ack"), QStringLiteral("CONNECT")});
        QVERIFY(sim.start());
        // The keep-alive's wait for its answer shortened as its interval is.
        ClientTimings timings = kiv::testsupport::fast_client_timings();
        timings.connect_s = 0.5;
        ClientHarness h(sim.link(), timings);
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QVERIFY(log.wait_for(QStringLiteral("Failed to ping device"), 10000));
        QVERIFY(h.wait_until([&] { return h.count(State::CONNECTED) >= 2; }, 10000));
        const auto changes = h.state_changes();
        const int lost = int(changes.indexOf(State::DISCONNECTED));
        QVERIFY(lost > 0);
        QCOMPARE(changes.mid(lost, 3), (QList<State>{State::DISCONNECTED, State::SEARCHING, State::CONNECTED}));
    }

    void lost_port_gives_one_disconnect_and_a_reconnection() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--replug-ms"), QStringLiteral("1000")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        h.clear_records();
        sim.unplug();
        QVERIFY(h.wait_for_state(State::CONNECTED, 10000));
        const auto changes = h.state_changes();
        QCOMPARE(changes.count(State::DISCONNECTED), 1);
        QCOMPARE(changes.first(), State::DISCONNECTED);
        QCOMPARE(changes[1], State::SEARCHING);
        QCOMPARE(changes.last(), State::CONNECTED);
        QVERIFY(log.contains(QStringLiteral("Serial port disconnected")));
        QCOMPARE(wait_value(h.client().commands().get_connect()), std::optional<bool>(true));
    }

    // Every connection closes what it opened: after many losses of the port
    // (unplugged, or gone with a restart) and as many reconnections, the
    // process holds as many descriptors as after the first connection.
    void reconnections_leave_no_descriptor_open_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("unplugged") << false;
        QTest::newRow("restarted") << true;
    }
    void reconnections_leave_no_descriptor_open() {
        QFETCH(bool, restart);
        SimProcess sim({QStringLiteral("--replug-ms"), QStringLiteral("300"), QStringLiteral("--restart-ms"),
                        QStringLiteral("300")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        const QStringList before = open_descriptors();
        constexpr int kCycles = 12;
        for (int i = 1; i <= kCycles; ++i) {
            if (restart) {
                // The device may take its port away before its answer is
                // read (a slow machine): the restart's future still ends.
                QVERIFY(wait_value(h.client().commands().restart(), 5000).has_value());
            } else {
                sim.unplug();
            }
            // Gone, back, and answering again.
            QVERIFY(h.wait_until([&] { return sim.output().count(QStringLiteral("GONE")) == i; }, 10000));
            QVERIFY(h.wait_until([&] { return sim.output().count(QStringLiteral("READY")) == i + 1; }, 10000));
            QVERIFY(h.wait_until([&] { return wait_value(h.client().commands().get_connect(), 5000) == true; }, 15000));
        }
        QVERIFY(h.count(State::DISCONNECTED) >= kCycles);
        const QStringList after = open_descriptors();
        QVERIFY2(after.size() == before.size(),
                 qPrintable(QStringLiteral("before: %1\nafter: %2").arg(before.join(QStringLiteral(", ")),
                                                                        after.join(QStringLiteral(", ")))));
    }

    // Frames arrive whole; the log says once what they are, not once a frame.
    void mirror_frames_arrive_whole() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--frame-ms"), QStringLiteral("100")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().set_mirror(true)), std::optional<bool>(true));
        QVERIFY(h.wait_until([&] { return h.frames.size() >= 3; }, 5000));
        for (const QByteArray &frame : h.frames) QCOMPARE(frame.size(), 8192);
        QVERIFY(h.frames[0] != h.frames[1]);  // the simulator's picture moves
        QCOMPARE(log.count(QStringLiteral(" - INFO - Received 8192 byte frame buffer")), 1);
        QVERIFY(log.count(QStringLiteral(" - DEBUG - Received 8192 byte frame buffer\n")) >= 2);
        // Lines after the frames are read as lines again.
        QVERIFY(h.wait_until(
            [&] { return wait_value(h.client().commands().get_mirror()) == std::optional<bool>(true); }, 5000));
    }

    void shutdown_stop_closes_in_any_state_and_never_reconnects() {
        LogCapture log;
        SimProcess sim;
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        auto f = h.client().stop(true);
        QVERIFY(h.wait_until([&] { return f.isFinished(); }, 2000));
        QVERIFY(h.wait_for_state(State::DISCONNECTED, 2000));
        const int searches = h.count(State::SEARCHING);
        // Observation window: several retry pauses, in which no attempt may start.
        const int quiet_window_ms = 5 * h.client().timings().retry_ms;
        QTest::qWait(quiet_window_ms);
        QCOMPARE(h.count(State::SEARCHING), searches);
        QCOMPARE(h.last_state(), State::DISCONNECTED);
    }

    void ordinary_stop_reconnects() {
        SimProcess sim;
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        h.client().stop().waitForFinished();
        QVERIFY(h.wait_until([&] { return h.count(State::CONNECTED) >= 2; }, 5000));
        QCOMPARE(h.count(State::DISCONNECTED), 1);
    }
};

QTEST_GUILESS_MAIN(TestClientConnection)
#include "test_client_connection.moc"
