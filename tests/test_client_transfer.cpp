// Book transfer over a real pseudo-terminal into the simulator's store: sizes
// around the block boundaries arrive byte-identical with the published
// progress; every fault the simulator can inject ends the transfer with its
// error line and leaves a client that works again.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryFile>
#include <QTest>
#include <QUuid>

#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::ClientHarness;
using kiv::testsupport::LogCapture;
using kiv::testsupport::SimProcess;
using State = ClientState::State;

namespace {

QByteArray pattern(qsizetype size, int seed) {
    QByteArray b(size, '\0');
    quint32 x = 2463534242u + quint32(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b[i] = char(x);
    }
    return b;
}

// One book: its id, its record and its EPUB in temporary files, open for reading.
struct Book {
    QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray json;
    QByteArray epub;
    QTemporaryFile json_file, epub_file;

    explicit Book(qsizetype epub_size, int seed = 1) : epub(pattern(epub_size, seed)) {
        json = QStringLiteral("{\"id\":\"%1\",\"title\":\"Book %2\"}").arg(uuid).arg(epub_size).toUtf8();
        json_file.open();
        json_file.write(json);
        json_file.seek(0);
        epub_file.open();
        epub_file.write(epub);
        epub_file.seek(0);
    }
    void rewind() {
        json_file.seek(0);
        epub_file.seek(0);
    }
    std::optional<bool> send(Client &client) {
        rewind();
        return wait_value(client.files().transfer_book(uuid, &json_file, &epub_file));
    }
    bool stored_in(const SimProcess &sim) const {
        QFile j(QDir(sim.store()).filePath(uuid + QStringLiteral(".json")));
        QFile e(QDir(sim.store()).filePath(uuid + QStringLiteral(".epub")));
        return j.open(QIODevice::ReadOnly) && e.open(QIODevice::ReadOnly) && j.readAll() == json &&
               e.readAll() == epub;
    }
};

// The progress values a transfer publishes for an EPUB of `size` bytes.
QList<int> expected_progress(qint64 size) {
    QList<int> p{0, 10, 20};
    for (qint64 written = 0; written < size;) {
        written = std::min<qint64>(written + 64, size);
        p << 20 + int(0.8 * int(written * 100 / size));
    }
    return p;
}

QList<int> transfer_progress(const ClientHarness &h) {
    QList<int> p;
    for (const auto &r : h.records())
        if (r.state == State::TRANSFERRING_BOOK) p << r.progress;
    return p;
}

}  // namespace

class TestClientTransfer : public QObject {
    Q_OBJECT
private slots:
    void book_arrives_byte_identical_data() {
        QTest::addColumn<int>("size");
        for (int size : {0, 100, 25600, 51200, 51300}) QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void book_arrives_byte_identical() {
        QFETCH(int, size);
        LogCapture log;
        SimProcess sim;
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        h.clear_records();

        Book book(size);
        QCOMPARE(book.send(h.client()), std::optional<bool>(true));
        QVERIFY(book.stored_in(sim));
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(transfer_progress(h), expected_progress(size));
        QCOMPARE(log.count(QStringLiteral("Client ->: CONTINUE")), size / 25600);
        QVERIFY(log.contains(QStringLiteral("Client ->: TRANSFER BOOK ") + book.uuid));
        const QByteArray digest = QCryptographicHash::hash(book.epub, QCryptographicHash::Sha256).toHex();
        QVERIFY(log.contains(QStringLiteral("Client ->: FILE PUT EPUB %1 %2").arg(size).arg(QString::fromLatin1(digest))));
        QVERIFY(!log.contains(QStringLiteral(" - ERROR - ")));
    }

    void faults_end_the_transfer_and_the_client_recovers_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QStringList>("errors");
        QTest::addColumn<int>("reconnects");  // 1 yes, 0 no, -1 either
        QTest::newRow("no ack for the book") << QStringList{"--no-ack", "TRANSFER BOOK"}
                                             << QStringList{"Failed to get TRANSFER  ack"} << 0;
        QTest::newRow("no ack for the record") << QStringList{"--no-ack", "FILE PUT JSON"}
                                               << QStringList{"Failed to get FILE PUT ack", "Failed to put JSON file"}
                                               << 0;
        QTest::newRow("no ack for a block") << QStringList{"--no-ack", "CONTINUE"}
                                            << QStringList{"Failed to get 2nd CONTINUE ack", "Failed to put EPUB file"}
                                            << 0;
        QTest::newRow("success where continue is due")
            << QStringList{"--success-for-continue"}
            << QStringList{"Expected CONTINUE but got FILE PUT SUCCESS", "Failed to put EPUB file"} << 0;
        QTest::newRow("book not stored")
            << QStringList{"--store-fails"}
            << QStringList{"Expected TRANSFER BOOK SUCCESS but got TRANSFER BOOK ERROR could not store the book"} << 0;
        // The device stops reading inside the second block. Where the pty
        // holds less than the rest of the block, a write misses its deadline
        // and the client drops the link; where it holds more, the wait for
        // CONTINUE ends the upload.
        QTest::newRow("stall") << QStringList{"--stall-after", "30000", "--stall-ms", "2500"}
                               << QStringList{"Failed to put EPUB file"} << -1;
        QTest::newRow("unplug") << QStringList{"--unplug-after", "30000", "--replug-ms", "500"}
                                << QStringList{"Failed to put EPUB file"} << 1;
    }
    void faults_end_the_transfer_and_the_client_recovers() {
        QFETCH(QStringList, options);
        QFETCH(QStringList, errors);
        QFETCH(int, reconnects);
        LogCapture log;
        SimProcess sim(options);
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        h.clear_records();

        Book book(51300);
        QCOMPARE(book.send(h.client()), std::optional<bool>(false));
        for (const QString &e : errors) QVERIFY2(log.contains(QStringLiteral(" - ERROR - ") + e), qPrintable(e));
        QVERIFY(!QFileInfo::exists(QDir(sim.store()).filePath(book.uuid + QStringLiteral(".epub"))));
        // Not stuck in TRANSFERRING_BOOK: back to CONNECTED at once, or through
        // a reconnection when the port went away or took no more data.
        QVERIFY(h.wait_for_state(State::CONNECTED, 10000));
        if (reconnects >= 0) QCOMPARE(int(h.count(State::DISCONNECTED) > 0), reconnects);

        sim.clear_faults();
        QVERIFY(sim.wait_for_output(QStringLiteral("FAULTS CLEARED"), 5000));
        // The device may have been reconnected meanwhile (a stalled device
        // misses keep-alives): try until the client is connected and answers.
        Book again(51300, 2);
        QVERIFY(h.wait_until([&] { return h.last_state() == State::CONNECTED && again.send(h.client()) == true; },
                             20000));
        QVERIFY(again.stored_in(sim));
    }

    void undecodable_log_lines_do_not_disturb_a_transfer() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--noise-ms"), QStringLiteral("3"), QStringLiteral("--noise-binary")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        Book book(51300);
        QCOMPARE(book.send(h.client()), std::optional<bool>(true));
        QVERIFY(book.stored_in(sim));
        QVERIFY(log.contains(QStringLiteral("Commander decode error: ")));
    }

    void operations_are_refused_while_a_slow_transfer_runs() {
        LogCapture log;
        // About 5 s on the wire, so that a slow machine still asks while it runs.
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("10000")});
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        Book book(51300);
        auto transfer = h.client().files().transfer_book(book.uuid, &book.json_file, &book.epub_file);
        QVERIFY(h.wait_for_state(State::TRANSFERRING_BOOK));
        auto refused = h.client().commands().get_version();
        QVERIFY(refused.isFinished());
        QVERIFY(!future_value(refused));
        QVERIFY(!future_value(h.client().files().transfer_book(book.uuid, &book.json_file, &book.epub_file)));
        QVERIFY(log.contains(QStringLiteral("Client is not connected")));
        QCOMPARE(wait_value(transfer, 30000), std::optional<bool>(true));
        QVERIFY(book.stored_in(sim));
    }
};

QTEST_GUILESS_MAIN(TestClientTransfer)
#include "test_client_transfer.moc"
