// Reads an EPUB file (EPUB 2 or 3) into the book model: container, package
// document, manifest with item kinds, spine, metadata and the table of
// contents from the navigation document or else the NCX.
#pragma once

#include <QString>

#include "src/epub/book.h"

namespace kiv {

// Largest item the reader hands out; bigger entries are refused (zip bombs).
inline constexpr qint64 kMaxEpubEntrySize = 256LL * 1024 * 1024;

// Reads the EPUB at `path`. Item content stays in the file and is read when an
// item's content() is asked for. Throws EpubError when the file is not a
// readable EPUB.
EpubBook read_epub(const QString &path);

// The kind the reader gives an item of this media type and manifest properties.
ItemKind classify_item(const QString &media_type, const QStringList &properties);

}  // namespace kiv
