// Pixel operations of the picture conversion: decoding by content (PNG, JPEG)
// within the size limits and the pixel budget, compositing over white, the fitted size, bicubic
// resampling, luma and Floyd-Steinberg dithering, and the whole chain from
// picture bytes to the two BMP variants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <QByteArray>
#include <QSize>
#include <QSizeF>

#include "src/epub/pixel_budget.h"
#include "src/epub/pixel_image.h"

namespace kiv {

// Largest BMP the device is given: width, then height.
inline constexpr QSize MAX_EPUB_IMAGE_SIZE{256, 256};

// 8-bit grey levels, one byte per pixel, rows top first without padding.
struct GreyImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;
    std::uint8_t at(int x, int y) const { return pixels[std::size_t(y) * width + x]; }
};

// One bit per pixel stored one byte per pixel: 0 black, 1 white.
struct BitImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> bits;
    std::uint8_t at(int x, int y) const { return bits[std::size_t(y) * width + x]; }
};

// The size a picture of the given size is brought to: never enlarged, the
// longer side clamped to the maximum and the other side following by integer
// arithmetic (so a picture that already fits keeps its size).
QSize fitted_image_size(QSize picture, QSize maximum = MAX_EPUB_IMAGE_SIZE);

// A decoded picture composited over white (one channel of grey levels for
// pictures without colour and for the luma of a reduced JPEG decode, else
// four), the full size of the stored picture (larger than the image when
// decoded reduced), and the extent the stored picture covers in the image's
// pixels (the image's own size unless decoded reduced, when the last row and
// column may be partly padding).
// `lease` holds the picture's bytes from a pixel budget while it lives.
struct DecodedPicture {
    PixelImage image;
    QSize full_size;
    QSizeF extent;
    PixelBudget::Lease lease;
};

// Decodes PNG or JPEG data by content (no orientation applied) and composites
// it over opaque white. When `reduce_for` is valid and the format supports
// decoding at a reduced scale (JPEG), the picture may be decoded at a smaller
// size, never smaller than the size it will be fitted to within `reduce_for`.
// The data is read where it lies. With a `budget`, what the decoding holds at
// most (read from the picture's header), and `also_held` bytes more for what
// the caller makes of it, is taken from the budget before any pixel buffer is
// allocated, and held by the result. Throws ImageConversionError for
// undecodable or enormous pictures.
DecodedPicture decode_over_white(const std::uint8_t *data, std::size_t size, QSize reduce_for = QSize(),
                                 PixelBudget *budget = nullptr, std::uint64_t also_held = 0);
DecodedPicture decode_over_white(const QByteArray &data, QSize reduce_for = QSize());

// Bicubic (Catmull-Rom) resampling of an opaque image to exactly `size`, each
// channel alike (so a grey picture resampled as one channel gives the levels
// it would as three equal ones). `extent`, when valid, is the part of the
// image (from its top left corner, in pixels, fractions allowed) that is
// resampled.
PixelImage resize_bicubic(const PixelImage &image, QSize size, QSizeF extent = QSizeF());

// ITU-R 601-2 luma, rounded to the nearest level: (299 R + 587 G + 114 B) / 1000.
std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b);
// A one-channel image gives its levels as they are.
GreyImage to_greyscale(const PixelImage &image);

// Floyd-Steinberg error diffusion to one bit: left to right on every row,
// threshold 128, error shares 7/16 right, 3/16 below left, 5/16 below, 1/16
// below right.
BitImage dither_floyd_steinberg(const GreyImage &image);

// How a picture is brought down to the device's size.
struct PictureOptions {
    QSize maximum = MAX_EPUB_IMAGE_SIZE;
    // Allow decoding at a reduced scale (much faster for large JPEG photos).
    bool reduced_decoding = true;
    // Worker threads converting a book's pictures; 0: one per core.
    int threads = 0;
    // What the decoded pixels of all pictures converted at once may take.
    PixelBudget *budget = &shared_pixel_budget();
};

// The greyscale picture at its fitted size: decode, composite, resize, luma.
GreyImage render_greyscale(const std::uint8_t *data, std::size_t size, const PictureOptions &options = {});
GreyImage render_greyscale(const QByteArray &data, const PictureOptions &options = {});

// The two BMP variants of one picture.
struct ConvertedPicture {
    QByteArray greyscale_bmp;
    QByteArray dithered_bmp;
    int width = 0;
    int height = 0;
};

ConvertedPicture convert_picture(const std::uint8_t *data, std::size_t size, const PictureOptions &options = {});
ConvertedPicture convert_picture(const QByteArray &data, const PictureOptions &options = {});

}  // namespace kiv
