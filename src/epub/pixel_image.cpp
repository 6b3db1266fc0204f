// Pixel buffers and the decoders' limits (see pixel_image.h).
#include "src/epub/pixel_image.h"

#include <new>
#include <string>

namespace kiv {

// Refuses bad dimensions and oversized buffers with ImageConversionError before any decoder
// allocates, and builds a PixelImage only after both checks pass.
void check_picture_size(std::int64_t width, std::int64_t height) {
    if (width <= 0 || height <= 0) throw ImageConversionError("Picture has no pixels");
    // The product is taken in 64 bits: 8000 × 7000 = 56,000,000 exceeds the 50,000,000 limit.
    if (width * height > kMaxPicturePixels)
        throw ImageConversionError("Picture too large to convert: " + std::to_string(width) + "x" +
                                   std::to_string(height) + " pixels");
}

void check_allocation(std::uint64_t bytes) {
    if (bytes > std::uint64_t(kImageAllocationLimitMb) * 1024 * 1024)
        throw ImageConversionError("Picture cannot be decoded: its pixels need more than " +
                                   std::to_string(kImageAllocationLimitMb) + " MiB");
}

PixelImage::PixelImage(int width, int height, int channels) : width_(width), height_(height), channels_(channels) {
    if (channels != 1 && channels != 4) throw std::invalid_argument("a pixel image has one or four channels");
    check_picture_size(width, height);
    // At the pixel limit, four channels need 200,000,000 bytes, under the 268,435,456 that 256 MiB
    // allows.
    check_allocation(byte_count());
    data_.reset(new std::uint8_t[byte_count()]);
}

}  // namespace kiv
