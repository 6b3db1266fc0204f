// Text helpers of the book preparation: UTF-8 validation, trimming of Unicode
// white space and cutting a text to a number of code points.
#pragma once

#include <QByteArray>
#include <QString>

namespace kiv::text_util {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid_utf8(const QByteArray &bytes);

// Removes Unicode white space at both ends.
QString trim(const QString &text);

// The first `count` code points of `text`; never splits a surrogate pair.
QString left_code_points(const QString &text, qsizetype count);

}  // namespace kiv::text_util
