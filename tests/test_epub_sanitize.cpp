// Document cleaning: pictures offered as BMP pairs, SVG wrappers, hidden
// elements, references to dropped items, markup brought to HTML5, ligatures,
// kept items, cover marking, and XHTML that is always well-formed.
#include <QRandomGenerator>
#include <QTest>

#include "src/epub/html5_markup.h"
#include "src/epub/sanitize.h"
#include "src/epub/xml_util.h"

using namespace kiv;

namespace {

// Maps image paths, relative to the book root, to their conversion: greyscale path, dithered path,
// width, height. The nameless entry has an empty greyscale path; the "img without source or record
// stays" row shows that such an img is left unconverted.
ImageRenames renames() {
    return {
        {QStringLiteral("images/a.png"),
         ImageRename{QStringLiteral("images/a-greyscale.bmp"), QStringLiteral("images/a-dithered.bmp"), 256, 170}},
        {QStringLiteral("cover.jpg"),
         ImageRename{QStringLiteral("cover-greyscale.bmp"), QStringLiteral("cover-dithered.bmp"), 192, 256}},
        {QStringLiteral("images/nameless.png"), ImageRename{QString(), QStringLiteral("x.bmp"), 1, 1}},
    };
}

// Wraps a body fragment in a complete XHTML document with an XML declaration, a doctype and the
// XHTML namespace.
QByteArray doc(const QString &body) {
    return (QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>") +
            body + QStringLiteral("</body></html>"))
        .toUtf8();
}

// The expected picture for images/a.png referenced from a document in text/. Every path gets "../"
// because it is relative to text/. The alt appears on each source and on the img. The 256×170 size
// comes from renames(). The img fallback uses the greyscale file.
const char *const kPictureA =
    "<picture><source srcset=\"../images/a-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" alt=\"Figure 1\" "
    "width=\"256\" height=\"170\"/><source srcset=\"../images/a-dithered.bmp\" class=\"dithered\" type=\"image/bmp\" "
    "alt=\"Figure 1\" width=\"256\" height=\"170\"/><img src=\"../images/a-greyscale.bmp\" alt=\"Figure 1\" "
    "width=\"256\" height=\"170\"/></picture>";

// One fixture for each rule of the HTML5 markup table, named by the rule's
// elements and attributes: a whole document before, and after its rewriting
// (without the XML declaration and the doctype the parser gives every
// document). `page` wraps a body.
struct RuleFixture {
    // Space-separated element names, written exactly as in the matching MarkupRule so that
    // rule_name gives equal strings for both.
    const char *elements;
    // Space-separated attribute names, or empty for rules that act on whole elements.
    const char *attributes;
    MarkupAction action;
    // The whole input document. out is the expected result without the XML declaration and the
    // doctype.
    QString in;
    QString out;
};

// Input form with no namespace, as plain HTML would arrive.
QString page(const QString &body) { return "<html><head><title>T</title></head><body>" + body + "</body></html>"; }
// Expected output form: the rewriting puts the XHTML namespace on the root.
QString xpage(const QString &body) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body>" + body +
           "</body></html>";
}
// Expected output for rules that act on head elements, with an empty body.
QString xhead(const QString &head) {
    return "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title>" + head + "</head><body></body></html>";
}

const std::vector<RuleFixture> &rule_fixtures() {
    using A = MarkupAction;
    // A function-local static, built once and shared by every test that reads it. A rule may have
    // several fixtures, as CharsetMeta and CompleteList do, because the coverage test only checks
    // that each rule's name is present.
    static const std::vector<RuleFixture> fixtures{
        {"tt", "", A::Rename, page("<p><tt class=\"k\">ls -l</tt></p>"), xpage("<p><code class=\"k\">ls -l</code></p>")},
        {"acronym", "", A::Rename, page("<p><acronym title=\"as soon as possible\">ASAP</acronym></p>"),
         xpage("<p><abbr title=\"as soon as possible\">ASAP</abbr></p>")},
        {"strike", "", A::Rename, page("<p><strike>old</strike> new</p>"), xpage("<p><s>old</s> new</p>")},
        // The list's own rules apply to it under its new name.
        {"dir", "", A::Rename, page("<dir compact=\"compact\" type=\"disc\"><li>one</li></dir>"),
         xpage("<ul><li>one</li></ul>")},
        {"basefont big center font nobr", "", A::Unwrap,
         page("<p><basefont size=\"3\"/><big>big</big> <font color=\"red\" face=\"Serif\">red <i>it</i></font>"
              "<nobr>kept</nobr></p><center><p>centred</p></center>"),
         xpage("<p>big red <i>it</i>kept</p><p>centred</p>")},
        {"table", "align bgcolor border cellpadding cellspacing frame height rules summary width", A::DropAttribute,
         page("<table align=\"center\" bgcolor=\"#fff\" border=\"0\" cellpadding=\"2\" cellspacing=\"0\" "
              "frame=\"box\" height=\"9\" rules=\"all\" summary=\"Prices\" width=\"50%\" id=\"t1\">"
              "<tbody><tr><td>d</td></tr></tbody></table>"),
         xpage("<table id=\"t1\"><tbody><tr><td>d</td></tr></tbody></table>")},
        {"caption col colgroup tbody td tfoot th thead tr",
         "abbr align axis bgcolor char charoff height nowrap valign width", A::DropAttribute,
         page("<table><caption align=\"top\">c</caption><colgroup align=\"left\" char=\".\" charoff=\"1\" "
              "valign=\"top\" width=\"10\"><col width=\"10\" align=\"left\" span=\"2\"/></colgroup>"
              "<thead align=\"left\"><tr><th abbr=\"a\" axis=\"x\" bgcolor=\"#fff\" height=\"1\" "
              "nowrap=\"nowrap\" width=\"2\" colspan=\"2\">h</th></tr></thead>"
              "<tbody valign=\"top\"><tr bgcolor=\"#fff\" height=\"3\"><td char=\".\" valign=\"top\">d</td>"
              "<td align=\"right\" rowspan=\"1\">e</td></tr></tbody>"
              "<tfoot charoff=\"1\"><tr valign=\"top\"><td width=\"5\">f</td></tr></tfoot></table>"),
         xpage("<table><caption>c</caption><colgroup><col span=\"2\"/></colgroup><thead><tr><th colspan=\"2\">h</th>"
               "</tr></thead><tbody><tr><td>d</td><td rowspan=\"1\">e</td></tr></tbody><tfoot><tr><td>f</td></tr>"
               "</tfoot></table>")},
        // A header cell keeps its scope.
        {"td", "scope", A::DropAttribute,
         page("<table><tbody><tr><th scope=\"row\">h</th><td scope=\"row\">d</td></tr></tbody></table>"),
         xpage("<table><tbody><tr><th scope=\"row\">h</th><td>d</td></tr></tbody></table>")},
        {"div h1 h2 h3 h4 h5 h6 legend p", "align", A::DropAttribute,
         page("<h1 align=\"center\">1</h1><h2 align=\"left\">2</h2><h3 align=\"left\">3</h3><h4 align=\"left\">4</h4>"
              "<h5 align=\"left\">5</h5><h6 align=\"left\">6</h6><div align=\"right\" class=\"d\">d</div>"
              "<p align=\"justify\">p</p><fieldset><legend align=\"top\">l</legend></fieldset>"),
         xpage("<h1>1</h1><h2>2</h2><h3>3</h3><h4>4</h4><h5>5</h5><h6>6</h6><div class=\"d\">d</div><p>p</p>"
               "<fieldset><legend>l</legend></fieldset>")},
        // A picture that is not converted keeps its size.
        {"img", "align border hspace longdesc vspace", A::DropAttribute,
         page("<p><img src=\"x.gif\" alt=\"a\" align=\"left\" border=\"0\" hspace=\"2\" longdesc=\"d.html\" "
              "vspace=\"3\" width=\"5\" height=\"6\"/></p>"),
         xpage("<p><img src=\"x.gif\" alt=\"a\" width=\"5\" height=\"6\"/></p>")},
        {"hr", "align color noshade size width", A::DropAttribute,
         page("<hr align=\"center\" color=\"red\" noshade=\"noshade\" size=\"2\" width=\"50%\" class=\"r\"/>"),
         xpage("<hr class=\"r\"/>")},
        {"br", "clear", A::DropAttribute, page("<p>a<br clear=\"all\"/>b</p>"), xpage("<p>a<br/>b</p>")},
        // An ordered list keeps its numbering type.
        {"dl menu ol ul", "compact", A::DropAttribute,
         page("<ol compact=\"compact\" type=\"a\"><li>x</li></ol><ul compact=\"compact\"><li>y</li></ul>"
              "<dl compact=\"compact\"><dt>t</dt><dd>d</dd></dl><menu compact=\"compact\"><li>m</li></menu>"),
         xpage("<ol type=\"a\"><li>x</li></ol><ul><li>y</li></ul><dl><dt>t</dt><dd>d</dd></dl><menu><li>m</li></menu>")},
        {"li ul", "type", A::DropAttribute,
         page("<ul type=\"square\"><li type=\"disc\">x</li></ul><ol type=\"i\"><li type=\"a\" value=\"3\">y</li></ol>"),
         xpage("<ul><li>x</li></ul><ol type=\"i\"><li value=\"3\">y</li></ol>")},
        {"body", "alink background bgcolor link text vlink", A::DropAttribute,
         "<html><head><title>T</title></head><body alink=\"#0f0\" background=\"b.png\" bgcolor=\"#fff\" "
         "link=\"#00f\" text=\"#000\" vlink=\"#f00\" class=\"b\"><p>x</p></body></html>",
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title></head><body class=\"b\"><p>x</p></body></html>"},
        {"pre", "width", A::DropAttribute, page("<pre width=\"80\">x</pre>"), xpage("<pre>x</pre>")},
        {"html", "version", A::DropAttribute,
         "<html version=\"-//W3C//DTD HTML 4.01//EN\" lang=\"en\"><head><title>T</title></head><body></body></html>",
         "<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"en\"><head><title>T</title></head><body></body></html>"},
        {"head", "profile", A::DropAttribute,
         "<html><head profile=\"http://purl.org/dc\"><title>T</title></head><body></body></html>", xhead("")},
        {"meta", "scheme", A::DropAttribute,
         "<html><head><title>T</title><meta name=\"dc.date\" content=\"2001\" scheme=\"W3CDTF\"/></head><body></body></html>",
         xhead("<meta name=\"dc.date\" content=\"2001\"/>")},
        {"a link", "charset", A::DropAttribute,
         "<html><head><title>T</title><link rel=\"next\" href=\"c2.xhtml\" charset=\"utf-8\"/></head>"
         "<body><p><a href=\"c2.xhtml\" charset=\"utf-8\">next</a></p></body></html>",
         "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>T</title><link rel=\"next\" href=\"c2.xhtml\"/></head>"
         "<body><p><a href=\"c2.xhtml\">next</a></p></body></html>"},
        {"a", "rev", A::DropAttribute, page("<p><a href=\"c1.xhtml\" rev=\"next\">back</a></p>"),
         xpage("<p><a href=\"c1.xhtml\">back</a></p>")},
        // Only a free, valid name becomes an id; any other stays a name.
        {"a", "", A::NameToId,
         page("<p><a name=\"n1\" href=\"#n2\">one</a><a name=\"n2\" id=\"own\">two</a><a name=\"taken\">three</a>"
              "<a name=\"9 bad\">four</a></p><p id=\"taken\">x</p>"),
         xpage("<p><a href=\"#n2\" id=\"n1\">one</a><a name=\"n2\" id=\"own\">two</a><a name=\"taken\">three</a>"
               "<a name=\"9 bad\">four</a></p><p id=\"taken\">x</p>")},
        // The first charset declaration stays, naming the encoding written;
        // pragmas HTML5 has stay, the others go.
        {"meta", "", A::CharsetMeta,
         "<html><head><title>T</title><meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-1\"/>"
         "<meta http-equiv=\"Content-Style-Type\" content=\"text/css\"/><meta http-equiv=\"refresh\" content=\"30\"/>"
         "<meta charset=\"utf-8\"/><meta http-equiv=\"content-language\" content=\"en\"/></head><body></body></html>",
         xhead("<meta charset=\"utf-8\"/><meta http-equiv=\"refresh\" content=\"30\"/>")},
        {"meta", "", A::CharsetMeta,
         "<html><head><title>T</title><meta charset=\"ISO-8859-1\"/></head><body></body></html>",
         xhead("<meta charset=\"utf-8\"/>")},
        // Terms and descriptions get their missing halves.
        {"dl", "", A::CompleteList, page("<dl><dd>alone</dd><dd>two</dd><dt>a</dt><dd>1</dd><dt>b</dt></dl>"),
         xpage("<dl><dt></dt><dd>alone</dd><dd>two</dd><dt>a</dt><dd>1</dd><dt>b</dt><dd></dd></dl>")},
        // A list with anything else becomes paragraphs (a division where a
        // paragraph would not hold the content).
        {"dl", "", A::CompleteList, page("<dl>loose text<dt>term <i>i</i></dt><dd>said<div>block</div></dd></dl>"),
         xpage("<div>loose text<p>term <i>i</i></p><div>said<div>block</div></div></div>")},
        // Groups in divisions, and an empty list, are HTML5 already.
        {"dl", "", A::CompleteList, page("<dl><div><dt>t</dt><dd>d</dd></div></dl><dl></dl>"),
         xpage("<dl><div><dt>t</dt><dd>d</dd></div></dl><dl></dl>")},
    };
    // The reference stays valid for the whole run because it points to the static.
    return fixtures;
}

// Gives "elements [attributes] N", where N is the enum's integer value. The same key names the
// data rows and matches table rules to fixtures, for example "br [clear] N".
QString rule_name(const char *elements, const char *attributes, MarkupAction action) {
    // The two-argument arg fills %1 and %2 in one pass. The following arg(int) then fills the
    // lowest marker left, %3.
    return QStringLiteral("%1 [%2] %3").arg(elements, attributes).arg(int(action));
}

// Content defaults to empty and is moved into the EpubItem.
EpubItem item(const QString &id, const QString &file, const QString &type, ItemKind kind,
              QByteArray content = {}) {
    return EpubItem(id, file, type, kind, std::move(content));
}

}  // namespace

// Tests document cleaning and the item-level steps that use it: keeping items, tracking document
// properties, and marking the cover.
class TestEpubSanitize : public QObject {
    Q_OBJECT

private slots:
    // file_name sets where the document sits, and so which relative prefix the rewritten paths
    // get. present and absent are substrings that must, or must not, appear in the output.
    void documents_data() {
        QTest::addColumn<QString>("file_name");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("present");
        QTest::addColumn<QStringList>("absent");

        // A blank alt falls back to the title. The img's own class is not carried over, and the
        // original a.png reference disappears.
        QTest::newRow("blank alt takes the title")
            << "text/ch1.xhtml" << "<p><img src=\"../images/a.png\" alt=\"  \" title=\"Figure 1\" class=\"x\"/></p>"
            << QStringList{QString::fromLatin1(kPictureA)} << QStringList{"class=\"x\"", "a.png"};
        // The alt is trimmed of its surrounding spaces and tab, and is preferred over the title,
        // so "other" never appears.
        QTest::newRow("alt trimmed")
            << "text/ch1.xhtml" << "<img src=\"../images/a.png\" alt=\" Figure 1\t\" title=\"other\"/>"
            << QStringList{QString::fromLatin1(kPictureA)} << QStringList{"other"};
        // With neither alt nor title, no alt attribute is written at all, not even an empty one.
        QTest::newRow("neither alt nor title")
            << "text/ch1.xhtml" << "<img src=\"../images/a.png\"/>"
            << QStringList{"<source srcset=\"../images/a-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" "
                           "width=\"256\" height=\"170\"/>",
                           "<img src=\"../images/a-greyscale.bmp\" width=\"256\" height=\"170\"/></picture>"}
            << QStringList{"alt="};
        // A document at the book root refers to the BMPs with no "../".
        QTest::newRow("document at the top")
            << "ch1.xhtml" << "<img src=\"images/a.png\" alt=\"x\"/>"
            << QStringList{"srcset=\"images/a-greyscale.bmp\"", "srcset=\"images/a-dithered.bmp\"",
                           "<img src=\"images/a-greyscale.bmp\""}
            << QStringList{"../"};
        // Dot segments are resolved and a leading "/" is taken from the book root. Both forms find
        // the renames entry, and from text/sub the path climbs two levels.
        QTest::newRow("dot segments and absolute source")
            << "text/sub/ch1.xhtml" << "<img src=\"./../../images/./a.png\"/><img src=\"/images/a.png\"/>"
            << QStringList{"srcset=\"../../images/a-greyscale.bmp\""} << QStringList{"a.png"};
        // An svg that only wraps an image becomes a picture. The size comes from renames
        // (192×256), not from the image's 600×800.
        QTest::newRow("svg wrapper converted")
            << "ch1.xhtml"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
               "<g><image width=\"600\" height=\"800\" xlink:href=\"cover.jpg\"/></g></svg>"
            << QStringList{"<picture><source srcset=\"cover-greyscale.bmp\" class=\"greyscale\" type=\"image/bmp\" "
                           "width=\"192\" height=\"256\"/>"}
            << QStringList{"<svg", "<image", "xlink"};
        // For an image not in renames, the wrapper becomes a plain img. xlink:href becomes src,
        // alt is empty, the width is kept, and the missing height becomes an empty attribute.
        QTest::newRow("svg wrapper of an unconverted picture")
            << "ch1.xhtml"
            << "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
               "<image width=\"600\" xlink:href=\"other.gif\"/></svg>"
            << QStringList{"<img src=\"other.gif\" alt=\"\" width=\"600\" height=\"\"/>"} << QStringList{"<svg"};
        // An svg without an image element is kept. The empty rect is written with an end tag.
        QTest::newRow("svg without picture stays")
            << "ch1.xhtml" << "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\"/></svg>"
            << QStringList{"<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\"></rect></svg>"}
            << QStringList{"<img"};
        // An img is left as it is when it has no src, when its source is not in renames, or when
        // its entry has an empty greyscale name.
        QTest::newRow("img without source or record stays")
            << "ch1.xhtml" << "<img alt=\"none\"/><img src=\"images/b.png\" alt=\"b\"/>"
               "<img src=\"images/nameless.png\"/>"
            << QStringList{"<img alt=\"none\"/>", "<img src=\"images/b.png\" alt=\"b\"/>",
                           "<img src=\"images/nameless.png\"/>"}
            << QStringList{"<picture"};
        // An element goes, with everything inside it including pictures, when one
        // whitespace-separated class token is exactly "hidden". Tabs and newlines separate tokens
        // too. "Hidden" and "hidden-note" do not match.
        QTest::newRow("hidden classes")
            << "ch1.xhtml"
            << "<div class=\"note  hidden\"><p>gone</p><img src=\"images/a.png\"/></div>"
               "<p class=\"Hidden\">kept1</p><p class=\"hidden-note\">kept2</p><span class=\"\thidden\n\">gone2</span>"
            << QStringList{"kept1", "kept2"} << QStringList{"gone", "picture", "a.png"};
        // The lower-case ligatures are spelled out in text and in attribute values. The two
        // capital ligatures stay.
        QTest::newRow("ligatures in text and attributes")
            << "ch1.xhtml" << "<p title=\"\uFB01nal\">\uFB01nal \uFB02y \u0133 \u0153 \uFB00 \uFB03 \uFB04 \u0152uvre \u0132</p>"
            << QStringList{"<p title=\"final\">final fly ij oe ff ffi ffl \u0152uvre \u0132</p>"}
            << QStringList{"\uFB01"};
    }
    // Every output must first parse as XML. On a failed substring check, the message shows the
    // piece and the whole output.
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

    // Fixtures that share a rule get different row names by adding the first 60 characters of
    // their input.
    void html5_markup_data() {
        QTest::addColumn<QString>("in");
        QTest::addColumn<QString>("out");
        for (const RuleFixture &f : rule_fixtures())
            QTest::newRow(qPrintable(rule_name(f.elements, f.attributes, f.action) + ": " + f.in.left(60)))
                << f.in << f.out;
    }
    void html5_markup() {
        QFETCH(QString, in);
        QFETCH(QString, out);
        // Run with no renames from text/c1.xhtml. The whole output is compared: declaration,
        // doctype, the document, then one trailing newline.
        const QByteArray written = sanitize_document_content(in.toUtf8(), QStringLiteral("text/c1.xhtml"), {});
        QCOMPARE(QString::fromUtf8(written), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n" + out + "\n");
    }

    // Every rule of the table is shown at work by a fixture above.
    void every_markup_rule_has_a_fixture() {
        // Collects the name of every fixture in the table.
        QStringList fixtures;
        for (const RuleFixture &f : rule_fixtures()) fixtures << rule_name(f.elements, f.attributes, f.action);
        // A rule added to html5_markup_rules without a fixture fails here, and the message gives
        // its name.
        for (const MarkupRule &rule : html5_markup_rules()) {
            const QString name = rule_name(rule.elements, rule.attributes, rule.action);
            QVERIFY2(fixtures.contains(name), qPrintable("no fixture for the rule " + name));
        }
    }

    // The rules leave the picture elements the device reads as they were
    // built, wherever the pictures stood.
    void pictures_stay_as_built_inside_old_markup() {
        // The center and font wrappers are unwrapped, the dd gets an empty dt before it, and tt
        // becomes code. Both pictures still come out exactly as kPictureA, without the img's
        // align, border or hspace. The first takes its alt from the title.
        const QByteArray out = sanitize_document_content(
            doc("<center><font size=\"2\"><img src=\"../images/a.png\" title=\"Figure 1\" align=\"left\" border=\"0\"/>"
                "</font></center><dl><dd><tt><img src=\"../images/a.png\" alt=\"Figure 1\" hspace=\"4\"/></tt></dd></dl>"),
            QStringLiteral("text/ch1.xhtml"), renames());
        QVERIFY2(out.contains(QByteArray("<body>") + kPictureA + "<dl><dt></dt><dd><code>" + kPictureA +
                              "</code></dd></dl></body>"),
                 out.constData());
    }

    // Links, scripts and @import rules naming items the book drops go with
    // what they point to; every other reference stays, broken or not.
    void references_to_dropped_items() {
        // Dropped items are named by their root-relative path, with a raw space.
        const DroppedItems dropped{"styles/a b.css", "styles/print.css", "scripts/x.js", "images/old.gif"};
        // The link to "a%20b.css" matches after decoding. The query and fragment on print.css are
        // ignored. The absolute URL, the next link and missing.css are kept. Only the script with
        // a dropped src goes. The img and the a that point at dropped items stay.
        const QByteArray out = sanitize_document_content(
            "<html><head><title>T</title><link rel=\"stylesheet\" href=\"../styles/a%20b.css\"/>"
            "<link rel=\"stylesheet\" href=\"../styles/print.css?v=2#x\" media=\"print\"/>"
            "<link rel=\"stylesheet\" href=\"http://example.com/styles/print.css\"/><link rel=\"next\" href=\"c2.xhtml\"/>"
            "<link rel=\"stylesheet\" href=\"../styles/missing.css\"/><script src=\"../scripts/x.js\"></script>"
            "<script>var a = 1;</script><style>@import url(\"../styles/print.css\") print;@import '../styles/kept.css';"
            "p{color:red}</style></head><body><p><img src=\"../images/old.gif\" alt=\"\"/>"
            "<a href=\"../styles/print.css\">sheet</a></p></body></html>",
            QStringLiteral("text/c1.xhtml"), {}, dropped);
        QCOMPARE(QString::fromUtf8(out),
                 QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
                                "<head><title>T</title><link rel=\"stylesheet\" href=\"http://example.com/styles/print.css\"/>"
                                "<link rel=\"next\" href=\"c2.xhtml\"/><link rel=\"stylesheet\" href=\"../styles/missing.css\"/>"
                                "<script>var a = 1;</script><style>@import '../styles/kept.css';p{color:red}</style></head>"
                                "<body><p><img src=\"../images/old.gif\" alt=\"\"/><a href=\"../styles/print.css\">sheet</a>"
                                "</p></body></html>\n"));
    }

    // without_dropped_imports removes only top-level @import rules whose target, resolved from the
    // given directory, is dropped. Comments, strings, nested blocks and other at-rules are kept
    // byte for byte.
    void imports_of_dropped_items_data() {
        QTest::addColumn<QString>("css");
        QTest::addColumn<QString>("kept");
        QTest::newRow("string") << "@import \"../a.css\";p{}" << "p{}";
        // The keyword matches in any case, and the url may hold spaces, quotes and dot segments.
        // The media list and semicolon go with the rule, but the newline after it stays.
        QTest::newRow("url, any case, media") << "@IMPORT url( '../sub/../a.css' ) screen;\np{}" << "\np{}";
        // A final rule with no semicolon ends at the end of the text.
        QTest::newRow("unquoted url, last rule without semicolon") << "p{}@import url(../a.css)" << "p{}";
        QTest::newRow("kept item") << "@import \"../b.css\";" << "@import \"../b.css\";";
        QTest::newRow("in a comment") << "/* @import \"../a.css\"; */" << "/* @import \"../a.css\"; */";
        QTest::newRow("in a string") << "p::after{content:\"@import '../a.css';\"}" << "p::after{content:\"@import '../a.css';\"}";
        QTest::newRow("inside a block") << "@media print{@import \"../a.css\";}" << "@media print{@import \"../a.css\";}";
        QTest::newRow("another at-rule") << "@importer \"../a.css\";" << "@importer \"../a.css\";";
        // The semicolon inside the quoted url does not end the rule early, and the query is
        // ignored when matching a.css.
        QTest::newRow("semicolon inside url") << "@import url(\"../a.css?x=1;y\");b{}" << "b{}";
    }
    void imports_of_dropped_items() {
        QFETCH(QString, css);
        QFETCH(QString, kept);
        // "text" is the directory the stylesheet sits in, so "../a.css" resolves to a.css at the
        // root.
        QCOMPARE(without_dropped_imports(css, QStringLiteral("text"), DroppedItems{"a.css"}), kept);
    }

    // Sloppy HTML comes out as namespace-well-formed XHTML.
    void sloppy_html_becomes_wellformed_xhtml() {
        // The input has unclosed elements, a void br with no slash, a boolean attribute, a
        // malformed attribute name, the undeclared prefixes epub and ibooks, a control byte, a
        // comment containing "--", and a script with raw < and &&.
        const QByteArray sloppy =
            "<html><head><title>x</title><meta charset=\"iso-8859-1\"></head><body epub:type=\"bodymatter\">"
            "<p>caf\xC3\xA9 &nbsp;&amp; <b>bold<p>second<br>line<input disabled>"
            "<p a<b=1 data-x='\"q\"' ibooks:x=\"1\">\x01text</p><!-- a -- b -->"
            "<script>if (a < b && c) {}</script></body></html>";
        const QByteArray out = sanitize_document_content(sloppy, QStringLiteral("a.xhtml"), {});
        xml::DocPtr parsed = xml::parse_xml(out);
        QVERIFY2(parsed, out.constData());
        xmlNode *root = xmlDocGetRootElement(parsed.get());
        // The root element is in the XHTML namespace.
        QCOMPARE(xml::namespace_of(root), QStringLiteral("http://www.w3.org/1999/xhtml"));
        QVERIFY(out.startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));
        // &nbsp; is written as the character, and &amp; stays escaped.
        QVERIFY(out.contains("caf\xC3\xA9 \xC2\xA0&amp; "));  // stays UTF-8 despite the meta charset
        // The epub prefix gets a namespace declaration and so can be kept.
        QVERIFY(out.contains("xmlns:epub=\"http://www.idpf.org/2007/ops\""));
        // Void elements are self-closed, and a boolean attribute takes its own name as its value.
        QVERIFY(out.contains("second<br/>line<input disabled=\"disabled\"/>"));
        // A single-quoted value that holds double quotes is re-quoted with &quot;.
        QVERIFY(out.contains("data-x=\"&quot;q&quot;\""));
        // Script text is escaped as ordinary XML text.
        QVERIFY(out.contains("if (a &lt; b &amp;&amp; c)"));
        QVERIFY(!out.contains("ibooks:x"));  // undeclared prefix cannot be written
    }

    // One parser serves a thread's documents in turn: a document stopped at
    // the node budget, one that leaves many names behind, and one cut in the
    // middle of a tag do not change how the next is read.
    void each_document_read_as_if_first() {
        // The loop runs kMaxDocumentNodes + 1 times, one element more than the budget, before
        // counting html and body.
        QByteArray many_elements = "<html><body>";
        for (qint64 i = 0; i <= kMaxDocumentNodes; ++i) many_elements += "<b/>";
        // 6000 distinct element names, to check for names left over from an earlier document.
        QByteArray many_names = "<html><body>";
        for (int i = 0; i < 6000; ++i) many_names += "<n" + QByteArray::number(i) + "/>";
        const QByteArray expected = "<p title=\"final\">final fly</p>";
        // Two rounds, so that the cut document from the first round is also followed by the second
        // round's documents.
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
            // All 6000 names come through, up to the last, <n5999>.
            QVERIFY(sanitize_document_content(many_names, QStringLiteral("names.xhtml"), {}).contains("<n5999>"));
            // The recovered output of a truncated tag must not include names from the document
            // read before it.
            QVERIFY(!sanitize_document_content("<html><body><p>cut <b cla", QStringLiteral("cut.xhtml"), {})
                         .contains("<n5999"));
            const QByteArray after_names =
                sanitize_document_content(doc("<p title=\"\uFB01nal\">\uFB01nal \uFB02y</p>"), QStringLiteral("a.xhtml"), {});
            QVERIFY2(after_names.contains(expected), after_names.constData());
        }
    }

    void not_utf8_fails() {
        // Bytes that do not form UTF-8, appended after a valid document, throw EpubError.
        QVERIFY_THROWS_EXCEPTION(EpubError, sanitize_document_content(doc("<p>x</p>") + "\xE9t\xE9",
                                                                     QStringLiteral("a.xhtml"), {}));
        QVERIFY_THROWS_EXCEPTION(EpubError, sanitize_document_content("<p>\xED\xA0\x80</p>",  // a surrogate
                                                                     QStringLiteral("a.xhtml"), {}));
    }

    void ligature_table() {
        // QString overload: the seven lower-case ligatures are replaced in order, and the last
        // three code points stay as they are.
        QCOMPARE(replace_ligatures(QStringLiteral("\uFB01\uFB02\u0133\u0153\uFB00\uFB03\uFB04\u0152\u0132\uFB05")),
                 QStringLiteral("fiflijoeffffiffl\u0152\u0132\uFB05"));
    }

    // The QByteArray overload works directly on UTF-8 bytes. The rows cover incomplete or stray
    // bytes, which must pass through unchanged.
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
        // An incomplete sequence at the end is copied as it is.
        QTest::newRow("cut short at the end") << QByteArray("a\xEF\xAC") << QByteArray("a\xEF\xAC");
        // A stray lead byte right before a ligature stays, and the ligature after it is still
        // replaced.
        QTest::newRow("lead byte before a ligature") << QByteArray("\xEF\xEF\xAC\x81\xC4\xC4\xB3")
                                                     << QByteArray("\xEF" "fi\xC4ij");
        // ff and ffi share their first two bytes: a form broken off after them
        // must not swallow the ligature that follows.
        QTest::newRow("shared lead bytes, one form broken off")
            << QByteArray("\xEF\xAC\xEF\xAC\x83\xEF\xAC\x80\xEF\xAC\x84") << QByteArray("\xEF\xAC" "ffiffffl");
        // Empty in, empty out.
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
        // Pieces include the full forms, each of their separate bytes, a lone "f", and an
        // eight-byte ASCII word, so that random joins create partial and adjacent forms.
        const QList<QByteArray> pieces{"\xEF\xAC\x81", "\xEF\xAC\x82", "\xC4\xB3", "\xC5\x93", "\xEF\xAC\x80",
                                       "\xEF\xAC\x83", "\xEF\xAC\x84", "\xEF", "\xAC", "\x81", "\xC4", "\xC5",
                                       "\x93", "\xB3", "f", "abcdefgh", " "};
        // The reference replaces each form in turn with QByteArray::replace. The letters it writes
        // are ASCII, so an earlier replacement cannot create a later form.
        const QList<QPair<QByteArray, QByteArray>> table{
            {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"},  {"\xC4\xB3", "ij"},   {"\xC5\x93", "oe"},
            {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x83", "ffi"}, {"\xEF\xAC\x84", "ffl"}};
        // Seed 14 makes the 2000 strings the same on every run, so a failure can be reproduced.
        QRandomGenerator rng(14);
        for (int round = 0; round < 2000; ++round) {
            QByteArray text;
            // Between 0 and 39 pieces.
            const int n = int(rng.bounded(40));
            for (int i = 0; i < n; ++i) text += pieces[int(rng.bounded(pieces.size()))];
            QByteArray expected = text;
            for (const auto &[form, letters] : table) expected.replace(form, letters);
            QCOMPARE(replace_ligatures(text), expected);
        }
    }

    // Only Document items and files ending in .ibmf are kept, whatever their kind or media type.
    // The NCX and nav, the stylesheet, the ttf font, the image and the script all go. Kept items
    // stay in book order.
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
        // kept[3] is c2, with its ligature spelled out.
        QVERIFY(kept[3].content().contains("<p>fi</p>"));
        // The ibmf content is left untouched.
        QCOMPARE(kept[1].content(), QByteArray("ibmf"));
        // The book keeps all ten items, but its documents are rewritten in place.
        QCOMPARE(book.items().size(), std::size_t(10));  // the item list itself is not changed
        QVERIFY(book.items()[9].content().contains("<p>fi</p>"));  // documents rewritten in place
    }

    // A document no longer claims the SVG or the scripts the rewriting took out.
    void properties_follow_the_rewritten_content() {
        EpubBook book;
        const QByteArray wrapped = doc("<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                                       "<image xlink:href=\"p.gif\"/></svg><script>var a;</script>");
        const QByteArray drawing = doc("<svg xmlns=\"http://www.w3.org/2000/svg\"><rect width=\"5\"/></svg>"
                                       "<script src=\"s.js\"></script>");
        // The svg only wraps p.gif, which is not in renames, so it becomes an img.
        book.add_item(EpubItem("c1", "c1.xhtml", "application/xhtml+xml", ItemKind::Document, wrapped,
                               {"svg", "scripted", "remote-resources"}));
        book.add_item(EpubItem("c2", "c2.xhtml", "application/xhtml+xml", ItemKind::Document, drawing,
                               {"svg", "scripted"}));
        book.add_item(item("js", "s.js", "text/javascript", ItemKind::Script, "x"));
        // s.js is a Script item and is dropped, so c2's script element goes with it.
        const auto kept = sanitize_document(book, {});
        // c1 loses "svg" but keeps "scripted" because its inline script stays. "remote-resources"
        // is left as given.
        QCOMPARE(kept[0].properties, (QStringList{"scripted", "remote-resources"}));
        // c2's drawing is still an svg, but its only script referred to a dropped item.
        QCOMPARE(kept[1].properties, QStringList{"svg"});
    }

    // ids lists image items in book order, and marked is the id expected to get cover-image, or
    // empty for none. The first id containing "cover" in any case wins.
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
        // The document's file name contains "cover" too, but it never gets the property; only
        // image items are candidates.
        book.add_item(item("coverdoc", "cover.xhtml", "application/xhtml+xml", ItemKind::Document));
        for (const QString &id : ids) book.add_item(item(id, id + ".bmp", "image/bmp", ItemKind::Image));
        // An existing cover meta with content "old", to see whether it is updated or duplicated.
        book.add_metadata(kPackageNamespace, "cover",
                          MetadataEntry{"", {{"name", "cover"}, {"content", "old"}}});
        update_cover_and_toc_properties(book);
        // Exactly the marked item has cover-image, and every other item has no properties.
        for (const auto &i : book.items()) {
            if (i.id == marked) QCOMPARE(i.properties, QStringList{"cover-image"});
            else QVERIFY(i.properties.isEmpty());
        }
        const auto covers = book.metadata(kPackageNamespace, "cover");
        // There is still one cover meta entry. Its content names the marked id, or stays "old"
        // when nothing was marked. Its name and empty value are unchanged.
        QCOMPARE(covers.size(), std::size_t(1));
        QCOMPARE(covers[0].attribute("content"), marked.isEmpty() ? QString("old") : marked);
        QCOMPARE(covers[0].attribute("name"), QString("cover"));
        QCOMPARE(covers[0].value, QString());
    }
};

// A test runner with no GUI application object. The .moc include follows because a Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestEpubSanitize)
#include "test_epub_sanitize.moc"
