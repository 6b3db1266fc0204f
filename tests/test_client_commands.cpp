// The command set against the simulator: answers parsed into their values,
// malformed answers giving each operation's failure value, the mirror flag,
// the screenshot's raw read, restart and program.
#include <QFileInfo>
#include <QTest>

#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::ClientHarness;
using kiv::testsupport::LogCapture;
using kiv::testsupport::SimProcess;
using State = ClientState::State;
using Battery = std::pair<double, double>;

namespace {

// Owns one simulator process and the harness connected to it; the harness stays null until start()
// succeeds, so client() and commands() may only be called after a successful start().
struct Connected {
    SimProcess sim;
    std::unique_ptr<ClientHarness> h;
    explicit Connected(QStringList options = {}, ClientTimings t = kiv::testsupport::fast_client_timings())
        : sim(std::move(options)), timings(t) {}
    // Declared after sim and h but set from the constructor's argument, and read only in start()
    // when the harness is built.
    ClientTimings timings;
    // Returns false without creating a harness if the simulator fails to launch; otherwise it
    // reports whether the client reached CONNECTED within the harness's wait.
    bool start() {
        if (!sim.start()) return false;
        h = std::make_unique<ClientHarness>(sim.link(), timings);
        h->start();
        return h->wait_for_state(State::CONNECTED);
    }
    Client &client() { return h->client(); }
    DeviceCommands &commands() { return h->client().commands(); }
};

}  // namespace

class TestClientCommands : public QObject {
    Q_OBJECT
private slots:
    // Uses the simulator's default answers, so every value checked here is what an unaltered
    // simulator reports.
    void answers_are_parsed() {
        Connected c;
        QVERIFY(c.start());
        DeviceCommands &cl = c.client().commands();
        QCOMPARE(wait_value(cl.get_battery()), std::optional<Battery>(Battery{3.97, 81.5}));
        QCOMPARE(wait_value(cl.get_bootreason()), std::optional<QString>(QStringLiteral("POWERON_RESET")));
        QCOMPARE(wait_value(cl.get_version()), std::optional<QString>(QStringLiteral("1.0.0-sim")));
        QCOMPARE(wait_value(cl.get_serial_number()), std::optional<QString>(QStringLiteral("KIVSIM0001")));
        QCOMPARE(wait_value(cl.get_usb_power()), std::optional<bool>(true));
        using D = DeviceCommands;
        // Each entry is a pointer to a DeviceCommands member taking no arguments, called through
        // cl.*op; every one of these acknowledged commands must resolve to true.
        for (auto op : {&D::get_connect, &D::remote_up, &D::remote_down, &D::remote_left, &D::remote_right,
                        &D::remote_enter, &D::remote_back, &D::remote_unpair, &D::allow_off, &D::sleep_off,
                        &D::enable_logging, &D::disable_logging}) {
            QCOMPARE(wait_value((cl.*op)()), std::optional<bool>(true));
        }
        const auto info = wait_value(cl.get_device_info());
        QVERIFY(info);
        // The first item must be FREE_SPACE, so items() keeps the pairs in a fixed order rather
        // than only offering lookup.
        QCOMPARE(info->items().first(), (std::pair<QString, QString>{"FREE_SPACE", "SIMULATOR"}));
        QCOMPARE(info->value(QStringLiteral("MODEL")), std::optional<QString>(QStringLiteral("SIMULATOR")));
        // An empty store yields an empty list, not an absent value, so the caller can tell "no
        // files" from a failed listing.
        QCOMPARE(wait_value(cl.file_list()), std::optional<QStringList>(QStringList()));
        QVERIFY(c.sim.put_in_store(QStringLiteral("a.epub"), "x"));
        QVERIFY(c.sim.put_in_store(QStringLiteral("b.json"), "y"));
        QCOMPARE(wait_value(cl.file_list()), std::optional<QStringList>(QStringList{"a.epub", "b.json"}));
        // The listing under /books stays empty even though files were just put in the store.
        QCOMPARE(wait_value(cl.file_list(QStringLiteral("/books"))), std::optional<QStringList>(QStringList()));
    }

    // Each row starts the simulator with --answer replacing one reply. The expected column is the
    // printed form built in the test below, so "" stands for an empty list or empty device info.
    void malformed_answers_give_the_failure_value_data() {
        QTest::addColumn<QString>("answer");   // --answer option
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");  // printed form of the value
        QTest::newRow("battery three fields") << "BATT=a:1 b:2 c:3" << "battery" << "0,0";
        QTest::newRow("battery no colon") << "BATT=a1 b:2" << "battery" << "0,0";
        // Only the text between the first and second colon is read, so "v:3.5:x" gives 3.5 and
        // "p:7" gives 7.
        QTest::newRow("battery second colon") << "BATT=v:3.5:x p:7" << "battery" << "3.5,7";
        QTest::newRow("info one pair") << "DEVICE_INFO=FREE_SPACE,1250000" << "info" << "FREE_SPACE=1250000";
        QTest::newRow("info trailing semicolon") << "DEVICE_INFO=FREE_SPACE,1;A,2;" << "info" << "";
        // The later value 3 for A replaces the earlier 1, and B keeps its 2.
        QTest::newRow("info duplicate key") << "DEVICE_INFO=A,1;B,2;A,3" << "info" << "A=3;B=2";
        QTest::newRow("info two commas") << "DEVICE_INFO=A,1,2" << "info" << "";
        QTest::newRow("listing error") << "FILE LS /=Error" << "list" << "";
        // The two blanks produce an empty entry between a and b, which the "|" join renders as
        // "||".
        QTest::newRow("listing double blank") << "FILE LS /=a  b" << "list" << "a||b";
        QTest::newRow("mirror not a number") << "MIRROR=yes" << "mirror" << "false";
        QTest::newRow("usb power zero") << "USBPWR=0" << "usb" << "false";
        QTest::newRow("bare echo is the empty text") << "VERSION=" << "version" << "";
    }
    // Dispatches on the operation name; got stays empty for a name that matches no branch. Every
    // branch except version first requires a value to be present, so these cases must still yield
    // a value, just the failure one.
    void malformed_answers_give_the_failure_value() {
        QFETCH(QString, answer);
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        Connected c({QStringLiteral("--answer"), answer});
        QVERIFY(c.start());
        DeviceCommands &cl = c.client().commands();
        QString got;
        if (operation == QLatin1String("battery")) {
            const auto v = wait_value(cl.get_battery());
            QVERIFY(v);
            // QString::arg(double) prints in its general format, so a failed battery read of 0.0
            // and 0.0 appears as "0,0" and 3.5 and 7.0 appear as "3.5,7".
            got = QStringLiteral("%1,%2").arg(v->first).arg(v->second);
        } else if (operation == QLatin1String("info")) {
            const auto v = wait_value(cl.get_device_info());
            QVERIFY(v);
            QStringList parts;
            // Each pair is rendered as key=value and the pairs are joined with ';'. Empty device
            // info therefore prints as "", which the rejected rows expect.
            for (const auto &[k, val] : v->items()) parts << k + QLatin1Char('=') + val;
            got = parts.join(QLatin1Char(';'));
        } else if (operation == QLatin1String("list")) {
            const auto v = wait_value(cl.file_list());
            QVERIFY(v);
            got = v->join(QStringLiteral("|"));
        } else if (operation == QLatin1String("mirror")) {
            const auto v = wait_value(cl.get_mirror());
            QVERIFY(v);
            got = *v ? QStringLiteral("true") : QStringLiteral("false");
        } else if (operation == QLatin1String("usb")) {
            const auto v = wait_value(cl.get_usb_power());
            QVERIFY(v);
            got = *v ? QStringLiteral("true") : QStringLiteral("false");
        } else if (operation == QLatin1String("version")) {
            // "VERSION " answered as the bare echo: the empty text, not absent.
            got = wait_value(cl.get_version()).value_or(QStringLiteral("absent"));
        }
        QCOMPARE(got, expected);
    }

    // The client's mirroring() flag must follow each acknowledged set_mirror call: on after true,
    // off after false.
    void mirror_flag_follows_the_device() {
        Connected c({QStringLiteral("--frame-ms"), QStringLiteral("5000")});
        QVERIFY(c.start());
        Client &cl = c.client();
        QCOMPARE(wait_value(cl.commands().set_mirror(true)), std::optional<bool>(true));
        QVERIFY(cl.mirroring());
        QCOMPARE(wait_value(cl.commands().get_mirror()), std::optional<bool>(true));
        QCOMPARE(wait_value(cl.commands().set_mirror(false)), std::optional<bool>(true));
        QVERIFY(!cl.mirroring());
    }

    void failed_mirror_off_keeps_the_flag() {
        // --no-ack makes the simulator leave "MIRROR 0" unanswered, so switching mirroring off
        // fails while switching it on still succeeds.
        Connected c({QStringLiteral("--no-ack"), QStringLiteral("MIRROR 0"), QStringLiteral("--frame-ms"),
                     QStringLiteral("5000")});
        QVERIFY(c.start());
        QCOMPARE(wait_value(c.commands().set_mirror(true)), std::optional<bool>(true));
        // The failed switch-off resolves to false, and the flag checked next must still be on.
        QCOMPARE(wait_value(c.commands().set_mirror(false)), std::optional<bool>(false));
        QVERIFY(c.client().mirroring());
    }

    void screenshot_reads_its_raw_bytes() {
        Connected c;
        QVERIFY(c.start());
        const auto shot = wait_value(c.commands().get_screenshot());
        QVERIFY(shot);
        // The default simulator sends a screenshot of 8192 bytes.
        QCOMPARE(shot->size(), 8192);
        // The reader was released: the next exchange works.
        QCOMPARE(wait_value(c.commands().get_connect()), std::optional<bool>(true));
    }

    void screenshot_without_a_count_releases_the_reader() {
        // A count that is not a number gives an empty byte array rather than an absent value, and
        // the following get_connect proves the reader was released.
        Connected c({QStringLiteral("--answer"), QStringLiteral("SCREENSHOT=many")});
        QVERIFY(c.start());
        QCOMPARE(wait_value(c.commands().get_screenshot()), std::optional<QByteArray>(QByteArray()));
        QCOMPARE(wait_value(c.commands().get_connect()), std::optional<bool>(true));
    }

    // The device answers RESTART and takes its port away a moment later; the
    // client connects again only to the port that comes back, once, even when
    // its reconnection starts at once (as it does after a long connection).
    void restart_stops_and_reconnects_to_the_rebooted_device() {
        ClientTimings at_once = kiv::testsupport::fast_client_timings();
        // A zero retry delay makes the client try to reconnect at once, the case in which it must
        // still wait for the rebooted port.
        at_once.retry_after_s = 0.0;
        Connected c({QStringLiteral("--restart-ms"), QStringLiteral("500")}, at_once);
        QVERIFY(c.start());
        // Clearing the records first means the counts below see only the restart's changes.
        c.h->clear_records();
        QCOMPARE(wait_value(c.commands().restart()), std::optional<bool>(true));
        QVERIFY(c.sim.wait_for_output(QStringLiteral("GONE"), 5000));
        // A second "READY " line shows the simulator has come back after its reboot.
        QVERIFY(c.h->wait_until([&] { return c.sim.output().count(QStringLiteral("READY ")) == 2; }, 5000));
        QVERIFY(c.h->wait_for_state(State::CONNECTED));
        // SW_RESET, unlike the POWERON_RESET of a fresh start, shows the client is talking to the
        // rebooted device.
        QCOMPARE(wait_value(c.commands().get_bootreason()), std::optional<QString>(QStringLiteral("SW_RESET")));
        QCOMPARE(c.h->state_changes().first(), State::DISCONNECTED);
        // Exactly one disconnect and one reconnect: the client must not cycle on the vanishing
        // port.
        QCOMPARE(c.h->count(State::DISCONNECTED), 1);
        QCOMPARE(c.h->count(State::CONNECTED), 1);
    }

    void unanswered_restart_still_stops() {
        Connected c({QStringLiteral("--no-ack"), QStringLiteral("RESTART")});
        QVERIFY(c.start());
        c.h->clear_records();
        // With RESTART unacknowledged the call resolves to false, yet the client still drops the
        // connection first and later reaches CONNECTED again.
        QCOMPARE(wait_value(c.commands().restart()), std::optional<bool>(false));
        QVERIFY(c.h->wait_until([&] { return c.h->count(State::CONNECTED) >= 1; }, 10000));
        QCOMPARE(c.h->state_changes().first(), State::DISCONNECTED);
    }

    void program_closes_the_port_and_the_device_shows_its_programming_port() {
        Connected c({QStringLiteral("--program-ms"), QStringLiteral("60000")});
        QVERIFY(c.start());
        // Blocks until program()'s result is ready; by then the port should be closed.
        c.commands().program().waitForFinished();
        QVERIFY(c.sim.wait_for_output(QStringLiteral("JTAG /dev/"), 5000));
        // The path reported by jtag_link() must exist as a file once the simulator announces its
        // programming port.
        QVERIFY(QFileInfo::exists(c.sim.jtag_link()));
        QVERIFY(c.h->wait_until([&] { return !c.client().channel_running(); }, 2000));
        // Only the channel stops; program() leaves the state at CONNECTED.
        QCOMPARE(c.client().state(), State::CONNECTED);  // the caller sets the state
    }

    void unsolicited_lines_are_logged_and_ignored() {
        LogCapture log;
        // --noise-ms makes the simulator send lines nobody asked for.
        Connected c({QStringLiteral("--noise-ms"), QStringLiteral("30")});
        QVERIFY(c.start());
        QVERIFY(log.wait_for(QStringLiteral("kiv: idle tick"), 5000));
        // Unsolicited lines are logged with an "(async)" mark and must not disturb the connection
        // state.
        QVERIFY(log.contains(QStringLiteral("(async)")));
        QCOMPARE(c.client().state(), State::CONNECTED);
    }
};

// Runs the test class under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestClientCommands)
#include "test_client_commands.moc"
