// Preparation on several worker threads: the rewritten book is the same,
// byte for byte (but for the package's modification time), as with one
// thread, and a failing book names the same document whichever worker fails
// first. The pictures' workers share a budget of pixel bytes: no two leases
// together pass it, a request larger than it runs alone, and each picture
// asks for what its header says its decoding holds.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <QBuffer>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <turbojpeg.h>

#include "bench/support/bench_books.h"
#include "src/base/parallel.h"
#include "src/epub/images.h"
#include "src/epub/pixel_budget.h"
#include "src/epub/process.h"
#include "tests/support/book_fixture.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// A picture with a gradient, so that resizing and dithering have work to do.
QByteArray picture_bytes(int width, int height, const char *format, int seed) {
    QImage image(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgb((x * 255 / width + seed * 40) % 256, (y * 255 / height) % 256, (x + y + seed) % 256));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// A chapter with text, ligatures, a hidden note, an SVG-wrapped picture and
// a plain picture, so that every cleaning step changes it.
QByteArray chapter(int n, int pictures) {
    QString body = QStringLiteral("<h1>Chapter %1</h1>").arg(n);
    for (int p = 0; p < 12 + n % 7; ++p)
        body += QStringLiteral("<p>Paragraph %1 of chapter %2: the \uFB01rst of\uFB02ine \u0153uvres, "
                               "&amp; &lt;more&gt; text.</p>")
                    .arg(p)
                    .arg(n);
    body += QStringLiteral("<div class=\"note hidden\"><p>hidden %1</p></div>").arg(n);
    body += QStringLiteral("<img src=\"../images/p%1.png\" alt=\"picture %1\"/>").arg(n % pictures);
    body += QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                           "<image xlink:href=\"../images/j%1.jpg\" width=\"600\" height=\"800\"/></svg>")
                .arg((n + 1) % pictures);
    return xhtml_document(body, QStringLiteral("Chapter %1").arg(n));
}

// A book of `chapters` chapters in text/ and `pictures` PNG and JPEG pictures
// each in images/. `broken` chapters hold bytes that are not UTF-8.
QString many_chapter_book(const QString &path, int chapters, int pictures, const QList<int> &broken = {}) {
    QByteArray manifest, spine;
    std::vector<ZipEntry> entries{{"mimetype", "application/epub+zip"}, {"META-INF/container.xml", container_xml()}};
    for (int n = 0; n < chapters; ++n) {
        manifest += QStringLiteral("<item id=\"c%1\" href=\"text/c%1.xhtml\" media-type=\"application/xhtml+xml\"/>")
                        .arg(n)
                        .toUtf8();
        spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(n).toUtf8();
        QByteArray content = chapter(n, pictures);
        if (broken.contains(n)) content.replace("Paragraph", "Paragraph \xC3\x28");
        entries.push_back({QStringLiteral("OEBPS/text/c%1.xhtml").arg(n), content});
    }
    for (int p = 0; p < pictures; ++p) {
        manifest += QStringLiteral("<item id=\"p%1\" href=\"images/p%1.png\" media-type=\"image/png\"/>"
                                   "<item id=\"j%1\" href=\"images/j%1.jpg\" media-type=\"image/jpeg\"%2/>")
                        .arg(p)
                        .arg(p == 0 ? QStringLiteral(" properties=\"cover-image\"") : QString())
                        .toUtf8();
        entries.push_back({QStringLiteral("OEBPS/images/p%1.png").arg(p), picture_bytes(300 + 37 * p, 200 + 11 * p, "PNG", p)});
        entries.push_back({QStringLiteral("OEBPS/images/j%1.jpg").arg(p), picture_bytes(640 - 20 * p, 480, "JPEG", p)});
    }
    entries.push_back({"OEBPS/content.opf",
                       "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
                       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">x</dc:identifier>"
                       "<dc:title>Many chapters</dc:title></metadata><manifest>" +
                           manifest + "</manifest><spine>" + spine + "</spine></package>"});
    return write_zip(path, entries) ? path : QString();
}

// A 320x240 colour JPEG, 4:2:0, stored in one scan or progressively.
QByteArray jpeg_bytes(bool progressive) {
    const int w = 320, h = 240;
    std::vector<unsigned char> rgb(std::size_t(w) * h * 3);
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>((i * 7) % 251);
    tjhandle handle = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    QByteArray bytes;
    if (tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90,
                    progressive ? TJFLAG_PROGRESSIVE : 0) == 0)
        bytes = QByteArray(reinterpret_cast<const char *>(jpeg), qsizetype(size));
    tjFree(jpeg);
    tjDestroy(handle);
    return bytes;
}

EpubItem picture(const QString &id, const QString &name, const QByteArray &bytes) {
    EpubItem item(id, name, name.endsWith(QLatin1String(".png")) ? QStringLiteral("image/png") : QStringLiteral("image/jpeg"),
                  ItemKind::Image);
    item.set_content(bytes);
    return item;
}

// The archive's entries in order, with the one value that may differ between
// two runs masked: the package's modification time, taken when it is written.
std::vector<ZipEntry> entries_without_time(const QString &path) {
    static const QRegularExpression modified(QStringLiteral("(<meta property=\"dcterms:modified\">)[^<]*"));
    std::vector<ZipEntry> entries = read_zip(path);
    for (ZipEntry &e : entries)
        if (e.name.endsWith(QLatin1String(".opf")))
            e.data = QString::fromUtf8(e.data).replace(modified, QStringLiteral("\\1TIME")).toUtf8();
    return entries;
}

}  // namespace

class TestEpubPrepareThreads : public QObject {
    Q_OBJECT

private slots:
    // The loop under the workers: every index exactly once on any thread
    // count, and a failure handed back only after every other index ran.
    void parallel_loop_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("threads");
        QTest::newRow("nothing") << 0 << 3;
        QTest::newRow("one index, many threads") << 1 << 8;
        QTest::newRow("one thread") << 1000 << 1;
        QTest::newRow("three threads") << 1000 << 3;
        QTest::newRow("one per core") << 1000 << 0;
    }
    void parallel_loop() {
        QFETCH(int, count);
        QFETCH(int, threads);
        std::vector<std::atomic<int>> calls(std::size_t(count) + 1);
        parallel_for(std::size_t(count), threads, [&](std::size_t i) { calls[i].fetch_add(1); });
        for (int i = 0; i < count; ++i) QCOMPARE(calls[std::size_t(i)].load(), 1);
        QCOMPARE(calls[std::size_t(count)].load(), 0);

        if (count == 0) return;
        std::atomic<int> done{0};
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, parallel_for(std::size_t(count), threads, [&](std::size_t i) {
            if (i == 0) throw std::runtime_error("index 0");
            done.fetch_add(1);
        }));
        QCOMPARE(done.load(), count - 1);
    }

    void same_bytes_on_any_number_of_threads_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("small book with a chapter and a picture") << "small";
        QTest::newRow("many chapters, a few pictures") << "chapters";
        QTest::newRow("many chapters, many pictures") << "pictures";
    }

    void same_bytes_on_any_number_of_threads() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = dir.filePath(QStringLiteral("in.epub"));
        if (kind == QLatin1String("small"))
            QVERIFY(write_small_epub(in, QStringLiteral("Small"), QStringLiteral("Author")));
        else if (kind == QLatin1String("chapters"))
            QVERIFY(!many_chapter_book(in, 150, 3).isEmpty());
        else
            QVERIFY(!many_chapter_book(in, 40, 24).isEmpty());

        std::vector<ZipEntry> one_thread;
        for (int threads : {1, 2, 5}) {
            const QString out = dir.filePath(QStringLiteral("out%1.epub").arg(threads));
            const PrepareResult result =
                prepare_book(in, out, dir.filePath(QStringLiteral("out%1.json").arg(threads)), PrepareOptions{threads});
            QVERIFY2(result.ok(), qPrintable(result.reason));
            const std::vector<ZipEntry> entries = entries_without_time(out);
            QVERIFY(entries.size() > 3);
            if (threads == 1) {
                one_thread = entries;
                continue;
            }
            QCOMPARE(entries.size(), one_thread.size());
            for (std::size_t i = 0; i < entries.size(); ++i) {
                QCOMPARE(entries[i].name, one_thread[i].name);
                QVERIFY2(entries[i].data == one_thread[i].data,
                         qPrintable(QStringLiteral("%1 differs on %2 threads").arg(entries[i].name).arg(threads)));
            }
        }

        // Equal bytes could still be equally unprocessed: every chapter must
        // have been cleaned.
        if (kind == QLatin1String("small")) return;
        int chapters = 0;
        for (const ZipEntry &e : one_thread) {
            if (!e.name.contains(QLatin1String("/text/c"))) continue;
            ++chapters;
            QVERIFY2(e.data.contains("<picture>") && e.data.contains("first offline oeuvres") &&
                         !e.data.contains("hidden") && !e.data.contains("<svg"),
                     qPrintable(e.name));
        }
        QCOMPARE(chapters, kind == QLatin1String("chapters") ? 150 : 40);
    }

    // Workers with a fake decoder that holds its lease a moment: the leases
    // held at once never pass the budget, and one larger than the budget is
    // the only one held while it runs.
    void pixel_budget_holds_its_bound() {
        PixelBudget budget(1000);
        std::atomic<std::uint64_t> held{0}, most{0};
        std::atomic<int> running{0}, not_alone{0};
        parallel_for(400, 8, [&](std::size_t i) {
            const std::uint64_t wanted = i % 25 == 0 ? 5000 : 1 + (i * 137) % 600;
            const PixelBudget::Lease lease = budget.acquire(wanted);
            const int others = running.fetch_add(1);
            const std::uint64_t now = held.fetch_add(lease.bytes()) + lease.bytes();
            for (std::uint64_t seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {}
            if (wanted >= 1000 && others != 0) not_alone.fetch_add(1);
            for (int k = 0; k < 200; ++k) std::this_thread::yield();  // decoding
            if (wanted >= 1000 && running.load() != 1) not_alone.fetch_add(1);
            held.fetch_sub(lease.bytes());
            running.fetch_sub(1);
        });
        QVERIFY2(most.load() <= 1000, qPrintable(QString::number(most.load())));
        QCOMPARE(budget.peak(), most.load());
        QCOMPARE(not_alone.load(), 0);
    }

    // Leases that fit together are held together: each of two workers waits,
    // with a bound, until the other holds its lease too.
    void pixel_budget_is_shared() {
        PixelBudget budget(1000);
        std::atomic<int> holding{0};
        std::atomic<bool> together[2] = {false, false};
        parallel_for(2, 2, [&](std::size_t i) {
            const PixelBudget::Lease lease = budget.acquire(450);
            holding.fetch_add(1);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (holding.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
            together[i] = holding.load() == 2;
        });
        QVERIFY(together[0] && together[1]);
        QCOMPARE(budget.peak(), std::uint64_t(900));
    }

    // What a picture asks of the budget, from its header (worked out by
    // hand): the picture over white, the rows as stored (libpng's two
    // besides), a progressive JPEG's coefficients (4:2:0: 40x30 luma blocks
    // and 20x15 of each chroma, 128 bytes a block), the decoder's working rows
    // (320 x 16 x 4), and 256 x 256 x 4 for the resized copy.
    void pictures_ask_what_their_decoding_holds_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::addColumn<quint64>("asked");
        QTest::newRow("RGB PNG 300x200") << bench::make_png(300, 200, 1) << "p.png"
                                         << quint64(300 * 200 * 4 + 3 * 900 + 262144);
        QTest::newRow("baseline JPEG 320x240") << jpeg_bytes(false) << "b.jpg"
                                               << quint64(320 * 240 * 4 + 20480 + 262144);
        QTest::newRow("progressive JPEG 320x240") << jpeg_bytes(true) << "p.jpg"
                                                  << quint64(320 * 240 * 4 + 20480 + (1200 + 2 * 300) * 128 + 262144);
    }
    void pictures_ask_what_their_decoding_holds() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        QFETCH(quint64, asked);
        QVERIFY(!bytes.isEmpty());
        EpubBook book;
        book.add_item(picture(QStringLiteral("pic"), name, bytes));
        PixelBudget budget(1ULL << 40);
        PictureOptions options;
        options.threads = 1;
        options.budget = &budget;
        QCOMPARE(process_epub_images(book, options).items.size(), std::size_t(2));
        QCOMPARE(budget.peak(), asked);
    }

    // A budget smaller than any picture: every picture is decoded alone, on
    // four workers, and gives the same BMPs as a budget that holds them all.
    void same_pictures_within_a_small_budget() {
        EpubBook book;
        for (int i = 0; i < 6; ++i) {
            book.add_item(picture(QStringLiteral("p%1").arg(i), QStringLiteral("p%1.png").arg(i),
                                  bench::make_png(200 + 40 * i, 300 - 20 * i, quint32(i))));
            book.add_item(picture(QStringLiteral("j%1").arg(i), QStringLiteral("j%1.jpg").arg(i), jpeg_bytes(i % 2 == 1)));
        }
        PixelBudget roomy(1ULL << 40), tight(1);
        PictureOptions options;
        options.threads = 1;
        options.budget = &roomy;
        const ProcessedImages expected = process_epub_images(book, options);
        options.threads = 4;
        options.budget = &tight;
        const ProcessedImages within = process_epub_images(book, options);
        QCOMPARE(tight.peak(), std::uint64_t(1));
        QCOMPARE(within.items.size(), std::size_t(24));
        QCOMPARE(within.items.size(), expected.items.size());
        for (std::size_t i = 0; i < within.items.size(); ++i) {
            QCOMPARE(within.items[i].file_name, expected.items[i].file_name);
            QVERIFY2(within.items[i].content() == expected.items[i].content(), qPrintable(within.items[i].file_name));
        }
    }

    // Chapters 7 and 90 are not UTF-8: the failure names chapter 7 however
    // the work is shared out.
    void failure_names_first_broken_document() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString in = many_chapter_book(dir.filePath(QStringLiteral("in.epub")), 120, 2, {90, 7});
        QVERIFY(!in.isEmpty());
        for (int threads : {1, 2, 5}) {
            const PrepareResult result = prepare_book(in, dir.filePath(QStringLiteral("out.epub")),
                                                      dir.filePath(QStringLiteral("out.json")), PrepareOptions{threads});
            QCOMPARE(result.status, PrepareResult::Status::Failed);
            QVERIFY2(result.reason.contains(QLatin1String("text/c7.xhtml")), qPrintable(result.reason));
        }
    }
};

QTEST_GUILESS_MAIN(TestEpubPrepareThreads)
#include "test_epub_prepare_threads.moc"
