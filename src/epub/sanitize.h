// Rewrites a book's content for the device: documents cleaned (SVG picture
// wrappers, converted pictures offered as BMP pairs, hidden elements removed,
// references to dropped items taken out, markup brought to HTML5, ligatures
// spelled out), the item list cut down to the BMPs, the documents and the
// ".ibmf" fonts, and the cover marked.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

#include "src/epub/book.h"
#include "src/epub/dropped_references.h"
#include "src/epub/images.h"
#include "src/epub/ligatures.h"

namespace kiv {

// Most elements, attributes, comments and processing instructions one
// document may hold. A tree node costs libxml2 well over a hundred bytes, so
// a few megabytes of tiny elements would otherwise swell to gigabytes; a long
// real chapter holds a few hundred thousand.
inline constexpr qint64 kMaxDocumentNodes = 1000000;

// Most bytes all documents of one book may come to. The rewritten documents
// stay in memory until the book is written, beside the tree of the one being
// rewritten; a complete-works collection has a few tens of megabytes.
inline constexpr qint64 kMaxBookDocumentBytes = 128LL * 1024 * 1024;

// True for the items the rewritten book keeps as they are or rewritten: the
// documents and the ".ibmf" fonts.
bool is_kept_item(const EpubItem &item);

// The file names of the items the rewritten book does not keep.
DroppedItems dropped_items(const EpubBook &book);

// Rewrites one document's bytes; `file_name` is the document's name inside the
// package, `dropped` the items whose references are taken out. Throws
// EpubError when the content is not valid UTF-8, EpubRefusedError when it
// holds more than kMaxDocumentNodes or the parser gave up before its end.
QByteArray sanitize_document_content(const QByteArray &content, const QString &file_name,
                                     const ImageRenames &image_renames, const DroppedItems &dropped = {});

// Rewrites every document's content in place and returns the kept items
// (documents and ".ibmf" items) in book order; the item list is not changed.
// Documents are read and rewritten on `threads` workers (0: one per core);
// the failure thrown is the one of the first document in book order that
// fails. Throws EpubRefusedError when the documents come to more than
// kMaxBookDocumentBytes.
std::vector<EpubItem> sanitize_document(EpubBook &book, const ImageRenames &image_renames, int threads = 0);

// Marks the first image whose id contains "cover" (any case) as the cover
// image and names it in the package's `cover` metadata entry.
void update_cover_and_toc_properties(EpubBook &book);

// The content step: converts the pictures, rewrites the documents, replaces
// the item list by the new BMP items followed by the kept items, marks the cover.
// `threads`: worker threads for the pictures and the documents (0: one per core).
void process_and_sanitize_epub_content(EpubBook &book, int threads = 0);

}  // namespace kiv
