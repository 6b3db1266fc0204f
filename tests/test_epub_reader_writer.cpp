// EPUB reader and writer: EPUB 3 and EPUB 2 packages, table of contents from
// the navigation document or the NCX, bad input, and what the writer puts
// into the archive.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtConcurrent>

#include "src/epub/epub_reader.h"
#include "src/epub/epub_writer.h"
#include "src/epub/preparation_notes.h"
#include "src/epub/xml_util.h"
#include "src/zip/zip_writer.h"
#include "tests/support/epub_fixture.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// EPUB 3 package in OEBPS/ for the reading and writing tests. It has a percent-encoded href, an
// item with two properties, and a cover named both by meta name="cover" and by the cover-image
// property. It also has a spine entry with linear="no", a role refinement of creator c1, and an
// item, "missing", whose file the archive never holds.
const char *const kOpf3 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<package xmlns=\"http://www.idpf.org/2007/opf\" xmlns:opf=\"http://www.idpf.org/2007/opf\" version=\"3.0\"\n"
    "         unique-identifier=\"bookid\" prefix=\"rendition: http://www.idpf.org/vocab/rendition/#\" xml:lang=\"fr\">\n"
    "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
    "    <dc:identifier id=\"bookid\" opf:scheme=\"UUID\">urn:uuid:1234</dc:identifier>\n"
    "    <dc:title id=\"t1\" xml:lang=\"fr\">Les Misérables</dc:title>\n"
    "    <dc:creator id=\"c1\">Victor Hugo</dc:creator>\n"
    "    <dc:creator>Second</dc:creator>\n"
    "    <meta refines=\"#c1\" property=\"role\" scheme=\"marc:relators\">aut</meta>\n"
    "    <meta property=\"dcterms:modified\">2020-01-01T00:00:00Z</meta>\n"
    "    <meta name=\"cover\" content=\"cover-img\"/>\n"
    "  </metadata>\n"
    "  <manifest>\n"
    "    <item id=\"nav\" href=\"nav/nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
    "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
    "    <item id=\"c1\" href=\"text/my%20ch1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "    <item id=\"c2\" href=\"text/c2.xhtml\" media-type=\"application/xhtml+xml\" properties=\"svg scripted\"/>\n"
    "    <item id=\"cover-img\" href=\"images/cover.png\" media-type=\"image/png\" properties=\"cover-image\"/>\n"
    "    <item id=\"pic\" href=\"images/pic.jpg\" media-type=\"image/jpeg\"/>\n"
    "    <item id=\"vec\" href=\"images/v.svg\" media-type=\"image/svg+xml\"/>\n"
    "    <item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n"
    "    <item id=\"js\" href=\"s.js\" media-type=\"application/javascript\"/>\n"
    "    <item id=\"font\" href=\"f.otf\" media-type=\"application/vnd.ms-opentype\"/>\n"
    "    <item id=\"ibmf\" href=\"f.ibmf\" media-type=\"application/octet-stream\"/>\n"
    "    <item id=\"aud\" href=\"a.mp3\" media-type=\"audio/mpeg\"/>\n"
    "    <item id=\"missing\" href=\"not-there.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "  </manifest>\n"
    "  <spine toc=\"ncx\">\n"
    "    <itemref idref=\"c1\"/>\n"
    "    <itemref idref=\"c2\" linear=\"no\"/>\n"
    "  </spine>\n"
    "</package>";

// Navigation document placed in nav/, so its hrefs start with "../". The landmarks nav comes first
// and must not be taken for the table of contents. The toc has markup inside a link title, a
// fragment target, and a heading entry with no link of its own.
const char *const kNav = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>n</title></head>\n"
    "<body><nav epub:type=\"landmarks\"><ol><li><a href=\"../text/c2.xhtml\">Landmark</a></li></ol></nav>\n"
    "<nav epub:type=\"toc\"><h1>Contents</h1><ol>\n"
    "  <li><a href=\"../text/my%20ch1.xhtml\">Chapter <em>One</em></a></li>\n"
    "  <li><a href=\"../text/c2.xhtml#top\">Two</a><ol><li><a href=\"../text/c2.xhtml#s1\">Two.1</a></li></ol></li>\n"
    "  <li><span>Heading only</span><ol><li><a href=\"../text/my%20ch1.xhtml#x\">Deep</a></li></ol></li>\n"
    "</ol></nav></body></html>";

// NCX for both packages. Its src values are relative to the package folder, because toc.ncx sits
// beside content.opf in both fixtures. The first navPoint holds a nested one.
const char *const kNcx = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\"><navMap>\n"
    "  <navPoint id=\"p1\"><navLabel><text>From NCX</text></navLabel><content src=\"text/c2.xhtml\"/>\n"
    "    <navPoint id=\"p2\"><navLabel><text>Nested</text></navLabel><content src=\"text/my%20ch1.xhtml#a\"/></navPoint>\n"
    "  </navPoint>\n"
    "  <navPoint id=\"p3\"><navLabel><text>Last</text></navLabel><content src=\"text/c2.xhtml\"/></navPoint>\n"
    "</navMap></ncx>";

// EPUB 2 package. The creator carries opf:role and opf:file-as. The cover is named only through
// meta name="cover", with no cover-image property on the item.
const char *const kOpf2 = "<?xml version=\"1.0\"?>\n"
    "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" unique-identifier=\"id\">\n"
    "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:opf=\"http://www.idpf.org/2007/opf\">\n"
    "    <dc:title>Old Book</dc:title><dc:creator opf:role=\"aut\" opf:file-as=\"Doe, J\">J Doe</dc:creator>\n"
    "    <dc:identifier id=\"id\">isbn</dc:identifier><meta name=\"cover\" content=\"cov\"/>\n"
    "  </metadata>\n"
    "  <manifest>\n"
    "    <item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>\n"
    "    <item id=\"c1\" href=\"text/my%20ch1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "    <item id=\"c2\" href=\"text/c2.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
    "    <item id=\"cov\" href=\"cover.jpg\" media-type=\"image/jpeg\"/>\n"
    "  </manifest>\n"
    "  <spine toc=\"ncx\"><itemref idref=\"c1\"/><itemref idref=\"c2\"/></spine>\n"
    "</package>";

// Flattens a table of contents to one string, each node as "title(href)" and nodes joined by
// commas. Only a Section node prints its children, in brackets after its own entry. Example: "Two"
// at c2.xhtml#top with child "Two.1" gives "Two(text/c2.xhtml#top)[Two.1(text/c2.xhtml#s1)]".
QString toc_text(const std::vector<TocNode> &nodes) {
    QStringList out;
    for (const auto &n : nodes) {
        QString s = n.title + "(" + n.href + ")";
        // Recursion renders every level of nesting; a node that is not a Section shows no
        // brackets, whatever its children.
        if (n.type == TocNode::Type::Section) s += "[" + toc_text(n.children) + "]";
        out << s;
    }
    return out.join(",");
}

// The package document's metadata, one line per element: its name and
// attributes as written, " = " and its text. The modification date the
// writer adds is left out.
QStringList metadata_lines(const QByteArray &opf) {
    QStringList lines;
    xml::DocPtr doc = xml::parse_xml(opf);
    xmlNode *metadata = nullptr;
    // Finds the metadata element among the root's children; if there were several, the last one
    // seen would be kept.
    xml::for_each_child_element(xmlDocGetRootElement(doc.get()), [&](xmlNode *c) {
        if (xml::local_name(c) == "metadata") metadata = c;
    });
    xml::for_each_child_element(metadata, [&](xmlNode *el) {
        // Writes a name with its namespace prefix only when that namespace has one, so an element
        // in the OPF default namespace prints as plain "meta" and a Dublin Core one as "dc:title".
        const auto qualified = [](const xmlNs *ns, const xmlChar *name) {
            return (ns && ns->prefix ? xml::to_qstring(ns->prefix) + ":" : QString()) + xml::to_qstring(name);
        };
        QString line = qualified(el->ns, el->name);
        // Attributes are appended in the order the serialised document holds them, so the expected
        // lines also fix the writer's attribute order.
        for (xmlAttr *a = el->properties; a; a = a->next)
            line += " " + qualified(a->ns, a->name) + "=\"" + xml::text_content(reinterpret_cast<xmlNode *>(a)) + "\"";
        line += " = " + xml::text_content(el);
        // The match is on the start of the line, so only a meta whose first attribute is
        // property="dcterms:modified" is dropped; a refinement of that date would stay.
        if (!line.startsWith("meta property=\"dcterms:modified\"")) lines << line;
    });
    return lines;
}

// Returns the path whatever write_zip reports, so a failed write only shows when the path is read.
QString write_fixture(const QTemporaryDir &dir, const QString &name, const std::vector<ZipEntry> &entries) {
    const QString path = dir.filePath(name);
    write_zip(path, entries);
    return path;
}

// Archive for kOpf3. The entry names are the decoded forms of the hrefs ("my ch1.xhtml" for
// "my%20ch1.xhtml"), and nothing is stored for not-there.xhtml. Only cover.png holds a real
// picture; the other payloads are short placeholders.
std::vector<ZipEntry> epub3_entries() {
    return {{"mimetype", "application/epub+zip"},
            {"META-INF/container.xml", container_xml()},
            {"OEBPS/content.opf", kOpf3},
            {"OEBPS/nav/nav.xhtml", kNav},
            {"OEBPS/toc.ncx", kNcx},
            {"OEBPS/text/my ch1.xhtml", xhtml_document("<p>one</p>")},
            {"OEBPS/text/c2.xhtml", xhtml_document("<p>two</p>")},
            {"OEBPS/images/cover.png", png_bytes(2, 2)},
            {"OEBPS/images/pic.jpg", "jpeg"},
            {"OEBPS/images/v.svg", "<svg/>"},
            {"OEBPS/style.css", "p{}"},
            {"OEBPS/s.js", "x"},
            {"OEBPS/f.otf", "otf"},
            {"OEBPS/f.ibmf", "ibmf"},
            {"OEBPS/a.mp3", "mp3"}};
}

}  // namespace

// Reader and writer checks, each on a fresh temporary directory, using the fixtures above.
class TestEpubReaderWriter : public QObject {
    Q_OBJECT

private slots:
    // Reads the full EPUB 3 fixture and checks items, spine, metadata and table of contents.
    void reads_epub3_package() {
        QTemporaryDir dir;
        // The QTemporaryDir must outlive the book, because item content is read from the archive
        // on demand.
        const EpubBook book = read_epub(write_fixture(dir, "b.epub", epub3_entries()));
        // One "id:file name:kind" line per item, in manifest order, so the kind each media type
        // and property maps to is checked all at once.
        QStringList items;
        for (const auto &i : book.items())
            items << i.id + ":" + i.file_name + ":" + item_kind_name(i.kind);
        QCOMPARE(items, (QStringList{"nav:nav/nav.xhtml:navigation", "ncx:toc.ncx:navigation",
                                     "c1:text/my ch1.xhtml:document", "c2:text/c2.xhtml:document",
                                     "cover-img:images/cover.png:cover image", "pic:images/pic.jpg:image",
                                     "vec:images/v.svg:vector image", "css:style.css:style sheet",
                                     "js:s.js:script", "font:f.otf:font", "ibmf:f.ibmf:unknown",
                                     "aud:a.mp3:audio"}));  // the missing entry is left out
        // Lookup uses the decoded file name; the content is not loaded by reading the book, only
        // when content() is called.
        const EpubItem *c1 = book.find_item_by_file_name("text/my ch1.xhtml");
        QVERIFY(c1 && !c1->has_content_in_memory());
        QVERIFY(c1->content().contains("<p>one</p>"));
        QCOMPARE(book.find_item_by_file_name("text/c2.xhtml")->properties, (QStringList{"svg", "scripted"}));
        // File name lookup is case-sensitive: "C2" does not find "c2".
        QVERIFY(!book.find_item_by_file_name("text/C2.xhtml"));

        QCOMPARE(book.spine.size(), std::size_t(2));
        QCOMPARE(book.spine[0].idref, QString("c1"));
        // An itemref without a linear attribute reads as linear; only linear="no" gives false.
        QVERIFY(book.spine[0].linear);
        QVERIFY(!book.spine[1].linear);

        QCOMPARE(book.title, QStringLiteral("Les Misérables"));
        QCOMPARE(book.version, QString("3.0"));
        QCOMPARE(book.unique_identifier, QString("bookid"));
        // Metadata is looked up by namespace and local name, and attributes keep their prefixed
        // names, so xml:lang is read as "xml:lang".
        const auto titles = book.metadata(kDublinCoreNamespace, "title");
        QCOMPARE(titles.size(), std::size_t(1));
        QCOMPARE(titles[0].attribute("xml:lang"), QString("fr"));
        QCOMPARE(book.metadata(kDublinCoreNamespace, "creator").size(), std::size_t(2));
        QCOMPARE(book.metadata(kDublinCoreNamespace, "identifier")[0].attribute("opf:scheme"), QString("UUID"));
        // A refinement meta is filed under the package namespace with its property as its name,
        // and its text as the value.
        const auto role = book.metadata(kPackageNamespace, "role");
        QCOMPARE(role.size(), std::size_t(1));
        QCOMPARE(role[0].value, QString("aut"));
        QCOMPARE(role[0].attribute("refines"), QString("#c1"));
        // The cover meta is filed under its name attribute, "cover", with the item id in its
        // content attribute.
        QCOMPARE(book.metadata(kPackageNamespace, "cover")[0].attribute("content"), QString("cover-img"));

        // The navigation document wins over the NCX; targets are package-relative.
        QCOMPARE(toc_text(book.toc),
                 QStringLiteral("Chapter One(text/my ch1.xhtml),Two(text/c2.xhtml#top)[Two.1(text/c2.xhtml#s1)],"
                                "Heading only(text/my ch1.xhtml#x)[Deep(text/my ch1.xhtml#x)]"));
    }

    // Item content is read on demand, from several threads at once.
    void reads_content_concurrently() {
        // Sixty-four items with a package at the archive root that has no version, metadata or
        // spine.
        QTemporaryDir dir;
        std::vector<ZipEntry> entries{{"mimetype", "application/epub+zip"},
                                      {"META-INF/container.xml", container_xml("p.opf")}};
        QByteArray manifest;
        // Each entry has its own length and fill letter, so a read that returned a neighbour's
        // bytes would fail the comparison. Example: i = 27 is 20027 bytes of 'b'.
        for (int i = 0; i < 64; ++i) {
            manifest += "<item id=\"i" + QByteArray::number(i) + "\" href=\"f" + QByteArray::number(i) +
                        ".png\" media-type=\"image/png\"/>";
            entries.push_back({QStringLiteral("f%1.png").arg(i), QByteArray(20000 + i, char('a' + i % 26))});
        }
        // The package's only content is a manifest; this is enough for read_epub to succeed.
        entries.push_back({"p.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>" + manifest +
                                        "</manifest></package>"});
        const EpubBook book = read_epub(write_fixture(dir, "many.epub", entries));
        QCOMPARE(book.items().size(), std::size_t(64));
        // Calls content() on every item from the global thread pool at once, all on the same book
        // and the same archive.
        const QList<bool> ok = QtConcurrent::blockingMapped<QList<bool>>(book.items(), [](const EpubItem &item) -> bool {
            // The number after the leading "i" of the id gives back the length and letter the
            // entry was written with.
            const int i = item.id.mid(1).toInt();
            return item.content() == QByteArray(20000 + i, char('a' + i % 26));
        });
        QVERIFY(!ok.contains(false));
    }

    // A damaged entry is a failure of that entry's content (a broken deflate
    // stream, or inflated or stored bytes that fail their CRC), whether its
    // bytes are copied out or handed over where they lie; not a crash, wrong
    // bytes or a refusal. Its intact neighbours still read.
    void damaged_entry_is_a_failure_data() {
        // stored selects an uncompressed entry; otherwise write_zip deflates it.
        QTest::addColumn<bool>("stored");
        // 0.0 is the first byte of a.txt's data and 1.0 its last byte.
        QTest::addColumn<double>("where");  // position of the changed byte in the entry's stored data
        QTest::newRow("deflated, start") << false << 0.0;
        QTest::newRow("deflated, middle") << false << 0.5;
        QTest::newRow("deflated, last byte") << false << 1.0;
        QTest::newRow("stored, middle") << true << 0.5;
    }
    // Writes two identical text entries, changes one byte of a.txt in the file, then reads both
    // entries.
    void damaged_entry_is_a_failure() {
        QFETCH(bool, stored);
        QFETCH(double, where);
        QTemporaryDir dir;
        QByteArray text;
        // Two thousand lines of varied numbers, so the deflated stream is long enough to hold a
        // start, a middle and a last byte.
        for (int i = 0; i < 2000; ++i) text += "line " + QByteArray::number(i * 7919 % 10007) + " of a chapter\n";
        const std::vector<ZipEntry> entries{
            {"mimetype", "application/epub+zip"},
            {"META-INF/container.xml", container_xml("p.opf")},
            {"p.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\"><manifest>"
                      "<item id=\"a\" href=\"a.txt\" media-type=\"text/plain\"/>"
                      "<item id=\"b\" href=\"b.txt\" media-type=\"text/plain\"/></manifest></package>"},
            {"a.txt", text},
            {"b.txt", text}};
        QString path = dir.filePath("damaged.epub");
        // Each entry is packed ahead of time and written as-is; the compression method check
        // further down confirms this path gives method 0.
        if (stored) {
            std::vector<PackedZipEntry> packed;
            for (const ZipEntry &e : entries) packed.push_back({e.name, pack_content(e.data, true)});
            write_packed_zip(path, packed);
        } else {
            path = write_fixture(dir, "damaged.epub", entries);
        }
        // Opened for reading and writing, so the changed bytes can be written back over the file
        // in place.
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray zip = file.readAll();
        // The local header of a.txt: 30 fixed bytes, the name, the extra field.
        qsizetype at = -1;
        // Walks every local header signature, moving four bytes past each hit. The name check
        // skips a signature that turns up inside other data.
        for (qsizetype h = zip.indexOf("PK\x03\x04"); h >= 0; h = zip.indexOf("PK\x03\x04", h + 4)) {
            // ZIP header fields are little-endian; u32 is built from two u16 halves.
            const auto u16 = [&](qsizetype o) { return int(quint8(zip[o])) | int(quint8(zip[o + 1])) << 8; };
            const auto u32 = [&](qsizetype o) { return qint64(u16(o)) | qint64(u16(o + 2)) << 16; };
            // In a local header, the name length is at offset 26 and the extra field length at
            // offset 28.
            const int name_length = u16(h + 26), extra_length = u16(h + 28);
            if (zip.mid(h + 30, name_length) != "a.txt") continue;
            // Offset 8 holds the compression method: 0 for stored, 8 for deflate.
            QCOMPARE(u16(h + 8), stored ? 0 : 8);  // stored or deflated
            // Offset 18 holds the compressed size, the length of the data that follows the header.
            const qint64 packed = u32(h + 18);
            // Picks the byte inside the data. Example: with 1000 packed bytes and where 0.5, the
            // offset is 499 past the data's start; with where 1.0 it is 999, the last byte.
            at = h + 30 + name_length + extra_length + qsizetype(where * double(packed - 1));
            break;
        }
        // Fails when a.txt's header was never found, so at is still -1.
        QVERIFY(at > 0);
        // XOR with a nonzero mask always changes the byte.
        zip[at] = char(zip[at] ^ 0x5a);
        QVERIFY(file.seek(0));
        // The whole file is rewritten at the same size, so only the one byte differs.
        QCOMPARE(file.write(zip), zip.size());
        file.close();

        const EpubBook book = read_epub(path);
        const EpubItem *damaged = book.find_item_by_file_name("a.txt");
        // content() copies the bytes out and with_content hands them over where they lie; both
        // must throw rather than return damaged bytes.
        QVERIFY_THROWS_EXCEPTION(DamagedArchiveError, damaged->content());
        QVERIFY_THROWS_EXCEPTION(DamagedArchiveError, damaged->with_content([](const std::uint8_t *, std::size_t) {}));
        // b.txt holds the same text undamaged, so the failure is confined to the one entry.
        QCOMPARE(book.find_item_by_file_name("b.txt")->content(), text);
    }

    // EPUB 2 book with the package at the archive root, so file names have no OEBPS/ prefix.
    void reads_epub2_ncx() {
        QTemporaryDir dir;
        const EpubBook book = read_epub(write_fixture(
            dir, "b.epub",
            {{"mimetype", "application/epub+zip"},
             {"META-INF/container.xml", container_xml("content.opf")},
             {"content.opf", kOpf2},
             {"toc.ncx", kNcx},
             {"text/my ch1.xhtml", xhtml_document("1")},
             {"text/c2.xhtml", xhtml_document("2")},
             {"cover.jpg", "jpg"}}));
        // With no navigation document, the table of contents comes from the NCX, with its nesting
        // kept.
        QCOMPARE(toc_text(book.toc),
                 QStringLiteral("From NCX(text/c2.xhtml)[Nested(text/my ch1.xhtml#a)],Last(text/c2.xhtml)"));
        // Without the cover-image property, the cover picture's kind is plain Image even though
        // meta name="cover" points to it.
        QCOMPARE(book.find_item_by_file_name("cover.jpg")->kind, ItemKind::Image);  // no cover-image property
        // The EPUB 2 opf:file-as attribute is kept on the creator with its prefix.
        QCOMPARE(book.metadata(kDublinCoreNamespace, "creator")[0].attribute("opf:file-as"), QString("Doe, J"));
        QCOMPARE(book.title, QString("Old Book"));
    }

    // Each bad file is one failure, of the kind that names its cause for the
    // user: no ZIP archive at all, a damaged archive, no EPUB, or refused.
    void bad_input_is_one_failure_data() {
        // When entries is empty, the raw bytes are written as the file; otherwise raw is unused
        // and a ZIP is built.
        QTest::addColumn<std::vector<ZipEntry>>("entries");
        QTest::addColumn<QByteArray>("raw");
        QTest::addColumn<QString>("kind");
        const ZipEntry mime{"mimetype", "application/epub+zip"};
        const ZipEntry container{"META-INF/container.xml", container_xml()};
        QTest::newRow("text file") << std::vector<ZipEntry>{} << QByteArray("just some text\n") << "not zip";
        QTest::newRow("empty file") << std::vector<ZipEntry>{} << QByteArray("") << "not zip";
        // Eight bytes that start like a local header: the reader must tell this apart from a file
        // that is not a ZIP at all.
        QTest::newRow("truncated zip") << std::vector<ZipEntry>{} << QByteArray("PK\x03\x04\x14\x00\x00\x00", 8)
                                       << "damaged";
        // A real ZIP with only the mimetype entry.
        QTest::newRow("no container") << std::vector<ZipEntry>{mime} << QByteArray() << "not epub";
        QTest::newRow("container not xml")
            << std::vector<ZipEntry>{mime, {"META-INF/container.xml", "<container"}} << QByteArray() << "not epub";
        QTest::newRow("container without rootfile")
            << std::vector<ZipEntry>{mime, {"META-INF/container.xml", "<container><rootfiles/></container>"}}
            << QByteArray() << "not epub";
        // The default container points at OEBPS/content.opf, which is not in the archive.
        QTest::newRow("package missing") << std::vector<ZipEntry>{mime, container} << QByteArray() << "not epub";
        QTest::newRow("package not xml")
            << std::vector<ZipEntry>{mime, container, {"OEBPS/content.opf", "<package"}} << QByteArray() << "not epub";
        QTest::newRow("no manifest")
            << std::vector<ZipEntry>{mime, container,
                                     {"OEBPS/content.opf", "<package xmlns=\"http://www.idpf.org/2007/opf\"/>"}}
            << QByteArray() << "not epub";
        // Well-formed XML whose root is not an OPF package, though it has a manifest child.
        QTest::newRow("not a package")
            << std::vector<ZipEntry>{mime, container, {"OEBPS/content.opf", "<html><manifest/></html>"}}
            << QByteArray() << "not epub";
        // The outside file is never read; what is left is no package of the OPF namespace.
        QTest::newRow("entity expansion refused")
            << std::vector<ZipEntry>{mime, container,
                                     {"OEBPS/content.opf",
                                      "<!DOCTYPE p [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><package>&e;</package>"}}
            << QByteArray() << "not epub";
    }
    // Writes the bad file, reads it, and maps the exception caught to one of the kind names in the
    // data rows.
    void bad_input_is_one_failure() {
        QFETCH(std::vector<ZipEntry>, entries);
        QFETCH(QByteArray, raw);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = dir.filePath("bad.epub");
        // An empty raw array still creates the file, giving the zero-length case.
        if (entries.empty()) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(raw);
        } else {
            QVERIFY(write_zip(path, entries));
        }
        QString got;
        // The specific error kinds are caught ahead of EpubError; any other EpubError becomes
        // "other:" with its message, so a mismatch shows the cause.
        try {
            read_epub(path);
            // Reached only when read_epub returns without throwing.
            got = "read";
        } catch (const NotZipArchiveError &) {
            got = "not zip";
        } catch (const DamagedArchiveError &) {
            got = "damaged";
        } catch (const NotAnEpubError &) {
            got = "not epub";
        } catch (const EpubRefusedError &) {
            got = "refused";
        } catch (const EpubError &e) {
            got = QStringLiteral("other: ") + e.what();
        }
        QCOMPARE(got, kind);
    }

    // An href that points into a file ("c1.xhtml#part") names that file: the
    // item is there, a second item for the same file reads as the first in
    // the reading order, and only files truly absent count as missing.
    void fragment_hrefs_name_their_file() {
        // Items c1-a and c1-b point into c1.xhtml, c2-x comes before c2 for c2.xhtml, and gone-y
        // points into a file the archive lacks.
        QTemporaryDir dir;
        const QString path = write_fixture(
            dir, "f.epub",
            {{"mimetype", "application/epub+zip"},
             {"META-INF/container.xml", container_xml("p.opf")},
             {"p.opf",
              "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\"><manifest>"
              "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"c1-a\" href=\"c1.xhtml#a\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"c1-b\" href=\"c1.xhtml#b\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"c2-x\" href=\"c2.xhtml#x\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"c2\" href=\"c2.xhtml\" media-type=\"application/xhtml+xml\"/>"
              "<item id=\"gone-y\" href=\"gone.xhtml#y\" media-type=\"application/xhtml+xml\"/>"
              "</manifest><spine>"
              "<itemref idref=\"c1\"/><itemref idref=\"c1-a\"/><itemref idref=\"c2\"/><itemref idref=\"c1-b\"/>"
              "</spine></package>"},
             {"c1.xhtml", xhtml_document("<p id=\"a\">one</p><p id=\"b\">more</p>")},
             {"c2.xhtml", xhtml_document("<p id=\"x\">two</p>")}});
        // Notes raised while reading are collected only while the scope object lives; the inner
        // block ends it before the checks.
        PreparationNotes notes;
        EpubBook book;
        {
            PreparationNotesScope scope(notes);
            book = read_epub(path);
        }
        QStringList items;
        for (const auto &item : book.items()) items << item.id + "=" + item.file_name;
        // One item per file: the first manifest item naming each file is kept, so c2.xhtml keeps
        // the id c2-x, not c2.
        QCOMPARE(items, (QStringList{"c1=c1.xhtml", "c2-x=c2.xhtml"}));
        QStringList spine;
        for (const auto &entry : book.spine) spine << entry.idref;
        // The spine c1, c1-a, c2, c1-b resolves to c1, c1, c2-x, c1. Each file then appears once
        // in first-seen order, giving c1 then c2-x.
        QCOMPARE(spine, (QStringList{"c1", "c2-x"}));
        QCOMPARE(notes.count(PreparationNotes::Kind::ManifestItemNotInArchive), 1);
        // Items that differ only by fragment are not counted as second manifest items; only the
        // absent gone.xhtml gives a note.
        QCOMPARE(notes.count(PreparationNotes::Kind::SecondManifestItem), 0);
        QCOMPARE(notes.summary(), QStringLiteral("1 manifest item not in the archive (skipped)"));
        // Content still comes from c1.xhtml as a whole, including the part that #b pointed into.
        QVERIFY(book.find_item_by_file_name("c1.xhtml")->content().contains("more"));
    }

    // Entity references may stand for 1 MiB of text in one document, counted
    // through nested entities; past that the package document is refused
    // (a few kilobytes of references could otherwise stand for gigabytes).
    void entity_text_is_bounded_data() {
        // Each row gives entity declarations and a title that uses them.
        QTest::addColumn<QByteArray>("declarations");
        QTest::addColumn<QByteArray>("title");
        // An empty expected value means read_epub must refuse the package.
        QTest::addColumn<QString>("expected");  // the title read; empty: refused
        QTest::newRow("character entity") << QByteArray("<!ENTITY nb \"&#160;\">") << QByteArray("A&nb;B")
                                          << QStringLiteral("A\u00A0B");
        // One entity that stands for 1024 characters.
        const QByteArray kib = "<!ENTITY k \"" + QByteArray(1024, 'k') + "\">";
        // 1024 references make 1024 × 1024 = 1048576 characters, exactly 1 MiB, which is still
        // read.
        QTest::newRow("1 MiB") << kib << QByteArray("&k;").repeated(1024) << QString(1024 * 1024, u'k');
        // 1025 references make 1 KiB past the bound, so the package is refused.
        QTest::newRow("1 MiB and 1 KiB") << kib << QByteArray("&k;").repeated(1025) << QString();
        // Each m stands for 513 KiB, within the bound on its own, but two make 1026 KiB. This is
        // refused only if text through nested entities is counted.
        QTest::newRow("nested past 1 MiB")
            << kib + "<!ENTITY m \"" + QByteArray("&k;").repeated(513) + "\">" << QByteArray("&m;&m;")
            << QString();
    }
    // Builds a package whose DOCTYPE holds the row's declarations and whose title uses them.
    void entity_text_is_bounded() {
        QFETCH(QByteArray, declarations);
        QFETCH(QByteArray, title);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString path = write_fixture(
            dir, "e.epub",
            {{"mimetype", "application/epub+zip"},
             {"META-INF/container.xml", container_xml("p.opf")},
             {"p.opf", "<!DOCTYPE package [" + declarations +
                           "]><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\"><metadata "
                           "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>" +
                           title + "</dc:title></metadata><manifest/></package>"}});
        // Refusal must be EpubRefusedError, not a parse failure of another kind.
        if (expected.isEmpty()) {
            QVERIFY_THROWS_EXCEPTION(EpubRefusedError, read_epub(path));
        } else {
            QCOMPARE(read_epub(path).title, expected);
        }
    }

    // Reads the EPUB 3 fixture, replaces its items, writes the book, and checks both the raw
    // archive and a second read.
    void writes_epub3_archive() {
        QTemporaryDir dir;
        EpubBook book = read_epub(write_fixture(dir, "in.epub", epub3_entries()));
        // Keep some items, drop others (c2 is in the spine), add a generated nav.
        std::vector<EpubItem> kept;
        // Keeps c1, ibmf and cover-img; c2 is dropped even though the spine names it.
        for (const auto &i : book.items())
            if (i.id == "c1" || i.id == "ibmf" || i.id == "cover-img") kept.push_back(i);
        // A new BMP item with a space in its name, taking over the cover-image property.
        kept.push_back(EpubItem("bmp", "images/a b-greyscale.bmp", "image/bmp", ItemKind::Image, "BMdata",
                                {"cover-image"}));
        // The generated nav is a bare nav element, not a full XHTML document; the check at the end
        // expects an html root once written.
        EpubItem nav("nav", "nav.xhtml", "application/xhtml+xml", ItemKind::Document,
                     "<?xml version='1.0' encoding='utf-8'?>\n<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                     "epub:type=\"toc\" id=\"toc\"><h2>T</h2><ol><li><a href=\"text/my ch1.xhtml\">One</a></li></ol></nav>",
                     {"nav"});
        nav.title = "T";
        nav.language = "en";
        kept.push_back(nav);
        book.set_items(kept);
        // Replaces the book's cover meta, which named cover-img, with one naming the new bmp item.
        book.set_unique_metadata(kPackageNamespace, "cover", MetadataEntry{"", {{"name", "cover"}, {"content", "bmp"}}});

        const QString out = dir.filePath("out.epub");
        write_epub(book, out);

        // "mimetype" is the first entry, stored, without extra field.
        QFile f(out);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // 58 bytes cover the 30-byte fixed header, the 8-byte name and the 20-byte content.
        const QByteArray head = f.read(58);
        QCOMPARE(head.left(4), QByteArray("PK\x03\x04"));
        QCOMPARE(head.mid(8, 2), QByteArray("\0\0", 2));   // compression method: stored
        QCOMPARE(head.mid(26, 2), QByteArray("\x08\0", 2));  // name length
        QCOMPARE(head.mid(28, 2), QByteArray("\0\0", 2));   // extra field length
        // With no extra field and no compression, the name is followed at once by the media type
        // as written.
        QCOMPARE(head.mid(30, 28), QByteArray("mimetypeapplication/epub+zip"));

        const auto entries = read_zip(out);
        QStringList names;
        for (const auto &e : entries) names << e.name;
        // Entries go under EPUB/, not the OEBPS/ they were read from. The order is mimetype,
        // container, package, then the items in the order set_items gave them.
        QCOMPARE(names, (QStringList{"mimetype", "META-INF/container.xml", "EPUB/content.opf",
                                     "EPUB/text/my ch1.xhtml", "EPUB/images/cover.png", "EPUB/f.ibmf",
                                     "EPUB/images/a b-greyscale.bmp", "EPUB/nav.xhtml"}));
        // The package is the third entry, as the name order above fixes.
        const QByteArray opf = entries[2].data;
        // The href is percent-encoded again when written, though the file name holds a space.
        QVERIFY(opf.contains("href=\"text/my%20ch1.xhtml\""));
        QVERIFY(opf.contains("<meta name=\"cover\" content=\"bmp\"/>"));
        // c2 is absent from the written spine, since its item was dropped.
        QVERIFY(!opf.contains("idref=\"c2\""));  // dropped item left out of the spine
        // No NCX item remains, so the spine carries no toc attribute.
        QVERIFY(!opf.contains("toc=\"ncx\""));

        const EpubBook back = read_epub(out);
        // Five items: c1, ibmf, cover-img, bmp and nav, as kept and added.
        QCOMPARE(back.items().size(), std::size_t(5));
        QCOMPARE(back.find_item_by_file_name("images/a b-greyscale.bmp")->content(), QByteArray("BMdata"));
        QCOMPARE(back.find_item_by_file_name("images/a b-greyscale.bmp")->properties, QStringList{"cover-image"});
        // The nav property makes the generated document read back as Navigation, not Document.
        QCOMPARE(back.find_item_by_file_name("nav.xhtml")->kind, ItemKind::Navigation);
        // The spine holds only c1; the generated nav is not added to the reading order.
        QCOMPARE(back.spine.size(), std::size_t(1));
        QCOMPARE(back.title, QStringLiteral("Les Misérables"));
        QCOMPARE(back.unique_identifier, QString("bookid"));
        QCOMPARE(back.prefix, book.prefix);
        // The identifier's scheme attribute is written as EPUB 3 says it.
        QVERIFY(!back.metadata(kDublinCoreNamespace, "identifier")[0].attribute("opf:scheme"));
        QCOMPARE(back.metadata(kPackageNamespace, "identifier-type")[0].attribute("refines"), QString("#bookid"));
        QCOMPARE(back.metadata(kPackageNamespace, "role")[0].attribute("refines"), QString("#c1"));
        // The book's own modification date is written back as it was read.
        QCOMPARE(back.metadata(kPackageNamespace, "dcterms:modified")[0].value, QString("2020-01-01T00:00:00Z"));
        QCOMPARE(back.metadata(kDublinCoreNamespace, "creator").size(), std::size_t(2));
        // The table of contents now comes from the generated nav, since the book's old navigation
        // items were dropped.
        QCOMPARE(toc_text(back.toc), QStringLiteral("One(text/my ch1.xhtml)"));
        // The bare nav fragment is wrapped, so the written document's root is an XHTML html
        // element.
        xml::DocPtr nav_doc = xml::parse_xml(back.find_item_by_id("nav")->content());
        QVERIFY(xml::is_element(xmlDocGetRootElement(nav_doc.get()), "html", "http://www.w3.org/1999/xhtml"));
    }

    // An EPUB 2 book's metadata is written in EPUB 3 form: its role, file-as
    // and scheme attributes as refinements of elements given ids where they
    // lack one (new among all ids, the manifest's too), one date, languages
    // as language tags, and nothing EPUB 3 has no place for. EPUB 3 metadata
    // is written as it was.
    void metadata_written_as_epub3_data() {
        // version is the package's version attribute; metadata goes inside its metadata element;
        // written is what metadata_lines should return.
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("metadata");
        QTest::addColumn<QStringList>("written");
        // The manifest has an item with id creator1, so the creator gets creator2. The identifier
        // gets identifier1, all refinements come after the Dublin Core elements, and the event is
        // dropped from the date.
        QTest::newRow("roles, sort names, identifier schemes, an event")
            << "2.0"
            << "<dc:title>Live Manual</dc:title>"
               "<dc:creator opf:file-as=\"Project, Live\" opf:role=\"aut\">Live Project</dc:creator>"
               "<dc:language>en</dc:language><dc:date opf:event=\"published\">2015-09-22</dc:date>"
               "<dc:identifier opf:scheme=\"URI\">example.org/manual</dc:identifier>"
               "<dc:identifier id=\"bookid\">urn:uuid:5946</dc:identifier>"
            << QStringList{"dc:title = Live Manual",
                           "dc:creator id=\"creator2\" = Live Project",
                           "dc:language = en",
                           "dc:date = 2015-09-22",
                           "dc:identifier id=\"identifier1\" = example.org/manual",
                           "dc:identifier id=\"bookid\" = urn:uuid:5946",
                           "meta refines=\"#creator2\" property=\"role\" scheme=\"marc:relators\" = aut",
                           "meta refines=\"#creator2\" property=\"file-as\" = Project, Live",
                           "meta refines=\"#identifier1\" property=\"identifier-type\" = URI"};
        // Of several dates, only the one whose event is "publication" is written.
        QTest::newRow("the publication date of several")
            << "2.0"
            << "<dc:identifier id=\"bookid\">x</dc:identifier><dc:date opf:event=\"creation\">2001</dc:date>"
               "<dc:date opf:event=\"publication\">2002-03</dc:date><dc:date>2003</dc:date>"
            << QStringList{"dc:identifier id=\"bookid\" = x", "dc:date = 2002-03"};
        // With no publication event, the first date is kept and the rest dropped.
        QTest::newRow("no publication date: the first")
            << "2.0"
            << "<dc:identifier id=\"bookid\">x</dc:identifier><dc:date opf:event=\"modification\">2010-01-02</dc:date>"
               "<dc:date opf:event=\"creation\">2001</dc:date>"
            << QStringList{"dc:identifier id=\"bookid\" = x", "dc:date = 2010-01-02"};
        // opf:file-as on a title that has an id, opf:authority, xsi:type and x-metadata are
        // dropped. pt_BR becomes pt-BR, and an unprefixed role becomes a refinement. An empty id
        // is replaced by a new one.
        QTest::newRow("what EPUB 3 has no place for")
            << "2.0"
            << "<dc:title id=\"t\" dir=\"ltr\" xml:lang=\"fr\" opf:file-as=\"Titre\">Titre</dc:title>"
               "<dc:subject xml:lang=\"en\" opf:authority=\"x\" xsi:type=\"y\">S</dc:subject>"
               "<dc:language xml:lang=\"pt\">pt_BR</dc:language><dc:contributor role=\"edt\" id=\"\">Ed</dc:contributor>"
               "<dc:identifier id=\"bookid\" opf:scheme=\"ISBN\">978</dc:identifier><meta name=\"series\" content=\"S\"/>"
               "<x-metadata><x:shelf xmlns:x=\"urn:example:shelf\">top</x:shelf></x-metadata>"
            << QStringList{"dc:title id=\"t\" dir=\"ltr\" xml:lang=\"fr\" = Titre",
                           "dc:subject xml:lang=\"en\" = S",
                           "dc:language = pt-BR",
                           "dc:contributor id=\"contributor1\" = Ed",
                           "dc:identifier id=\"bookid\" = 978",
                           "meta name=\"series\" content=\"S\" = ",
                           "meta refines=\"#contributor1\" property=\"role\" scheme=\"marc:relators\" = edt",
                           "meta refines=\"#bookid\" property=\"identifier-type\" = ISBN"};
        // EPUB 3 metadata is kept; the cover meta may point at an item id that looks like a
        // generated one.
        QTest::newRow("EPUB 3 as it was")
            << "3.0"
            << "<dc:identifier id=\"bookid\">u</dc:identifier><dc:title xml:lang=\"en\">T</dc:title>"
               "<dc:creator id=\"c1\">A</dc:creator><meta refines=\"#c1\" property=\"role\" scheme=\"marc:relators\">aut</meta>"
               "<meta property=\"dcterms:modified\">2020-01-01T00:00:00Z</meta><meta name=\"cover\" content=\"creator1\"/>"
            << QStringList{"dc:identifier id=\"bookid\" = u", "dc:title xml:lang=\"en\" = T", "dc:creator id=\"c1\" = A",
                           "meta refines=\"#c1\" property=\"role\" scheme=\"marc:relators\" = aut",
                           "meta name=\"cover\" content=\"creator1\" = "};
    }
    // Builds the package document from the read book without writing an archive and compares its
    // metadata lines.
    void metadata_written_as_epub3() {
        QFETCH(QString, version);
        QFETCH(QString, metadata);
        QFETCH(QStringList, written);
        QTemporaryDir dir;
        // The manifest item takes the id creator1, so generated ids must pass over it.
        const QString opf =
            "<?xml version=\"1.0\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"" + version +
            "\" unique-identifier=\"bookid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
            "xmlns:opf=\"http://www.idpf.org/2007/opf\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">" +
            metadata + "</metadata><manifest><item id=\"creator1\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "</manifest><spine><itemref idref=\"creator1\"/></spine></package>";
        const EpubBook book = read_epub(write_fixture(dir, "m.epub",
                                                      {{"mimetype", "application/epub+zip"},
                                                       {"META-INF/container.xml", container_xml("content.opf")},
                                                       {"content.opf", opf.toUtf8()},
                                                       {"c.xhtml", xhtml_document("<p>c</p>")}}));
        const QByteArray written_opf = build_package_document(book);
        QCOMPARE(metadata_lines(written_opf), written);
        // The package's unique-identifier still names the identifier whose id is bookid.
        QVERIFY2(written_opf.contains("unique-identifier=\"bookid\""), written_opf.constData());
    }

    // A book with only a title: the writer supplies the identifier and modification date.
    void writer_adds_what_an_epub3_package_needs() {
        EpubBook book;  // no identifier, no modification date
        book.add_metadata(kDublinCoreNamespace, "title", MetadataEntry{"x", {}});
        const QByteArray opf = build_package_document(book);
        xml::DocPtr doc = xml::parse_xml(opf);
        QVERIFY(doc);
        // The generated identifier takes the id pub-id, and the package names it.
        QVERIFY(opf.contains("unique-identifier=\"pub-id\""));
        // The generated identifier is a urn:uuid value.
        QVERIFY(opf.contains("<dc:identifier id=\"pub-id\">urn:uuid:"));
        QVERIFY(opf.contains("<meta property=\"dcterms:modified\">"));
    }

    void writer_refuses_bad_names() {
        QTemporaryDir dir;
        // Two items with the same file name cannot both go into one archive.
        EpubBook clash;
        clash.add_item(EpubItem("a", "x.xhtml", "application/xhtml+xml", ItemKind::Document, "a"));
        clash.add_item(EpubItem("b", "x.xhtml", "application/xhtml+xml", ItemKind::Document, "b"));
        QVERIFY_THROWS_EXCEPTION(EpubError, write_epub(clash, dir.filePath("a.epub")));
        EpubBook outside;
        // A name that climbs out of the package folder with "../" is refused.
        outside.add_item(EpubItem("a", "../../x.xhtml", "application/xhtml+xml", ItemKind::Document, "a"));
        QVERIFY_THROWS_EXCEPTION(EpubError, write_epub(outside, dir.filePath("b.epub")));
        // Names a zip tool could read as folders or cut short never reach an archive.
        for (const QString &name : {QStringLiteral("a\\b.xhtml"), QStringLiteral("a") + QChar(0) + "b.xhtml",
                                    QStringLiteral("a\x01.xhtml")}) {
            EpubBook unsafe;
            unsafe.add_item(EpubItem("a", name, "application/xhtml+xml", ItemKind::Document, "a"));
            QVERIFY_THROWS_EXCEPTION(EpubError, write_epub(unsafe, dir.filePath("u.epub")));
        }
        // An empty book whose output folder does not exist also fails as EpubError.
        QVERIFY_THROWS_EXCEPTION(EpubError, write_epub(EpubBook(), dir.filePath("no/such/dir/c.epub")));
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestEpubReaderWriter)
#include "test_epub_reader_writer.moc"
