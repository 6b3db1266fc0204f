// The window's batch figures (which book of how many, bytes, speed, time
// left) worked out from the queue's books, and the wrapping of its texts.
#include <QFont>
#include <QFontMetrics>
#include <QTest>

#include "src/ui/app_window/batch_progress.h"
#include "src/ui/app_window/wrapped_text.h"

using namespace kiv;

namespace {

// Builds a queued book. Its path /books/<id>.epub is the key of the fixture's size table, the
// bytes go into bytes_to_send, and batch defaults to 1.
QueuedBook book(int id, BookState state, qint64 bytes, int batch = 1, int percent = 0, qint64 record_bytes = 0) {
    QueuedBook b;
    b.id = id;
    b.path = QStringLiteral("/books/%1.epub").arg(id);
    b.state = state;
    b.result.bytes_to_send = bytes;
    b.result.record_bytes = record_bytes;
    b.batch = batch;
    b.percent = percent;
    return b;
}

// A clock the test moves, and file sizes by path.
struct Fixture {
    qint64 now = 0;
    QMap<QString, qint64> sizes;
    // Declared after now and sizes, and both lambdas capture this: a copied Fixture would still
    // read the original's clock and sizes.
    BatchProgress progress{[this] { return now; }, [this](const QString &path) { return sizes.value(path, -1); }};
};

}  // namespace

class TestBatchProgress : public QObject {
    Q_OBJECT
private slots:
    // Bytes of the books that go: a sent book whole, the book on the wire by
    // its transfer's percentage (the record is the first 20 %), a book not yet
    // prepared by its file's size; books that will not go drop out.
    void figures_data() {
        QTest::addColumn<QList<QueuedBook>>("books");
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("percent");
        // The total is 1000 + 2000 + 3000, because book 3 has no bytes yet and so counts with its
        // file size. Past 20 % the whole 100-byte record counts, and 2050 of 6000 is 34 %.
        QTest::newRow("second of three on the wire")
            << QList<QueuedBook>{book(1, BookState::Done, 1000), book(2, BookState::Sending, 2000, 1, 60, 100),
                                 book(3, BookState::Waiting, 0, 0)}
            // 1000 + 100 + 1900 * (60 - 20) / 80
            << 2 << 3 << qint64(2050) << qint64(6000) << 34;
        // At 10 % the record is not through, and none of it counts yet: 0 of 2000.
        QTest::newRow("record still going")
            << QList<QueuedBook>{book(1, BookState::Sending, 2000, 1, 10, 100)} << 1 << 1 << qint64(0) << qint64(2000)
            << 0;
        // The failed book keeps its place in the count (book 3 of 3) but not in the bytes: 1000 +
        // 3000 of 4000.
        QTest::newRow("a failed book drops out")
            << QList<QueuedBook>{book(1, BookState::Done, 1000), book(2, BookState::Failed, 2000),
                                 book(3, BookState::Sending, 3000, 1, 100, 200)}
            << 3 << 3 << qint64(4000) << qint64(4000) << 100;
        QTest::newRow("skipped and cancelled drop out")
            << QList<QueuedBook>{book(1, BookState::Skipped, 1000), book(2, BookState::Done, 500),
                                 book(3, BookState::Cancelled, 0), book(4, BookState::Cancelled, 700)}
            << 4 << 4 << qint64(500) << qint64(500) << 100;
        // Only the batch-2 book counts. Its 400 bytes are all record and complete at 20 %, so 400
        // of 400.
        QTest::newRow("the previous batch's books are not counted")
            << QList<QueuedBook>{book(1, BookState::Done, 1000, 1), book(2, BookState::Failed, 2000, 1),
                                 book(3, BookState::Sending, 400, 2, 20, 400)}
            << 1 << 1 << qint64(400) << qint64(400) << 100;
        // The waiting book counts with its own 2000 bytes, not a file size: 1000 of 3000 is 33 %,
        // book 2 of 2.
        QTest::newRow("a book sent again waits in the new batch")
            << QList<QueuedBook>{book(1, BookState::Done, 1000, 1), book(2, BookState::Waiting, 2000, 1)}
            << 2 << 2 << qint64(1000) << qint64(3000) << 33;
    }
    void figures() {
        QFETCH(QList<QueuedBook>, books);
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(int, percent);
        Fixture f;
        // Only book 3's file has a size; any other path reads -1.
        f.sizes[QStringLiteral("/books/3.epub")] = 3000;
        const BatchFigures figures = f.progress.update(books);
        QCOMPARE(figures.index, index);
        QCOMPARE(figures.count, count);
        QCOMPARE(figures.done_bytes, done);
        QCOMPARE(figures.total_bytes, total);
        QCOMPARE(figures.percent(), percent);
    }

    // Speed from the first bytes moved; time left from the bytes still to go.
    // A new batch measures afresh.
    void speed_and_time_left() {
        Fixture f;
        f.sizes[QStringLiteral("/books/3.epub")] = 3000;
        QList<QueuedBook> books{book(1, BookState::Done, 1000), book(2, BookState::Sending, 2000, 1, 60, 100),
                                book(3, BookState::Waiting, 0, 0)};
        BatchFigures figures = f.progress.update(books);  // 2050 bytes at t = 0
        QCOMPARE(figures.bytes_per_second, 0.0);
        QVERIFY(figures.seconds_left < 0);
        QVERIFY(!figures.line().contains(QLatin1String("left")));

        f.now = 200;  // too soon to tell
        books[1].percent = 80;
        // 2525 bytes by now (1000 + 100 + 1900 * 60 / 80), yet no speed is given at 200 ms.
        QCOMPARE(f.progress.update(books).bytes_per_second, 0.0);

        f.now = 500;
        books[1].percent = 100;  // 3000 bytes: 950 more in 0.5 s
        figures = f.progress.update(books);
        QCOMPARE(figures.done_bytes, qint64(3000));
        // Measured from the first update's 2050 bytes at t = 0, not from the 200 ms sample: 950
        // bytes / 0.5 s. The 3000 bytes still to go give the time left.
        QCOMPARE(figures.bytes_per_second, 1900.0);
        QCOMPARE(figures.seconds_left, 3000.0 / 1900.0);
        // Kilobytes of 1000 bytes, rounded: 1900 B/s shows as 2 kB/s, and 1.58 s as 2 s.
        QCOMPARE(figures.line(), QStringLiteral("Book 2 of 3 \u00b7 3 of 6 kB \u00b7 2 kB/s \u00b7 2 s left"));

        f.now = 900;
        // A book of batch 2 starts a new measurement: speed back to 0 and time left unknown.
        figures = f.progress.update({book(4, BookState::Sending, 5000, 2, 0)});
        QCOMPARE(figures.bytes_per_second, 0.0);
        QVERIFY(figures.seconds_left < 0);
    }

    void line_texts_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<int>("count");
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<double>("speed");
        QTest::addColumn<double>("left");
        QTest::addColumn<QString>("line");
        // Units of 1000: 1,200,000 bytes are 1.2 MB and 25,000 B/s are 25 kB/s; 144 s show as
        // 2:24.
        QTest::newRow("megabytes, minutes") << 2 << 5 << qint64(1200000) << qint64(4800000) << 25000.0 << 144.0
                                            << "Book 2 of 5 \u00b7 1.2 of 4.8 MB \u00b7 25 kB/s \u00b7 2:24 left";
        QTest::newRow("fast") << 5 << 5 << qint64(9000000) << qint64(20000000) << 1340000.0 << 8.2
                              << "Book 5 of 5 \u00b7 9.0 of 20.0 MB \u00b7 1.3 MB/s \u00b7 8 s left";
        // With no speed and a negative time, both parts are left out.
        QTest::newRow("not measured yet") << 1 << 2 << qint64(0) << qint64(512000) << 0.0 << -1.0
                                          << "Book 1 of 2 \u00b7 0 of 512 kB";
        // A time of 0 drops only the time part; the speed stays.
        QTest::newRow("all there") << 2 << 2 << qint64(512000) << qint64(512000) << 9000.0 << 0.0
                                   << "Book 2 of 2 \u00b7 512 of 512 kB \u00b7 9 kB/s";
    }
    void line_texts() {
        QFETCH(int, index);
        QFETCH(int, count);
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(double, speed);
        QFETCH(double, left);
        QFETCH(QString, line);
        BatchFigures f;
        f.index = index;
        f.count = count;
        f.done_bytes = done;
        f.total_bytes = total;
        f.bytes_per_second = speed;
        f.seconds_left = left;
        QCOMPARE(f.line(), line);
    }

    // Text is broken at blanks (inside a word only when the word alone is
    // too wide); its own line breaks stay; nothing is lost.
    void wraps_without_losing_text() {
        const QFont font;
        const QFontMetrics metrics(font);
        // The width fits exactly the expected first line, so the break must fall right after
        // "space".
        const int width = metrics.horizontalAdvance(QStringLiteral("Error: Not enough space"));
        const QString message = QStringLiteral("Error: Not enough space on device to upload file.");
        const QStringList lines = wrap_text(message + QStringLiteral("\nSelect Another File"), font, width);
        QVERIFY(lines.size() >= 3);
        QCOMPARE(lines.first(), QStringLiteral("Error: Not enough space"));
        QCOMPARE(lines.last(), QStringLiteral("Select Another File"));
        // The blanks at the breaks are dropped, so joining the lines with one blank gives the
        // message back. The last line comes from the text's own line break.
        QCOMPARE(lines.mid(0, lines.size() - 1).join(QLatin1Char(' ')), message);
        for (const QString &line : lines) QVERIFY(metrics.horizontalAdvance(line) <= width);

        // A word far wider than the width must be split inside; the pieces join back with nothing
        // between them.
        const QString word(80, QLatin1Char('m'));
        const QStringList broken = wrap_text(word, font, width);
        QVERIFY(broken.size() > 1);
        QCOMPARE(broken.join(QString()), word);

        // A cap on the lines: the last one kept ends with an ellipsis.
        const QStringList capped = wrap_text(message, font, width, 1);
        QCOMPARE(capped.size(), 1);
        QVERIFY(capped.first().endsWith(QChar(0x2026)));
        QVERIFY(metrics.horizontalAdvance(capped.first()) <= width);
        QCOMPARE(wrap_text(QStringLiteral("short"), font, width, 2), QStringList{QStringLiteral("short")});
    }
};

// QTEST_MAIN gives a QApplication, which QFont and QFontMetrics need.
QTEST_MAIN(TestBatchProgress)
#include "test_batch_progress.moc"
