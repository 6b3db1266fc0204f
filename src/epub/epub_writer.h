// Writes the book model as an EPUB 3 file: "mimetype" first and stored, the
// container, a package document (metadata as held, manifest, spine naming only
// existing items) and every item, the navigation document as complete XHTML.
#pragma once

#include <QByteArray>
#include <QString>

#include "src/epub/book.h"

namespace kiv {

// Folder of the package document inside the written archive.
inline constexpr const char *kWrittenPackageFolder = "EPUB";

// Writes `book` to `path`, replacing the file, compressing entries on
// `threads` worker threads (0: one per core); returns the SHA-256 (lower-case
// hex) of the file written. Throws EpubError on failure.
QString write_epub(const EpubBook &book, const QString &path, int threads = 0);

// `content` packed as the writer packs an entry: deflated when that makes it
// smaller (`store`: never), with its size and CRC-32. Items whose content is
// held packed this way are written without packing again.
PackedContent pack_content(const QByteArray &content, bool store = false);

// The package document the writer puts into the archive (for tests too).
QByteArray build_package_document(const EpubBook &book);

// The complete XHTML document for a generated fragment (such as the `nav`
// element of the navigation document): html with language, head with title,
// body holding the fragment in the XHTML namespace. Content that already is a
// complete `html` document is returned unchanged. Throws EpubError when the
// content is not well-formed XML.
QByteArray complete_xhtml_document(const QByteArray &content, const QString &title, const QString &language);

}  // namespace kiv
