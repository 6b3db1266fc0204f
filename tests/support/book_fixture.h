// Small, real EPUB books built inside a test: a hand-made EPUB 3 book with a
// chapter, a picture and a table of contents (optionally padded to an exact
// file size), and a book made by pandoc from Markdown with a picture.
#pragma once

#include <QString>

namespace kiv::testsupport {

// Writes a small EPUB 3 book to `path` with the given title and author. An
// extra stored archive entry of `padding` bytes (not part of the book's
// manifest) makes the file larger. With `broken_picture` the PNG's bytes are
// not a picture at all. Returns false when the file can't be written.
bool write_small_epub(const QString &path, const QString &title, const QString &author, qint64 padding = 0,
                      bool broken_picture = false);

// Writes such a book whose second chapter holds about `text_bytes` more of
// made-up words, which stay in the book the device gets (and compress little).
bool write_long_epub(const QString &path, const QString &title, const QString &author, qint64 text_bytes);

// Writes such a book whose file is exactly `size` bytes long. Returns false
// when `size` is smaller than the bare book or the file can't be written.
bool write_epub_of_size(const QString &path, qint64 size);

// Writes an EPUB whose two chapters are two names for one piece of archive
// data, which the reader refuses ("share their data").
bool write_epub_sharing_data(const QString &path);

// Writes an EPUB of `pictures` small gradient PNGs, which are smaller than the
// pictures the device gets for them: the rewritten book is larger than the file.
bool write_growing_epub(const QString &path, int pictures);

// Makes an EPUB with pandoc in `dir` from a short Markdown text with two
// chapters and a PNG picture; returns its path, or an empty text when pandoc
// is missing or fails.
QString make_pandoc_epub(const QString &dir, const QString &title);

}  // namespace kiv::testsupport
