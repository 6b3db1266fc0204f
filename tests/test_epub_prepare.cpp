// The whole preparation: a book made by a real EPUB producer prepared end to
// end, read back by our reader and checked by epubcheck; bad input reported.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "src/epub/epub_reader.h"
#include "src/epub/images.h"
#include "src/epub/process.h"
#include "src/epub/xml_util.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// Reports success only when the file opened and every byte was written; a short write counts as
// failure even though the file now exists.
bool write_file(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// A book whose one document carries the given bytes.
QString book_with_document(const QTemporaryDir &dir, const QByteArray &document) {
    // Always writes to in.epub in the given directory, so a second call in the same directory
    // replaces the first book.
    const QString path = dir.filePath(QStringLiteral("in.epub"));
    // A minimal EPUB 3 package with one spine document and one PNG in the manifest. If the
    // document mentions p.png, the PNG entry holds text that no decoder can read; otherwise it is
    // a valid 3 by 3 picture.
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

// The width, height and bits per pixel a BMP's header gives.
QString bmp_header(const QByteArray &bmp) {
    // Reads `size` bytes at offset `at` as a little-endian unsigned number. The loop starts from
    // the last byte so each earlier byte lands lower: bytes 00 01 00 00 give 0x100, which is 256.
    const auto le = [&](int at, int size) {
        quint32 v = 0;
        for (int i = size - 1; i >= 0; --i) v = (v << 8) | quint8(bmp[at + i]);
        return v;
    };
    // 54 bytes is the 14-byte BMP file header plus the 40-byte info header. Below that, the reads
    // at offsets 18, 22 and 28 could run past the data.
    if (bmp.size() < 54 || !bmp.startsWith("BM")) return QStringLiteral("not a BMP");
    // In the BMP info header, width is at offset 18, height at 22 (both 4 bytes) and bits per
    // pixel at 28 (2 bytes). An 8-bit 256 by 170 picture gives "256x170 8 bit".
    return QStringLiteral("%1x%2 %3 bit").arg(le(18, 4)).arg(le(22, 4)).arg(le(28, 2));
}

// Runs epubcheck on `epub`; empty when it is not installed. Each line of the
// result is one message.
QStringList epubcheck_messages(const QString &epub, bool *ran) {
    *ran = false;
    // Both programs must be found on the PATH. Leaving `*ran` false lets the caller skip rather
    // than fail on a machine without them.
    QString jar = QStandardPaths::findExecutable(QStringLiteral("epubcheck"));
    const QString java = QStandardPaths::findExecutable(QStringLiteral("java"));
    // The same empty result comes back when epubcheck is missing and when it times out below; only
    // `*ran` tells the two apart from a clean run.
    if (jar.isEmpty() || java.isEmpty()) return {};
    QProcess p;
    // The Debian command is the jar itself; run it through java.
    p.start(java, {QStringLiteral("-jar"), QFileInfo(jar).canonicalFilePath(), epub});
    // Waits up to 240000 ms, four minutes. A timeout or a failure to start leaves `*ran` false, so
    // the test skips instead of judging partial output.
    if (!p.waitForFinished(240000)) return {};
    *ran = true;
    QStringList messages;
    // Messages may go to either stream, so both are joined before the lines are filtered.
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    // Only ERROR, FATAL and WARNING lines are kept. An empty list after a run means epubcheck
    // raised none of them.
    for (const QString &line : out.split(QLatin1Char('\n')))
        if (line.startsWith(QLatin1String("ERROR")) || line.startsWith(QLatin1String("FATAL")) ||
            line.startsWith(QLatin1String("WARNING")))
            messages << line;
    // The lines are returned in output order, with their full text, so a caller can match on codes
    // and quoted names inside each line.
    return messages;
}

}  // namespace

// Each slot builds its input book in a QTemporaryDir, runs prepare_book on it, and checks the
// result through read_epub, the JSON record, or both.
class TestEpubPrepare : public QObject {
    Q_OBJECT

private slots:
    // Skips entirely without pandoc. Otherwise it also skips at the end when epubcheck is absent,
    // after every reader and record check has passed.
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
        // The two pictures differ in size and in the 32-bit value given to png_bytes. The chapter
        // picture and the cover can then be told apart by their converted sizes.
        QVERIFY(write_file(dir.filePath("pic.png"), png_bytes(300, 200, 0x80000000u)));
        QVERIFY(write_file(dir.filePath("cover.png"), png_bytes(300, 400, 0xffc86432u)));
        QProcess p;
        p.setWorkingDirectory(dir.path());
        // --toc makes pandoc add a contents page, and --epub-cover-image puts the cover in the
        // package. These are the cover marking and navigation checked below.
        p.start(pandoc, {"book.md", "-o", "book.epub", "--toc", "--epub-cover-image=cover.png"});
        // Allows pandoc two minutes. A slow or hung pandoc fails the test rather than skipping it.
        QVERIFY(p.waitForFinished(120000));
        QCOMPARE(p.exitCode(), 0);

        const QString out_epub = dir.filePath("out.epub");
        const QString out_json = dir.filePath("out.json");
        // prepare_book writes the converted book and the JSON record to the two paths given. Both
        // are inside the temporary directory and are removed with it.
        const PrepareResult result = prepare_book(dir.filePath("book.epub"), out_epub, out_json);
        QVERIFY2(result.ok(), qPrintable(result.reason));
        // Requires exactly 36 characters of lowercase hex and dashes, the length of a UUID in its
        // usual text form.
        QVERIFY(QRegularExpression("^[0-9a-f-]{36}$").match(result.uuid).hasMatch());

        // Our reader reads the result back.
        const EpubBook back = read_epub(out_epub);
        QCOMPARE(back.title, QStringLiteral("Les Misérables"));
        QStringList kinds;
        // Every remaining item must be a document, a navigation page or a BMP. Any PNG, style
        // sheet or font pandoc wrote must have been dropped or converted.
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
        // Each BMP is recorded as "id:file" so a failing cover lookup below can print every BMP's
        // name.
        for (const auto &item : back.items())
            if (item.media_type == QLatin1String("image/bmp")) bmps << item.id + ":" + item.file_name;
        // Two pictures, each converted to a greyscale and a dithered BMP, make four.
        QCOMPARE(bmps.size(), 4);
        // The BMPs are expected ahead of every document in the item order, not just somewhere in
        // the list.
        QCOMPARE(back.items().front().media_type, QStringLiteral("image/bmp"));
        const EpubItem *cover = back.find_item_by_id("cover-image");
        QVERIFY2(cover, qPrintable(bmps.join(' ')));
        QCOMPARE(cover->properties, QStringList{"cover-image"});
        // The package's EPUB 2 style cover meta must name the same id as the item marked
        // cover-image, so readers of either form find the cover.
        QCOMPARE(back.metadata(kPackageNamespace, "cover").at(0).attribute("content"), QString("cover-image"));
        const QByteArray chapter = back.find_item_by_file_name("text/ch001.xhtml")->content();
        // The expected 256 by 170 follows from fitting 300 by 200 into 256 by 256 with its shape
        // kept: 200 × 256/300 is 170.67, and 170 is expected. The alt text comes from the Markdown
        // picture caption.
        QVERIFY2(chapter.contains("<picture><source srcset=\"../media/file0-greyscale.bmp\" class=\"greyscale\" "
                                  "type=\"image/bmp\" alt=\"A picture\" width=\"256\" height=\"170\"/>"),
                 chapter.constData());
        // The navigation document is expected as the last item and to carry the nav property.
        QCOMPARE(back.items().back().id, QStringLiteral("nav"));
        QCOMPARE(back.items().back().properties, QStringList{"nav"});
        // Every spine reference must still name an item after items were dropped and renamed.
        for (const auto &entry : back.spine) QVERIFY(back.find_item_by_id(entry.idref));
        QStringList toc;
        // Only top-level nodes are gathered, so the nested Section 1.1 does not appear in this
        // list.
        for (const auto &node : back.toc) toc << node.title;
        QCOMPARE(toc, (QStringList{"Chapter One", "Chapter Two"}));

        QFile json(out_json);
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QByteArray record = json.readAll();
        QVERIFY(record.contains("\"title\": \"Les Mis\\u00e9rables\","));
        QVERIFY(record.contains("\"name\": \"Victor H\\u00fcgo\","));
        // The recorded size must equal the output file's size on disk, so the record is written
        // after the EPUB is final.
        QVERIFY(record.contains(QStringLiteral("\"size\": %1,").arg(QFileInfo(out_epub).size()).toUtf8()));
        // The digest names the file as it lies on disk.
        QFile written(out_epub);
        QVERIFY(written.open(QIODevice::ReadOnly));
        // The digest is computed over the file as read back. A hash taken over an in-memory copy
        // that differs from what was written would fail here.
        const QByteArray digest = QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256).toHex();
        QCOMPARE(result.book_sha256.toLatin1(), digest);
        QVERIFY(record.contains("\"sha_hash\": \"" + digest + "\""));

        bool ran = false;
        const QStringList messages = epubcheck_messages(out_epub, &ran);
        // Reached only after all the reader and record checks above have passed.
        if (!ran) QSKIP("epubcheck is not installed");
        // What may remain is what the device's own format brings: the cover
        // marking on a BMP (the device's picture format, which EPUB 3 does not
        // list for covers), BMPs in the fallback `img` of each picture, and
        // the alt, width and height on each picture's `source` elements,
        // which the device reads but HTML does not define.
        for (const QString &m : messages) {
            // Each message must match one of three allowances, by code and by a quoted detail: the
            // BMP cover, BMP fallbacks, or alt, width and height on a source. Anything else fails
            // the test.
            const bool expected = (m.contains("OPF-012") && m.contains("\"cover-image\"") &&
                                   m.contains("image/bmp")) ||
                                  (m.contains("MED_007") && m.contains("image/bmp")) ||
                                  (m.contains("RSC-005") && QRegularExpression("attribute \"(width|height|alt)\" not "
                                                                               "allowed here").match(m).hasMatch());
            // Every message is logged, trimmed to 200 characters, before the check. A failure then
            // shows all the messages seen so far.
            qInfo("epubcheck: %s", qPrintable(m.left(200)));
            QVERIFY2(expected, qPrintable(m));
        }
    }

    // What the device reads of an EPUB 3 book, written by hand from the
    // rules: the BMP items (the pictures' own conversion, untouched by the
    // document rules), each picture element, the record; and what else the
    // chapter's rewriting changed: the dropped style sheet's link, the old
    // markup in its HTML5 form.
    void device_view_of_an_epub3_book() {
        // The input uses a PNG figure, a PNG cover, a GIF given only a file signature, and a style
        // sheet. Old presentational markup appears in the chapter: align, center, tt, valign and
        // border.
        QTemporaryDir dir;
        const QString in = dir.filePath("in.epub");
        const QByteArray chapter =
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
            "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\"><head><title>One</title>"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"/>"
            "<link rel=\"stylesheet\" type=\"text/css\" href=\"../styles/book.css\"/></head><body>"
            "<h1 align=\"center\">One</h1><p><img src=\"../images/a.png\" alt=\"A figure\" align=\"left\"/></p>"
            "<center><img src=\"../cover.png\" alt=\"\"/></center>"
            "<p>The <tt>ls</tt> command lists <img src=\"../images/g.gif\" alt=\"g\"/>.</p>"
            "<table align=\"center\" border=\"1\"><tbody><tr><td valign=\"top\">x</td></tr></tbody></table>"
            "</body></html>";
        // The manifest order is nav, chapter, picture, cover, GIF, CSS. The expected item list
        // below shows how the output reorders and filters it.
        QVERIFY(write_zip(
            in, {{"mimetype", "application/epub+zip"},
                 {"META-INF/container.xml", container_xml()},
                 {"OEBPS/content.opf",
                  "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
                  "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">urn:x</dc:identifier>"
                  "<dc:title>Device View</dc:title><dc:creator>Ann Author</dc:creator><dc:language>en</dc:language>"
                  "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>"
                  "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
                  "<item id=\"c1\" href=\"text/ch1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                  "<item id=\"pic\" href=\"images/a.png\" media-type=\"image/png\"/>"
                  "<item id=\"cov\" href=\"cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>"
                  "<item id=\"gif\" href=\"images/g.gif\" media-type=\"image/gif\"/>"
                  "<item id=\"css\" href=\"styles/book.css\" media-type=\"text/css\"/></manifest>"
                  "<spine><itemref idref=\"c1\"/></spine></package>"},
                 {"OEBPS/nav.xhtml", xhtml_document("<nav epub:type=\"toc\"><ol><li><a href=\"text/ch1.xhtml\">One</a>"
                                                   "</li></ol></nav>")},
                 {"OEBPS/text/ch1.xhtml", chapter},
                 {"OEBPS/images/a.png", png_bytes(300, 200, 0xff336699u)},
                 {"OEBPS/cover.png", png_bytes(300, 400, 0xffc86432u)},
                 {"OEBPS/images/g.gif", "GIF89a"},
                 {"OEBPS/styles/book.css", "p { margin: 0; }"}}));
        const QString out_epub = dir.filePath("out.epub");
        const QString out_json = dir.filePath("out.json");
        // The same call is run on this hand-built book as on the pandoc book.
        const PrepareResult result = prepare_book(in, out_epub, out_json);
        QVERIFY2(result.ok(), qPrintable(result.reason));

        const EpubBook back = read_epub(out_epub);
        QStringList items;
        for (const auto &item : back.items())
            items << item.id + " " + item.file_name + " " + item.media_type + " " + item.properties.join(' ');
        // BMP pairs come first, in manifest order, picture before cover. The cover's greyscale BMP
        // takes the id cover-image and the property, while its dithered twin keeps the cov prefix.
        // The GIF and the CSS are not among the expected items, and the navigation page comes
        // last.
        QCOMPARE(items, (QStringList{"pic-greyscale images/a-greyscale.bmp image/bmp ",
                                     "pic-dithered images/a-dithered.bmp image/bmp ",
                                     "cover-image cover-greyscale.bmp image/bmp cover-image",
                                     "cov-dithered cover-dithered.bmp image/bmp ",
                                     "c1 text/ch1.xhtml application/xhtml+xml ", "nav nav.xhtml application/xhtml+xml nav"}));
        // The BMPs are the pictures' conversion byte for byte.
        const ProcessedImages converted = process_epub_images(read_epub(in));
        // The input is converted again on its own. The items of that conversion are compared one
        // to one with the first four items of the output.
        QCOMPARE(converted.items.size(), std::size_t(4));
        // 8 bit for greyscale, 1 bit for dithered. The cover's 300 by 400 fits 256 by 256 as 192
        // by 256 (300 × 256/400 = 192).
        const QStringList headers{"256x170 8 bit", "256x170 1 bit", "192x256 8 bit", "192x256 1 bit"};
        for (std::size_t i = 0; i < 4; ++i) {
            // This relies on the BMPs being the first four items of the output, in the same order
            // as the conversion's items.
            const QByteArray bmp = back.items()[i].content();
            QCOMPARE(bmp_header(bmp), headers[int(i)]);
            // The BMPs must match byte for byte, so the document rewriting must leave the image
            // bytes untouched.
            QVERIFY2(bmp == converted.items[i].content(), qPrintable(back.items()[i].id));
        }

        // The expected chapter has the style sheet link gone and the charset meta replacing
        // http-equiv. The encoding is written in lowercase, and the align, valign and border
        // attributes and the center element are removed. tt becomes code, and each PNG img becomes
        // a picture. The GIF's img is left as it was, and the empty alt of the cover image is
        // absent from its picture.
        QCOMPARE(QString::fromUtf8(back.find_item_by_id("c1")->content()),
                 QStringLiteral(
                     "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                     "xmlns:epub=\"http://www.idpf.org/2007/ops\" lang=\"en\"><head><title>One</title><meta charset=\"utf-8\"/>"
                     "</head><body><h1>One</h1><p><picture><source srcset=\"../images/a-greyscale.bmp\" class=\"greyscale\" "
                     "type=\"image/bmp\" alt=\"A figure\" width=\"256\" height=\"170\"/><source srcset=\"../images/a-dithered.bmp\" "
                     "class=\"dithered\" type=\"image/bmp\" alt=\"A figure\" width=\"256\" height=\"170\"/>"
                     "<img src=\"../images/a-greyscale.bmp\" alt=\"A figure\" width=\"256\" height=\"170\"/></picture></p>"
                     "<picture><source srcset=\"../cover-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" width=\"192\" "
                     "height=\"256\"/><source srcset=\"../cover-dithered.bmp\" class=\"dithered\" type=\"image/bmp\" "
                     "width=\"192\" height=\"256\"/><img src=\"../cover-greyscale.bmp\" width=\"192\" height=\"256\"/>"
                     "</picture><p>The <code>ls</code> command lists <img src=\"../images/g.gif\" alt=\"g\"/>.</p>"
                     "<table><tbody><tr><td>x</td></tr></tbody></table></body></html>\n"));

        QFile json(out_json);
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
        QFile written(out_epub);
        QVERIFY(written.open(QIODevice::ReadOnly));
        const QString digest =
            QString::fromLatin1(QCryptographicHash::hash(written.readAll(), QCryptographicHash::Sha256).toHex());
        // Exactly eleven top-level keys are required, so adding or dropping a field fails this
        // test.
        QCOMPARE(record.keys().size(), 11);
        QCOMPARE(record["title"].toString(), QStringLiteral("Device View"));
        // Missing values are expected as the four-letter string "null", not as JSON null.
        QCOMPARE(record["date_published"].toString(), QStringLiteral("null"));
        QCOMPARE(record["readable_type"].toString(), QStringLiteral("book"));
        QCOMPARE(record["authors"].toArray().size(), 1);
        QCOMPARE(record["authors"][0]["name"].toString(), QStringLiteral("Ann Author"));
        QCOMPARE(record["authors"][0]["description"].toString(), QStringLiteral("null"));
        // The record names the file after the book's uuid rather than after out.epub.
        QCOMPARE(record["files"][0]["name"].toString(), record["uuid"].toString() + ".epub");
        QCOMPARE(record["files"][0]["size"].toInteger(), QFileInfo(out_epub).size());
        QCOMPARE(record["files"][0]["sha_hash"].toString(), digest);
        QCOMPARE(record["files"][0]["filetype"].toString(), QStringLiteral("epub"));
        QCOMPARE(record["files"][0]["readable_type"].toString(), QStringLiteral("book"));
        // The contents list is expected empty, even though the book's navigation page holds one
        // entry.
        QCOMPARE(record["toc"].toArray().size(), 0);
        QCOMPARE(record["processed_by"].toString(), QStringLiteral("desktop_app v1.0"));
        QCOMPARE(record["local"].toBool(), true);
    }

    // An EPUB 2 book's record names the book as its package does, whatever
    // the EPUB 3 form of the metadata written.
    void epub2_book_keeps_its_record_names() {
        // An EPUB 2 package whose title and first creator carry opf:file-as sort forms. A second
        // creator has the role ill.
        QTemporaryDir dir;
        const QString in = dir.filePath("in.epub");
        QVERIFY(write_zip(
            in, {{"mimetype", "application/epub+zip"},
                 {"META-INF/container.xml", container_xml()},
                 {"OEBPS/content.opf",
                  "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"id\">"
                  "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:opf=\"http://www.idpf.org/2007/opf\">"
                  "<dc:title opf:file-as=\"Old Tale, An\">An Old Tale</dc:title>"
                  "<dc:creator opf:file-as=\"Doe, Jane\" opf:role=\"aut\">Jane Doe</dc:creator>"
                  "<dc:creator opf:role=\"ill\">Second Hand</dc:creator>"
                  "<dc:identifier id=\"id\" opf:scheme=\"ISBN\">978</dc:identifier></metadata><manifest>"
                  "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
                  "<spine><itemref idref=\"c1\"/></spine></package>"},
                 {"OEBPS/c1.xhtml", xhtml_document("<p>Once.</p>")}}));
        // Preparation writes the EPUB 3 form of the metadata, but the record must still use the
        // names as the package displays them.
        const PrepareResult result = prepare_book(in, dir.filePath("out.epub"), dir.filePath("out.json"));
        QVERIFY2(result.ok(), qPrintable(result.reason));
        // The display text of the title is expected, not its file-as value "Old Tale, An".
        QCOMPARE(result.title, QStringLiteral("An Old Tale"));
        // The aut creator's display name is expected, not "Doe, Jane", and the illustrator does
        // not take its place.
        QCOMPARE(result.author, QStringLiteral("Jane Doe"));
        QFile json(dir.filePath("out.json"));
        QVERIFY(json.open(QIODevice::ReadOnly));
        const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
        // The record is checked as well as PrepareResult, since both must carry the display names.
        QCOMPARE(record["title"].toString(), QStringLiteral("An Old Tale"));
        QCOMPARE(record["authors"][0]["name"].toString(), QStringLiteral("Jane Doe"));
    }

    // Each row gives either raw file bytes or a document to wrap in a book, with the status
    // prepare_book should report. An empty raw value means "build a book".
    void bad_input_data() {
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<int>("status");
        // Bytes that are not a zip archive must be reported as NotEpub, not as a general failure.
        QTest::newRow("text file named .epub") << QByteArray("hello\n") << QByteArray()
                                                << int(PrepareResult::Status::NotEpub);
        // The document names p.png, so book_with_document stores undecodable bytes under that
        // name.
        QTest::newRow("picture that cannot be decoded")
            << QByteArray() << QByteArray("<html><body><img src=\"p.png\"/></body></html>")
            << int(PrepareResult::Status::Failed);
        // The \xE9 byte alone is not valid UTF-8, so reading the document as UTF-8 must fail.
        QTest::newRow("document not UTF-8")
            << QByteArray() << QByteArray("<html><body><p>caf\xE9</p></body></html>")
            << int(PrepareResult::Status::Failed);
    }
    // Every failure must come with a reason and must leave no JSON record behind. A caller can
    // then treat the record's existence as proof of success.
    void bad_input() {
        QFETCH(QByteArray, raw);
        QFETCH(QByteArray, document);
        QFETCH(int, status);
        QTemporaryDir dir;
        QString path = dir.filePath("in.epub");
        // Raw bytes go straight into in.epub; otherwise book_with_document writes a whole book to
        // that same path.
        if (!raw.isEmpty()) QVERIFY(write_file(path, raw));
        else path = book_with_document(dir, document);
        const PrepareResult result = prepare_book(path, dir.filePath("out.epub"), dir.filePath("out.json"));
        QCOMPARE(int(result.status), status);
        // A status alone is not enough; an empty reason fails the row.
        QVERIFY(!result.reason.isEmpty());
        // Only the record's absence is checked. Whether out.epub was left behind is not part of
        // this test.
        QVERIFY(!QFileInfo::exists(dir.filePath("out.json")));
    }

    // The generated navigation document never takes the place of a reading
    // document that happens to carry its usual name or id; an earlier
    // navigation document outside the spine still gives way to it.
    void navigation_name_clash_data() {
        // Each value is split on the colon into id and file name before use.
        QTest::addColumn<QString>("first");   // "id:file" of the first chapter
        QTest::addColumn<QString>("second");  // "id:file" of the second chapter
        QTest::addColumn<QString>("nav");     // "id:file" expected for the generated document
        // The second chapter holds the usual file name, so no leftover page is added. The
        // generated page keeps the id nav but must take the file nav-2.xhtml.
        QTest::newRow("chapter named nav.xhtml") << "c1:c1.xhtml" << "c2:nav.xhtml" << "nav:nav-2.xhtml";
        // The first chapter holds the id nav. The leftover nav.xhtml lies outside the spine, so
        // the generated page may take over its file name but needs the id nav-2.
        QTest::newRow("chapter with the id nav") << "nav:c1.xhtml" << "c2:c2.xhtml" << "nav-2:nav.xhtml";
        // One chapter holds both the usual id and the usual file, so both generated names move to
        // nav-2.
        QTest::newRow("chapter with both") << "c1:c1.xhtml" << "nav:nav.xhtml" << "nav-2:nav-2.xhtml";
        // NAV.xhtml differs from nav.xhtml only in letter case, so the leftover page is still
        // added. The expected nav-2.xhtml shows file names are compared without regard to case.
        QTest::newRow("other letter case") << "c1:c1.xhtml" << "c2:NAV.xhtml" << "nav:nav-2.xhtml";
        // With no clash, the generated page takes the usual names and replaces the leftover
        // nav.xhtml.
        QTest::newRow("no clash") << "c1:c1.xhtml" << "c2:c2.xhtml" << "nav:nav.xhtml";
    }
    // The book's own navigation is toc.xhtml, with the nav property. The test checks that a single
    // generated navigation page comes out and that the chapters keep their ids and files.
    void navigation_name_clash() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(QString, nav);
        // Each list holds the id at index 0 and the file name at index 1.
        const QStringList one = first.split(':'), two = second.split(':');
        QTemporaryDir dir;
        const QString path = dir.filePath("in.epub");
        // An EPUB 3 book with its own navigation document (toc.xhtml) and a
        // leftover nav.xhtml outside the spine whenever no chapter takes that name.
        const bool leftover = two[1] != "nav.xhtml";
        // The book's existing navigation document, which the output must not keep as a second nav.
        QByteArray manifest = "<item id=\"toc\" href=\"toc.xhtml\" media-type=\"application/xhtml+xml\" "
                              "properties=\"nav\"/>";
        for (const QStringList &c : {one, two})
            manifest += QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"application/xhtml+xml\"/>")
                            .arg(c[0], c[1]).toUtf8();
        // The leftover page is listed in the manifest but not in the spine, and is only added when
        // no chapter uses nav.xhtml.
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
        // The leftover page gets file contents only under the same condition as its manifest
        // entry, so the two always agree.
        if (leftover) entries.push_back({"OEBPS/nav.xhtml", xhtml_document("<p>An old contents page</p>")});
        QVERIFY(write_zip(path, entries));

        const QString out = dir.filePath("out.epub");
        const PrepareResult result = prepare_book(path, out, dir.filePath("out.json"));
        QVERIFY2(result.ok(), qPrintable(result.reason));
        const EpubBook back = read_epub(out);

        // Both chapters are still read in order, each with its text.
        QCOMPARE(back.spine.size(), std::size_t(2));
        // The two arrays are indexed together with the spine, so entry i must be chapter i with
        // its own text.
        const char *texts[] = {"First chapter text", "Second chapter text"};
        const QStringList *chapters[] = {&one, &two};
        for (int i = 0; i < 2; ++i) {
            const EpubItem *item = back.find_item_by_id(back.spine[i].idref);
            QVERIFY2(item, qPrintable(back.spine[i].idref));
            // The chapter must keep its original id and file name; only the generated page may be
            // renamed.
            QCOMPARE(item->id + ":" + item->file_name, chapters[i]->join(':'));
            QCOMPARE(item->kind, ItemKind::Document);
            QVERIFY(item->content().contains(texts[i]));
        }
        // One navigation document, outside the spine, under free names; the
        // leftover page is gone and the contents still point at the chapters.
        QStringList navs;
        for (const auto &item : back.items())
            if (item.properties.contains("nav")) navs << item.id + ":" + item.file_name;
        // Exactly one item may carry the nav property, so neither toc.xhtml nor the leftover page
        // may keep it.
        QCOMPARE(navs, QStringList{nav});
        // The leftover page must be gone both as an item and, as the next line checks, as content
        // under any other name.
        QVERIFY(!back.find_item_by_id("old"));
        for (const auto &item : back.items()) QVERIFY(!item.content().contains("An old contents page"));
        QStringList toc;
        // Only top-level node titles and hrefs are gathered, in order.
        for (const auto &node : back.toc) toc << node.title + "=" + node.href;
        // Each expected href names only the chapter file. The #s fragment in the source link to
        // the second chapter is not expected in the node's href.
        QCOMPARE(toc, (QStringList{"One=" + one[1], "Two=" + two[1]}));
    }

    // A path with no file behind it must be classed like a non-zip file.
    void missing_file_is_not_an_epub() {
        QTemporaryDir dir;
        const PrepareResult result =
            prepare_book(dir.filePath("none.epub"), dir.filePath("o.epub"), dir.filePath("o.json"));
        // Only the status is checked here; the reason and any outputs are not.
        QCOMPARE(result.status, PrepareResult::Status::NotEpub);
    }
};

// Runs the slots with a core application only, since no test here needs widgets. The .moc include
// supplies the meta-object code for the Q_OBJECT class defined in this file.
QTEST_GUILESS_MAIN(TestEpubPrepare)
#include "test_epub_prepare.moc"
