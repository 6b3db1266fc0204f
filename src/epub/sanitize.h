// Rewrites a book's content for the device: documents cleaned (SVG picture
// wrappers, converted pictures offered as BMP pairs, hidden elements removed,
// ligatures spelled out), the item list cut down to the BMPs, the documents and
// the ".ibmf" fonts, and the cover marked.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

#include "src/epub/book.h"
#include "src/epub/images.h"

namespace kiv {

// The text with the seven ligature characters (fi, fl, ij, oe, ff, ffi, ffl)
// spelled out as letters.
QString replace_ligatures(const QString &text);
QByteArray replace_ligatures(QByteArray utf8);

// Rewrites one document's bytes; `file_name` is the document's name inside the
// package. Throws EpubError when the content is not valid UTF-8.
QByteArray sanitize_document_content(const QByteArray &content, const QString &file_name,
                                     const ImageRenames &image_renames);

// Rewrites every document's content in place and returns the kept items
// (documents and ".ibmf" items) in book order; the item list is not changed.
std::vector<EpubItem> sanitize_document(EpubBook &book, const ImageRenames &image_renames);

// Marks the first image whose id contains "cover" (any case) as the cover
// image and names it in the package's `cover` metadata entry.
void update_cover_and_toc_properties(EpubBook &book);

// The content step: converts the pictures, rewrites the documents, replaces
// the item list by the new BMP items followed by the kept items, marks the cover.
void process_and_sanitize_epub_content(EpubBook &book);

}  // namespace kiv
