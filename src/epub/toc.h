// The table of contents: collecting the book's links and sections into
// numbered entries, and generating the new navigation document "nav.xhtml"
// (a nested list of links, each target file at most once) from them.
#pragma once

#include <set>
#include <vector>

#include <QByteArray>
#include <QString>
#include <libxml/tree.h>

#include "src/epub/book.h"

namespace kiv {

// Longest title kept, in code points.
inline constexpr qsizetype kMaxTocTitleLength = 255;

// One collected entry.
struct TableOfContents {
    QString href;                // target file name without fragment
    int order = 0;               // position in the collection walk, from 0
    QString title;               // at most 255 code points, trimmed
    QString in_subsection_href;  // href of the enclosing section's entry, empty at top level
};

// The collector for one upload.
class Book {
public:
    std::vector<TableOfContents> toc_items;
    void add_toc_item(TableOfContents entry) { toc_items.push_back(std::move(entry)); }
};

// Collects `epub_book`'s table of contents into `book`, writing a line to
// standard output for every node that gives no entry.
void parse_table_of_contents(Book &book, const EpubBook &epub_book);

// Writes `entry` (and, through the entries collected under it, its children)
// as an `li` into `list`, unless its href was written before.
void create_nav_point(xmlNode *list, const TableOfContents &entry, const Book &book,
                      std::set<QString> &written_hrefs);

// The `nav` element built from the collected entries, serialised as UTF-8
// with an XML declaration and indentation.
QByteArray build_nav_fragment(const Book &book, const QString &title);

// Adds the generated navigation document ("nav", "nav.xhtml") to the end of
// `epub_book`'s items, in place of a kept item with that id or file name that
// is not in the spine. A spine document keeps its id and name; the generated
// document then takes the next free ones ("nav-2", "nav-2.xhtml", ...).
void regenerate_toc(const Book &book, EpubBook &epub_book);

}  // namespace kiv
