// The relay that hands the client's state records to the window's thread, and
// the SHA-256 the transfers use.
#include <atomic>
#include <thread>

#include <QCryptographicHash>
#include <QTest>
#include <QThread>

#include "src/base/sha256.h"
#include "src/client/state_relay.h"

using namespace kiv;

namespace {

class Recorder : public QObject {
public:
    QList<ClientState> records;
    bool foreign_thread = false;
    void take(const ClientState &s) {
        if (QThread::currentThread() != thread()) foreign_thread = true;
        records.append(s);
    }
};

ClientState record(int i) { return ClientState(ClientState::State::TRANSFERRING_BOOK, i); }

}  // namespace

class TestStateRelay : public QObject {
    Q_OBJECT

private slots:
    // Records made on other threads (the client's and its reader's) arrive
    // all, in order, on the receiver's thread.
    void every_record_in_order_on_the_receivers_thread() {
        Client client(std::nullopt);
        Recorder recorder;
        ClientStateRelay::connect(&client, &recorder, &Recorder::take);
        constexpr int kCount = 50000;
        std::thread publisher([&] {
            for (int i = 0; i < kCount; ++i) emit client.update_state(record(i));
        });
        QTRY_COMPARE_WITH_TIMEOUT(recorder.records.size(), kCount, 10000);
        publisher.join();
        QVERIFY(!recorder.foreign_thread);
        for (int i = 0; i < kCount; ++i) QCOMPARE(recorder.records[i].progress, i);

        // After a burst, a lone record still arrives.
        std::thread([&] { emit client.update_state(ClientState(ClientState::State::CONNECTED)); }).join();
        QTRY_COMPARE_WITH_TIMEOUT(recorder.records.size(), kCount + 1, 5000);
        QCOMPARE(recorder.records.last().state, ClientState::State::CONNECTED);
    }

    // A receiver that goes away while records are still being made takes its
    // relay with it; nothing reaches it afterwards and nothing crashes.
    void receiver_deleted_while_records_flow() {
        Client client(std::nullopt);
        auto *recorder = new Recorder;
        ClientStateRelay::connect(&client, recorder, &Recorder::take);
        std::atomic<bool> stop{false};
        std::atomic<int> made{0};
        std::thread publisher([&] {
            while (!stop.load()) emit client.update_state(record(made.fetch_add(1) % 100));
        });
        QTRY_VERIFY_WITH_TIMEOUT(!recorder->records.isEmpty(), 5000);
        delete recorder;
        const int after = made.load();
        QTRY_VERIFY_WITH_TIMEOUT(made.load() > after + 1000, 5000);
        QCoreApplication::processEvents();
        stop.store(true);
        publisher.join();
    }

    void sha256_digests_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty") << QByteArray()
                               << QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
        QTest::newRow("abc") << QByteArray("abc")
                             << QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        QTest::newRow("two blocks") << QByteArray("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")
                                    << QStringLiteral("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    void sha256_digests() {
        QFETCH(QByteArray, input);
        QFETCH(QString, digest);
        QCOMPARE(Sha256::hex_digest_of(input), digest);
    }

    // Pieces of any size give the digest of the whole; a digest starts afresh.
    void sha256_incremental() {
        QByteArray data(100003, Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i) data[i] = char(i * 131 + (i >> 7));
        const QString whole = QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
        Sha256 hash;
        hash.add(QByteArrayView(data.constData(), 1));
        for (qsizetype off = 1; off < data.size(); off += 64)
            hash.add(QByteArrayView(data.constData() + off, std::min<qsizetype>(64, data.size() - off)));
        QCOMPARE(hash.hex_digest(), whole);
        hash.add(QByteArray("abc"));
        QCOMPARE(hash.hex_digest(), Sha256::hex_digest_of("abc"));
    }
};

QTEST_GUILESS_MAIN(TestStateRelay)
#include "test_state_relay.moc"
