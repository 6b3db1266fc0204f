// Devices that hang or lie must not hang us or fill our memory: a port that
// stops taking data fails the write at its deadline, a book upload to a device
// that stops reading for ever ends with its failure message and leaves no
// temporary file, screenshots and downloads announcing sizes no screen or
// file can have are refused at once, and downloads reach their destination as
// they arrive.
#include <future>
#include <mutex>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QtConcurrent>

#include "src/serial/serial_port.h"
#include "src/upload/upload_words.h"
#include "tests/support/client_harness.h"
#include "tests/support/epub_fixture.h"
#include "tests/support/one_book.h"
#include "tests/support/pty_peer.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;
using State = ClientState::State;

namespace {

// Letters and blanks that deflate poorly, so that a book stays large once written.
QString noisy_text(qsizetype size) {
    QString text(size, QLatin1Char(' '));
    quint32 x = 2463534242u;
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const quint32 r = x % 27;
        text[i] = r == 26 ? QLatin1Char(' ') : QChar(QLatin1Char('a').unicode() + r);
    }
    return text;
}

// An EPUB 3 book with one long chapter.
bool write_long_book(const QString &path, qsizetype text_size) {
    const QByteArray opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
        "<dc:identifier id=\"id\">urn:uuid:0b6c1f55-7d2e-4f0e-9b1a-3c7d5e9f2a10</dc:identifier>"
        "<dc:title>A Long Book</dc:title><dc:creator>Ann Author</dc:creator><dc:language>en</dc:language>"
        "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata>"
        "<manifest><item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
        "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
        "<spine><itemref idref=\"c1\"/></spine></package>\n";
    const QByteArray nav = xhtml_document(
        QStringLiteral("<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" epub:type=\"toc\"><ol>"
                       "<li><a href=\"c1.xhtml\">One</a></li></ol></nav>"));
    const QByteArray chapter = xhtml_document(QStringLiteral("<h1>One</h1><p>") + noisy_text(text_size) +
                                              QStringLiteral("</p>"));
    return write_zip(path, {{QStringLiteral("mimetype"), "application/epub+zip"},
                            {QStringLiteral("META-INF/container.xml"), container_xml()},
                            {QStringLiteral("OEBPS/content.opf"), opf},
                            {QStringLiteral("OEBPS/nav.xhtml"), nav},
                            {QStringLiteral("OEBPS/c1.xhtml"), chapter}});
}

QByteArray pattern(qsizetype size) {
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i) b[i] = char((i * 131 + i / 251) & 0xff);
    return b;
}

// A destination that counts what it was given.
class CountingSink : public QIODevice {
public:
    QByteArray data;
    qint64 written() const {
        std::lock_guard lock(m_);
        return data.size();
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *bytes, qint64 size) override {
        std::lock_guard lock(m_);
        data.append(bytes, size);
        return size;
    }

private:
    mutable std::mutex m_;
};

}  // namespace

class TestHostileDevice : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString scratch_;

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        scratch_ = root_.filePath(QStringLiteral("tmp"));
        QVERIFY(QDir().mkpath(scratch_));
        // Every temporary file of an upload lands here, where the test can see it.
        qputenv("TMPDIR", scratch_.toLocal8Bit());
        QCOMPARE(QDir::tempPath(), scratch_);
    }

    // A device that takes no more data: the write gives up at its deadline
    // with what the port took, and says why.
    void write_to_a_port_that_takes_nothing_ends_at_its_deadline() {
        PtyPeer peer;  // nobody reads its side
        QVERIFY(peer.is_valid());
        SerialPort port;
        QVERIFY(port.open(peer.device_path()));
        port.set_write_timeout(0.5);
        const QByteArray data(1 << 20, 'x');
        auto writing = std::async(std::launch::async, [&] {
            qsizetype taken = -1;
            const bool ok = port.write(data, &taken);
            return std::make_pair(ok, taken);
        });
        const bool ended = writing.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        port.close();  // ends a write that is still blocked, so that the test can end
        QVERIFY2(ended, "the write did not end at its deadline");
        const auto [ok, taken] = writing.get();
        QVERIFY(!ok);
        QVERIFY2(taken > 0 && taken < data.size(), qPrintable(QString::number(taken)));
        QVERIFY2(port.error_string().contains(QLatin1String("took no data")), qPrintable(port.error_string()));
    }

    // The simulator stops reading in the middle of the EPUB for ever: the
    // upload ends with its failure message within the waits, the client tells
    // why, and neither temporary file is left.
    void endless_stall_ends_the_upload() {
        const QString book = root_.filePath(QStringLiteral("long.epub"));
        QVERIFY(write_long_book(book, 400000));
        LogCapture log;
        // About 26 KB into the EPUB (after the record): early in its second
        // block, so that the rest of the block is more than the port holds.
        SimProcess sim({QStringLiteral("--stall-after"), QStringLiteral("27000"), QStringLiteral("--stall-ms=-1")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));

        auto scratch_entries = [&] {
            return QDir(scratch_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };
        const QStringList before = scratch_entries();  // the simulator's and the log's folders
        const ClientTimings &t = h.client().timings();
        QElapsedTimer timer;
        timer.start();
        QFuture<QString> upload =
            QtConcurrent::run([&] { return message_with_reason(upload_one_book(h.client(), book).book.result); });
        // The waits: the device information, then one write deadline or one
        // line wait once the device stops; a generous margin for a busy machine.
        const int bound_ms = int((10.0 + t.write_wait_s + t.line_wait_s) * 1000) + 20000;
        QVERIFY2(h.wait_until([&] { return upload.isFinished(); }, bound_ms),
                 "the upload did not end within the waits");
        QVERIFY(sim.output().contains(QLatin1String("STALLED")));
        // Where the pty holds less than the rest of the block (Linux 6 holds
        // about 18 KB), a write meets its deadline; where it holds more, the
        // wait for CONTINUE ends the upload. Either way within the waits.
        const bool write_deadline = log.contains(QStringLiteral(" expected: 64 (the device took no data for "));
        QVERIFY2(write_deadline || log.contains(QStringLiteral(" - ERROR - Expected CONTINUE but got ")),
                 qPrintable(log.text().right(3000)));
        // The message says which.
        QCOMPARE(upload.result(), QStringLiteral("Error: Failed to upload file.") +
                                      (write_deadline ? QStringLiteral(" (the Kiv Reader stopped taking data)")
                                                      : QStringLiteral(" (the Kiv Reader did not answer)")));
        QVERIFY(log.contains(QStringLiteral(" - ERROR - Failed to put EPUB file")));
        QCOMPARE(scratch_entries(), before);
        qInfo("upload ended %lld ms after it began, by the %s (write wait %.1f s, line wait %.1f s)", timer.elapsed(),
              write_deadline ? "write deadline" : "line wait", t.write_wait_s, t.line_wait_s);
    }

    // A transfer or download accepted while CONNECTED whose turn comes after
    // the link went (a failed keep-alive ran first): it fails on its turn and
    // the client reconnects, instead of staying busy without a port for ever.
    void operation_whose_turn_comes_after_the_link_went_data() {
        QTest::addColumn<bool>("download");
        QTest::newRow("book transfer") << false;
        QTest::newRow("download") << true;
    }
    void operation_whose_turn_comes_after_the_link_went() {
        QFETCH(bool, download);
        SimProcess sim;
        QVERIFY(sim.start());
        QVERIFY(sim.put_in_store(QStringLiteral("a.bin"), pattern(100)));
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));

        // Hold the client thread, queue a stop, then the operation (accepted:
        // the state is still CONNECTED), then let the client thread go on.
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> holding;
        QMetaObject::invokeMethod(&h.client(), [&holding, released] {
            holding.set_value();
            released.wait();
        }, Qt::QueuedConnection);
        holding.get_future().wait();
        QMetaObject::invokeMethod(&h.client(), [&h] { h.client().stop(); }, Qt::QueuedConnection);
        QTemporaryFile json, epub;
        QVERIFY(json.open() && epub.open());
        CountingSink sink;
        QVERIFY(sink.open(QIODevice::WriteOnly));
        h.clear_records();
        std::optional<bool> result;
        if (download) {
            const auto get = h.client().files().file_get_to(QStringLiteral("a.bin"), &sink);
            release.set_value();
            QVERIFY(wait_for_future(get, 10000));
            result = future_value(get);
        } else {
            const auto transfer =
                h.client().files().transfer_book(QStringLiteral("0b6c1f55-7d2e-4f0e-9b1a-3c7d5e9f2a10"), &json, &epub);
            release.set_value();
            QVERIFY(wait_for_future(transfer, 10000));
            result = future_value(transfer);
        }
        QVERIFY(!result.value_or(false));
        QVERIFY(h.wait_for_state(State::CONNECTED, 15000));
        QCOMPARE(h.count(State::TRANSFERRING_BOOK) + h.count(State::GETTING_FILE), 0);
    }

    // A screenshot announced larger than any screen, followed by that many
    // bytes: refused at once (not read into memory), and the link works again
    // once the device has had its say.
    void oversized_screenshot_is_refused() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--screenshot-bytes"), QString::number(3 << 20)});
        QVERIFY(sim.start());
        ClientTimings timings = fast_client_timings();
        timings.download_idle_s = 60.0;  // a client that read on would wait long
        ClientHarness h(sim.link(), timings);
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        const auto shot = h.client().commands().get_screenshot();
        QVERIFY2(wait_for_future(shot, 15000), "the screenshot was not refused at once");
        QCOMPARE(future_value(shot), std::optional<QByteArray>(QByteArray()));
        QVERIFY(log.contains(QStringLiteral("ERROR - Refusing a screenshot of 3145728 bytes")));
        QVERIFY(h.wait_until([&] {
            return h.client().state() == State::CONNECTED &&
                   wait_value(h.client().commands().get_version(), 5000).has_value();
        }, 30000));
    }

    // kiv-book screenshot against a device that announces 1 000 000 000 bytes
    // and streams zeros: a prompt error, no picture written.
    void kiv_book_refuses_an_oversized_screenshot() {
        SimProcess sim({QStringLiteral("--screenshot-bytes"), QStringLiteral("1000000000")});
        QVERIFY(sim.start());
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), root_.path());
        // In a ThreadSanitizer build the tool's own exit status is what is
        // checked: Qt's event queue, not instrumented, draws reports there.
        if (env.contains(QStringLiteral("TSAN_OPTIONS")))
            env.insert(QStringLiteral("TSAN_OPTIONS"), env.value(QStringLiteral("TSAN_OPTIONS")) + QStringLiteral(" exitcode=0"));
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(root_.path());
        proc.start(bin_executable(QStringLiteral("kiv-book")),
                   {QStringLiteral("screenshot"), QStringLiteral("--port"), sim.link(), QStringLiteral("screen.png")});
        const bool ended = proc.waitForFinished(30000);
        if (!ended) {
            proc.kill();
            proc.waitForFinished();
        }
        QVERIFY2(ended, "kiv-book screenshot did not end");
        QCOMPARE(proc.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
        QVERIFY2(err.contains(QLatin1String("Error: Failed to get a screenshot (0 of 8192 bytes).")), qPrintable(err));
        QVERIFY(!QFile::exists(root_.filePath(QStringLiteral("screen.png"))));
    }

    // A FILE GET answer announcing more than any device file: refused at once
    // (the device is told ERROR), not waited for.
    void oversized_download_is_refused() {
        LogCapture log;
        const QString digest(64, QLatin1Char('a'));
        SimProcess sim({QStringLiteral("--answer"), QStringLiteral("FILE GET huge.bin=2000000000 ") + digest});
        QVERIFY(sim.start());
        ClientTimings timings = fast_client_timings();
        timings.download_idle_s = 60.0;
        ClientHarness h(sim.link(), timings);
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        CountingSink sink;
        QVERIFY(sink.open(QIODevice::WriteOnly));
        const auto get = h.client().files().file_get_to(QStringLiteral("huge.bin"), &sink);
        QVERIFY2(wait_for_future(get, 15000), "the download was not refused at once");
        QVERIFY(!future_value(get).has_value());
        QCOMPARE(sink.written(), 0);
        QVERIFY(log.contains(QStringLiteral("ERROR - Refusing FILE GET huge.bin: 2000000000 bytes")));
        QVERIFY(log.contains(QStringLiteral("Client ->: ERROR")));
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().get_connect(), 5000), std::optional<bool>(true));
    }

    // A download goes to its destination as it arrives: half-way through,
    // the destination already holds close to half of it.
    void download_streams_to_its_destination() {
        SimProcess sim;
        QVERIFY(sim.start());
        const QByteArray content = pattern(300000);
        QVERIFY(sim.put_in_store(QStringLiteral("book.epub"), content));
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        CountingSink sink;
        QVERIFY(sink.open(QIODevice::WriteOnly));
        std::atomic<qint64> at_half{-1};
        const auto get = h.client().files().file_get_to(QStringLiteral("book.epub"), &sink, [&](int percent) {
            if (percent >= 50 && at_half.load() < 0) at_half.store(sink.written());
        });
        QCOMPARE(wait_value(get, 30000), std::optional<bool>(true));
        QCOMPARE(sink.data, content);
        QVERIFY2(at_half.load() >= content.size() / 2, qPrintable(QString::number(at_half.load())));

        // A digest that does not match: false, and the client goes on.
        sim.stop();
        SimProcess upper({QStringLiteral("--upper-digest")});
        QVERIFY(upper.start());
        QVERIFY(upper.put_in_store(QStringLiteral("a.json"), pattern(300)));
        ClientHarness h2(upper.link());
        h2.start();
        QVERIFY(h2.wait_for_state(State::CONNECTED));
        CountingSink damaged;
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        QCOMPARE(wait_value(h2.client().files().file_get_to(QStringLiteral("a.json"), &damaged), 30000),
                 std::optional<bool>(false));
        QVERIFY(h2.wait_for_state(State::CONNECTED));
    }
};

QTEST_GUILESS_MAIN(TestHostileDevice)
#include "test_hostile_device.moc"
