// The device link's real timings: the product's timing table against the
// values the device and its users rely on, and a few of them driven in real
// time through the simulator (slow answers, the spacing of connect attempts).
#include <chrono>
#include <memory>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include "src/serial/ports.h"
#include "src/upload/upload_words.h"
#include "tests/support/book_fixture.h"
#include "tests/support/client_harness.h"
#include "tests/support/one_book.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::ClientHarness;
using kiv::testsupport::SimProcess;
using State = ClientState::State;

namespace {

using Clock = std::chrono::steady_clock;

// The moments at which the client published each state, taken on the thread
// that published it (not when the record reached the test's thread). The
// records live as long as the client's connection needs them.
class StateClock {
    struct Records {
        std::mutex m;
        std::vector<std::pair<State, Clock::time_point>> stamps;
    };

public:
    explicit StateClock(Client &client) {
        QObject::connect(&client, &Client::update_state, &client, [r = records_](const ClientState &s) {
            if (s.progress != 0) return;
            std::lock_guard lock(r->m);
            r->stamps.push_back({s.state, Clock::now()});
        }, Qt::DirectConnection);
    }
    // Seconds between consecutive records of `state`.
    QList<double> gaps(State state) const {
        std::lock_guard lock(records_->m);
        QList<double> out;
        bool seen = false;
        Clock::time_point last{};
        for (const auto &[s, t] : records_->stamps) {
            if (s != state) continue;
            if (seen) out << std::chrono::duration<double>(t - last).count();
            seen = true;
            last = t;
        }
        return out;
    }
    // Seconds from each record of `from` to the next record of `to`.
    QList<double> delays(State from, State to) const {
        std::lock_guard lock(records_->m);
        QList<double> out;
        bool armed = false;
        Clock::time_point since{};
        for (const auto &[s, t] : records_->stamps) {
            if (s == from) {
                armed = true;
                since = t;
            }
            if (s == to && armed) {
                out << std::chrono::duration<double>(t - since).count();
                armed = false;
            }
        }
        return out;
    }
    int count(State state) const {
        std::lock_guard lock(records_->m);
        int n = 0;
        for (const auto &stamp : records_->stamps) n += stamp.first == state;
        return n;
    }

private:
    std::shared_ptr<Records> records_ = std::make_shared<Records>();
};

QString gaps_text(const QList<double> &gaps) {
    QStringList out;
    for (double g : gaps) out << QString::number(g, 'f', 3);
    return out.join(QStringLiteral(", "));
}

}  // namespace

class TestClientTimings : public QObject {
    Q_OBJECT

private slots:
    // What the product runs with, written down from the device protocol's
    // rules: keep-alive, reconnection, search, every command's answer wait,
    // the transfer waits and the upload's wait for the device information.
    void production_table_data() {
        QTest::addColumn<double>("actual");
        QTest::addColumn<double>("expected");
        const ClientTimings t;
        QTest::newRow("keep-alive interval (ms)") << double(t.keep_alive_ms) << 10000.0;
        QTest::newRow("retry pause (ms)") << double(t.retry_ms) << 2000.0;
        QTest::newRow("retry at once after (s)") << t.retry_after_s << 2.0;
        QTest::newRow("search for the port (s)") << t.search_timeout_s << 5.0;
        QTest::newRow("pause after asking for access (s)") << t.permission_pause_s << 1.0;
        QTest::newRow("BATT") << t.battery_s << 1.0;
        QTest::newRow("BOOTREASON") << t.bootreason_s << 3.0;
        QTest::newRow("CONNECT") << t.connect_s << 3.0;
        QTest::newRow("MIRROR 1/0") << t.set_mirror_s << 1.0;
        QTest::newRow("MIRROR") << t.get_mirror_s << 3.0;
        QTest::newRow("SCREENSHOT") << t.screenshot_s << 1.0;
        QTest::newRow("UP DOWN LEFT RIGHT ENTER BACK UNPAIRPT") << t.remote_s << 1.0;
        QTest::newRow("ALLOWOFF SLEEPOFF") << t.power_s << 1.0;
        QTest::newRow("RESTART") << t.restart_s << 1.0;
        QTest::newRow("DEVICE_INFO") << t.device_info_s << 10.0;
        QTest::newRow("VERSION") << t.version_s << 3.0;
        QTest::newRow("LOGGING_ON LOGGING_OFF") << t.logging_s << 1.0;
        QTest::newRow("SERIAL") << t.serial_number_s << 3.0;
        QTest::newRow("USBPWR") << t.usb_power_s << 1.0;
        QTest::newRow("FILE LS") << t.file_list_s << 1.0;
        QTest::newRow("TRANSFER BOOK ack") << t.transfer_book_s << 5.0;
        QTest::newRow("FILE PUT ack") << t.file_put_s << 10.0;
        QTest::newRow("CONTINUE ack") << t.continue_s << 5.0;
        QTest::newRow("FILE GET answer") << t.file_get_s << 3.0;
        QTest::newRow("device's own lines in a transfer") << t.line_wait_s << 15.0;
        QTest::newRow("a download without a byte") << t.download_idle_s << 15.0;
        QTest::newRow("a write the device takes no data of") << t.write_wait_s << 15.0;
        QTest::newRow("programming port") << t.jtag_wait_s << 10.0;
        QTest::newRow("upload's device information wait") << t.upload_device_info_s << 10.0;
    }
    void production_table() {
        QFETCH(double, actual);
        QFETCH(double, expected);
        QCOMPARE(actual, expected);
    }

    // A slow device: its information answered after 5 s still lets the book
    // go up; answered after 11 s, the upload gives up with its message (the
    // client's own wait for the answer and the upload's bound both end near
    // 10 s, so either may say that the reader did not answer).
    void slow_device_information_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::addColumn<QString>("expected");
        QTest::newRow("answered after 5 s") << 5000 << "Success!";
        QTest::newRow("answered after 11 s")
            << 11000 << "Error: Failed to get device info. (the Kiv Reader did not answer";
    }
    void slow_device_information() {
        QFETCH(int, delay_ms);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("book.epub"));
        QVERIFY(testsupport::write_small_epub(book, QStringLiteral("Slow"), QStringLiteral("Ann Author")));
        SimProcess sim({QStringLiteral("--delay"), QStringLiteral("DEVICE_INFO=%1").arg(delay_ms)});
        QVERIFY(sim.start());
        ClientHarness h(sim.link(), ClientTimings{});
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        const auto started = Clock::now();
        const QString message = message_with_reason(testsupport::upload_one_book(h.client(), book).book.result);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        if (delay_ms < 10000) QCOMPARE(message, expected);
        else QVERIFY2(message.startsWith(expected), qPrintable(message));
        // The answer was waited for, not taken from somewhere else.
        QVERIFY2(took >= std::min(delay_ms, 10000) / 1000.0 - 0.1, qPrintable(QString::number(took)));
    }

    // The keep-alive's 3-second wait: an acknowledgement after 2.5 s counts.
    void slow_keep_alive_acknowledgement() {
        SimProcess sim({QStringLiteral("--delay"), QStringLiteral("CONNECT=2500")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link(), ClientTimings{});
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().get_connect(), 10000), std::optional<bool>(true));
    }

    // A port that cannot be opened (here a plain file anyone may open, so no
    // access is asked for) is tried again 2 s after the failed attempt,
    // never sooner; an attempt that itself took longer than 2 s (a search
    // that found nothing) is followed by the next one at once.
    void retry_spacing() {
        QTemporaryDir dir;
        const QString not_a_port = dir.filePath(QStringLiteral("not-a-port"));
        QFile file(not_a_port);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFileDevice::Permissions(0x6666)));
        file.close();
        ClientHarness h(not_a_port, ClientTimings{});
        StateClock clock(h.client());
        h.start();
        QVERIFY(h.wait_until([&] { return clock.count(State::SEARCHING) >= 4; }, 20000));
        // A coarse timer may fire up to 5 % early; a loaded machine may be late.
        for (const QList<double> &spacing :
             {clock.gaps(State::SEARCHING), clock.delays(State::NOT_FOUND, State::SEARCHING)}) {
            QVERIFY(spacing.size() >= 3);
            for (double s : spacing) QVERIFY2(s >= 1.9 && s < 5.0, qPrintable(gaps_text(spacing)));
        }
    }
    void retry_at_once_after_a_long_attempt() {
        ClientTimings timings;
        timings.search_timeout_s = 2.5;  // longer than the retry pause
        set_port_list_provider([] { return std::vector<PortInfo>{}; });  // no device anywhere
        auto restore = qScopeGuard([] { set_port_list_provider({}); });
        ClientHarness h(std::nullopt, timings);
        StateClock clock(h.client());
        h.start();
        QVERIFY(h.wait_until([&] { return clock.count(State::SEARCHING) >= 3; }, 20000));
        const QList<double> delays = clock.delays(State::NOT_FOUND, State::SEARCHING);
        QVERIFY(delays.size() >= 2);
        for (double d : delays) QVERIFY2(d < 1.0, qPrintable(gaps_text(delays)));
    }
};

QTEST_GUILESS_MAIN(TestClientTimings)
#include "test_client_timings.moc"
