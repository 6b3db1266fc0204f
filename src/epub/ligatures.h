// The ligature characters the device's fonts lack, spelled out as letters:
// fi, fl, ij, oe, ff, ffi, ffl (U+FB01, U+FB02, U+0133, U+0153, U+FB00,
// U+FB03, U+FB04). Capital forms and other ligatures stay.
#pragma once

#include <QByteArray>
#include <QString>

namespace kiv {

QString replace_ligatures(const QString &text);

// The same over UTF-8 bytes, in one scan. Bytes without a ligature come back
// as they are (the same shared array, nothing copied).
QByteArray replace_ligatures(QByteArray utf8);

}  // namespace kiv
