// Table-of-contents collection and navigation document generation.
#include "src/epub/toc.h"

#include <algorithm>
#include <cstdio>

#include <QHash>
#include <QSet>

#include "src/base/control_escape.h"
#include "src/epub/preparation_notes.h"
#include "src/epub/text_util.h"
#include "src/epub/xml_util.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {

using xml::x;

const char *const kOpsNs = "http://www.idpf.org/2007/ops";

void add_text(xmlNode *el, const QString &text) {
    if (!text.isEmpty()) xmlNodeAddContent(el, x(text.toUtf8().constData()));
}

auto log() {
    static auto logger = get_logger("src.epub.toc");
    return logger;
}

// Plain lines on standard output (not log records); while a preparation
// collects notes, a counted note logged at DEBUG instead. The line quotes the
// book's titles and links: their controls are shown escaped.
void print_line(PreparationNotes::Kind kind, const QString &line) {
    if (note_preparation_issue(kind, line, log())) return;
    const QByteArray bytes = escape_control_characters(line).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

QString node_text(const TocNode &node) {
    return QStringLiteral("TocNode(title=%1, href=%2, children=%3)")
        .arg(node.title, node.href)
        .arg(node.children.size());
}

QString book_text(const EpubBook &book) {
    return QStringLiteral("EpubBook(title=%1)").arg(book.title);
}

// The book's item file names, looked up once per table-of-contents node.
using FileNames = QSet<QString>;

FileNames file_names(const EpubBook &epub_book) {
    FileNames names;
    names.reserve(qsizetype(epub_book.items().size()));
    for (const auto &item : epub_book.items()) names.insert(item.file_name);
    return names;
}

// Makes and adds an entry for a link or section head; false when none is made.
bool make_entry(Book &book, const FileNames &files, const TocNode &node, int order, const QString &parent_href,
                QString *href_out) {
    const qsizetype hash = node.href.indexOf(QLatin1Char('#'));
    const QString href = hash < 0 ? node.href : node.href.left(hash);
    if (node.title.isEmpty() || !files.contains(href)) {
        print_line(PreparationNotes::Kind::TocItemWithoutTitle, QStringLiteral("No title for ToC item %1: (%2)").arg(order).arg(href));
        return false;
    }
    const QString title = text_util::trim(text_util::left_code_points(node.title, kMaxTocTitleLength));
    book.add_toc_item(TableOfContents{href, order, title, parent_href});
    *href_out = href;
    return true;
}

void visit(Book &book, const EpubBook &epub_book, const FileNames &files, const std::vector<TocNode> &nodes,
           int &counter, const QString &parent_href) {
    for (const TocNode &node : nodes) {
        QString href;
        switch (node.type) {
        case TocNode::Type::Link:
            make_entry(book, files, node, counter, parent_href, &href);
            ++counter;
            break;
        case TocNode::Type::Section:
            if (!make_entry(book, files, node, counter, parent_href, &href)) break;
            ++counter;
            visit(book, epub_book, files, node.children, counter, href);
            break;
        case TocNode::Type::Other:
            print_line(PreparationNotes::Kind::UnknownTocItem, QStringLiteral("Found unknown item ") + node_text(node) + QStringLiteral(" in TOC of ") +
                       book_text(epub_book));
            break;
        }
    }
}

// The collected entries by the href of the section they were collected
// under, each list in order-number order; made once per navigation document.
using ChildIndex = QHash<QString, std::vector<const TableOfContents *>>;

ChildIndex child_index(const Book &book) {
    ChildIndex index;
    for (const auto &entry : book.toc_items) index[entry.in_subsection_href].push_back(&entry);
    for (auto &children : index)
        std::stable_sort(children.begin(), children.end(),
                         [](const TableOfContents *a, const TableOfContents *b) { return a->order < b->order; });
    return index;
}

const QString kNavId = QStringLiteral("nav");
const QString kNavFileName = QStringLiteral("nav.xhtml");

// "nav", else "nav-2", "nav-3", ...: the first id no item has.
QString free_nav_id(const std::vector<EpubItem> &items) {
    std::set<QString> taken;
    for (const auto &item : items) taken.insert(item.id);
    QString id = kNavId;
    for (int n = 2; taken.count(id); ++n) id = kNavId + QStringLiteral("-%1").arg(n);
    return id;
}

// "nav.xhtml", else "nav-2.xhtml", ...: the first name no item has, in any
// letter case (the device's file system may not tell them apart).
QString free_nav_file_name(const std::vector<EpubItem> &items) {
    std::set<QString> taken;
    for (const auto &item : items) taken.insert(item.file_name.toLower());
    QString name = kNavFileName;
    for (int n = 2; taken.count(name); ++n) name = QStringLiteral("nav-%1.xhtml").arg(n);
    return name;
}

void write_nav_point(xmlNode *list, const TableOfContents &entry, const ChildIndex &index,
                     std::set<QString> &written_hrefs) {
    if (!written_hrefs.insert(entry.href).second) return;
    xmlNode *li = xmlNewChild(list, nullptr, x("li"), nullptr);
    xmlNode *a = xmlNewChild(li, nullptr, x("a"), nullptr);
    xmlNewProp(a, x("href"), x(entry.href.toUtf8().constData()));
    add_text(a, entry.title);
    const auto children = index.constFind(entry.href);
    if (children == index.cend()) return;
    xmlNode *ol = xmlNewChild(li, nullptr, x("ol"), nullptr);
    for (const TableOfContents *child : *children) write_nav_point(ol, *child, index, written_hrefs);
    // A list whose entries were all written elsewhere would be empty, which a
    // navigation document may not hold.
    if (!ol->children) {
        xmlUnlinkNode(ol);
        xmlFreeNode(ol);
    }
}

}  // namespace

void parse_table_of_contents(Book &book, const EpubBook &epub_book) {
    int counter = 0;
    visit(book, epub_book, file_names(epub_book), epub_book.toc, counter, QString());
}

void create_nav_point(xmlNode *list, const TableOfContents &entry, const Book &book,
                      std::set<QString> &written_hrefs) {
    write_nav_point(list, entry, child_index(book), written_hrefs);
}

QByteArray build_nav_fragment(const Book &book, const QString &title) {
    xml::DocPtr doc(xmlNewDoc(x("1.0")));
    xmlNode *nav = xmlNewDocNode(doc.get(), nullptr, x("nav"), nullptr);
    xmlDocSetRootElement(doc.get(), nav);
    xmlNs *epub = xmlNewNs(nav, x(kOpsNs), x("epub"));
    xmlNewNsProp(nav, epub, x("type"), x("toc"));
    xmlNewProp(nav, x("id"), x("toc"));
    xmlNewProp(nav, x("role"), x("doc-toc"));
    add_text(xmlNewChild(nav, nullptr, x("h2"), nullptr), title);
    xmlNode *ol = xmlNewChild(nav, nullptr, x("ol"), nullptr);
    std::set<QString> written;
    const ChildIndex index = child_index(book);
    if (const auto top = index.constFind(QString()); top != index.cend())
        for (const TableOfContents *entry : *top) write_nav_point(ol, *entry, index, written);
    return xml::serialize(doc.get());
}

void regenerate_toc(const Book &book, EpubBook &epub_book) {
    std::set<QString> spine_ids;
    for (const SpineEntry &entry : epub_book.spine) spine_ids.insert(entry.idref);
    // A kept item under the generated document's usual id or name is an
    // earlier navigation document and gives way to it; a reading document
    // never does: the generated one takes a free id and name instead.
    std::vector<EpubItem> items;
    for (auto &item : epub_book.items()) {
        const bool clashes = item.id == kNavId || item.file_name == kNavFileName;
        if (!clashes || spine_ids.count(item.id)) items.push_back(std::move(item));
    }
    EpubItem nav(free_nav_id(items), free_nav_file_name(items), QStringLiteral("application/xhtml+xml"),
                 ItemKind::Document, build_nav_fragment(book, epub_book.title), QStringList{QStringLiteral("nav")});
    nav.title = epub_book.title.isNull() ? QString(QLatin1String("")) : epub_book.title;
    nav.language = QStringLiteral("en");
    items.push_back(std::move(nav));
    epub_book.set_items(std::move(items));
}

}  // namespace kiv
