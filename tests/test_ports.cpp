// Port selection over fed port lists: the reader's control and logging ports on
// every platform, the Windows interface ordering and serial-number skip, the
// USB JTAG port, and the waits' timing; the Linux enumeration over a stand-in
// device tree, and the waits that wake on its hot-plug events.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <future>

#include "src/logging_config/logging_config.h"
#include "bench/support/fake_device_tree.h"
#include "src/serial/ports.h"
#include "tests/support/client_harness.h"

using namespace kiv;
using namespace kiv::testsupport;
using kiv::bench::FakeDeviceTree;
using kiv::bench::FakeUsbPort;

// Registers these types with Qt's meta-type system so that QTest::addColumn and QFETCH can carry
// them as data columns in the data-driven tests below.
Q_DECLARE_METATYPE(std::vector<kiv::PortInfo>)
Q_DECLARE_METATYPE(std::vector<kiv::WmiSerialPort>)
Q_DECLARE_METATYPE(kiv::PortPlatform)

namespace {

// Builds a PortInfo in field order: device, description, hwid, serial. The hwid defaults to "n/a",
// which is also one of the two hwid forms that system_enumeration_answers accepts.
PortInfo port(const QString &device, const QString &description, const QString &hwid = QStringLiteral("n/a"),
              const QString &serial = {}) {
    return PortInfo{device, description, hwid, serial};
}

// Selection matches these descriptions by case-sensitive containment. In the data rows, "Kiv
// Reader (log)" counts as a reader and "kiv reader" does not.
const QString kReader = QStringLiteral("Kiv Reader");
const QString kJtag = QStringLiteral("USB JTAG/serial debug unit");

}  // namespace

class TestPorts : public QObject {
    Q_OBJECT

    LogCapture log_;

    // The checks only ask whether the captured text contains a line. They rely on the format " -
    // <logger> - <LEVEL> - <message>".
    QString log_text() const { return log_.text(); }

private slots:
    // QtTest runs cleanup after every test function. Resetting the three overrides here keeps a
    // provider from one test out of the next, including the one in wait_gives_up_after_timeout
    // that captures a local counter by reference.
    void cleanup() {
        set_port_list_provider({});
        set_wmi_query_provider({});
        set_serial_device_folders({});
    }

    void reader_ports_by_description_data() {
        QTest::addColumn<std::vector<PortInfo>>("ports");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("logging");

        // The input lists ACM1 first, yet ACM0 is the control port. The selected list is ordered
        // by device text, so the first entry is control and the second is logging.
        QTest::newRow("two interfaces") << std::vector<PortInfo>{port("/dev/ttyACM1", kReader),
                                                                 port("/dev/ttyACM0", kReader)}
                                        << "/dev/ttyACM0" << "/dev/ttyACM1";
        // With only one reader port, index 1 has nothing, so the logging expectation is the empty
        // string.
        QTest::newRow("single interface") << std::vector<PortInfo>{port("/dev/ttyACM3", kReader)} << "/dev/ttyACM3"
                                          << "";
        QTest::newRow("none") << std::vector<PortInfo>{port("/dev/ttyS0", "n/a")} << "" << "";
        // In text order, "/dev/ttyACM10" comes before "/dev/ttyACM2" because '1' < '2' at the
        // first character that differs. So ACM10 is control and ACM2 is logging.
        QTest::newRow("text order, not number order")
            << std::vector<PortInfo>{port("/dev/ttyACM2", kReader), port("/dev/ttyACM10", kReader)}
            << "/dev/ttyACM10" << "/dev/ttyACM2";
        // The JTAG port and the lower-case "kiv reader" are dropped. ACM4 and ACM5 remain, in text
        // order, so ACM4 is control and ACM5 is logging.
        QTest::newRow("description contains the name, other devices ignored")
            << std::vector<PortInfo>{port("/dev/ttyACM0", kJtag), port("/dev/ttyACM5", "Kiv Reader (log)"),
                                     port("/dev/ttyACM1", "kiv reader"), port("/dev/ttyACM4", kReader)}
            << "/dev/ttyACM4" << "/dev/ttyACM5";
    }

    void reader_ports_by_description() {
        QFETCH(std::vector<PortInfo>, ports);
        QFETCH(QString, control);
        QFETCH(QString, logging);
        // Maps nullopt to an empty string, so a missing port compares equal to the "" rows.
        auto as_text = [](const std::optional<QString> &p) { return p.value_or(QString()); };
        for (const auto platform : {PortPlatform::Linux, PortPlatform::Mac}) {
            // Linux and Mac share description-based selection. The empty third argument is the WMI
            // record list, which only the Windows path uses.
            const QStringList list = select_kivreader_ports(platform, ports, {});
            QCOMPARE(as_text(port_by_index(list, 0)), control);
            QCOMPARE(as_text(port_by_index(list, 1)), logging);
        }
        // The live searches read the same list from the enumeration.
        set_port_list_provider([ports] { return ports; });
        QCOMPARE(as_text(find_kivreader_control_port()), control);
        QCOMPARE(as_text(find_kivreader_logging_port()), logging);
    }

    void windows_ports_by_interface_data() {
        QTest::addColumn<std::vector<WmiSerialPort>>("records");
        QTest::addColumn<std::vector<PortInfo>>("ports");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("logged");

        // The two ids differ only in MI_00 versus MI_02. The Windows selection orders ports by
        // that interface number, not by the order the records arrive in.
        const QString mi0 = QStringLiteral("USB\\VID_303A&PID_4002&MI_00\\7&1A2B&0&0000");
        const QString mi2 = QStringLiteral("USB\\VID_303A&PID_4002&MI_02\\7&1A2B&0&0002");
        // Each of these ports carries serial "KIVREADER", the serial that find_windows_com_ports
        // is asked for below.
        const auto ours = [](const QString &com) { return port(com, kReader, "n/a", "KIVREADER"); };

        // The records give COM7 (MI_02) before COM9 (MI_00). The result is COM9 then COM7. The log
        // line quotes COM7's id exactly as found.
        QTest::newRow("interface order whatever WMI's order")
            << std::vector<WmiSerialPort>{{"COM7", mi2}, {"COM9", mi0}}
            << std::vector<PortInfo>{ours("COM7"), ours("COM9")} << QStringList{"COM9", "COM7"}
            << "Found COM port: COM7 " + mi2;
        // COM3 is dropped because its serial OTHER1 is not KIVREADER. The skip line names both
        // values.
        QTest::newRow("foreign serial number skipped")
            << std::vector<WmiSerialPort>{{"COM3", mi0}, {"COM4", mi2}}
            << std::vector<PortInfo>{port("COM3", "x", "n/a", "OTHER1"), ours("COM4")} << QStringList{"COM4"}
            << "Skipping COM3 (KIVREADER != OTHER1)";
        // COM1 has no id and is logged with "None". COM2's id has PID 1001 rather than 4002. Both
        // are dropped, leaving only COM5.
        QTest::newRow("other device and missing id skipped")
            << std::vector<WmiSerialPort>{{"COM1", std::nullopt},
                                          {"COM2", QStringLiteral("USB\\VID_303A&PID_1001\\5")},
                                          {"COM5", mi0}}
            << std::vector<PortInfo>{ours("COM1"), ours("COM2"), ours("COM5")} << QStringList{"COM5"}
            << "Found COM port: COM1 None";
        // COM8's id has no MI_ part, so it goes after COM6 (MI_02) even though it is listed first.
        // The log check is a substring test, so only the start of COM8's line is fixed.
        QTest::newRow("no interface number sorts last")
            << std::vector<WmiSerialPort>{{"COM8", QStringLiteral("USB\\VID_303A&PID_4002\\KIVREADER")},
                                          {"COM6", mi2}}
            << std::vector<PortInfo>{ours("COM8"), ours("COM6")} << QStringList{"COM6", "COM8"}
            << "Found COM port: COM8";
    }

    void windows_ports_by_interface() {
        QFETCH(std::vector<WmiSerialPort>, records);
        QFETCH(std::vector<PortInfo>, ports);
        QFETCH(QStringList, expected);
        QFETCH(QString, logged);
        QCOMPARE(select_kivreader_ports(PortPlatform::Windows, ports, records), expected);
        // The expected line must come from the src.serial.ports logger at INFO level.
        QVERIFY2(log_text().contains(QStringLiteral(" - src.serial.ports - INFO - ") + logged), qPrintable(logged));

        // The same through the replaceable WMI query and enumeration.
        set_wmi_query_provider([records] { return records; });
        set_port_list_provider([ports] { return ports; });
        // The same expectation goes through the injected WMI and enumeration providers. VID and
        // PID are passed as hex text.
        QCOMPARE(find_windows_com_ports("303A", "4002", QStringLiteral("KIVREADER")), expected);
    }

    void jtag_port_data() {
        QTest::addColumn<PortPlatform>("platform");
        QTest::addColumn<std::vector<PortInfo>>("ports");
        QTest::addColumn<QString>("expected");

        // On Linux, both JTAG entries match by description. ACM1 wins over ACM3 as the first in
        // text order, and the reader port is ignored.
        const QString jtag_hwid = format_usb_hwid(0x303A, 0x1001, "F4:12:FA:00:11:22", "1-2:1.0");
        QTest::newRow("linux, by description")
            << PortPlatform::Linux
            << std::vector<PortInfo>{port("/dev/ttyACM3", kJtag, jtag_hwid), port("/dev/ttyACM1", kJtag, jtag_hwid),
                                     port("/dev/ttyACM0", kReader)}
            << "/dev/ttyACM1";
        // On Mac, only the description counts. usbmodem1 carries the JTAG hwid but is skipped,
        // while usbmodem2 is chosen even though its hwid is "n/a".
        QTest::newRow("mac, description only")
            << PortPlatform::Mac
            << std::vector<PortInfo>{port("/dev/cu.usbmodem1", "other", jtag_hwid),
                                     port("/dev/cu.usbmodem2", kJtag)}
            << "/dev/cu.usbmodem2";
        // On Windows, matching is by hardware id. COM3 has the JTAG description but PID 4002, so
        // it is skipped. COM4 comes before COM9 in text order.
        QTest::newRow("windows, by hardware id")
            << PortPlatform::Windows
            << std::vector<PortInfo>{port("COM9", "USB Serial Device", jtag_hwid),
                                     port("COM4", "USB Serial Device", jtag_hwid),
                                     port("COM3", kJtag, format_usb_hwid(0x303A, 0x4002, {}, {}))}
            << "COM4";
        // With no match, the list is empty, port_by_index yields nullopt, and value_or gives "".
        QTest::newRow("none") << PortPlatform::Linux << std::vector<PortInfo>{port("/dev/ttyACM0", kReader)} << "";
    }

    void jtag_port() {
        QFETCH(PortPlatform, platform);
        QFETCH(std::vector<PortInfo>, ports);
        QFETCH(QString, expected);
        // In these rows, the one-argument port_by_index yields the first entry of the ordered
        // list.
        QCOMPARE(port_by_index(select_usb_jtag_ports(platform, ports)).value_or(QString()), expected);
    }

    void hardware_id_text() {
        // The text is "USB VID:PID=" with four upper-case hex digits each, then " SER=" and "
        // LOCATION=". The next case shows that both parts are left out when their text is empty.
        QCOMPARE(format_usb_hwid(0x303A, 0x1001, "AB:CD", "1-2:1.0"),
                 QStringLiteral("USB VID:PID=303A:1001 SER=AB:CD LOCATION=1-2:1.0"));
        QCOMPARE(format_usb_hwid(0x303A, 0x4002, {}, {}), QStringLiteral("USB VID:PID=303A:4002"));
        // With a serial but no location, the text still contains kUsbJtagHwid.
        QVERIFY(format_usb_hwid(0x303A, 0x1001, "x", {}).contains(QLatin1String(kUsbJtagHwid)));
    }

    void wait_with_zero_timeout_searches_once() {
        int calls = 0;
        // Even with a zero timeout, the search runs exactly once before the wait gives up.
        const auto found = wait_for_not_none(
            [&]() -> std::optional<QString> {
                ++calls;
                return std::nullopt;
            },
            0);
        QVERIFY(!found);
        QCOMPARE(calls, 1);
    }

    void port_appearing_mid_wait_is_returned_promptly() {
        using clock = std::chrono::steady_clock;
        // Until appears_at, the list holds only ttyS0. After it, ACM7 is the only reader port, so
        // it becomes control, while the JTAG port ACM0 is not a candidate.
        const auto appears_at = clock::now() + std::chrono::milliseconds(700);
        set_port_list_provider([appears_at] {
            if (clock::now() < appears_at) return std::vector<PortInfo>{port("/dev/ttyS0", "n/a")};
            return std::vector<PortInfo>{port("/dev/ttyACM0", kJtag), port("/dev/ttyACM7", kReader)};
        });
        const auto found = wait_for_kivreader_control_port(3.0);
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - appears_at);
        QCOMPARE(found, std::optional<QString>(QStringLiteral("/dev/ttyACM7")));
        // A negative delay would mean the port was returned before the provider could list it.
        QVERIFY(late.count() >= 0);
        // This bound allows one 0.1 s polling step plus scheduling slack after the switch.
        QVERIFY2(late.count() < 250, qPrintable(QString::number(late.count())));  // one 0.1 s step plus slack
    }

    // which selects the control, logging or JTAG wait. Each one logs its own WARNING when it gives
    // up.
    void wait_gives_up_after_timeout_data() {
        QTest::addColumn<int>("which");
        QTest::addColumn<QString>("warning");
        QTest::newRow("control") << 0 << "Kiv Reader control not found";
        QTest::newRow("logging") << 1 << "Kiv Reader logger not found";
        QTest::newRow("jtag") << 2 << "USB JTAG not found";
    }

    void wait_gives_up_after_timeout() {
        QFETCH(int, which);
        QFETCH(QString, warning);
        std::atomic<int> calls{0};
        // Every call returns a list without a match, so the wait can only end by its timeout.
        set_port_list_provider([&calls] {
            ++calls;
            return std::vector<PortInfo>{port("/dev/ttyS0", "n/a")};
        });
        QElapsedTimer t;
        t.start();
        // The timeout is in seconds as a double. At 0.35 s with 0.1 s steps, the wait looks
        // several times, hence the checks of at least 350 ms and at least 3 calls.
        const std::optional<QString> found = which == 0   ? wait_for_kivreader_control_port(0.35)
                                             : which == 1 ? wait_for_kivreader_logging_port(0.35)
                                                          : wait_for_usb_jtag_port(0.35);
        QVERIFY(!found);
        QVERIFY(t.elapsed() >= 350);
        QVERIFY(t.elapsed() < 1500);
        QVERIFY(calls.load() >= 3);
        QVERIFY(log_text().contains(QStringLiteral(" - src.serial.ports - WARNING - ") + warning));
    }

    void jtag_wait_sees_injected_port() {
        // The firmware update waits for the JTAG port; a test injects it.
        set_port_list_provider([] { return std::vector<PortInfo>{port("/tmp/fake-jtag", kJtag)}; });
        QCOMPARE(wait_for_usb_jtag_port(1.0), std::optional<QString>(QStringLiteral("/tmp/fake-jtag")));
        QCOMPARE(find_usb_jtag_ports(), QStringList{QStringLiteral("/tmp/fake-jtag")});
    }

    // The Linux enumeration reads the USB serial ports of the device tree
    // (description = the USB product text, unchanged), leaves every other
    // terminal alone, and the selection rules apply to what it gives.
    void usb_serial_ports_from_the_device_tree() {
        FakeDeviceTree tree;
        // Every check below assumes the tree was created; valid() confirms that first.
        QVERIFY(tree.valid());
        FakeUsbPort log_port;
        // With a default FakeUsbPort, interface 0 gives "LOCATION=1-2:1.0". Interface 2 gives
        // "1-2:1.2", and the serial stays KIVREADER.
        log_port.interface = 2;
        QVERIFY(tree.plug(QStringLiteral("ttyACM1"), log_port, 1));
        QVERIFY(tree.plug(QStringLiteral("ttyACM0"), FakeUsbPort{}, 0));
        FakeUsbPort jtag;
        jtag.usb_device = QStringLiteral("1-4");
        jtag.pid = 0x1001;
        jtag.product = kJtag;
        jtag.serial = QStringLiteral("F4:12:FA:00:11:22");
        QVERIFY(tree.plug(QStringLiteral("ttyACM3"), jtag, 3));
        // The converter's empty product and serial produce description "n/a", no SER part and an
        // empty serial_number. Its VID and PID are kept as given.
        FakeUsbPort converter;
        converter.usb_device = QStringLiteral("3-1");
        converter.vid = 0x0403;
        converter.pid = 0x6001;
        converter.product = QString();
        converter.serial = QString();
        converter.converter = true;
        QVERIFY(tree.plug(QStringLiteral("ttyUSB0"), converter, 9));
        // ttyS0 and ttyACM7 have no USB device behind them, so the scan leaves them out.
        QVERIFY(tree.add_platform_port(QStringLiteral("ttyS0")));
        QVERIFY(tree.add_platform_port(QStringLiteral("ttyACM7")));  // no USB device behind it
        QVERIFY(tree.plug(QStringLiteral("ttyACM5"), FakeUsbPort{}, 5));
        // ttyACM5 is plugged but its node is removed, so it is not listed. That is why the count
        // is four.
        QVERIFY(QFile::remove(tree.folders().dev + QStringLiteral("/ttyACM5")));  // its node not there yet

        const QString dev = tree.folders().dev;
        std::vector<PortInfo> found = scan_usb_serial_ports(tree.folders());
        // The entries are compared in device order, so the check does not depend on the order the
        // scan returns them in.
        std::sort(found.begin(), found.end(), [](const PortInfo &a, const PortInfo &b) { return a.device < b.device; });
        QCOMPARE(int(found.size()), 4);
        const QStringList expected[] = {
            {dev + "/ttyACM0", kReader, "USB VID:PID=303A:4002 SER=KIVREADER LOCATION=1-2:1.0", "KIVREADER"},
            {dev + "/ttyACM1", kReader, "USB VID:PID=303A:4002 SER=KIVREADER LOCATION=1-2:1.2", "KIVREADER"},
            {dev + "/ttyACM3", kJtag, "USB VID:PID=303A:1001 SER=F4:12:FA:00:11:22 LOCATION=1-4:1.0",
             "F4:12:FA:00:11:22"},
            {dev + "/ttyUSB0", "n/a", "USB VID:PID=0403:6001 LOCATION=3-1:1.0", ""},
        };
        for (int i = 0; i < 4; ++i) {
            const PortInfo &p = found[size_t(i)];
            QCOMPARE((QStringList{p.device, p.description, p.hwid, p.serial_number}), expected[i]);
        }
        // Once the live enumeration reads this tree, ACM0 and ACM1 become control and logging by
        // text order, and ACM3 is the JTAG port.
        set_serial_device_folders(tree.folders());
        QCOMPARE(find_kivreader_control_port(), std::optional<QString>(dev + "/ttyACM0"));
        QCOMPARE(find_kivreader_logging_port(), std::optional<QString>(dev + "/ttyACM1"));
        QCOMPARE(find_usb_jtag_port(), std::optional<QString>(dev + "/ttyACM3"));
    }

    // Where the device manager runs, a port counts once it has set it up
    // (its node's rights), or when it has not done so 2 seconds after the
    // node appeared.
    void ports_wait_for_the_device_manager() {
        FakeDeviceTree tree;
        QVERIFY(tree.manager_runs());
        QVERIFY(tree.plug(QStringLiteral("ttyACM0"), FakeUsbPort{}, 0));
        QVERIFY(tree.plug(QStringLiteral("ttyACM4"), FakeUsbPort{}, 4));
        // Both nodes exist, but the manager has set up neither and 2 seconds have not passed, so
        // nothing counts yet.
        QVERIFY(scan_usb_serial_ports(tree.folders()).empty());
        // Marking ttyACM4 as set up makes that port count at once, while ttyACM0 is still waiting.
        QVERIFY(tree.manager_set_up(4));
        const auto set_up = scan_usb_serial_ports(tree.folders());
        QCOMPARE(int(set_up.size()), 1);
        QCOMPARE(set_up[0].device, tree.folders().dev + QStringLiteral("/ttyACM4"));
        // ttyACM0 joins after its 2-second grace period. QTRY polls for up to 6 s to allow for
        // that.
        QTRY_COMPARE_WITH_TIMEOUT(int(scan_usb_serial_ports(tree.folders()).size()), 2, 6000);
    }

    // The wait looks again only when a USB serial node comes or goes: idle,
    // it looks twice (at its start and its end), whatever else changes; a
    // port that appears is returned at once.
    void wait_wakes_on_hot_plug_only() {
        FakeDeviceTree tree;
        set_serial_device_folders(tree.folders());
        std::atomic<int> looks{0};
        const auto find = [&] {
            ++looks;
            return find_kivreader_control_port();
        };
        QElapsedTimer t;
        t.start();
        // The wait runs on another thread so this thread can watch its look count and change the
        // tree while it waits.
        auto idle = std::async(std::launch::async, [&] { return wait_for_port_change(find, 1.5); });
        QTRY_VERIFY_WITH_TIMEOUT(looks.load() >= 1, 5000);  // waiting now, after its first look
        // A new /dev entry that is not a USB serial node must not wake the wait.
        QVERIFY(QFile(tree.folders().dev + QStringLiteral("/null2")).open(QIODevice::WriteOnly));  // not a port
        QVERIFY(!idle.get().has_value());
        QVERIFY(t.elapsed() >= 1500);
        // Exactly two looks, one at the start and one at the end: the unrelated node caused no
        // extra look.
        QCOMPARE(looks.load(), 2);

        FakeUsbPort reader;
        reader.node_target = QStringLiteral("/dev/null");
        looks = 0;
        // looks is reset first so that the next QTRY sees only this wait's first look.
        auto plugged = std::async(std::launch::async, [&] { return wait_for_port_change(find, 10.0); });
        QTRY_VERIFY_WITH_TIMEOUT(looks.load() >= 1, 5000);  // found nothing at its start: waiting
        using clock = std::chrono::steady_clock;
        const auto plugged_at = clock::now();
        QVERIFY(tree.plug(QStringLiteral("ttyACM0"), reader));
        // The wait returns the newly plugged ACM0 long before its 10 s timeout, because the node's
        // arrival wakes it.
        QCOMPARE(plugged.get(), std::optional<QString>(tree.folders().dev + QStringLiteral("/ttyACM0")));
        const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - plugged_at).count();
        QVERIFY2(late < 1000, qPrintable(QString::number(late)));
    }

    void system_enumeration_answers() {
        // Whatever this machine has: every entry is named and has a hardware id text.
        for (const PortInfo &p : list_serial_ports()) {
            QVERIFY(!p.device.isEmpty());
            QVERIFY(p.hwid == QLatin1String("n/a") || p.hwid.startsWith(QLatin1String("USB VID:PID=")));
        }
    }
};

// QTEST_GUILESS_MAIN builds main without a GUI application. The moc include is needed because
// Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestPorts)
#include "test_ports.moc"
