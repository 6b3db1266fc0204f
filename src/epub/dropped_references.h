// References a document keeps to items the rewritten book no longer holds
// (style sheets above all): `link` and `script` elements naming them and
// `@import` rules of `style` elements, taken out with what they point to.
#pragma once

#include <QSet>
#include <QString>
#include <libxml/tree.h>

namespace kiv {

// File names, exactly as in the book, of the items the rewriting drops.
using DroppedItems = QSet<QString>;

// The file name a reference from a document in `document_folder` points to:
// the href without fragment and query, percent escapes decoded, joined to
// the folder and normalised. Empty for a reference that leaves the book (a
// URL with a scheme, such as "http:") or points to no file.
QString referenced_file(const QString &href, const QString &document_folder);

// `css` without the @import rules that name a dropped item.
QString without_dropped_imports(const QString &css, const QString &document_folder, const DroppedItems &dropped);

// Removes from the tree the `link` and `script` elements whose reference
// names a dropped item, and such @import rules from `style` elements.
// Nothing else changes.
void remove_dropped_references(xmlDoc *doc, const QString &document_folder, const DroppedItems &dropped);

}  // namespace kiv
