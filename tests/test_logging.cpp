// Log line formats, levels, rotation and the image library's quiet logger.
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include "src/logging_config/logging_config.h"

using namespace kiv;

class TestLogging : public QObject {
    Q_OBJECT

    static QString read_all(const QString &path) {
        // An unopenable file yields an empty string, so a missing log shows up as failed content
        // checks rather than a crash.
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private slots:
    void file_lines_have_time_name_level_message() {
        QTemporaryDir dir;
        // The nested folders do not exist yet, so the two-line count below holds only if
        // setup_logging creates the log's parent folders.
        const QString log = dir.filePath(QStringLiteral("nested/folder/app.log"));
        setup_logging(log, QStringLiteral("debug"));  // lower case accepted
        get_logger("src.serial.commander")->debug("hello {}", 1);
        get_logger("src.serial.commander")->warn("careful");
        // Records may still be buffered; without the flush the file can be read before they reach
        // disk.
        flush_logging();
        // SkipEmptyParts drops the empty piece after the final newline, so two records give
        // exactly two lines.
        const QStringList lines = read_all(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        // The expected shape is date, time with comma-separated milliseconds, logger name, level
        // and message, joined by " - ". A warn call is written with the level name WARNING.
        const QRegularExpression re(QStringLiteral(
            R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - src\.serial\.commander - (DEBUG|WARNING) - (hello 1|careful)$)"));
        for (const auto &line : lines) QVERIFY2(re.match(line).hasMatch(), qPrintable(line));
        // The warning is the second line, so records land in the order they were emitted.
        QVERIFY(lines[1].endsWith(QStringLiteral(" - WARNING - careful")));
    }

    void levels_filter_records() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("app.log"));
        setup_logging(log, QStringLiteral("WARNING"));
        auto l = get_logger("src.epub.process");
        l->debug("d");
        l->info("i");
        l->warn("w");
        l->error("e");
        l->critical("c");
        flush_logging();
        const QString text = read_all(log);
        QVERIFY(!text.contains(QStringLiteral(" - DEBUG - ")));
        QVERIFY(!text.contains(QStringLiteral(" - INFO - ")));
        QVERIFY(text.contains(QStringLiteral(" - WARNING - w")));
        QVERIFY(text.contains(QStringLiteral(" - ERROR - e")));
        QVERIFY(text.contains(QStringLiteral(" - CRITICAL - c")));
        // An unrecognised level name gives an empty optional instead of a fallback level.
        QVERIFY(!parse_log_level(QStringLiteral("verbose")).has_value());
    }

    void image_library_stays_quiet_below_warning() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("app.log"));
        setup_logging(log, QStringLiteral("DEBUG"));
        // This logger name is held at WARNING even though the global level here is DEBUG, so its
        // debug and info records are dropped.
        auto img = get_logger("qt.gui.imageio");
        img->debug("chatter");
        img->info("more chatter");
        img->warn("real problem");
        flush_logging();
        const QString text = read_all(log);
        QVERIFY(!text.contains(QStringLiteral("chatter")));
        QVERIFY(text.contains(QStringLiteral("qt.gui.imageio - WARNING - real problem")));
    }

    void rotation_keeps_exactly_two_backups() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("app.log"));
        setup_logging(log, QStringLiteral("INFO"));
        auto l = get_logger("src.rotation");
        const std::string chunk(1000, 'x');
        // Each line is 1000 characters plus the prefix, so 16000 lines come to roughly 16 MB. With
        // the 5 MiB limit checked below, that forces three rotations while only two backups may
        // remain.
        for (int i = 0; i < 16000; ++i) l->info(chunk);  // about 16 MiB: three rotations
        flush_logging();
        QStringList names = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
        QCOMPARE(names, (QStringList{"app.log", "app.log.1", "app.log.2"}));
        for (const auto &n : names) QVERIFY(QFileInfo(dir.filePath(n)).size() < 5 * 1024 * 1024);
        // A rotated file must be within 2000 bytes of the limit, roughly one or two lines short.
        // This shows rotation happens just before the limit would be crossed.
        QVERIFY(QFileInfo(dir.filePath("app.log.1")).size() > 5 * 1024 * 1024 - 2000);
    }

    void lines_from_many_threads_never_interleave() {
        QTemporaryDir dir;
        const QString log = dir.filePath(QStringLiteral("app.log"));
        setup_logging(log, QStringLiteral("INFO"));
        QList<int> workers{0, 1, 2, 3};
        // blockingMap runs the lambda once per worker on the thread pool and returns only when all
        // four are done.
        QtConcurrent::blockingMap(workers, [](int w) {
            auto l = get_logger("src.thread" + std::to_string(w));
            for (int i = 0; i < 500; ++i) l->info("{}", std::string(200, char('a' + w)));
        });
        flush_logging();
        const QStringList lines = read_all(log).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2000);
        // The backreference requires all 200 message characters to equal the first one, so any
        // interleaving breaks the match. Thread number and letter are not checked against each
        // other.
        const QRegularExpression re(QStringLiteral(R"( - src\.thread(\d) - INFO - ([a-d])\2{199}$)"));
        for (const auto &line : lines) QVERIFY2(re.match(line).hasMatch(), qPrintable(line.left(120)));
    }
};

QTEST_GUILESS_MAIN(TestLogging)
#include "test_logging.moc"
