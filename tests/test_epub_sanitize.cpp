// Document cleaning: pictures offered as BMP pairs, SVG wrappers, hidden
// elements, ligatures, kept items, cover marking, and XHTML that is always
// well-formed.
#include <QRandomGenerator>
#include <QTest>

#include "src/epub/sanitize.h"
#include "src/epub/xml_util.h"

using namespace kiv;

namespace {

ImageRenames renames() {
    return {
        {QStringLiteral("images/a.png"),
         ImageRename{QStringLiteral("images/a-greyscale.bmp"), QStringLiteral("images/a-dithered.bmp"), 256, 170}},
        {QStringLiteral("cover.jpg"),
         ImageRename{QStringLiteral("cover-greyscale.bmp"), QStringLiteral("cover-dithered.bmp"), 192, 256}},
        {QStringLiteral("images/nameless.png"), ImageRename{QString(), QStringLiteral("x.bmp"), 1, 1}},
    };
}

QByteArray doc(const QString &body) {
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>") +
            body + QStringLiteral("</body></html>"))
        .toUtf8();
}

const char *const kPictureA =
    "<picture><source srcset=\"../images/a-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" alt=\"Figure 1\" "
    "width=\"256\" height=\"170\"/><source srcset=\"../images/a-dithered.bmp\" class=\"dithered\" type=\"image/bmp\" "
    "alt=\"Figure 1\" width=\"256\" height=\"170\"/><img src=\"../images/a-greyscale.bmp\" alt=\"Figure 1\" "
    "width=\"256\" height=\"170\"/></picture>";

EpubItem item(const QString &id, const QString &file, const QString &type, ItemKind kind,
              QByteArray content = {}) {
    return EpubItem(id, file, type, kind, std::move(content));
}

}  // namespace

class TestEpubSanitize : public QObject {
    Q_OBJECT

private slots:
    void documents_data() {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        QTest::newRow("blank alt takes the title")
            << "text/ch1.xhtml" << "<p><img src=\"../images/a.png\" alt=\"  \" title=\"Figure 1\" class=\"x\"/></p>"
            << QStringList{QString::fromLatin1(kPictureA)} << QStringList{"class=\"x\"", "a.png"};
        QTest::newRow("alt trimmed")
            << "text/ch1.xhtml" << "<img src=\"../images/a.png\" alt=\" Figure 1\t\" title=\"other\"/>"
            << QStringList{QString::fromLatin1(kPictureA)} << QStringList{"other"};
        QTest::newRow("neither alt nor title")
            << "text/ch1.xhtml" << "<img src=\"../images/a.png\"/>"
            << QStringList{"<source srcset=\"../images/a-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" "
                           "width=\"256\" height=\"170\"/>",
                           "<img src=\"../images/a-greyscale.bmp\" width=\"256\" height=\"170\"/></picture>"}
            << QStringList{"alt="};
        QTest::newRow("document at the top")
            << "ch1.xhtml" << "<img src=\"images/a.png\" alt=\"x\"/>"
            << QStringList{"srcset=\"images/a-greyscale.bmp\"", "srcset=\"images/a-dithered.bmp\"",
                           "<img src=\"images/a-greyscale.bmp\""}
            << QStringList{"../"};
        QTest::newRow("dot segments and absolute source")
            << "text/sub/ch1.xhtml" << "<img src=\"./../../images/./a.png\"/><img src=\"/images/a.png\"/>"
            << QStringList{"srcset=\"../../images/a-greyscale.bmp\""} << QStringList{"a.png"};
        QTest::newRow("svg wrapper converted")
            << "ch1.xhtml"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
               "<g><image width=\"600\" height=\"800\" xlink:href=\"cover.jpg\"/></g></svg>"
            << QStringList{"<picture><source srcset=\"cover-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" "
                           "width=\"192\" height=\"256\"/>"}
            << QStringList{"<svg", "<image", "xlink"};
        QTest::newRow("svg wrapper of an unconverted picture")
            << "ch1.xhtml"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
               "<image width=\"600\" xlink:href=\"other.gif\"/></svg>"
            << QStringList{"<img src=\"other.gif\" alt=\"\" width=\"600\" height=\"\"/>"} << QStringList{"<svg"};
        QTest::newRow("svg without picture stays")
            << "ch1.xhtml" << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\"/></svg>"
            << QStringList{"<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\"></rect></svg>"}
            << QStringList{"<img"};
        QTest::newRow("img without source or record stays")
            << "ch1.xhtml" << "<img alt=\"none\"/><img src=\"images/b.png\" alt=\"b\"/>"
               "<img src=\"images/nameless.png\"/>"
            << QStringList{"<img alt=\"none\"/>", "<img src=\"images/b.png\" alt=\"b\"/>",
                           "<img src=\"images/nameless.png\"/>"}
            << QStringList{"<picture"};
        QTest::newRow("hidden classes")
            << "ch1.xhtml"
            << "<div class=\"note  hidden\"><p>gone</p><img src=\"images/a.png\"/></div>"
               "<p class=\"Hidden\">kept1</p><p class=\"hidden-note\">kept2</p><span class=\"\thidden\n\">gone2</span>"
            << QStringList{"kept1", "kept2"} << QStringList{"gone", "picture", "a.png"};
        QTest::newRow("ligatures in text and attributes")
            << "ch1.xhtml" << "<p title=\"\uFB01nal\">\uFB01nal \uFB02y \u0133 \u0153 \uFB00 \uFB03 \uFB04 \u0152uvre \u0132</p>"
            << QStringList{"<p title=\"final\">final fly ij oe ff ffi ffl \u0152uvre \u0132</p>"}
            << QStringList{"\uFB01"};
    }
    void documents() {
        QFETCH(QString, file_name);
        QFETCH(QString, body);
        QFETCH(QStringList, present);
        QFETCH(QStringList, absent);
        const QByteArray out = sanitize_document_content(doc(body), file_name, renames());
        QVERIFY2(xml::parse_xml(out) != nullptr, out.constData());
        const QString text = QString::fromUtf8(out);
        for (const QString &p : present) QVERIFY2(text.contains(p), qPrintable(p + "\n---\n" + text));
        for (const QString &a : absent) QVERIFY2(!text.contains(a), qPrintable(a + "\n---\n" + text));
    }

    // Sloppy HTML comes out as namespace-well-formed XHTML.
    void sloppy_html_becomes_wellformed_xhtml() {
        const QByteArray sloppy =
            "<html><head><title>x</title><meta charset=\"iso-8859-1\"></head><body epub:type=\"bodymatter\">"
            "<p>caf\xC3\xA9 &nbsp;&amp; <b>bold<p>second<br>line<input disabled>"
            "<p a<b=1 data-x='\"q\"' ibooks:x=\"1\">\x01text</p><!-- a -- b -->"
            "<script>if (a < b && c) {}</script></body></html>";
        const QByteArray out = sanitize_document_content(sloppy, QStringLiteral("a.xhtml"), {});
        xml::DocPtr parsed = xml::parse_xml(out);
        QVERIFY2(parsed, out.constData());
        xmlNode *root = xmlDocGetRootElement(parsed.get());
        QCOMPARE(xml::namespace_of(root), QStringLiteral("http://www.w3.org/1999/xhtml"));
        QVERIFY(out.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
        QVERIFY(out.contains("caf\xC3\xA9 \xC2\xA0&amp; "));  // stays UTF-8 despite the meta charset
        QVERIFY(out.contains("xmlns:epub=\"http://www.idpf.org/2007/ops\""));
        QVERIFY(out.contains("second<br/>line<input disabled=\"disabled\"/>"));
        QVERIFY(out.contains("data-x=\"&quot;q&quot;\""));
        QVERIFY(out.contains("if (a &lt; b &amp;&amp; c)"));
        QVERIFY(!out.contains("ibooks:x"));  // undeclared prefix cannot be written
    }

    // One parser serves a thread's documents in turn: a document stopped at
    // the node budget, one that leaves many names behind, and one cut in the
    // middle of a tag do not change how the next is read.
    void each_document_read_as_if_first() {
        QByteArray many_elements = "<html><body>";
        for (qint64 i = 0; i <= kMaxDocumentNodes; ++i) many_elements += "<b/>";
        QByteArray many_names = "<html><body>";
        for (int i = 0; i < 6000; ++i) many_names += "<n" + QByteArray::number(i) + "/>";
        const QByteArray expected = "<p title=\"final\">final fly</p>";
        for (int round = 0; round < 2; ++round) {
            try {
                sanitize_document_content(many_elements, QStringLiteral("big.xhtml"), {});
                QFAIL("a document over the node budget was read");
            } catch (const EpubRefusedError &e) {
                QVERIFY2(QString::fromUtf8(e.what()).contains(QLatin1String("elements and attributes")), e.what());
            }
            const QByteArray after_budget =
                sanitize_document_content(doc("<p title=\"\uFB01nal\">\uFB01nal \uFB02y</p>"), QStringLiteral("a.xhtml"), {});
            QVERIFY2(after_budget.contains(expected), after_budget.constData());
            QVERIFY(sanitize_document_content(many_names, QStringLiteral("names.xhtml"), {}).contains("<n5999>"));
            QVERIFY(!sanitize_document_content("<html><body><p>cut <b cla", QStringLiteral("cut.xhtml"), {})
                         .contains("<n5999"));
            const QByteArray after_names =
                sanitize_document_content(doc("<p title=\"\uFB01nal\">\uFB01nal \uFB02y</p>"), QStringLiteral("a.xhtml"), {});
            QVERIFY2(after_names.contains(expected), after_names.constData());
        }
    }

    void not_utf8_fails() {
        QVERIFY_THROWS_EXCEPTION(EpubError, sanitize_document_content(doc("<p>x</p>") + "\xE9t\xE9",
                                                                     QStringLiteral("a.xhtml"), {}));
        QVERIFY_THROWS_EXCEPTION(EpubError, sanitize_document_content("<p>\xED\xA0\x80</p>",  // a surrogate
                                                                     QStringLiteral("a.xhtml"), {}));
    }

    void ligature_table() {
        QCOMPARE(replace_ligatures(QStringLiteral("\uFB01\uFB02\u0133\u0153\uFB00\uFB03\uFB04\u0152\u0132\uFB05")),
                 QStringLiteral("fiflijoeffffiffl\u0152\u0132\uFB05"));
    }

    void ligature_bytes_data() {
        QTest::addColumn<QByteArray>("in");
        QTest::addColumn<QByteArray>("out");
        QTest::newRow("none") << QByteArray("plain text, \xC3\xA9t\xC3\xA9 and more than eight bytes")
                              << QByteArray("plain text, \xC3\xA9t\xC3\xA9 and more than eight bytes");
        QTest::newRow("all seven, side by side")
            << QByteArray("\xEF\xAC\x81\xEF\xAC\x82\xC4\xB3\xC5\x93\xEF\xAC\x80\xEF\xAC\x83\xEF\xAC\x84")
            << QByteArray("fiflijoeffffiffl");
        QTest::newRow("capitals and other ligatures stay")
            << QByteArray("\xC5\x92uvre \xC4\xB2 \xEF\xAC\x85 \xEF\xAC\x86") << QByteArray("\xC5\x92uvre \xC4\xB2 \xEF\xAC\x85 \xEF\xAC\x86");
        // Ligatures at every offset of an eight-byte word, after a long ASCII run.
        QTest::newRow("after ASCII runs") << QByteArray("0123456789abcdef\xEF\xAC\x81x01234567\xC5\x93y0123456\xEF\xAC\x84")
                                          << QByteArray("0123456789abcdeffix01234567oey0123456ffl");
        QTest::newRow("in markup") << QByteArray("<p class=\"\xEF\xAC\x81g\">\xEF\xAC\x81nal</p>")
                                   << QByteArray("<p class=\"fig\">final</p>");
        QTest::newRow("cut short at the end") << QByteArray("a\xEF\xAC") << QByteArray("a\xEF\xAC");
        QTest::newRow("lead byte before a ligature") << QByteArray("\xEF\xEF\xAC\x81\xC4\xC4\xB3")
                                                     << QByteArray("\xEF" "fi\xC4ij");
        // ff and ffi share their first two bytes: a form broken off after them
        // must not swallow the ligature that follows.
        QTest::newRow("shared lead bytes, one form broken off")
            << QByteArray("\xEF\xAC\xEF\xAC\x83\xEF\xAC\x80\xEF\xAC\x84") << QByteArray("\xEF\xAC" "ffiffffl");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void ligature_bytes() {
        QFETCH(QByteArray, in);
        QFETCH(QByteArray, out);
        QCOMPARE(replace_ligatures(in), out);
    }

    // The one scan against replacing each ligature in turn, on strings made of
    // the ligatures' bytes, their parts and ASCII.
    void ligature_bytes_match_replacing_in_turn() {
        const QList<QByteArray> pieces{"\xEF\xAC\x81", "\xEF\xAC\x82", "\xC4\xB3", "\xC5\x93", "\xEF\xAC\x80",
                                       "\xEF\xAC\x83", "\xEF\xAC\x84", "\xEF", "\xAC", "\x81", "\xC4", "\xC5",
                                       "\x93", "\xB3", "f", "abcdefgh", " "};
        const QList<QPair<QByteArray, QByteArray>> table{
            {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"},  {"\xC4\xB3", "ij"},   {"\xC5\x93", "oe"},
            {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x83", "ffi"}, {"\xEF\xAC\x84", "ffl"}};
        QRandomGenerator rng(14);
        for (int round = 0; round < 2000; ++round) {
            QByteArray text;
            const int n = int(rng.bounded(40));
            for (int i = 0; i < n; ++i) text += pieces[int(rng.bounded(pieces.size()))];
            QByteArray expected = text;
            for (const auto &[form, letters] : table) expected.replace(form, letters);
            QCOMPARE(replace_ligatures(text), expected);
        }
    }

    void kept_items_are_documents_and_ibmf() {
        EpubBook book;
        book.add_item(item("ncx", "toc.ncx", "application/x-dtbncx+xml", ItemKind::Navigation, "<ncx/>"));
        book.add_item(item("c1", "text/c1.xhtml", "application/xhtml+xml", ItemKind::Document, doc("<p>1</p>")));
        book.add_item(item("nav", "nav.xhtml", "application/xhtml+xml", ItemKind::Navigation, doc("<nav/>")));
        book.add_item(item("css", "s.css", "text/css", ItemKind::StyleSheet, "p{}"));
        book.add_item(item("f1", "a.ttf", "font/ttf", ItemKind::Font, "ttf"));
        book.add_item(item("f2", "fonts/b.ibmf", "application/octet-stream", ItemKind::Unknown, "ibmf"));
        book.add_item(item("f3", "c.ibmf", "font/ibmf", ItemKind::Font, "ibmf2"));
        book.add_item(item("g", "p.gif", "image/gif", ItemKind::Image, "GIF89a"));
        book.add_item(item("js", "x.js", "text/javascript", ItemKind::Script, "x"));
        book.add_item(item("c2", "c2.xhtml", "application/xhtml+xml", ItemKind::Document, doc("<p>\uFB01</p>")));
        const auto kept = sanitize_document(book, {});
        QStringList ids;
        for (const auto &i : kept) ids << i.id;
        QCOMPARE(ids, (QStringList{"c1", "f2", "f3", "c2"}));
        QVERIFY(kept[3].content().contains("<p>fi</p>"));
        QCOMPARE(kept[1].content(), QByteArray("ibmf"));
        QCOMPARE(book.items().size(), std::size_t(10));  // the item list itself is not changed
        QVERIFY(book.items()[9].content().contains("<p>fi</p>"));  // documents rewritten in place
    }

    void cover_marking_data() {
        QTest::addColumn<QStringList>("ids");
        QTest::addColumn<QString>("marked");
        QTest::newRow("converted cover") << QStringList{"img1-greyscale", "img1-dithered", "cover-image", "ci-dithered"}
                                         << "cover-image";
        QTest::newRow("first id with cover wins")
            << QStringList{"cover-photo-greyscale", "cover-photo-dithered", "cover-image", "ci-dithered"}
            << "cover-photo-greyscale";
        QTest::newRow("any case") << QStringList{"a", "My-COVER"} << "My-COVER";
        QTest::newRow("none") << QStringList{"img1-greyscale"} << "";
    }
    void cover_marking() {
        QFETCH(QStringList, ids);
        QFETCH(QString, marked);
        EpubBook book;
        book.add_item(item("coverdoc", "cover.xhtml", "application/xhtml+xml", ItemKind::Document));
        for (const QString &id : ids) book.add_item(item(id, id + ".bmp", "image/bmp", ItemKind::Image));
        book.add_metadata(kPackageNamespace, "cover",
                          MetadataEntry{"", {{"name", "cover"}, {"content", "old"}}});
        update_cover_and_toc_properties(book);
        for (const auto &i : book.items()) {
            if (i.id == marked) QCOMPARE(i.properties, QStringList{"cover-image"});
            else QVERIFY(i.properties.isEmpty());
        }
        const auto covers = book.metadata(kPackageNamespace, "cover");
        QCOMPARE(covers.size(), std::size_t(1));
        QCOMPARE(covers[0].attribute("content"), marked.isEmpty() ? QString("old") : marked);
        QCOMPARE(covers[0].attribute("name"), QString("cover"));
        QCOMPARE(covers[0].value, QString());
    }
};

QTEST_GUILESS_MAIN(TestEpubSanitize)
#include "test_epub_sanitize.moc"
