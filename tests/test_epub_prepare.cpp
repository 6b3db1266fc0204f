// The whole preparation: a book made by a real EPUB producer prepared end to
// end, read back by our reader and checked by epubcheck; bad input reported.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "src/epub/epub_reader.h"
#include "src/epub/process.h"
#include "src/epub/xml_util.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A book whose one document carries the given bytes.
QString book_with_document(const QTemporaryDir &dir, const QByteArray &document) {
    const QString path = dir.filePath(QStringLiteral("in.epub"));
    write_zip(path, {{"mimetype", "application/epub+zip"},
                     {"META-INF/container.xml", container_xml()},
                     {"OEBPS/content.opf",
                      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata/><manifest>"
                      "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                      "<item id=\"p\" href=\"p.png\" media-type=\"image/png\"/></manifest>"
                      "<spine><itemref idref=\"c1\"/></spine></package>"},
                     {"OEBPS/c1.xhtml", document},
                     {"OEBPS/p.png", document.contains("p.png") ? QByteArray("not a picture") : png_bytes(3, 3)}});
    return path;
}

// Runs epubcheck on `epub`; empty when it is not installed. Each line of the
// result is one message.
QStringList epubcheck_messages(const QString &epub, bool *ran) {
    *ran = false;
    QString jar = QStandardPaths::findExecutable(QStringLiteral("epubcheck"));
    const QString java = QStandardPaths::findExecutable(QStringLiteral("java"));
    if (jar.isEmpty() || java.isEmpty()) return {};
    QProcess p;
    // The Debian command is the jar itself; run it through java.
    p.start(java, {QStringLiteral("-jar"), QFileInfo(jar).canonicalFilePath(), epub});
    if (!p.waitForFinished(240000)) return {};
    *ran = true;
    QStringList messages;
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    for (const QString &line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("ERROR")) || line.startsWith(QLatin1String("FATAL")) ||
            line.startsWith(QLatin1String("WARNING")))
            messages << line;
    return messages;
}

}  // namespace

class TestEpubPrepare : public QObject {
    Q_OBJECT

private slots:
    void pandoc_book_end_to_end() {
        const QString pandoc = QStandardPaths::findExecutable(QStringLiteral("pandoc"));
        if (pandoc.isEmpty()) QSKIP("pandoc is not installed");
        QTemporaryDir dir;
        QVERIFY(write_file(dir.filePath("book.md"),
                           QStringLiteral("---\ntitle: Les Misérables\nauthor: [Victor Hügo, Second Author]\n"
                                          "lang: fr\n---\n\n# Chapter One\n\nSome \uFB01nal text.\n\n"
                                          "![A picture](pic.png)\n\n::: hidden\nThis is hidden.\n:::\n\n"
                                          "## Section 1.1\n\nText.\n\n# Chapter Two\n\nMore text.\n")
                               .toUtf8()));
        QVERIFY(write_file(dir.filePath("pic.png"), png_bytes(300, 200, 0x80000000u)));
        QVERIFY(write_file(dir.filePath("cover.png"), png_bytes(300, 400, 0xffc86432u)));
        QProcess p;
        p.setWorkingDirectory(dir.path());
        p.start(pandoc, {"book.md", "-o", "book.epub", "--toc", "--epub-cover-image=cover.png"});
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);

        const QString out_epub = dir.filePath("out.epub");
        const QString out_json = dir.filePath("out.json");
        const PrepareResult result = prepare_book(dir.filePath("book.epub"), out_epub, out_json);
        QVERIFY2(result.ok(), qPrintable(result.reason));
        QVERIFY(QRegularExpression("^[0-9a-f-]{36}$").match(result.uuid).hasMatch());

        // Our reader reads the result back.
        const EpubBook back = read_epub(out_epub);
        QCOMPARE(back.title, QStringLiteral("Les Misérables"));
        QStringList kinds;
        for (const auto &item : back.items()) {
            QVERIFY2(item.kind == ItemKind::Document || item.kind == ItemKind::Navigation ||
                         item.media_type == QLatin1String("image/bmp"),
                     qPrintable(item.file_name));
            if (item.kind == ItemKind::Document || item.kind == ItemKind::Navigation) {
                const QByteArray content = item.content();
                QVERIFY2(xml::parse_xml(content), qPrintable(item.file_name));  // well-formed XHTML
                QVERIFY(!content.contains("\xEF\xAC\x81"));                      // no ligature left
                QVERIFY(!content.contains("This is hidden"));
            }
        }
        // Both pictures became BMP pairs, first in the item list; the cover is marked.
        QStringList bmps;
        for (const auto &item : back.items())
            if (item.media_type == QLatin1String("image/bmp")) bmps << item.id + ":" + item.file_name;
        QCOMPARE(bmps.size(), 4);
        QCOMPARE(back.items().front().media_type, QStringLiteral("image/bmp"));
        const EpubItem *cover = back.find_item_by_id("cover-image");
        QVERIFY2(cover, qPrintable(bmps.join(' ')));
        QCOMPARE(cover->properties, QStringList{"cover-image"});
        QCOMPARE(back.metadata(kPackageNamespace, "cover").at(0).attribute("content"), QString("cover-image"));
        const QByteArray chapter = back.find_item_by_file_name("text/ch001.xhtml")->content();
        QVERIFY2(chapter.contains("<picture><source srcset=\"../media/file0-greyscale.bmp\" class=\"greyscale\" "
                                  "type=\"image/bmp\" alt=\"A picture\" width=\"256\" height=\"170\"/>"),
                 chapter.constData());
        QCOMPARE(back.items().back().id, QStringLiteral("nav"));
        QCOMPARE(back.items().back().properties, QStringList{"nav"});
        for (const auto &entry : back.spine) QVERIFY(back.find_item_by_id(entry.idref));
        QStringList toc;
        for (const auto &node : back.toc) toc << node.title;
        QCOMPARE(toc, (QStringList{"Chapter One", "Chapter Two"}));

        QFile json(out_json);
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QByteArray record = json.readAll();
        QVERIFY(record.contains("\"title\": \"Les Mis\\u00e9rables\","));
        QVERIFY(record.contains("\"name\": \"Victor H\\u00fcgo\","));
        QVERIFY(record.contains(QStringLiteral("\"size\": %1,").arg(QFileInfo(out_epub).size()).toUtf8()));
        // The digest names the file as it lies on disk.
        QFile written(out_epub);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QByteArray digest = QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256).toHex();
        QCOMPARE(result.book_sha256.toLatin1(), digest);
        QVERIFY(record.contains("\"sha_hash\": \"" + digest + "\""));

        bool ran = false;
        const QStringList messages = epubcheck_messages(out_epub, &ran);
        if (!ran) QSKIP("epubcheck is not installed");
        // What may remain: references to the style sheets that are dropped on
        // purpose, the "svg" property the cover page keeps from its producer
        // although its SVG wrapper was replaced, and the cover marking on a BMP
        // (the device's picture format, which EPUB 3 does not list for covers),
        // and the alt, width and height on each picture's `source` elements,
        // which the device reads but HTML does not define (width and height are
        // newer than the installed epubcheck's grammar).
        for (const QString &m : messages) {
            const bool expected = (m.contains("RSC-007") && m.contains(".css")) ||
                                  (m.contains("OPF-015") && m.contains("\"svg\"")) ||
                                  (m.contains("OPF-012") && m.contains("\"cover-image\"") &&
                                   m.contains("image/bmp")) ||
                                  (m.contains("MED_007") && m.contains("image/bmp")) ||
                                  (m.contains("RSC-005") && QRegularExpression("attribute \"(width|height|alt)\" not "
                                                                               "allowed here").match(m).hasMatch());
            qInfo("epubcheck: %s", qPrintable(m.left(200)));
            QVERIFY2(expected, qPrintable(m));
        }
    }

    void bad_input_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("status");
        QTest::newRow("text file named .epub") << QByteArray("hello\n") << QByteArray()
                                                << int(PrepareResult::Status::NotEpub);
        QTest::newRow("picture that cannot be decoded")
            << QByteArray() << QByteArray("<html><body><img src=\"p.png\"/></body></html>")
            << int(PrepareResult::Status::Failed);
        QTest::newRow("document not UTF-8")
            << QByteArray() << QByteArray("<html><body><p>caf\xE9</p></body></html>")
            << int(PrepareResult::Status::Failed);
    }
    void bad_input() {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, document);
        QFETCH(int, status);
        QTemporaryDir dir;
        QString path = dir.filePath("in.epub");
        if (!raw.isEmpty()) QVERIFY(write_file(path, raw));
        else path = book_with_document(dir, document);
        const PrepareResult result = prepare_book(path, dir.filePath("out.epub"), dir.filePath("out.json"));
        QCOMPARE(int(result.status), status);
        QVERIFY(!result.reason.isEmpty());
        QVERIFY(!QFileInfo::exists(dir.filePath("out.json")));
    }

    // The generated navigation document never takes the place of a reading
    // document that happens to carry its usual name or id; an earlier
    // navigation document outside the spine still gives way to it.
    void navigation_name_clash_data() {
        QTest::addColumn<QString>("first");   // "id:file" of the first chapter
        QTest::addColumn<QString>("second");  // "id:file" of the second chapter
        QTest::addColumn<QString>("nav");     // "id:file" expected for the generated document
        QTest::newRow("chapter named nav.xhtml") << "c1:c1.xhtml" << "c2:nav.xhtml" << "nav:nav-2.xhtml";
        QTest::newRow("chapter with the id nav") << "nav:c1.xhtml" << "c2:c2.xhtml" << "nav-2:nav.xhtml";
        QTest::newRow("chapter with both") << "c1:c1.xhtml" << "nav:nav.xhtml" << "nav-2:nav-2.xhtml";
        QTest::newRow("other letter case") << "c1:c1.xhtml" << "c2:NAV.xhtml" << "nav:nav-2.xhtml";
        QTest::newRow("no clash") << "c1:c1.xhtml" << "c2:c2.xhtml" << "nav:nav.xhtml";
    }
    void navigation_name_clash() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, nav);
        const QStringList one = first.split(':'), two = second.split(':');
        QTemporaryDir dir;
        const QString path = dir.filePath("in.epub");
        // An EPUB 3 book with its own navigation document (toc.xhtml) and a
        // leftover nav.xhtml outside the spine whenever no chapter takes that name.
        const bool leftover = two[1] != "nav.xhtml";
        QByteArray manifest = "<item id=\"toc\" href=\"toc.xhtml\" media-type=\"application/xhtml+xml\" "
                              "properties=\"nav\"/>";
        for (const QStringList &c : {one, two})
            manifest += QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"application/xhtml+xml\"/>")
                            .arg(c[0], c[1]).toUtf8();
        if (leftover) manifest += "<item id=\"old\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\"/>";
        std::vector<ZipEntry> entries{
            {"mimetype", "application/epub+zip"},
            {"META-INF/container.xml", container_xml()},
            {"OEBPS/content.opf",
             "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
             "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Clash</dc:title>"
             "<dc:identifier id=\"id\">x</dc:identifier></metadata><manifest>" + manifest + "</manifest><spine>"
             "<itemref idref=\"" + one[0].toUtf8() + "\"/><itemref idref=\"" + two[0].toUtf8() + "\"/></spine></package>"},
            {"OEBPS/toc.xhtml",
             "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><head>"
             "<title>t</title></head><body><nav epub:type=\"toc\"><ol><li><a href=\"" + one[1].toUtf8() +
             "\">One</a></li><li><a href=\"" + two[1].toUtf8() + "#s\">Two</a></li></ol></nav></body></html>"},
            {"OEBPS/" + one[1], xhtml_document("<p>First chapter text</p>")},
            {"OEBPS/" + two[1], xhtml_document("<p id=\"s\">Second chapter text</p>")}};
        if (leftover) entries.push_back({"OEBPS/nav.xhtml", xhtml_document("<p>An old contents page</p>")});
        QVERIFY(write_zip(path, entries));

        const QString out = dir.filePath("out.epub");
        const PrepareResult result = prepare_book(path, out, dir.filePath("out.json"));
        QVERIFY2(result.ok(), qPrintable(result.reason));
        const EpubBook back = read_epub(out);

        // Both chapters are still read in order, each with its text.
        QCOMPARE(back.spine.size(), std::size_t(2));
        const char *texts[] = {"First chapter text", "Second chapter text"};
        const QStringList *chapters[] = {&one, &two};
        for (int i = 0; i < 2; ++i) {
            const EpubItem *item = back.find_item_by_id(back.spine[i].idref);
            QVERIFY2(item, qPrintable(back.spine[i].idref));
            QCOMPARE(item->id + ":" + item->file_name, chapters[i]->join(':'));
            QCOMPARE(item->kind, ItemKind::Document);
            QVERIFY(item->content().contains(texts[i]));
        }
        // One navigation document, outside the spine, under free names; the
        // leftover page is gone and the contents still point at the chapters.
        QStringList navs;
        for (const auto &item : back.items())
            if (item.properties.contains("nav")) navs << item.id + ":" + item.file_name;
        QCOMPARE(navs, QStringList{nav});
        QVERIFY(!back.find_item_by_id("old"));
        for (const auto &item : back.items()) QVERIFY(!item.content().contains("An old contents page"));
        QStringList toc;
        for (const auto &node : back.toc) toc << node.title + "=" + node.href;
        QCOMPARE(toc, (QStringList{"One=" + one[1], "Two=" + two[1]}));
    }

    void missing_file_is_not_an_epub() {
        QTemporaryDir dir;
        const PrepareResult result =
            prepare_book(dir.filePath("none.epub"), dir.filePath("o.epub"), dir.filePath("o.json"));
        QCOMPARE(result.status, PrepareResult::Status::NotEpub);
    }
};

QTEST_GUILESS_MAIN(TestEpubPrepare)
#include "test_epub_prepare.moc"
