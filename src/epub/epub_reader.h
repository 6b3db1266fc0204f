// Reads an EPUB file (EPUB 2 or 3) into the book model: container, package
// document, manifest with item kinds, spine, metadata and the table of
// contents from the navigation document or else the NCX.
#pragma once

#include <QString>

#include "src/epub/book.h"

namespace kiv {

// Most bytes one archive entry may inflate to. A real book's largest entries,
// a single-file novel of a few MB or a cover picture of a few MB, fit with
// room to spare; a decompression bomb is refused before it is inflated.
inline constexpr qint64 kMaxEntryBytes = 32LL * 1024 * 1024;
// Most bytes all entries read from one book may inflate to together: more
// than a photo book of 120 full-size camera pictures, and still within what a
// preparation can hold and get through in seconds.
inline constexpr qint64 kMaxBookBytes = 256LL * 1024 * 1024;

// Most items a manifest may list. Every item costs a few kilobytes while the
// book is prepared (its package entry, navigation link, document tree and
// archive entry); a real book has hundreds, a vast anthology a few thousand.
inline constexpr qsizetype kMaxManifestItems = 50000;

// Reads the EPUB at `path`. Item content stays in the file and is read when an
// item's content() is asked for. Throws EpubError when the file is not a
// readable EPUB, EpubRefusedError for one built to harm (entries sharing
// data, past the limits above, exploding XML, items outside the book);
// content() throws them too.
EpubBook read_epub(const QString &path);

// The kind the reader gives an item of this media type and manifest properties.
ItemKind classify_item(const QString &media_type, const QStringList &properties);

}  // namespace kiv
