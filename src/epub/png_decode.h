// PNG pictures decoded by libpng and composited over opaque white, with the
// colour handling the conversion has always had: gamma and colour profiles
// are not applied, 16-bit samples round to the nearest 8-bit level, partly
// transparent pixels blend with white from premultiplied colour.
#pragma once

#include <cstddef>
#include <cstdint>

#include "src/epub/pixel_image.h"

namespace kiv {

// True when `data` starts with the PNG signature.
bool is_png(const std::uint8_t *data, std::size_t size);

// The bytes of pixels decoding this PNG holds at most (the picture over
// white, the rows as stored, the whole picture's rows when interlaced), read
// from its header alone; 0 when the decoder refuses it before allocating
// (no readable header, no pixels, too many pixels).
std::uint64_t png_decode_bytes(const std::uint8_t *data, std::size_t size);

// Decodes a PNG and composites it over opaque white. Pictures without colour
// (grey, grey with alpha or a transparent grey) come back with one channel of
// grey levels, all others with four (the fourth 255). The size limits are
// checked from the header before any pixel buffer is allocated. Throws
// ImageConversionError for damaged data or a picture over the limits.
PixelImage decode_png_over_white(const std::uint8_t *data, std::size_t size);

}  // namespace kiv
