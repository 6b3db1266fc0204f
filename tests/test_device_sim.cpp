// The device simulator seen from the port: its lines, its port's life cycle
// (restart, unplug, programming mode) and its command line.
#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QUuid>

#include "src/client/serial_port.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::SimProcess;

namespace {

// Reads lines until one equals `want` or nothing more comes.
bool read_until(SerialPort &port, const QByteArray &want) {
    for (int i = 0; i < 20; ++i) {
        const auto r = port.read_line();
        if (r.failed || r.data.isEmpty()) return false;
        if (r.data.trimmed() == want) return true;
    }
    return false;
}

QByteArray exchange(SerialPort &port, const QByteArray &line) {
    port.write(line + '\n');
    return port.read_line().data.trimmed();
}

}  // namespace

class TestDeviceSim : public QObject {
    Q_OBJECT
private slots:
    void help_lists_options() {
        QProcess p;
        p.start(testsupport::sim_executable(), {QStringLiteral("--help")});
        QVERIFY(p.waitForFinished(5000));
        QCOMPARE(p.exitCode(), 0);
        const QString help = QString::fromUtf8(p.readAllStandardOutput());
        for (const char *opt : {"--link", "--store", "--free-space", "--no-ack", "--success-for-continue",
                                "--stall-after", "--unplug-after", "--noise-ms", "--noise-binary", "--rate"}) {
            QVERIFY2(help.contains(QLatin1String(opt)), opt);
        }
        QProcess bad;
        bad.start(testsupport::sim_executable(), {QStringLiteral("--rate"), QStringLiteral("fast")});
        QVERIFY(bad.waitForFinished(5000));
        QCOMPARE(bad.exitCode(), 2);
    }

    void answers_commands_data() {
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<QByteArray>("command");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("ack") << QStringList{} << QByteArray("CONNECT") << QByteArray("CONNECT");
        QTest::newRow("device info") << QStringList{"--free-space", "1250000"} << QByteArray("DEVICE_INFO")
                                     << QByteArray("DEVICE_INFO FREE_SPACE,1250000;VERSION,1.0.0-sim;"
                                                   "SERIAL,KIVSIM0001;BOOKS,0;MODEL,SIMULATOR");
        QTest::newRow("simulator marker") << QStringList{} << QByteArray("DEVICE_INFO")
                                          << QByteArray("DEVICE_INFO FREE_SPACE,SIMULATOR;VERSION,1.0.0-sim;"
                                                        "SERIAL,KIVSIM0001;BOOKS,0;MODEL,SIMULATOR");
        QTest::newRow("answer override") << QStringList{"--answer", "BATT=a:1 b:2 c:3"} << QByteArray("BATT")
                                         << QByteArray("BATT a:1 b:2 c:3");
        QTest::newRow("bad book id") << QStringList{} << QByteArray("TRANSFER BOOK ../x")
                                     << QByteArray("TRANSFER BOOK ../x ERROR invalid book id");
        QTest::newRow("served names stay in the store")
            << QStringList{} << QByteArray("FILE GET ../etc/passwd") << QByteArray("FILE GET ../etc/passwd ERROR not found");
    }
    void answers_commands() {
        QFETCH(QStringList, options);
        QFETCH(QByteArray, command);
        QFETCH(QByteArray, answer);
        SimProcess sim(options);
        QVERIFY(sim.start());
        SerialPort port;
        QVERIFY(port.open(sim.link()));
        QCOMPARE(exchange(port, command), answer);
    }

    void unanswered_command_gets_nothing() {
        SimProcess sim({QStringLiteral("--no-ack"), QStringLiteral("CONNECT")});
        QVERIFY(sim.start());
        SerialPort port;
        QVERIFY(port.open(sim.link(), 115200, 0.3));
        QCOMPARE(exchange(port, "CONNECT"), QByteArray());
        QCOMPARE(exchange(port, "UP"), QByteArray("UP"));
    }

    void stores_a_book_and_serves_it_back() {
        SimProcess sim;
        QVERIFY(sim.start());
        SerialPort port;
        QVERIFY(port.open(sim.link()));
        const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QByteArray json = "{\"title\":\"t\"}";
        QByteArray epub(25600 + 10, '\0');
        for (int i = 0; i < epub.size(); ++i) epub[i] = char(i * 7);
        auto digest = [](const QByteArray &b) { return QCryptographicHash::hash(b, QCryptographicHash::Sha256).toHex(); };

        QCOMPARE(exchange(port, "TRANSFER BOOK " + uuid.toLatin1()), "TRANSFER BOOK " + uuid.toLatin1());
        const QByteArray put_json = "FILE PUT JSON " + QByteArray::number(json.size()) + ' ' + digest(json);
        QCOMPARE(exchange(port, put_json), put_json);
        port.write(json);
        QCOMPARE(port.read_line().data.trimmed(), QByteArray("FILE PUT SUCCESS"));
        port.write("FILE PUT SUCCESS\n");
        const QByteArray put_epub = "FILE PUT EPUB " + QByteArray::number(epub.size()) + ' ' + digest(epub);
        QCOMPARE(exchange(port, put_epub), put_epub);
        port.write(epub.left(25600));
        QCOMPARE(port.read_line().data.trimmed(), QByteArray("CONTINUE"));
        QCOMPARE(exchange(port, "CONTINUE"), QByteArray("CONTINUE"));
        port.write(epub.mid(25600));
        QCOMPARE(port.read_line().data.trimmed(), QByteArray("FILE PUT SUCCESS"));
        QCOMPARE(exchange(port, "FILE PUT SUCCESS"), QByteArray("TRANSFER BOOK SUCCESS"));
        QVERIFY(sim.wait_for_output(QStringLiteral("STORED ") + uuid, 5000));

        QFile stored(sim.store() + QLatin1Char('/') + uuid + QStringLiteral(".epub"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), epub);

        const QByteArray get = "FILE GET " + uuid.toLatin1() + ".epub";
        QCOMPARE(exchange(port, get), get + ' ' + QByteArray::number(epub.size()) + ' ' + digest(epub));
        QCOMPARE(port.read(25600).data, epub.left(25600));
        QCOMPARE(exchange(port, "CONTINUE"), QByteArray("CONTINUE"));
        QCOMPARE(port.read(10).data, epub.mid(25600));
    }

    void restart_unplug_and_programming_mode() {
        SimProcess sim({QStringLiteral("--restart-ms"), QStringLiteral("300"), QStringLiteral("--replug-ms"),
                        QStringLiteral("300"), QStringLiteral("--program-ms"), QStringLiteral("500")});
        QVERIFY(sim.start());
        {
            SerialPort port;
            QVERIFY(port.open(sim.link()));
            QCOMPARE(exchange(port, "RESTART"), QByteArray("RESTART"));
            QVERIFY(sim.wait_for_link_gone(3000));
            QVERIFY(port.read_line().failed);  // the user of the old port sees it vanish
        }
        QVERIFY(sim.wait_for_link(3000));
        {
            SerialPort port;
            QVERIFY(port.open(sim.link()));
            QCOMPARE(exchange(port, "BOOTREASON"), QByteArray("BOOTREASON SW_RESET"));
            sim.unplug();
            QVERIFY(sim.wait_for_link_gone(3000));
        }
        QVERIFY(sim.wait_for_link(3000));
        SerialPort port;
        QVERIFY(port.open(sim.link()));
        port.write("PROGRAM\n");
        QVERIFY(sim.wait_for_output(QStringLiteral("JTAG /dev/"), 3000));
        QVERIFY(!QFileInfo::exists(sim.link()));
        QVERIFY(QFileInfo::exists(sim.jtag_link()));
        QVERIFY(sim.wait_for_output(QStringLiteral("JTAG GONE"), 3000));
        QVERIFY(sim.wait_for_link(3000));
        QVERIFY(!QFileInfo::exists(sim.jtag_link()));
    }

    void mirror_frames_and_noise() {
        SimProcess sim({QStringLiteral("--frame-ms"), QStringLiteral("50"), QStringLiteral("--noise-ms"),
                        QStringLiteral("20"), QStringLiteral("--noise-binary")});
        QVERIFY(sim.start());
        SerialPort port;
        QVERIFY(port.open(sim.link()));
        port.write("MIRROR 1\n");
        QVERIFY(read_until(port, "FRAME 8192"));
        QCOMPARE(port.read(8192).data.size(), 8192);
        bool undecodable = false;
        for (int i = 0; i < 50 && !undecodable; ++i) {
            const QByteArray line = port.read_line().data;
            if (line.startsWith("FRAME")) port.read(8192);
            undecodable = line.contains('\xff');
        }
        QVERIFY(undecodable);
    }
};

QTEST_GUILESS_MAIN(TestDeviceSim)
#include "test_device_sim.moc"
