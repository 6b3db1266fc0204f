// FILE GET over a real pseudo-terminal from the simulator's store: sizes around
// the block boundaries, the progress, a digest mismatch, a missing file, and a
// device that stops sending.
#include <mutex>

#include <QTest>

#include "tests/support/client_harness.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::ClientHarness;
using kiv::testsupport::LogCapture;
using kiv::testsupport::SimProcess;
using State = ClientState::State;

namespace {

// Builds deterministic test content of `size` bytes: byte i is (i * 131 + i / 251) & 0xff, so
// bytes 0, 1 and 2 are 0, 131 and 6, and the i / 251 term shifts the sequence every 251 bytes so a
// misplaced block shows as different content.
QByteArray pattern(qsizetype size) {
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i) b[i] = char((i * 131 + i / 251) & 0xff);
    return b;
}

// Progress values, reported on the client thread.
struct ProgressLog {
    // Guards `values`, since the callback appends on the client thread while the test reads on its
    // own.
    std::mutex m;
    QList<int> values;
    // The returned callback holds `this`, so the ProgressLog must outlive the download that
    // reports to it.
    FileTransfer::Progress callback() {
        return [this](int p) {
            std::lock_guard lock(m);
            values << p;
        };
    }
};

}  // namespace

class TestClientDownload : public QObject {
    Q_OBJECT
private slots:
    void file_arrives_whole_data() {
        QTest::addColumn<int>("size");
        // Sizes around the 25600-byte block: empty, under one block, exactly one, exactly two, and
        // 100 bytes past two.
        for (int size : {0, 100, 25600, 51200, 51300}) QTest::newRow(qPrintable(QString::number(size))) << size;
    }
    void file_arrives_whole() {
        QFETCH(int, size);
        LogCapture log;
        SimProcess sim;
        QVERIFY(sim.start());
        const QByteArray content = pattern(size);
        QVERIFY(sim.put_in_store(QStringLiteral("book.epub"), content));
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        // Clears the records so the comparison below sees only the states of the download itself.
        h.clear_records();

        ProgressLog progress;
        QCOMPARE(wait_value(h.client().files().file_get(QStringLiteral("book.epub"), progress.callback())),
                 std::optional<QByteArray>(content));
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(h.state_changes(), (QList<State>{State::GETTING_FILE, State::CONNECTED}));
        // Two full blocks make two CONTINUE exchanges, the second after the last byte.
        QCOMPARE(log.count(QStringLiteral("Client ->: CONTINUE")), size / 25600);
        QVERIFY(log.contains(QStringLiteral("Client ->: FILE GET SUCCESS")));
        // An empty file reports no progress at all; any other file ends at 100, never going
        // backwards.
        if (size > 0) {
            QCOMPARE(progress.values.last(), 100);
            QVERIFY(std::is_sorted(progress.values.begin(), progress.values.end()));
        } else {
            QVERIFY(progress.values.isEmpty());
        }
        // The line protocol answers again after the transfer.
        QCOMPARE(wait_value(h.client().commands().get_connect()), std::optional<bool>(true));
    }

    void upper_case_digest_fails_the_check() {
        LogCapture log;
        SimProcess sim({QStringLiteral("--upper-digest")});
        QVERIFY(sim.start());
        QVERIFY(sim.put_in_store(QStringLiteral("a.json"), pattern(300)));
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        // A digest mismatch yields a present but empty QByteArray, unlike a missing file, which
        // yields no value.
        QCOMPARE(wait_value(h.client().files().file_get(QStringLiteral("a.json"))),
                 std::optional<QByteArray>(QByteArray()));
        QVERIFY(log.contains(QStringLiteral("Checksum mismatch. received: ")));
        QVERIFY(log.contains(QStringLiteral("Client ->: ERROR")));
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().get_connect()), std::optional<bool>(true));
    }

    void missing_file_is_absent() {
        SimProcess sim;
        QVERIFY(sim.start());
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        // A file not in the store gives an empty optional, and the client returns to CONNECTED.
        QVERIFY(!wait_value(h.client().files().file_get(QStringLiteral("nothing.epub"))));
        QVERIFY(h.wait_for_state(State::CONNECTED));
        QCOMPARE(wait_value(h.client().commands().get_connect()), std::optional<bool>(true));
    }

    void silent_device_ends_the_download() {
        LogCapture log;
        // The simulator stops sending after 30000 bytes, inside the second block of this
        // 60000-byte file, and stays quiet for 3000 ms.
        SimProcess sim({QStringLiteral("--stall-after"), QStringLiteral("30000"), QStringLiteral("--stall-ms"),
                        QStringLiteral("3000")});
        QVERIFY(sim.start());
        QVERIFY(sim.put_in_store(QStringLiteral("big.epub"), pattern(60000)));
        ClientHarness h(sim.link());
        h.start();
        QVERIFY(h.wait_for_state(State::CONNECTED));
        // Waits up to 20 s for the download to end; it must end with no value, not with partial
        // data.
        QVERIFY(!wait_value(h.client().files().file_get(QStringLiteral("big.epub")), 20000));
        QVERIFY(log.contains(QStringLiteral("Timed out waiting for FILE GET data")));
        QVERIFY(log.contains(QStringLiteral("Client ->: ERROR")));
        // Not stuck in GETTING_FILE.
        QVERIFY(h.wait_until([&] { return h.last_state() != State::GETTING_FILE; }, 5000));
    }
};

QTEST_GUILESS_MAIN(TestClientDownload)
#include "test_client_download.moc"
