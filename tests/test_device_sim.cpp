// The device simulator seen from the port: its lines, its port's life cycle
// (restart, unplug, programming mode) and its command line.
#include <QCryptographicHash>
#include <QFileInfo>
#include <QProcess>
#include <QTest>
#include <QTemporaryDir>
#include <QUuid>

#include "src/serial/serial_port.h"
#include "tests/support/epub_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::SimProcess;

namespace {

// Reads lines until one equals `want` or nothing more comes.
bool read_until(SerialPort &port, const QByteArray &want) {
    // Reads at most 20 lines, so a device that keeps talking without ever sending `want` still
    // ends the search. A failed read, or an empty one where nothing arrived, ends it at once with
    // false.
    for (int i = 0; i < 20; ++i) {
        const auto r = port.read_line();
        if (r.failed || r.data.isEmpty()) return false;
        // Trimming drops the line end, so "\n" and "\r\n" both match.
        if (r.data.trimmed() == want) return true;
    }
    return false;
}

// Sends one command with its line end and returns the next line, trimmed. A failed or empty read
// gives an empty array, so callers simply compare the result against the echo they expect.
QByteArray exchange(SerialPort &port, const QByteArray &line) {
    port.write(line + '\n');
    return port.read_line().data.trimmed();
}

// Lower-case hex, as toHex gives it. Used both in FILE PUT lines and in the record's sha_hash
// member.
QByteArray sha256_hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

// One book over the raw protocol (record and EPUB under one block each); true
// when the device confirmed it.
bool send_small_book(SerialPort &port, const QByteArray &uuid, const QByteArray &json, const QByteArray &epub) {
    // The device echoes each accepted command, and any other answer returns false. The order is:
    // TRANSFER BOOK, then for each file a FILE PUT line, its raw bytes and the device's FILE PUT
    // SUCCESS. Nothing answers CONTINUE here, so each file must fit in one block;
    // stores_a_book_and_serves_it_back shows the device asks for CONTINUE after 25600 bytes.
    if (exchange(port, "TRANSFER BOOK " + uuid) != "TRANSFER BOOK " + uuid) return false;
    // JSON goes first and EPUB second. The host's confirmation differs between the two, as the
    // next lines show.
    for (const auto &[type, bytes] : {std::pair{QByteArray("JSON"), json}, std::pair{QByteArray("EPUB"), epub}}) {
        const QByteArray put = "FILE PUT " + type + ' ' + QByteArray::number(bytes.size()) + ' ' + sha256_hex(bytes);
        if (exchange(port, put) != put) return false;
        port.write(bytes);
        if (port.read_line().data.trimmed() != "FILE PUT SUCCESS") return false;
        // The host confirms the record inline. For the EPUB, the confirmation is the final
        // exchange, whose answer closes the transfer.
        if (type == "JSON") port.write("FILE PUT SUCCESS\n");
    }
    return exchange(port, "FILE PUT SUCCESS") == "TRANSFER BOOK SUCCESS";
}

// A small EPUB container: the stored "mimetype" first, then the rest.
QByteArray small_epub(const QTemporaryDir &dir, bool mimetype_first = true) {
    std::vector<testsupport::ZipEntry> entries{
        {QStringLiteral("META-INF/container.xml"), testsupport::container_xml()},
        {QStringLiteral("OEBPS/c1.xhtml"), testsupport::xhtml_document(QStringLiteral("<p>x</p>"))}};
    const testsupport::ZipEntry mimetype{QStringLiteral("mimetype"), "application/epub+zip"};
    // Inserting at begin or end puts the stored mimetype entry first or last;
    // checks_received_books expects the last case to be reported.
    entries.insert(mimetype_first ? entries.begin() : entries.end(), mimetype);
    const QString path = dir.filePath(QStringLiteral("book.epub"));
    // Any book.epub left from an earlier call in the same directory is removed before the zip is
    // written.
    QFile::remove(path);
    // An empty array means failure; the caller checks it with isEmpty.
    if (!testsupport::write_zip(path, entries)) return {};
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A book record written from the record format: every member in its place,
// with its JSON type, four spaces per level, and no line end after the brace.
QByteArrayList record_lines(const QByteArray &uuid, const QByteArray &epub) {
    return {
        "{",
        "    \"uuid\": \"" + uuid + "\",",
        "    \"title\": \"Les Mis\\u00e9rables\",",
        "    \"date_created\": \"2024-05-06T07:08:09.123456\",",
        "    \"date_modified\": \"2024-05-06T07:08:09.123456\",",
        "    \"date_published\": \"null\",",
        "    \"readable_type\": \"book\",",
        "    \"authors\": [",
        "        {",
        "            \"uuid\": \"0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\",",
        "            \"name\": \"Victor Hugo\",",
        "            \"description\": \"null\"",
        "        }",
        "    ],",
        "    \"files\": [",
        "        {",
        "            \"uuid\": \"f0e1d2c3-b4a5-4968-b7a6-958473625140\",",
        "            \"name\": \"" + uuid + ".epub\",",
        "            \"size\": " + QByteArray::number(epub.size()) + ",",
        "            \"filetype\": \"epub\",",
        "            \"sha_hash\": \"" + sha256_hex(epub) + "\",",
        "            \"readable_type\": \"book\"",
        "        }",
        "    ],",
        "    \"toc\": [],",
        "    \"processed_by\": \"desktop_app v1.0\",",
        "    \"local\": true",
        "}",
    };
}

}  // namespace

// Each test starts its own simulator through SimProcess and talks to it through a SerialPort
// opened on sim.link(). The simulator's standard output (STORED, CHECKED, JTAG lines) is what the
// tests wait on.
class TestDeviceSim : public QObject {
    Q_OBJECT
private slots:
    // Every option name must appear in the help text. An unparseable --rate value must make the
    // simulator exit with code 2.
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

    // Each row gives simulator options, one command line and the single trimmed answer expected.
    // FREE_SPACE carries the --free-space number, or SIMULATOR without it. --answer replaces the
    // answer to the command named before '='. Ids with path parts come back as ERROR lines that
    // repeat the command.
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

    // --no-ack CONNECT makes the simulator leave CONNECT unanswered, so it reads back empty. The
    // following UP shows the port still works and that no late CONNECT echo sits ahead of UP's
    // answer.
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
        // 25610 bytes: one full 25600-byte block plus 10 more, so the transfer must pass through
        // one CONTINUE round. The i*7 pattern, wrapping in char, makes a misplaced block change
        // both the digest and the stored file.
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
        // After the first block the device asks to continue; the host echoes CONTINUE before
        // sending the last 10 bytes.
        QCOMPARE(port.read_line().data.trimmed(), QByteArray("CONTINUE"));
        QCOMPARE(exchange(port, "CONTINUE"), QByteArray("CONTINUE"));
        port.write(epub.mid(25600));
        QCOMPARE(port.read_line().data.trimmed(), QByteArray("FILE PUT SUCCESS"));
        QCOMPARE(exchange(port, "FILE PUT SUCCESS"), QByteArray("TRANSFER BOOK SUCCESS"));
        // The simulator prints STORED with the id once the book is saved, so the file is read from
        // the store only after that line.
        QVERIFY(sim.wait_for_output(QStringLiteral("STORED ") + uuid, 5000));

        QFile stored(sim.store() + QLatin1Char('/') + uuid + QStringLiteral(".epub"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), epub);

        const QByteArray get = "FILE GET " + uuid.toLatin1() + ".epub";
        // FILE GET answers with the echoed command, the size and the digest. The data then comes
        // in the same blocks: 25600 bytes, a CONTINUE exchange, then the last 10.
        QCOMPARE(exchange(port, get), get + ' ' + QByteArray::number(epub.size()) + ' ' + digest(epub));
        QCOMPARE(port.read(25600).data, epub.left(25600));
        QCOMPARE(exchange(port, "CONTINUE"), QByteArray("CONTINUE"));
        QCOMPARE(port.read(10).data, epub.mid(25600));
    }

    // Every received book is checked as the device reads it; each fault of the
    // record or the EPUB is reported, a sound book is reported as such.
    void checks_received_books_data() {
        // The change names one edit that checks_received_books applies before sending. Each
        // reported part must appear somewhere in the joined VIOLATION lines; an empty list expects
        // a CHECKED ... OK line instead.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QStringList>("reported");  // parts of the VIOLATION lines; empty: a sound book
        QTest::newRow("sound book") << "" << QStringList{};
        QTest::newRow("sound book, CR LF line ends") << "crlf" << QStringList{};
        QTest::newRow("member left out") << "drop readable_type"
                                         << QStringList{"RECORD member \"readable_type\" is missing"};
        QTest::newRow("member out of order")
            << "swap date_published readable_type"
            << QStringList{"RECORD member \"readable_type\" stands where \"date_published\" belongs"};
        QTest::newRow("unexpected member") << "add extra" << QStringList{"RECORD unexpected member \"extra\""};
        QTest::newRow("wrong size") << "size+1" << QStringList{"RECORD files[0]: size ", "is not the size of the EPUB"};
        QTest::newRow("wrong digest") << "sha of nothing"
                                      << QStringList{"RECORD files[0]: sha_hash", "is not the SHA-256 of the EPUB"};
        QTest::newRow("file name not the book id") << "file name"
                                                   << QStringList{"RECORD files[0]: name is \"book.epub\", not \""};
        QTest::newRow("size as a string") << "quoted size"
                                          << QStringList{"RECORD files[0]: member \"size\" is a string, not a number"};
        QTest::newRow("null as JSON null") << "json null"
                                           << QStringList{"RECORD member \"date_published\" is null, not a string"};
        QTest::newRow("two-space indent") << "indent 2" << QStringList{"RECORD layout differs from line 2"};
        QTest::newRow("final line end") << "final newline" << QStringList{"RECORD the text ends with a line end"};
        QTest::newRow("upper-case escape") << "upper escape" << QStringList{"RECORD layout differs from line 3"};
        QTest::newRow("raw non-ASCII") << "utf8 title" << QStringList{"RECORD byte 0xc3 is not printable ASCII"};
        QTest::newRow("not JSON") << "truncated" << QStringList{"RECORD not JSON: "};
        QTest::newRow("mimetype not first") << "mimetype last"
                                            << QStringList{"EPUB the first entry is \"META-INF/container.xml\""};
        QTest::newRow("mimetype compressed") << "mimetype deflated"
                                             << QStringList{"EPUB mimetype is compressed (method 8), not stored"};
        QTest::newRow("not a zip") << "no zip" << QStringList{"EPUB not a zip archive"};
    }
    void checks_received_books() {
        QFETCH(QString, change);
        QFETCH(QStringList, reported);
        QTemporaryDir dir;
        QByteArray epub = small_epub(dir, change != QLatin1String("mimetype last"));
        QVERIFY(!epub.isEmpty());
        // In a ZIP local header, the compression method sits at byte offset 8. Since mimetype is
        // the first entry, setting that byte to 8 marks it deflated, matching the expected "method
        // 8".
        if (change == QLatin1String("mimetype deflated")) epub[8] = 8;  // the first entry's method field
        if (change == QLatin1String("no zip")) epub = "just some bytes, not an archive";
        const QByteArray uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1();

        QByteArrayList lines = record_lines(uuid, epub);
        QByteArray line_end = "\n";
        // Returns the first line whose trimmed text starts with the quoted member name, or -1.
        // readable_type occurs twice, and the first match is the top-level one, above the files
        // array.
        const auto index_of = [&](const char *member) {
            for (int i = 0; i < lines.size(); ++i)
                if (lines[i].trimmed().startsWith('"' + QByteArray(member) + '"')) return i;
            return -1;
        };
        if (change == QLatin1String("crlf")) line_end = "\r\n";
        if (change == QLatin1String("drop readable_type")) lines.removeAt(index_of("readable_type"));
        if (change == QLatin1String("swap date_published readable_type"))
            std::swap(lines[index_of("date_published")], lines[index_of("readable_type")]);
        if (change == QLatin1String("add extra")) lines.insert(index_of("toc"), "    \"extra\": 1,");
        if (change == QLatin1String("size+1"))
            lines[index_of("size")] = "            \"size\": " + QByteArray::number(epub.size() + 1) + ",";
        if (change == QLatin1String("sha of nothing"))
            lines[index_of("sha_hash")] = "            \"sha_hash\": \"" + sha256_hex({}) + "\",";
        if (change == QLatin1String("file name"))
            for (QByteArray &line : lines) line.replace(uuid + ".epub", "book.epub");
        if (change == QLatin1String("quoted size"))
            lines[index_of("size")] = "            \"size\": \"" + QByteArray::number(epub.size()) + "\",";
        if (change == QLatin1String("json null")) lines[index_of("date_published")] = "    \"date_published\": null,";
        if (change == QLatin1String("indent 2")) lines[1] = lines[1].mid(2);
        if (change == QLatin1String("upper escape")) lines[2].replace("\\u00e9", "\\u00E9");
        // The title's escape is replaced by raw UTF-8 bytes. The checker stops at the first byte
        // that is not printable ASCII.
        if (change == QLatin1String("utf8 title")) lines[2].replace("\\u00e9", "\xc3\xa9");
        QByteArray json = lines.join(line_end);
        if (change == QLatin1String("final newline")) json += '\n';
        // Cutting the last 40 bytes removes the closing lines, so the text no longer parses as
        // JSON.
        if (change == QLatin1String("truncated")) json.chop(40);

        SimProcess sim;
        QVERIFY(sim.start());
        SerialPort port;
        QVERIFY(port.open(sim.link()));
        QVERIFY(send_small_book(port, uuid, json, epub));
        // The simulator prints CHECKED with the id after checking a book; violations are read only
        // after that line appears.
        QVERIFY(sim.wait_for_output(QStringLiteral("CHECKED ") + uuid, 5000));
        const QStringList violations = sim.violations();
        if (reported.isEmpty()) {
            QCOMPARE(violations, QStringList());
            QVERIFY(sim.output().contains(QStringLiteral("CHECKED %1 OK").arg(QLatin1String(uuid))));
            return;
        }
        const QString all = violations.join(QLatin1Char('\n'));
        // Every violation line starts with VIOLATION and the book id, and the CHECKED line gives
        // their count.
        QVERIFY2(all.startsWith(QStringLiteral("VIOLATION ") + uuid), qPrintable(all));
        for (const QString &part : reported) QVERIFY2(all.contains(part), qPrintable(part + "\n---\n" + all));
        QVERIFY(sim.output().contains(QStringLiteral("CHECKED %1 %2 VIOLATIONS").arg(QLatin1String(uuid)).arg(violations.size())));
    }

    // The three delays, in milliseconds, set how long the link stays away after RESTART, after an
    // unplug, and in programming mode.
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
        // In programming mode the serial link is gone and a JTAG link exists until the simulator
        // prints JTAG GONE. After that, the serial link returns and the JTAG link is removed.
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
        // MIRROR 1 starts FRAME lines, each followed by 8192 raw bytes, alongside binary noise
        // every 20 ms.
        port.write("MIRROR 1\n");
        QVERIFY(read_until(port, "FRAME 8192"));
        QCOMPARE(port.read(8192).data.size(), 8192);
        bool undecodable = false;
        for (int i = 0; i < 50 && !undecodable; ++i) {
            const QByteArray line = port.read_line().data;
            // Frame payloads are read off so their bytes are not taken for a line. The loop then
            // needs a 0xff byte, from the binary noise, within 50 lines.
            if (line.startsWith("FRAME")) port.read(8192);
            undecodable = line.contains('\xff');
        }
        QVERIFY(undecodable);
    }
};

// Runs without a GUI application; the tests use only processes, files and serial ports.
QTEST_GUILESS_MAIN(TestDeviceSim)
#include "test_device_sim.moc"
