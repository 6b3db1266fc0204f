// BMP encoding of the two picture variants the reader device displays: 8-bit
// greyscale with a 256-entry grey palette, and 1-bit with a black/white palette.
// Uncompressed, bottom row first, rows padded to 4 bytes.
#pragma once

#include <QByteArray>

#include "src/epub/image_ops.h"

namespace kiv {

// 14-byte file header + 40-byte information header + palette + pixel rows.
inline constexpr int kBmpFileHeaderSize = 14;
inline constexpr int kBmpInfoHeaderSize = 40;

// Greyscale: 8 bits per pixel, palette entry i is grey level i.
QByteArray encode_bmp_greyscale(const GreyImage &image);

// One bit per pixel: palette entry 0 black, entry 1 white; leftmost pixel in
// the most significant bit of each byte.
QByteArray encode_bmp_bilevel(const BitImage &image);

}  // namespace kiv
