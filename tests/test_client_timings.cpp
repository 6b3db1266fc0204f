// The device link's timings: the product's timing table against the values
// the device and its users rely on, and its cadence driven through the
// simulator on a scaled table (slow answers, the spacing of connect attempts).
#include <chrono>
#include <cmath>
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

// The product's table at a quarter: the same cadence, four times as fast.
constexpr double kScale = 0.25;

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

    // Tests run the product's table scaled: each entry multiplied by one
    // factor, so every ratio between two entries (a retry pause against a
    // search, an answer wait against another) is the product's.
    void scaled_table_keeps_every_ratio_data() {
        QTest::addColumn<double>("factor");
        QTest::newRow("a tenth") << 0.1;
        QTest::newRow("a quarter") << 0.25;
        QTest::newRow("three times") << 3.0;
    }
    void scaled_table_keeps_every_ratio() {
        QFETCH(double, factor);
        const ClientTimings product;
        const ClientTimings scaled = testsupport::scaled_timings(factor);
        const auto value = [](const ClientTimings &t, const testsupport::TimingField &f) {
            return f.ms ? double(t.*f.ms) / 1000.0 : t.*f.s;
        };
        // The factors give whole milliseconds: every entry and every ratio exact.
        const auto same = [](double a, double b) { return std::abs(a - b) <= 1e-9 * std::max(1.0, std::abs(b)); };
        const auto &fields = testsupport::timing_fields();
        for (const auto &f : fields) {
            QVERIFY2(same(value(scaled, f), factor * value(product, f)), f.name);
            for (const auto &g : fields) {
                if (value(product, g) == 0.0) continue;
                QVERIFY2(same(value(scaled, f) / value(scaled, g), value(product, f) / value(product, g)),
                         qPrintable(QStringLiteral("%1 / %2").arg(QLatin1String(f.name), QLatin1String(g.name))));
            }
        }
        // Scaling by one is the product's table itself.
        const ClientTimings unscaled = testsupport::scaled_timings(1.0);
        for (const auto &f : fields) QCOMPARE(value(unscaled, f), value(product, f));
    }

    // A slow device: its information answered after half the upload's wait
    // still lets the book go up; answered after the wait, the upload gives
    // up with its message (the client's own wait for the answer and the
    // upload's bound end together, so either may say that the reader did
    // not answer).
    void slow_device_information_data() {
        QTest::addColumn<double>("answer_at");  // of the upload's wait for the answer
        QTest::addColumn<QString>("expected");
        QTest::newRow("answered at half the wait") << 0.5 << "Success!";
        QTest::newRow("answered after the wait")
            << 1.1 << "Error: Failed to get device info. (the Kiv Reader did not answer";
    }
    void slow_device_information() {
        QFETCH(double, answer_at);
        QFETCH(QString, expected);
        const ClientTimings timings = testsupport::scaled_timings(kScale);
        const double wait_s = timings.upload_device_info_s;
        QCOMPARE(timings.device_info_s, wait_s);  // as in the product: both 10 s
        const int delay_ms = int(answer_at * wait_s * 1000);
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("book.epub"));
        QVERIFY(testsupport::write_small_epub(book, QStringLiteral("Slow"), QStringLiteral("Ann Author")));
        SimProcess sim({QStringLiteral("--delay"), QStringLiteral("DEVICE_INFO=%1").arg(delay_ms)});
        QVERIFY(sim.start());
        ClientHarness h(sim.link(), timings);
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        const auto started = Clock::now();
        const QString message = message_with_reason(testsupport::upload_one_book(h.client(), book).book.result);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        if (answer_at < 1.0) QCOMPARE(message, expected);
        else QVERIFY2(message.startsWith(expected), qPrintable(message));
        // The answer was waited for, not taken from somewhere else.
        QVERIFY2(took >= std::min(delay_ms / 1000.0, wait_s) - 0.1, qPrintable(QString::number(took)));
    }

    // The keep-alive's own wait (three times that of the short commands): an
    // acknowledgement later than a short command's wait but inside its own
    // counts; one after it does not. Half the product's table: the answer
    // inside the wait still comes half a second before the wait ends.
    void slow_keep_alive_acknowledgement_data() {
        QTest::addColumn<double>("answer_at");  // of the keep-alive's wait
        QTest::addColumn<bool>("acknowledged");
        QTest::newRow("inside the wait") << 2.0 / 3.0 << true;
        QTest::newRow("after the wait") << 4.0 / 3.0 << false;
    }
    void slow_keep_alive_acknowledgement() {
        QFETCH(double, answer_at);
        QFETCH(bool, acknowledged);
        const ClientTimings timings = testsupport::scaled_timings(0.5);
        const int delay_ms = int(answer_at * timings.connect_s * 1000);
        QVERIFY(delay_ms > timings.remote_s * 1000);  // longer than a short command may take
        SimProcess sim({QStringLiteral("--delay"), QStringLiteral("CONNECT=%1").arg(delay_ms)});
        QVERIFY(sim.start());
        ClientHarness h(sim.link(), timings);
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().get_connect(), 10000), std::optional<bool>(acknowledged));
    }

    // A port that cannot be opened (here a plain file anyone may open, so no
    // access is asked for) is tried again one retry pause after the failed
    // attempt, never sooner; an attempt that itself took longer than the
    // pause (a search that found nothing) is followed by the next one at once.
    void retry_spacing() {
        QTemporaryDir dir;
        const QString not_a_port = dir.filePath(QStringLiteral("not-a-port"));
        QFile file(not_a_port);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.setPermissions(QFileDevice::Permissions(0x6666)));
        file.close();
        const ClientTimings timings = testsupport::scaled_timings(kScale);
        const double pause_s = timings.retry_ms / 1000.0;
        ClientHarness h(not_a_port, timings);
        StateClock clock(h.client());
        h.start();
        QVERIFY(h.wait_until([&] { return clock.count(State::SEARCHING) >= 4; }, 20000));
        // A coarse timer may fire up to 5 % early; a loaded machine may be late.
        for (const QList<double> &spacing :
             {clock.gaps(State::SEARCHING), clock.delays(State::NOT_FOUND, State::SEARCHING)}) {
            QVERIFY(spacing.size() >= 3);
            for (double s : spacing)
                QVERIFY2(s >= 0.95 * pause_s && s < 2.5 * pause_s, qPrintable(gaps_text(spacing)));
        }
    }
    void retry_at_once_after_a_long_attempt() {
        ClientTimings timings = testsupport::scaled_timings(kScale);
        timings.search_timeout_s = 1.25 * timings.retry_ms / 1000.0;  // longer than the retry pause
        set_port_list_provider([] { return std::vector<PortInfo>{}; });  // no device anywhere
        auto restore = qScopeGuard([] { set_port_list_provider({}); });
        ClientHarness h(std::nullopt, timings);
        StateClock clock(h.client());
        h.start();
        QVERIFY(h.wait_until([&] { return clock.count(State::SEARCHING) >= 3; }, 20000));
        const QList<double> delays = clock.delays(State::NOT_FOUND, State::SEARCHING);
        QVERIFY(delays.size() >= 2);
        for (double d : delays) QVERIFY2(d < 0.5 * timings.retry_ms / 1000.0, qPrintable(gaps_text(delays)));
    }
};

QTEST_GUILESS_MAIN(TestClientTimings)
#include "test_client_timings.moc"
