// kiv-book as a real child process: its command line, the preparation alone,
// uploads of real books to the device simulator over a pseudo-terminal, and
// the device commands info, ls, get and screenshot.
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "tests/support/book_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv::testsupport;

namespace {

struct Run {
    int status = -1;
    QString out;
    QString err;
};

QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray record_without_identity(const QByteArray &json) {
    static const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    static const QRegularExpression date(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?"));
    QString text = QString::fromLatin1(json);
    text.replace(uuid, QStringLiteral("UUID")).replace(date, QStringLiteral("DATE"));
    return text.toLatin1();
}

int count_lines(const QString &text, const QString &line) {
    return text.split(QLatin1Char('\n')).count(line);
}

}  // namespace

class TestKivBook : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    QString home_, scratch_, work_;

    Run run(const QStringList &args, int timeout_ms = 120000) {
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home_);
        env.insert(QStringLiteral("TMPDIR"), scratch_);
        proc.setProcessEnvironment(env);
        proc.setWorkingDirectory(work_);
        proc.start(kiv::testsupport::bin_executable(QStringLiteral("kiv-book")), args);
        Run r;
        if (!proc.waitForFinished(timeout_ms)) {
            proc.kill();
            proc.waitForFinished();
            r.err = QStringLiteral("(timed out)");
            return r;
        }
        r.status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
        r.out = QString::fromLocal8Bit(proc.readAllStandardOutput());
        r.err = QString::fromLocal8Bit(proc.readAllStandardError());
        return r;
    }

    QStringList scratch_left() const {
        return QDir(scratch_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        home_ = root_.filePath(QStringLiteral("home"));
        scratch_ = root_.filePath(QStringLiteral("tmp"));
        work_ = root_.filePath(QStringLiteral("work"));
        QVERIFY(QDir().mkpath(home_) && QDir().mkpath(scratch_) && QDir().mkpath(work_));
    }

    void help_texts() {
        const Run top = run({QStringLiteral("--help")});
        QCOMPARE(top.status, 0);
        QVERIFY(top.out.startsWith(QStringLiteral("usage: kiv-book [-h] [--log-level")));
        for (const char *command : {"prepare", "upload", "info", "ls", "get", "screenshot"})
            QVERIFY2(top.out.contains(QRegularExpression(QStringLiteral("\n  %1 +\\S").arg(QLatin1String(command)))),
                     command);
        for (const char *command : {"prepare", "upload", "info", "ls", "get", "screenshot"}) {
            const Run sub = run({QString::fromLatin1(command), QStringLiteral("--help")});
            QCOMPARE(sub.status, 0);
            QVERIFY2(sub.out.startsWith(QStringLiteral("usage: kiv-book %1 [-h]").arg(QLatin1String(command))),
                     qPrintable(sub.out));
        }
        const Run upload = run({QStringLiteral("upload"), QStringLiteral("-h")});
        QVERIFY(upload.out.contains(QStringLiteral("--port PORT")));
        QVERIFY(upload.out.contains(QStringLiteral("BOOK [BOOK ...]")));
    }

    void bad_command_lines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("nothing") << QStringList{} << "the following arguments are required: command";
        QTest::newRow("unknown command") << QStringList{"fly"} << "argument command: invalid choice: 'fly'";
        QTest::newRow("unknown option") << QStringList{"--fast", "info"} << "unrecognized arguments: --fast";
        QTest::newRow("bad level") << QStringList{"--log-level", "loud", "info"} << "invalid choice: 'LOUD'";
        QTest::newRow("upload without books") << QStringList{"upload"}
                                              << "the following arguments are required: BOOK";
        QTest::newRow("prepare short") << QStringList{"prepare", "a.epub", "b.epub"}
                                       << "the following arguments are required: OUT_JSON";
        QTest::newRow("get extra word") << QStringList{"get", "a", "b", "c"} << "unrecognized arguments: c";
        QTest::newRow("port without value") << QStringList{"info", "--port"} << "argument --port: expected one argument";
        QTest::newRow("sub-command bad level") << QStringList{"ls", "--log-level", "verbose"}
                                               << "invalid choice: 'VERBOSE'";
    }
    void bad_command_lines() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Run r = run(args);
        QCOMPARE(r.status, 2);
        QVERIFY2(r.err.startsWith(QStringLiteral("usage: kiv-book")), qPrintable(r.err));
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY(r.out.isEmpty());
        QVERIFY(!QDir(home_).exists(QStringLiteral(".kiv_reader_uploader/kiv_reader_uploader.log")));
    }

    void prepare_writes_book_and_record() {
        const QString book = QDir(work_).filePath(QStringLiteral("small.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("Small"), QStringLiteral("Ann")));
        const Run r = run({QStringLiteral("prepare"), book, QStringLiteral("out.epub"), QStringLiteral("out.json")});
        QCOMPARE(r.status, 0);
        QVERIFY2(QRegularExpression(QStringLiteral("^Prepared .*small\\.epub: 1 pictures converted, \\d+ bytes before, "
                                                   "\\d+ bytes after, \\d+\\.\\d\\d s\\n$"))
                     .match(r.out)
                     .hasMatch(),
                 qPrintable(r.out));
        QVERIFY(read_all(QDir(work_).filePath(QStringLiteral("out.epub"))).startsWith("PK"));
        QVERIFY(read_all(QDir(work_).filePath(QStringLiteral("out.json"))).contains("\"title\": \"Small\""));
        QVERIFY(QFile::exists(QDir(home_).filePath(QStringLiteral(".kiv_reader_uploader/kiv_reader_uploader.log"))));

        const Run missing = run({QStringLiteral("prepare"), QStringLiteral("gone.epub"), QStringLiteral("o.epub"),
                                 QStringLiteral("o.json")});
        QCOMPARE(missing.status, 1);
        QCOMPARE(missing.err, QStringLiteral("Error: File gone.epub does not exist.\n"));
        QVERIFY(scratch_left().isEmpty());
    }

    // A pandoc book and a hand-made one in one call: both arrive, each exactly
    // as `kiv-book prepare` makes it, each followed by a restart and a
    // reconnection.
    void upload_two_books_end_to_end() {
        QTemporaryDir pandoc_dir(root_.filePath(QStringLiteral("pandoc-XXXXXX")));
        const QString first = make_pandoc_epub(pandoc_dir.path(), QStringLiteral("River Tales"));
        if (first.isEmpty()) QSKIP("pandoc is not available");
        const QString second = QDir(work_).filePath(QStringLiteral("second.epub"));
        QVERIFY(write_small_epub(second, QStringLiteral("Second Book"), QStringLiteral("Bo Writer")));

        SimProcess sim;
        QVERIFY(sim.start());
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), first, second});
        QVERIFY2(r.status == 0, qPrintable(r.out + r.err));
        QCOMPARE(count_lines(r.out, QStringLiteral("Success!")), 2);
        QVERIFY(r.out.contains(QStringLiteral("Uploading ") + first));
        QVERIFY(r.out.contains(QStringLiteral("Uploading ") + second));
        QVERIFY(r.out.contains(QStringLiteral("Progress: 100%")));  // not a terminal: plain lines
        QVERIFY(!r.out.contains(QLatin1Char('\r')));
        QCOMPARE(r.err.count(QStringLiteral("Kiv Reader reconnected after its restart")), 2);
        QTRY_COMPARE_WITH_TIMEOUT(count_lines(sim.output(), QStringLiteral("GONE")), 2, 10000);
        QVERIFY(scratch_left().isEmpty());
        // The simulator read both books as the device does and found no fault.
        QCOMPARE(sim.books_checked(), 2);
        QCOMPARE(sim.violations(), QStringList());

        const QStringList records = QDir(sim.store()).entryList({QStringLiteral("*.json")}, QDir::Files);
        QCOMPARE(records.size(), 2);
        for (const QString &source : {first, second}) {
            const Run prepared = run({QStringLiteral("prepare"), source, QStringLiteral("p.epub"), QStringLiteral("p.json")});
            QCOMPARE(prepared.status, 0);
            const QByteArray json = read_all(QDir(work_).filePath(QStringLiteral("p.json")));
            bool found = false;
            for (const QString &name : records) {
                const QByteArray stored = read_all(QDir(sim.store()).filePath(name));
                if (record_without_identity(stored) != record_without_identity(json)) continue;
                found = true;
                const QString epub = QFileInfo(name).completeBaseName() + QStringLiteral(".epub");
                QCOMPARE(read_all(QDir(sim.store()).filePath(epub)), read_all(QDir(work_).filePath(QStringLiteral("p.epub"))));
            }
            QVERIFY2(found, qPrintable(source));
        }
    }

    // Exit status 0 only when every book succeeded; a failing book does not
    // stop the ones after it.
    void upload_reports_each_book() {
        const QString good = QDir(work_).filePath(QStringLiteral("good.epub"));
        QVERIFY(write_small_epub(good, QStringLiteral("Good"), QStringLiteral("Ann")));
        const QString text = QDir(work_).filePath(QStringLiteral("notes.epub"));
        {
            QFile f(text);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("plain words\n");
        }
        SimProcess sim;
        QVERIFY(sim.start());
        const Run r = run({QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), QStringLiteral("missing.epub"),
                           text, good});
        QCOMPARE(r.status, 1);
        const QStringList lines = r.out.split(QLatin1Char('\n'));
        QVERIFY(lines.contains(QStringLiteral("Error: File missing.epub does not exist.")));
        QVERIFY(lines.contains(QStringLiteral("Error: Could not read EPUB file")));
        QCOMPARE(count_lines(r.out, QStringLiteral("Success!")), 1);
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size(), 1);
        QVERIFY(scratch_left().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
        QCOMPARE(sim.violations(), QStringList());
    }

    void device_commands() {
        SimProcess sim;
        QVERIFY(sim.start());
        QVERIFY(sim.put_in_store(QStringLiteral("notes.txt"), QByteArray(60000, 'n') + "end"));

        const Run info = run({QStringLiteral("info"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(info.status, 0);
        QVERIFY2(info.out.startsWith(QStringLiteral("FREE_SPACE: SIMULATOR\nVERSION: ")), qPrintable(info.out));
        QVERIFY(info.out.endsWith(QStringLiteral("MODEL: SIMULATOR\n")));

        const Run ls = run({QStringLiteral("ls"), QStringLiteral("--port"), sim.link()});
        QCOMPARE(ls.status, 0);
        QCOMPARE(ls.out, QStringLiteral("notes.txt\n"));

        const Run get = run({QStringLiteral("get"), QStringLiteral("--port"), sim.link(), QStringLiteral("notes.txt"),
                             QStringLiteral("copy.txt")});
        QVERIFY2(get.status == 0, qPrintable(get.err.right(2000)));
        QCOMPARE(read_all(QDir(work_).filePath(QStringLiteral("copy.txt"))), QByteArray(60000, 'n') + "end");

        const Run missing = run({QStringLiteral("get"), QStringLiteral("--port"), sim.link(), QStringLiteral("nope.txt"),
                                 QStringLiteral("nope.txt")});
        QCOMPARE(missing.status, 1);
        QVERIFY(!QFile::exists(QDir(work_).filePath(QStringLiteral("nope.txt"))));

        const Run shot = run({QStringLiteral("screenshot"), QStringLiteral("--port"), sim.link(), QStringLiteral("screen.png")});
        QVERIFY2(shot.status == 0, qPrintable(shot.out + shot.err));
        const QString png = QDir(work_).filePath(QStringLiteral("screen.png"));
        QVERIFY(read_all(png).startsWith("\x89PNG"));
        // One bit per pixel in the PNG itself (IHDR bit depth 1, palette colour type).
        const QByteArray header = read_all(png).mid(16, 10);
        QCOMPARE(int(header[8]), 1);
        QCOMPARE(int(header[9]), 3);
        QImage image(png);
        QCOMPARE(image.size(), QSize(256, 256));
        QSet<QRgb> colours;
        for (int y = 0; y < 256; ++y)
            for (int x = 0; x < 256; ++x) colours.insert(image.pixel(x, y) & 0xffffff);
        QCOMPARE(colours, (QSet<QRgb>{qRgb(40, 40, 40) & 0xffffff, qRgb(230, 230, 230) & 0xffffff}));
    }

    // The firmware package is checked before any device is looked for.
    void flash_needs_a_package() {
        const Run absent = run({QStringLiteral("flash"), QStringLiteral("--package"), QDir(work_).filePath(QStringLiteral("absent.zip"))});
        QCOMPARE(absent.status, 1);
        QVERIFY2(absent.err.contains(QStringLiteral("Error: No firmware package at")), qPrintable(absent.err));
        const Run shipped = run({QStringLiteral("flash")});  // the shipped folder holds only its README
        QCOMPARE(shipped.status, 1);
        QVERIFY2(shipped.err.contains(QStringLiteral("Error: No single firmware package in")), qPrintable(shipped.err));
    }

    void no_device_within_the_wait() {
        // A port that never appears: the tool gives up after its wait.
        const Run r = run({QStringLiteral("info"), QStringLiteral("--port"), root_.filePath(QStringLiteral("absent"))},
                          90000);
        QCOMPARE(r.status, 1);
        QVERIFY2(r.err.contains(QStringLiteral("Error: No Kiv Reader found within 30 seconds.")), qPrintable(r.err));
    }
};

QTEST_GUILESS_MAIN(TestKivBook)
#include "test_kiv_book.moc"
