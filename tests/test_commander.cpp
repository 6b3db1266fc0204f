// The command channel over a real pseudo-terminal with a scripted peer: echo
// matching, acks, time-outs, the pause for raw reads, line framing, undecodable
// bytes, and the end of the reader by unplugging or by stop.
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include <mutex>

#include "src/base/utf8_check.h"
#include "src/logging_config/logging_config.h"
#include "src/serial/commander.h"
#include "tests/support/client_harness.h"
#include "tests/support/pty_peer.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;
using kiv::testsupport::PtyPeer;

namespace {

// Lines and disconnects reported by the channel (its callbacks run on the
// reader thread).
struct Recorder {
    // Guards both lines and disconnects: the channel's callbacks write them on the reader thread
    // while the test thread polls them through seen() and disconnect_count().
    std::mutex m;
    std::vector<QString> lines;  // not a shared-data list: the reader appends while tests read
    int disconnects = 0;

    // The callback captures this, so each test declares its Recorder before its Commander; the
    // Commander is then destroyed first and its reader never calls into a dead Recorder.
    Commander::AsyncMessageCallback on_line() {
        return [this](const QString &line) {
            std::lock_guard lock(m);
            lines.push_back(line);
        };
    }
    Commander::DisconnectCallback on_disconnect() {
        return [this] {
            std::lock_guard lock(m);
            ++disconnects;
        };
    }
    // Copies under the lock, so QTRY_COMPARE gets a stable snapshot on each poll while the reader
    // may still be appending.
    QStringList seen() {
        std::lock_guard lock(m);
        return QStringList(lines.begin(), lines.end());
    }
    int disconnect_count() {
        std::lock_guard lock(m);
        return disconnects;
    }
};

// Opens the pty's device at 115200 baud with a one-second timeout, the read timeout that
// gap_over_a_second_splits_a_line depends on; returns null when the open fails, which only
// answers_matched_by_echo checks before start().
std::shared_ptr<SerialPort> open_port(const PtyPeer &peer) {
    auto port = std::make_shared<SerialPort>();
    if (!port->open(peer.device_path(), 115200, 1.0)) return nullptr;
    return port;
}

}  // namespace

// Each test builds its own peer, Recorder and Commander; log_ is a member, so one capture serves
// each test function rather than being made per test.
class TestCommander : public QObject {
    Q_OBJECT

    LogCapture log_;

    QString log_text() const { return log_.text(); }

private slots:
    // Each row: the command sent, the raw bytes the peer sends back, whether write_with_response
    // yields a value, and the answer left after the echo. For "FILE LS /books" the reply minus the
    // echoed command leaves "a.epub b.epub"; for "CONNECT busy" the answer is "busy".
    void answers_matched_by_echo_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("reply");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<QString>("answer");

        QTest::newRow("answer") << "VERSION" << QByteArray("VERSION 1.2.3\n") << true << "1.2.3";
        QTest::newRow("ack, other case") << "CONNECT" << QByteArray("connect\n") << true << "";
        QTest::newRow("echo plus text is no ack") << "CONNECT" << QByteArray("CONNECT busy\n") << true << "busy";
        QTest::newRow("crlf line") << "VERSION" << QByteArray("VERSION 2.0\r\n") << true << "2.0";
        QTest::newRow("first word only") << "FILE LS /books" << QByteArray("FILE LS /books a.epub b.epub\n")
                                         << true << "a.epub b.epub";
        QTest::newRow("short echo counts as ack") << "MIRROR 1" << QByteArray("MIRROR\n") << true << "";
        QTest::newRow("blank lines skipped") << "VERSION" << QByteArray("\r\n  \nVERSION 3\n") << true << "3";
        QTest::newRow("wrong echo") << "VERSION" << QByteArray("HELLO 1\n") << false << "";
    }

    void answers_matched_by_echo() {
        QFETCH(QString, command);
        QFETCH(QByteArray, reply);
        QFETCH(bool, answered);
        QFETCH(QString, answer);

        // The responder replies only to the exact command bytes and returns nothing for any other
        // line, so each of the two calls below gets its own copy of the reply.
        PtyPeer peer;
        QVERIFY(peer.is_valid());
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        auto port = open_port(peer);
        QVERIFY(port);
        commander.start(port);
        const QByteArray expected_command = command.toUtf8();
        peer.start_responder([expected_command, reply](const QByteArray &line) {
            return line == expected_command ? reply : QByteArray();
        });

        // The answer is compared only when one came, since dereferencing an empty optional is
        // undefined.
        const auto result = commander.write_with_response(command, 2.0);
        QCOMPARE(result.has_value(), answered);
        if (answered) QCOMPARE(*result, answer);
        // The ack is the bare echo and nothing else.
        QCOMPARE(commander.write_with_ack(command, 2.0), answered && answer.isEmpty());
        QVERIFY(rec.seen().isEmpty());  // answers never reach the callback
        commander.stop();
        // A plain stop() is not an unplug, so the disconnect callback stays silent.
        QCOMPARE(rec.disconnect_count(), 0);
        const QString log = log_text();
        // The trailing newline makes this match the whole logged command, not a longer line that
        // starts with it.
        QVERIFY(log.contains(QStringLiteral(" - src.serial.commander - DEBUG - Client ->: ") + command + "\n"));
        if (!answered) {
            // Only the "wrong echo" row is unanswered, so the warning can spell out that row's
            // command and reply.
            QVERIFY(log.contains(QStringLiteral("WARNING - Unexpected response to command 'VERSION': 'HELLO 1'")));
        }
    }

    // With no command waiting, a line goes to the callback and is logged "(async)"; a line taken
    // by await_response is logged "(buffered)" instead.
    void unsolicited_lines_and_await_response() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));

        QVERIFY(peer.write_line("FRAME 0"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), QStringList{QStringLiteral("FRAME 0")}, 3000);
        QVERIFY(log_text().contains(QStringLiteral("Client <-: FRAME 0 (async)")));

        // await_response takes the next line whole, unchecked.
        auto pending = QtConcurrent::run([&] { return commander.await_response(3.0); });
        // The line must be written only once the channel is waiting; written earlier, it would
        // arrive as an async line and reach the callback instead.
        QTRY_VERIFY_WITH_TIMEOUT(commander.is_awaiting_response(), 3000);
        QVERIFY(peer.write_line("FILE PUT SUCCESS"));
        QCOMPARE(pending.result(), QStringLiteral("FILE PUT SUCCESS"));
        // Still one line: the buffered answer did not also reach the callback.
        QCOMPARE(rec.seen().size(), 1);
        QVERIFY(log_text().contains(QStringLiteral("Client <-: FILE PUT SUCCESS (buffered)")));
    }

    // A 0.3 s wait with no answer: the bounds 290–2000 ms allow timer slack on either side.
    void timeout_leaves_the_queue_armed() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));

        QElapsedTimer t;
        t.start();
        QVERIFY(!commander.write_with_response(QStringLiteral("VERSION"), 0.3).has_value());
        QVERIFY(t.elapsed() >= 290);
        QVERIFY(t.elapsed() < 2000);
        // The command did go out; only the answer is missing.
        QCOMPARE(peer.read_line(), std::optional<QByteArray>("VERSION"));
        QString log = log_text();
        QVERIFY(log.contains(QStringLiteral("WARNING - Timed out waiting for response")));
        // A time-out also logs an unexpected-response warning with an empty reply.
        QVERIFY(log.contains(QStringLiteral("WARNING - Unexpected response to command 'VERSION': ''")));

        // Still armed: the next line, though unsolicited, is queued, not handed on...
        QVERIFY(peer.write_line("LATE LINE"));
        QTRY_VERIFY_WITH_TIMEOUT(log_text().contains(QStringLiteral("Client <-: LATE LINE (buffered)")), 3000);
        QVERIFY(rec.seen().isEmpty());
        // ...and the next command discards it before waiting for its own answer.
        peer.start_responder([](const QByteArray &line) {
            return line == "CONNECT" ? QByteArray("CONNECT\n") : QByteArray();
        });
        // This succeeds with LATE LINE still queued, which shows the queued line was dropped
        // before CONNECT's echo was awaited.
        QVERIFY(commander.write_with_ack(QStringLiteral("CONNECT"), 2.0));
    }

    // The third argument pauses the reader once the answer is taken, so the payload stays on the
    // port for ser()->read.
    void pause_holds_reader_for_raw_bytes() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));
        // Raw payload with line feeds and bytes that are not UTF-8.
        const QByteArray payload("\x01\n\xff\xfe\nRAW\n", 9);
        peer.start_responder([payload](const QByteArray &line) {
            return line == "SCREENSHOT" ? QByteArray("SCREENSHOT 9\n") + payload : QByteArray();
        });

        const auto answer = commander.write_with_response(QStringLiteral("SCREENSHOT"), 2.0, true);
        QCOMPARE(answer, std::optional<QString>(QStringLiteral("9")));
        const SerialReadResult raw = commander.ser()->read(9);
        QVERIFY(!raw.failed);
        QCOMPARE(raw.data, payload);
        // Until unpause the reader would not handle AFTER; the absence of a decode error shows the
        // raw bytes never went through line decoding.
        commander.unpause();

        QVERIFY(peer.write_line("AFTER"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), QStringList{QStringLiteral("AFTER")}, 3000);
        QVERIFY(!log_text().contains(QStringLiteral("Commander decode error")));
    }

    // A paused request answered with the wrong echo gives no value, and the reader must not stay
    // held.
    void wrong_echo_releases_pause() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));
        peer.start_responder([](const QByteArray &line) {
            return line == "SCREENSHOT" ? QByteArray("BUSY\n") : QByteArray();
        });
        QVERIFY(!commander.write_with_response(QStringLiteral("SCREENSHOT"), 2.0, true).has_value());
        peer.stop_responder();
        // The reader goes on: a following line reaches the callback.
        QVERIFY(peer.write_line("NEXT"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), QStringList{QStringLiteral("NEXT")}, 3000);
    }

    // The read timeout, not the newline alone, ends a line: a 300 ms gap keeps "WHO" and "LE"
    // together, while more than a second of silence delivers "HAL" alone, so "VES" becomes a third
    // line.
    void gap_over_a_second_splits_a_line() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));

        // A pause inside a line shorter than the read timeout keeps it whole.
        constexpr int kShortGapMs = 300;
        QVERIFY(peer.write_bytes("WHO"));
        QTest::qWait(kShortGapMs);
        QVERIFY(peer.write_bytes("LE\n"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), QStringList{QStringLiteral("WHOLE")}, 3000);

        // Silence of more than the 1-second read timeout ends the line.
        QElapsedTimer t;
        t.start();
        QVERIFY(peer.write_bytes("HAL"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen().size(), 2, 3000);
        // At least about a second passed before "HAL" was delivered, so the split came from the
        // read timeout.
        QVERIFY(t.elapsed() >= 900);
        QVERIFY(peer.write_bytes("VES\n"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), (QStringList{QStringLiteral("WHOLE"), QStringLiteral("HAL"),
                                                           QStringLiteral("VES")}),
                                  3000);
    }

    // The first bad byte 0xff sits at position 2 of "ab\xff\xfe"; that line is logged and dropped,
    // and only "OK" reaches the callback.
    void undecodable_bytes_are_logged_and_skipped() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));
        QVERIFY(peer.write_bytes(QByteArray("ab\xff\xfe\n", 5)));
        QVERIFY(peer.write_line("OK"));
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen(), QStringList{QStringLiteral("OK")}, 3000);
        const QString log = log_text();
        QVERIFY(log.contains(QStringLiteral(
            "ERROR - Commander decode error: 'utf-8' codec can't decode byte 0xff in position 2: invalid start byte")));
        QVERIFY(log.contains(QStringLiteral("ERROR - Bytes: b'ab\\xff\\xfe\\n'")));
        // A decode error does not end the reader.
        QVERIFY(commander.running());

        // A long binary line: the log shows a short prefix and the length,
        // not the whole dump.
        QByteArray blob(32767, '\xff');
        blob.append('\n');
        QVERIFY(peer.write_bytes(blob));
        QVERIFY(peer.write_line("AGAIN"));
        // Two lines seen, "OK" and "AGAIN": the binary line never reaches the callback.
        QTRY_COMPARE_WITH_TIMEOUT(rec.seen().size(), 2, 5000);
        QString dump;
        for (const QString &line : log_text().split(QLatin1Char('\n')))
            if (line.contains(QStringLiteral("(32768 bytes)"))) dump = line;
        QVERIFY2(dump.contains(QStringLiteral("ERROR - Bytes: b'\\xff\\xff")), qPrintable(dump.left(200)));
        QVERIFY2(dump.size() < 400, qPrintable(QString::number(dump.size())));
    }

    // Closing the peer's end is how an unplug is made here; the reader reports it once and drops
    // its port.
    void unplugging_calls_back_exactly_once() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        commander.start(open_port(peer));
        peer.close();
        QTRY_COMPARE_WITH_TIMEOUT(rec.disconnect_count(), 1, 3000);
        QVERIFY(!commander.running());
        QVERIFY(!commander.ser());  // forgotten
        QVERIFY(log_text().contains(QStringLiteral("DEBUG - Serial port disconnected")));

        // Without a port every operation fails at once.
        QElapsedTimer t;
        t.start();
        QVERIFY(!commander.write(QStringLiteral("CONNECT")));
        QVERIFY(!commander.write_with_ack(QStringLiteral("CONNECT"), 3.0));
        QCOMPARE(commander.await_response(3.0), QString());
        // All three calls come back at once despite their 3 s waits, because there is no port to
        // wait on.
        QVERIFY(t.elapsed() < 1000);
        QVERIFY(log_text().contains(QStringLiteral("WARNING - Serial port not open, can't write CONNECT")));
        // Stopping after an unplug does not report a second disconnect.
        commander.stop();
        QCOMPARE(rec.disconnect_count(), 1);

        // The same channel runs again on a fresh port.
        PtyPeer second;
        // The same Commander restarts on a new port; the count stays at one afterwards.
        commander.start(open_port(second));
        second.start_responder([](const QByteArray &line) {
            return line == "CONNECT" ? QByteArray("CONNECT\n") : QByteArray();
        });
        QVERIFY(commander.write_with_ack(QStringLiteral("CONNECT"), 2.0));
        commander.stop();
        QCOMPARE(rec.disconnect_count(), 1);
    }

    // The test holds the same port, so it can see that stop() closes it; a requested stop is no
    // disconnect.
    void stop_ends_reader_without_callback() {
        PtyPeer peer;
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        auto port = open_port(peer);
        commander.start(port);
        commander.stop();
        QVERIFY(!port->is_open());
        QVERIFY(!commander.running());
        QCOMPARE(rec.disconnect_count(), 0);

        // A reader held in a pause that nobody released does not hang stop().
        PtyPeer other;
        commander.start(open_port(other));
        other.start_responder([](const QByteArray &line) {
            return line == "SCREENSHOT" ? QByteArray("SCREENSHOT 4\n") : QByteArray();
        });
        // "SCREENSHOT 4" announces four bytes that never come and nothing calls unpause, so stop()
        // must end a reader still held in the pause.
        QVERIFY(commander.write_with_response(QStringLiteral("SCREENSHOT"), 2.0, true).has_value());
        commander.stop();
        QCOMPARE(rec.disconnect_count(), 0);
    }

    // self is filled in after construction because the callback needs the Commander's address;
    // stop() then runs on the reader thread itself, which cannot join itself.
    void stop_from_a_callback_does_not_wait_for_itself() {
        PtyPeer peer;
        Recorder rec;
        Commander *self = nullptr;
        Commander commander(
            [&](const QString &line) {
                rec.on_line()(line);
                if (line == QLatin1String("BYE")) self->stop();
            },
            rec.on_disconnect());
        self = &commander;
        commander.start(open_port(peer));
        QVERIFY(peer.write_line("BYE"));
        QTRY_VERIFY_WITH_TIMEOUT(!commander.running(), 3000);
        // Unlike an unplug, this stop keeps ser() but leaves it closed.
        QVERIFY(!commander.ser()->is_open());
        commander.stop();  // joins the reader, which has left its loop
        QCOMPARE(rec.disconnect_count(), 0);
    }

    // The same channel against the simulator process over its link, with SerialPort's default
    // speed and timeout.
    void device_simulator_session() {
        testsupport::SimProcess sim;
        QVERIFY(sim.start());
        Recorder rec;
        Commander commander(rec.on_line(), rec.on_disconnect());
        auto port = std::make_shared<SerialPort>();
        QVERIFY2(port->open(sim.link()), qPrintable(port->error_string()));
        commander.start(port);

        QVERIFY(commander.write_with_ack(QStringLiteral("CONNECT"), 3.0));
        const auto version = commander.write_with_response(QStringLiteral("VERSION"), 3.0);
        QVERIFY(version.has_value() && !version->isEmpty());
        // An answer announcing raw bytes, read while the reader is paused.
        const auto count = commander.write_with_response(QStringLiteral("SCREENSHOT"), 3.0, true);
        QVERIFY(count.has_value());
        const qsizetype size = count->toLongLong();
        QVERIFY(size > 0);
        QByteArray frame;
        // A read may return fewer bytes than asked, so the frame is built up in pieces; a failed
        // or empty read ends the loop, and the size check below reports a short frame.
        while (frame.size() < size) {
            const SerialReadResult r = commander.ser()->read(size - frame.size());
            if (r.failed || r.data.isEmpty()) break;
            frame += r.data;
        }
        commander.unpause();
        QCOMPARE(frame.size(), size);
        QVERIFY(commander.write_with_ack(QStringLiteral("CONNECT"), 3.0));  // still in step after the payload

        // An unplug from the simulator's side gives exactly one disconnect and clears ser().
        sim.unplug();
        QTRY_COMPARE_WITH_TIMEOUT(rec.disconnect_count(), 1, 5000);
        QVERIFY(!commander.ser());
        commander.stop();
        QCOMPARE(rec.disconnect_count(), 1);
    }

    // Never started: no port, so each call fails at once with its default wait and stop() has
    // nothing to end.
    void not_started_channel_refuses() {
        Commander commander;
        QVERIFY(!commander.ser());
        QVERIFY(!commander.write(QStringLiteral("VERSION")));
        QVERIFY(!commander.write_with_response(QStringLiteral("VERSION")).has_value());
        QVERIFY(!commander.write_with_ack(QStringLiteral("CONNECT")));
        QCOMPARE(commander.await_response(), QString());
        commander.stop();  // harmless
    }

    // An empty message marks valid input; otherwise the text names the first bad byte and its
    // position, e.g. 0xc3 at position 2 when "ab\xc3" ends mid-character.
    void utf8_check_names_first_bad_byte_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("valid multi-byte") << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80") << "";
        QTest::newRow("cut at the end") << QByteArray("ab\xc3") << "byte 0xc3 in position 2: unexpected end of data";
        QTest::newRow("bad continuation") << QByteArray("\xe2\x28\xa1") << "byte 0xe2 in position 0: invalid continuation byte";
        QTest::newRow("surrogate") << QByteArray("x\xed\xa0\x80") << "byte 0xed in position 1: invalid continuation byte";
        QTest::newRow("overlong") << QByteArray("\xc0\xaf") << "byte 0xc0 in position 0: invalid start byte";
    }

    void utf8_check_names_first_bad_byte() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        const Utf8Check check = check_utf8(bytes);
        QCOMPARE(check.ok, message.isEmpty());
        // The common codec prefix is added once here, so the rows hold only the tail.
        if (!message.isEmpty()) QCOMPARE(check.message, "'utf-8' codec can't decode " + message);
    }

    // The reason text comes from the system's error for the missing path.
    void opening_a_missing_port_fails_with_reason() {
        SerialPort port;
        QVERIFY(!port.open(QStringLiteral("/nonexistent/ttyKIV0")));
        QVERIFY(!port.is_open());
        QVERIFY(port.error_string().contains(QStringLiteral("No such file or directory")));
    }
};

QTEST_GUILESS_MAIN(TestCommander)
#include "test_commander.moc"
