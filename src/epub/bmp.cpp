// BMP encoder for greyscale and one-bit pictures.
#include "src/epub/bmp.h"

#include <cstdint>
#include <stdexcept>

namespace kiv {
namespace {

void put_u16(QByteArray &out, std::uint16_t v) {
    out.append(char(v & 0xff));
    out.append(char((v >> 8) & 0xff));
}

void put_u32(QByteArray &out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.append(char((v >> shift) & 0xff));
}

// Writes both headers and the palette; the caller appends the pixel rows.
QByteArray bmp_headers(int width, int height, int bits_per_pixel, int palette_entries, int row_stride) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("BMP picture must not be empty");
    const std::uint64_t pixel_bytes = std::uint64_t(row_stride) * std::uint64_t(height);
    const std::uint64_t offset = kBmpFileHeaderSize + kBmpInfoHeaderSize + 4ull * palette_entries;
    if (offset + pixel_bytes > 0xffffffffull) throw std::invalid_argument("BMP picture too large");

    QByteArray out;
    out.reserve(int(offset + pixel_bytes));
    out.append("BM", 2);
    put_u32(out, std::uint32_t(offset + pixel_bytes));  // file size
    put_u16(out, 0);                                     // reserved
    put_u16(out, 0);                                     // reserved
    put_u32(out, std::uint32_t(offset));                 // offset of the pixel data

    put_u32(out, kBmpInfoHeaderSize);
    put_u32(out, std::uint32_t(width));
    put_u32(out, std::uint32_t(height));  // positive: bottom row first
    put_u16(out, 1);                      // planes
    put_u16(out, std::uint16_t(bits_per_pixel));
    put_u32(out, 0);  // no compression
    put_u32(out, std::uint32_t(pixel_bytes));
    put_u32(out, 0);  // horizontal resolution (unspecified)
    put_u32(out, 0);  // vertical resolution (unspecified)
    put_u32(out, std::uint32_t(palette_entries));  // colours used
    put_u32(out, std::uint32_t(palette_entries));  // important colours
    return out;
}

void put_palette_entry(QByteArray &out, std::uint8_t grey) {
    const char entry[4] = {char(grey), char(grey), char(grey), 0};  // blue, green, red, reserved
    out.append(entry, 4);
}

}  // namespace

QByteArray encode_bmp_greyscale(const GreyImage &image) {
    const int stride = (image.width + 3) & ~3;
    QByteArray out = bmp_headers(image.width, image.height, 8, 256, stride);
    for (int i = 0; i < 256; ++i) put_palette_entry(out, std::uint8_t(i));
    const QByteArray padding(stride - image.width, '\0');
    for (int y = image.height - 1; y >= 0; --y) {
        out.append(reinterpret_cast<const char *>(image.pixels.data()) + std::size_t(y) * image.width, image.width);
        out.append(padding);
    }
    return out;
}

QByteArray encode_bmp_bilevel(const BitImage &image) {
    const int packed = (image.width + 7) / 8;
    const int stride = (packed + 3) & ~3;
    QByteArray out = bmp_headers(image.width, image.height, 1, 2, stride);
    put_palette_entry(out, 0);
    put_palette_entry(out, 255);
    // Rows bottom-up, eight pixels a byte, the first in the highest bit.
    const qsizetype headers = out.size();
    out.resize(headers + qsizetype(stride) * image.height, '\0');
    std::uint8_t *row = reinterpret_cast<std::uint8_t *>(out.data()) + headers;
    for (int y = image.height - 1; y >= 0; --y, row += stride) {
        const std::uint8_t *src = image.bits.data() + std::size_t(y) * image.width;
        for (int x = 0; x < image.width; ++x)
            if (src[x]) row[x / 8] |= std::uint8_t(0x80u >> (x % 8));
    }
    return out;
}

}  // namespace kiv
