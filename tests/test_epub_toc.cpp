// Table of contents: collection with order numbers and standard-output lines,
// and the generated navigation document.
#include <cstdio>
#include <unistd.h>

#include <QTemporaryFile>
#include <QTest>

#include "src/epub/epub_writer.h"
#include "src/epub/toc.h"
#include "src/epub/xml_util.h"

using namespace kiv;

namespace {

// Runs `f` with standard output going to a file and returns what was written.
template <typename F>
QString capture_stdout(F &&f) {
    // A temporary file stands in for standard output; if it cannot be opened the placeholder text
    // is returned, which makes any comparison against expected output fail instead of silently
    // passing.
    QTemporaryFile file;
    if (!file.open()) return QStringLiteral("<no capture>");
    // Flushing before the swap pushes text already buffered out to the real standard output, so it
    // does not end up in the capture.
    std::fflush(stdout);
    const int saved = dup(fileno(stdout));
    dup2(file.handle(), fileno(stdout));
    f();
    // This second flush moves what `f` printed into the file before the descriptor is restored;
    // without it, buffered text would appear later on the real output.
    std::fflush(stdout);
    // The saved duplicate puts the original output back and is then closed so each capture leaves
    // no descriptor open.
    dup2(saved, fileno(stdout));
    close(saved);
    // Reading starts at offset zero because writing left the position at the end of the file.
    file.seek(0);
    return QString::fromUtf8(file.readAll());
}

// Each file name is used as both id and file name, so the table entries in the tests can point at
// these documents by href.
EpubBook book_with_files(const QStringList &files) {
    EpubBook book;
    for (const QString &f : files)
        book.add_item(EpubItem(f, f, QStringLiteral("application/xhtml+xml"), ItemKind::Document));
    return book;
}

QString entries_text(const Book &book) {
    QStringList out;
    for (const auto &e : book.toc_items)
        out << QStringLiteral("%1 %2 %3 <%4>").arg(e.title).arg(e.order).arg(e.href, e.in_subsection_href);
    return out.join(QLatin1Char('|'));
}

// The nav list as nested text: "A(a.xhtml),S(s.xhtml)[S1(s1.xhtml)]".
QString list_text(xmlNode *ol) {
    QStringList items;
    xml::for_each_child_element(ol, [&](xmlNode *li) {
        QString text;
        xml::for_each_child_element(li, [&](xmlNode *c) {
            if (xml::local_name(c) == QLatin1String("a"))
                text += xml::text_content(c) + "(" + xml::attribute(c, "href").value_or("") + ")";
            if (xml::local_name(c) == QLatin1String("ol")) text += "[" + list_text(c) + "]";
        });
        items << text;
    });
    return items.join(QLatin1Char(','));
}

xmlNode *child(xmlNode *node, const char *name) {
    xmlNode *found = nullptr;
    xml::for_each_child_element(node, [&](xmlNode *c) {
        // The `!found` check keeps the first matching child, even when later siblings have the
        // same name.
        if (!found && xml::local_name(c) == QLatin1String(name)) found = c;
    });
    return found;
}

}  // namespace

class TestEpubToc : public QObject {
    Q_OBJECT

private slots:
    void collection_data() {
        QTest::addColumn<std::vector<TocNode>>("toc");
        QTest::addColumn<QString>("entries");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("nav");

        // Order numbers count only the entries that are kept, in depth-first order: A=0, S=1,
        // S1=2, S2=3, B=4. S2 keeps its "#part" in the table entries, but the nav shows s2.xhtml
        // without the fragment.
        QTest::newRow("links and a section")
            << std::vector<TocNode>{TocNode::link("A", "a.xhtml"),
                                    TocNode::section("S", "s.xhtml", {TocNode::link("S1", "s1.xhtml"),
                                                                      TocNode::link("S2", "s2.xhtml#part")}),
                                    TocNode::link("B", "b.xhtml")}
            << "A 0 a.xhtml <>|S 1 s.xhtml <>|S1 2 s1.xhtml <s.xhtml>|S2 3 s2.xhtml <s.xhtml>|B 4 b.xhtml <>"
            << "" << "A(a.xhtml),S(s.xhtml)[S1(s1.xhtml),S2(s2.xhtml)],B(b.xhtml)";
        // The skipped entry still uses up a number (M would have been 0), so A gets 1. The message
        // names the href without its fragment.
        QTest::newRow("missing file first")
            << std::vector<TocNode>{TocNode::link("M", "missing.xhtml#x"), TocNode::link("A", "a.xhtml")}
            << "A 1 a.xhtml <>" << "No title for ToC item 0: (missing.xhtml)\n" << "A(a.xhtml)";
        // Once the section is dropped, its children are dropped with it and use no numbers, so A
        // gets 0.
        QTest::newRow("missing section skipped with children")
            << std::vector<TocNode>{TocNode::section("S", "gone.xhtml", {TocNode::link("S1", "s1.xhtml")}),
                                    TocNode::link("A", "a.xhtml")}
            << "A 0 a.xhtml <>" << "No title for ToC item 0: (gone.xhtml)\n" << "A(a.xhtml)";
        // An empty title is rejected just like a missing file, and B gets order 1.
        QTest::newRow("empty title")
            << std::vector<TocNode>{TocNode::link("", "a.xhtml"), TocNode::link("B", "b.xhtml")}
            << "B 1 b.xhtml <>" << "No title for ToC item 0: (a.xhtml)\n" << "B(b.xhtml)";
        // Both entries are recorded with the fragment removed, but the nav lists a file only once,
        // so only "First" appears.
        QTest::newRow("duplicate hrefs")
            << std::vector<TocNode>{TocNode::link("First", "chapter1.xhtml"),
                                    TocNode::link("Second", "chapter1.xhtml#sec2")}
            << "First 0 chapter1.xhtml <>|Second 1 chapter1.xhtml <>" << "" << "First(chapter1.xhtml)";
        // The child points back to its own section's file, so it gets a table entry marked as
        // being inside s.xhtml but no nav line.
        QTest::newRow("child naming its own section")
            << std::vector<TocNode>{TocNode::section("S", "s.xhtml", {TocNode::link("Intro", "s.xhtml#intro")})}
            << "S 0 s.xhtml <>|Intro 1 s.xhtml <s.xhtml>" << "" << "S(s.xhtml)";
        // T and its child are recorded as belonging to s.xhtml. In the nav, T1 joins S's list, and
        // T gets no line of its own.
        QTest::newRow("two sections on one file")
            << std::vector<TocNode>{TocNode::section("S", "s.xhtml", {TocNode::link("S1", "s1.xhtml")}),
                                    TocNode::section("T", "s.xhtml#t", {TocNode::link("T1", "t1.xhtml")})}
            << "S 0 s.xhtml <>|S1 1 s1.xhtml <s.xhtml>|T 2 s.xhtml <>|T1 3 t1.xhtml <s.xhtml>" << ""
            << "S(s.xhtml)[S1(s1.xhtml),T1(t1.xhtml)]";
        // Whitespace, including a no-break space, is trimmed down to an empty title, but unlike
        // the "empty title" row the entry is kept with order 0.
        QTest::newRow("blank title") << std::vector<TocNode>{TocNode::link(" \t\u00a0", "a.xhtml")} << " 0 a.xhtml <>"
                                     << "" << "(a.xhtml)";
        // A node of unknown type is reported together with the book's title and does not use up an
        // order number.
        QTest::newRow("unknown node")
            << std::vector<TocNode>{TocNode{TocNode::Type::Other, "?", "", {}}, TocNode::link("A", "a.xhtml")}
            << "A 0 a.xhtml <>" << "Found unknown item TocNode(title=?, href=, children=0) in TOC of "
                                   "EpubBook(title=Book)\n"
            << "A(a.xhtml)";
    }
    void collection() {
        QFETCH(std::vector<TocNode>, toc);
        QFETCH(QString, entries);
        QFETCH(QString, output);
        QFETCH(QString, nav);
        EpubBook epub = book_with_files({"a.xhtml", "b.xhtml", "s.xhtml", "s1.xhtml", "s2.xhtml", "t1.xhtml",
                                         "chapter1.xhtml"});
        epub.title = QStringLiteral("Book");
        epub.toc = toc;
        Book book;
        // The standard output from collecting is compared in full, so every message, including its
        // newline, is part of what the test expects.
        QCOMPARE(capture_stdout([&] { parse_table_of_contents(book, epub); }), output);
        QCOMPARE(entries_text(book), entries);

        xml::DocPtr doc = xml::parse_xml(build_nav_fragment(book, epub.title));
        QVERIFY(doc);
        xmlNode *nav_el = xmlDocGetRootElement(doc.get());
        QCOMPARE(list_text(child(nav_el, "ol")), nav);
    }

    void long_titles_are_cut_then_trimmed() {
        // The code point lies outside the Basic Multilingual Plane, so the QString holds it as two
        // UTF-16 units.
        const QString emoji = QString::fromUcs4(std::u32string(1, char32_t(0x1F600)).data(), 1);
        EpubBook epub = book_with_files({"a.xhtml", "b.xhtml"});
        // The first title has 254 + 1 + 4 = 259 code points and the second has 250 + 10 + 1 = 261.
        epub.toc = {TocNode::link(QString(254, QLatin1Char('x')) + emoji + "tail", "a.xhtml"),
                    TocNode::link(QString(250, QLatin1Char('y')) + QString(10, QLatin1Char(' ')) + "z", "b.xhtml")};
        Book book;
        capture_stdout([&] { parse_table_of_contents(book, epub); });
        QCOMPARE(book.toc_items.size(), std::size_t(2));
        QCOMPARE(book.toc_items[0].title, QString(254, QLatin1Char('x')) + emoji);  // 255 code points, pair intact
        // After cutting to 255 code points, 250 'y' and 5 spaces are left. Trimming then removes
        // the spaces, so the title ends up 250 characters long.
        QCOMPARE(book.toc_items[1].title, QString(250, QLatin1Char('y')));
    }

    void navigation_document() {
        EpubBook epub = book_with_files({"a.xhtml"});
        epub.title = QStringLiteral("Les Misérables");
        // This item clashes with the generated document by file name, and the next one clashes by
        // id.
        epub.add_item(EpubItem("x", "nav.xhtml", "application/xhtml+xml", ItemKind::Document));
        epub.add_item(EpubItem("nav", "old-nav.xhtml", "application/xhtml+xml", ItemKind::Document));
        epub.toc = {TocNode::link("A", "a.xhtml")};
        Book book;
        capture_stdout([&] { parse_table_of_contents(book, epub); });
        regenerate_toc(book, epub);

        // The generated document replaces both clashing items and comes last.
        QCOMPARE(epub.items().size(), std::size_t(2));
        const EpubItem &nav = epub.items().back();
        QCOMPARE(nav.id, QStringLiteral("nav"));
        QCOMPARE(nav.file_name, QStringLiteral("nav.xhtml"));
        QCOMPARE(nav.media_type, QStringLiteral("application/xhtml+xml"));
        QCOMPARE(nav.properties, QStringList{"nav"});
        // The stored content is only the nav fragment with an XML declaration.
        // complete_xhtml_document below wraps it into the file that goes into the EPUB.
        QVERIFY(nav.content().startsWith("<?xml version=\"1.0\" encoding=\"utf-8\"?>"));

        // Written into the EPUB it is a complete XHTML document.
        const QByteArray full = complete_xhtml_document(nav.content(), nav.title, nav.language);
        xml::DocPtr doc = xml::parse_xml(full);
        QVERIFY(doc);
        xmlNode *html = xmlDocGetRootElement(doc.get());
        QVERIFY(xml::is_element(html, "html", "http://www.w3.org/1999/xhtml"));
        // The language is read from the item, and the book set no language, so "en" is the default
        // this test expects.
        QCOMPARE(xml::attribute(html, "lang"), QString("en"));
        QCOMPARE(xml::text_content(child(child(html, "head"), "title")), epub.title);
        xmlNode *nav_el = child(child(html, "body"), "nav");
        QVERIFY(xml::is_element(nav_el, "nav", "http://www.w3.org/1999/xhtml"));
        QCOMPARE(xml::attribute_ns(nav_el, "type", "http://www.idpf.org/2007/ops"), QString("toc"));
        QCOMPARE(xml::attribute(nav_el, "id"), QString("toc"));
        QCOMPARE(xml::attribute(nav_el, "role"), QString("doc-toc"));
        QCOMPARE(xml::text_content(child(nav_el, "h2")), epub.title);
        QVERIFY(xml::is_element(child(child(nav_el, "ol"), "li"), "li", "http://www.w3.org/1999/xhtml"));
        QCOMPARE(list_text(child(nav_el, "ol")), QStringLiteral("A(a.xhtml)"));
    }

    void book_without_toc_or_title() {
        EpubBook epub;
        Book book;
        // Standard output is not captured here, because an empty table of contents is expected to
        // print nothing that matters to the result.
        parse_table_of_contents(book, epub);
        xml::DocPtr doc = xml::parse_xml(build_nav_fragment(book, QString()));
        xmlNode *nav_el = xmlDocGetRootElement(doc.get());
        // A null title still produces an h2 and an ol, both with no child nodes, so the nav keeps
        // its structure.
        QVERIFY(child(nav_el, "h2") && !child(nav_el, "h2")->children);
        QVERIFY(child(nav_el, "ol") && !child(nav_el, "ol")->children);
    }
};

QTEST_GUILESS_MAIN(TestEpubToc)
#include "test_epub_toc.moc"
