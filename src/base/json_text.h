// JSON text written by hand, for the documents that others read: the book
// record and the command line's --json output. Strings are ASCII with \u
// escapes, so no text from a book, a file or the device reaches a reader raw.
#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

// A JSON string literal: ASCII only, lower-case \u escapes (DEL and every
// other control character included), surrogate pairs beyond U+FFFF, "/"
// unescaped.
QByteArray json_string(const QString &text);

}  // namespace kiv
