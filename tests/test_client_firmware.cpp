// The client's firmware update against the device simulator: PROGRAM drops the
// control port and shows a USB JTAG port, a fake esptool checks and flashes
// through it, progress is published, and the client finds the device again.
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "src/client/client.h"
#include "src/firmware/firmware.h"
#include "src/firmware/tool_settings.h"
#include "src/serial/ports.h"
#include "tests/support/captured_log.h"
#include "tests/support/client_harness.h"
#include "tests/support/firmware_fakes.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;
using State = ClientState::State;

namespace {

// The port search sees the simulator's programming port while it exists.
void show_sim_jtag_port(const SimProcess &sim) {
    // Replaces the port list with one that holds the simulator's programming port, with the USB
    // JTAG description and hardware id, only while its link exists; the check runs on every
    // listing, so the port comes and goes with the simulator.
    const QString jtag = sim.jtag_link();
    set_port_list_provider([jtag] {
        std::vector<PortInfo> ports;
        if (QFileInfo::exists(jtag))
            ports.push_back({jtag, QString::fromLatin1(kUsbJtagDescription),
                             QString::fromLatin1(kUsbJtagHwid) + QStringLiteral(" SER=F4:12 LOCATION=1-1:1.0"), {}});
        return ports;
    });
}

}  // namespace

class TestClientFirmware : public QObject {
    Q_OBJECT

private slots:
    // QTest runs this after every test function and every data row, so the port list provider and
    // the firmware package go back to their defaults before the next test.
    void cleanup() {
        set_port_list_provider({});
        set_firmware_package(QString());
    }

    void update_runs_and_the_client_reconnects_data() {
        QTest::addColumn<int>("verify_status");
        QTest::addColumn<int>("flash_status");
        QTest::addColumn<bool>("expected");
        QTest::addColumn<QList<int>>("progress");
        // verify_status 0 gives two esptool calls and no progress yet still succeeds; a
        // flash_status of 2 makes the update fail after progress 5 and 37.
        QTest::newRow("flashed") << 1 << 0 << true << QList<int>{5, 37, 100, 12, 64, 100};
        QTest::newRow("skipped") << 0 << 0 << true << QList<int>{};
        QTest::newRow("failed") << 1 << 2 << false << QList<int>{5, 37};
    }
    void update_runs_and_the_client_reconnects() {
        QFETCH(int, verify_status);
        QFETCH(int, flash_status);
        QFETCH(bool, expected);
        QFETCH(QList<int>, progress);

        SimProcess sim({QStringLiteral("--program-ms"), QStringLiteral("1500")});
        QVERIFY(sim.start());
        show_sim_jtag_port(sim);
        FakeEsptool::Behaviour behaviour;
        behaviour.verify_status = verify_status;
        behaviour.flash_status = flash_status;
        behaviour.progress = {5, 37, 100, 12, 64, 100};
        // A failing flash reports only the first two steps before it stops.
        if (flash_status != 0) behaviour.progress = {5, 37};
        FakeEsptool esptool(behaviour);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        // The package carries version 1.2.3, which the client logs later; its files sit under the
        // folder named fw.
        QVERIFY(write_zip(zip, firmware_files(standard_script_words(), "1.2.3"), QStringLiteral("fw")));
        set_firmware_package(zip);

        CapturedLog log({"src.client.client"});  // attached before the client thread logs
        ClientHarness harness(sim.link());
        harness.start();
        QVERIFY(harness.wait_for_state(State::CONNECTED));
        harness.clear_records();

        const auto future = harness.client().firmware().update_firmware();
        // The generous wait covers the simulator's 1500 ms switch to the programming port plus the
        // fake's esptool runs.
        QVERIFY(ClientHarness::wait_until([&] { return future.isFinished(); }, 40000));
        QCOMPARE(future_value(future), std::optional<bool>(expected));
        // The simulator printed JTAG, so it went into programming mode in every row, the skipped
        // one included.
        QVERIFY(sim.wait_for_output(QStringLiteral("JTAG"), 1000));

        // esptool ran against the programming port.
        const auto calls = esptool.calls();
        QVERIFY(!calls.isEmpty());
        // The first call targets the programming port and asks esptool not to reset the device
        // afterwards.
        QCOMPARE(calls.constFirst().mid(0, 4), (QStringList{"--after", "no_reset", "-p", sim.jtag_link()}));
        QCOMPARE(calls.size(), verify_status == 0 ? 2 : 3);

        // Afterwards the client finds the device again.
        QVERIFY(harness.wait_for_state(State::CONNECTED, 20000));
        QList<int> published;
        for (const ClientState &record : harness.records())
            if (record.state == State::UPDATING_FIRMWARE && record.progress != 0) published.append(record.progress);
        QCOMPARE(published, progress);
        const auto changes = harness.state_changes();
        // QList::value gives a default State when the index is out of range, so a missing state
        // fails the comparison instead of reading past the end.
        QCOMPARE(changes.value(0), State::UPDATING_FIRMWARE);
        const qsizetype left = changes.lastIndexOf(State::UPDATING_FIRMWARE);
        // The last UPDATING_FIRMWARE must be followed straight by DISCONNECTED, the control port
        // having gone during programming.
        QCOMPARE(changes.value(left + 1), State::DISCONNECTED);
        QCOMPARE(changes.constLast(), State::CONNECTED);
        // On failure the whole captured log is printed.
        QVERIFY2(log.lines().contains(QStringLiteral("INFO Updating Firmware")), qPrintable(log.text()));
        QVERIFY(log.lines().contains(QStringLiteral("DEBUG Updating firmware version to 1.2.3")));
        if (!progress.isEmpty()) QVERIFY(log.lines().contains(QStringLiteral("DEBUG Updating firmware progress to 37%")));

    }

    // A package that cannot be flashed, or no esptool, is found out before
    // PROGRAM: the device stays connected and answers as before.
    void checks_come_before_programming_mode_data() {
        QTest::addColumn<bool>("package_sound");
        QTest::addColumn<QString>("logged");
        // One row gives a package that is not a ZIP archive; the other gives a valid package but
        // an esptool path that does not exist.
        QTest::newRow("notes for a package") << false
                                             << "notes.txt cannot be used: it is not a ZIP archive";
        QTest::newRow("no esptool") << true
                                    << "esptool was not found; install it or name its program in KIV_ESPTOOL";
    }
    void checks_come_before_programming_mode() {
        QFETCH(bool, package_sound);
        QFETCH(QString, logged);
        SimProcess sim;
        QVERIFY(sim.start());
        show_sim_jtag_port(sim);
        QTemporaryDir dir;
        const QString package = dir.filePath(package_sound ? QStringLiteral("fw.zip") : QStringLiteral("notes.txt"));
        if (package_sound) {
            QVERIFY(write_zip(package, firmware_files(standard_script_words(), "1.2.3")));
        } else {
            QFile notes(package);
            QVERIFY(notes.open(QIODevice::WriteOnly) && notes.write("some notes\n") > 0);
        }
        set_firmware_package(package);
        // Only the bad-package row installs a FakeEsptool, so there the package check alone can
        // fail.
        std::optional<FakeEsptool> esptool;
        if (package_sound) {
            set_tool_program(Tool::Esptool, dir.filePath(QStringLiteral("no-such-esptool")));
        } else {
            esptool.emplace();
        }
        // Puts the esptool program back to its default when the test returns, even after a failed
        // check.
        auto restore = qScopeGuard([] { set_tool_program(Tool::Esptool, QString()); });

        CapturedLog log({"src.client.client"});
        ClientHarness harness(sim.link());
        harness.start();
        QVERIFY(harness.wait_for_state(State::CONNECTED));
        harness.clear_records();

        const auto future = harness.client().firmware().update_firmware();
        QVERIFY(ClientHarness::wait_until([&] { return future.isFinished(); }, 20000));
        QCOMPARE(future_value(future), std::optional<bool>(false));
        QVERIFY2(log.text().contains(logged), qPrintable(log.text()));
        // Nothing changed: no state record, the device still on its control
        // port and answering; it never saw PROGRAM.
        QCOMPARE(wait_value(harness.client().commands().get_version()).value_or(QString()),
                 QStringLiteral("1.0.0-sim"));
        // The records were cleared once connected, so an empty list means the failed update
        // published no state at all.
        QCOMPARE(harness.state_changes(), QList<State>{});
        QCOMPARE(harness.client().state(), State::CONNECTED);
        // Neither JTAG nor GONE in the simulator's output means it never received PROGRAM.
        QVERIFY(!sim.output().contains(QStringLiteral("JTAG")));
        QVERIFY(!sim.output().contains(QStringLiteral("GONE")));
        if (esptool) QVERIFY(esptool->calls().isEmpty());
    }

    void missing_programming_port_gives_no_value() {
        SimProcess sim({QStringLiteral("--program-ms"), QStringLiteral("1000")});
        QVERIFY(sim.start());
        // The port list is always empty, so the programming port is never found.
        set_port_list_provider([] { return std::vector<PortInfo>{}; });
        FakeEsptool esptool;
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        QVERIFY(write_zip(zip, firmware_files(standard_script_words(), "1.2.3")));
        set_firmware_package(zip);
        CapturedLog log({"src.client.client"});  // attached before the client thread logs
        ClientHarness harness(sim.link());
        harness.start();
        QVERIFY(harness.wait_for_state(State::CONNECTED));
        harness.clear_records();

        const auto future = harness.client().firmware().update_firmware();
        QVERIFY(ClientHarness::wait_until([&] { return future.isFinished(); }, 20000));
        // The future holds exactly one result and it is empty, not false, which is how a missing
        // programming port differs from a failed flash.
        QVERIFY(future.resultCount() == 1 && !future.result().has_value());
        QVERIFY(log.lines().contains(QStringLiteral("ERROR Tester JTAG not found during firmware update")));
        // The client passes through NOT_FOUND, then connects again once the simulator is back on
        // its control port.
        QVERIFY(ClientHarness::wait_until([&] { return harness.state_changes().contains(State::NOT_FOUND); }, 5000));
        QVERIFY(esptool.calls().isEmpty());
        QVERIFY(harness.wait_for_state(State::CONNECTED, 20000));
    }
};

QTEST_GUILESS_MAIN(TestClientFirmware)
#include "test_client_firmware.moc"
