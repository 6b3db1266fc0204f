// Pixel operations of the picture conversion (see image_ops.h).
#include "src/epub/image_ops.h"

#include <algorithm>
#include <cmath>

#include <stb/stb_image_resize.h>

#include "src/epub/bmp.h"
#include "src/epub/jpeg_decode.h"
#include "src/epub/png_decode.h"

namespace kiv {

// Only one side is bounded: a landscape picture (wider than tall) is fitted to the maximum width,
// any other to the maximum height, and the other side follows the aspect ratio, rounded down but
// at least 1. The picture is never enlarged because of the min with its own size. Example:
// 3000x2000 with a maximum of 600x800 takes the width branch, w = 600, h = 600 * 2000 / 3000 =
// 400.
QSize fitted_image_size(QSize picture, QSize maximum) {
    const std::int64_t W = picture.width(), H = picture.height();
    if (W <= 0 || H <= 0) throw ImageConversionError("Picture has no pixels");
    std::int64_t w, h;
    if (W > H) {
        w = std::max<std::int64_t>(1, std::min<std::int64_t>(maximum.width(), W));
        h = std::max<std::int64_t>(1, w * H / W);
    } else {
        h = std::max<std::int64_t>(1, std::min<std::int64_t>(maximum.height(), H));
        w = std::max<std::int64_t>(1, h * W / H);
    }
    return QSize(int(w), int(h));
}

// PNG is always decoded at full size. JPEG is decoded at a reduced scale only when `reduce_for` is
// valid, the decoder offers a reduction for the fitted size and the reduced decode succeeds;
// otherwise it falls back to a full decode. Each lease covers the decode's bytes plus `also_held`.
DecodedPicture decode_over_white(const std::uint8_t *data, std::size_t size, QSize reduce_for, PixelBudget *budget,
                                 std::uint64_t also_held) {
    // One lease at a time: a lease is given back before a larger one is asked for.
    const auto hold = [&](std::uint64_t bytes) {
        return budget ? budget->acquire(bytes + also_held) : PixelBudget::Lease();
    };
    if (is_png(data, size)) {
        PixelBudget::Lease lease = hold(png_decode_bytes(data, size));
        PixelImage image = decode_png_over_white(data, size);
        const QSize full(image.width(), image.height());
        return {std::move(image), full, QSizeF(full), std::move(lease)};
    }
    if (!is_jpeg(data, size)) throw ImageConversionError("Picture cannot be decoded: unknown picture format");
    JpegDecoder jpeg(data, size);  // refuses enormous pictures from their header
    const QSize full = jpeg.size();
    if (reduce_for.isValid()) {
        if (const auto reduction = jpeg.reduction_for(fitted_image_size(full, reduce_for))) {
            // This lease is released when the block ends without returning, before the full-size
            // lease is asked for on the fallback path.
            PixelBudget::Lease lease = hold(jpeg.decode_bytes(reduction));
            if (auto reduced = jpeg.decode_reduced(*reduction))
                return {std::move(reduced->image), full, reduced->content, std::move(lease)};
        }
    }
    PixelBudget::Lease lease = hold(jpeg.decode_bytes());
    return {jpeg.decode_full(), full, QSizeF(full), std::move(lease)};
}

// Same decode with no budget; only the reduction target is passed.
DecodedPicture decode_over_white(const QByteArray &data, QSize reduce_for) {
    return decode_over_white(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()),
                             reduce_for);
}

// A non-empty `extent` marks the part of `input` that holds the picture, so only that region is
// resampled; an empty one means the whole image. Example: extent width 375 in a 400-pixel-wide
// image gives right = 0.9375.
PixelImage resize_bicubic(const PixelImage &input, QSize size, QSizeF extent) {
    if (input.is_null() || size.isEmpty()) throw ImageConversionError("Picture has no pixels");
    PixelImage output(size.width(), size.height(), input.channels());
    // The resampled region, as fractions of the image's width and height.
    const bool part = !extent.isEmpty();
    const float right = part ? float(std::clamp(extent.width() / input.width(), 0.0, 1.0)) : 1.0f;
    const float bottom = part ? float(std::clamp(extent.height() / input.height(), 0.0, 1.0)) : 1.0f;
    // All channels resampled alike; the fourth of four is the constant 255.
    const int ok = stbir_resize_region(
        input.bits(), input.width(), input.height(), int(input.row_bytes()), output.bits(), output.width(),
        output.height(), int(output.row_bytes()), STBIR_TYPE_UINT8, input.channels(), STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM,
        STBIR_COLORSPACE_LINEAR, nullptr, 0.0f, 0.0f, right, bottom);
    if (!ok) throw ImageConversionError("Resizing a picture failed");
    return output;
}

// BT.601 weights in thousandths, summing to 1000; the +500 rounds to nearest. Example: pure red
// (255, 0, 0) gives (76245 + 500) / 1000 = 76.
std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint8_t((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

GreyImage to_greyscale(const PixelImage &image) {
    GreyImage grey{image.width(), image.height(), {}};
    grey.pixels.resize(std::size_t(grey.width) * grey.height);
    const std::uint8_t *p = image.bits();
    // One channel is copied as is. Any other count is read as four bytes a pixel, taking the first
    // three as red, green and blue.
    if (image.channels() == 1) {
        std::copy_n(p, grey.pixels.size(), grey.pixels.data());
        return grey;
    }
    for (std::uint8_t &out : grey.pixels) {
        out = luma_601(p[0], p[1], p[2]);
        p += 4;
    }
    return grey;
}

// Output bits are 1 for white and 0 for black, with the threshold at 128.
BitImage dither_floyd_steinberg(const GreyImage &image) {
    const int w = image.width, h = image.height;
    BitImage result{w, h, std::vector<std::uint8_t>(std::size_t(w) * h)};
    // Diffused error in sixteenths of a grey level, for this row and the next,
    // with one guard cell at either end.
    std::vector<int> rows(2 * (std::size_t(w) + 2), 0);
    // Index x + 1 is pixel x because of the leading guard cell, so x + 2 is the right neighbour
    // and x in `next` is the pixel below-left. The weights 7, 3, 5 and 1 sum to 16.
    int *current = rows.data(), *next = rows.data() + w + 2;
    for (int y = 0; y < h; ++y) {
        std::fill(next, next + w + 2, 0);
        const std::uint8_t *in = image.pixels.data() + std::size_t(y) * w;
        std::uint8_t *out = result.bits.data() + std::size_t(y) * w;
        for (int x = 0; x < w; ++x) {
            // Adding 8 before the shift rounds the diffused sixteenths to the nearest grey level.
            const int value = in[x] + ((current[x + 1] + 8) >> 4);
            const bool white = value >= 128;
            out[x] = white ? 1 : 0;
            const int error = value - (white ? 255 : 0);
            current[x + 2] += error * 7;
            next[x] += error * 3;
            next[x + 1] += error * 5;
            next[x + 2] += error * 1;
        }
        // The row just filled becomes the current one; the old current row is cleared and reused
        // as `next` on the following pass.
        std::swap(current, next);
    }
    return result;
}

GreyImage render_greyscale(const std::uint8_t *data, std::size_t size, const PictureOptions &options) {
    const PixelImage resized = [&] {
        // The budget also holds the resized copy, four bytes a pixel at most.
        const std::uint64_t resized_bytes = std::uint64_t(std::max(options.maximum.width(), 1)) *
                                            std::uint64_t(std::max(options.maximum.height(), 1)) * 4;
        const DecodedPicture decoded = decode_over_white(
            data, size, options.reduced_decoding ? options.maximum : QSize(), options.budget, resized_bytes);
        // The size rule applies to the stored picture, whatever scale it was decoded at.
        return resize_bicubic(decoded.image, fitted_image_size(decoded.full_size, options.maximum), decoded.extent);
    }();  // the large pixels and their lease are released here
    return to_greyscale(resized);
}

GreyImage render_greyscale(const QByteArray &data, const PictureOptions &options) {
    return render_greyscale(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()),
                            options);
}

// Both bitmaps come from the same greyscale render, so they share one width and height.
ConvertedPicture convert_picture(const std::uint8_t *data, std::size_t size, const PictureOptions &options) {
    const GreyImage grey = render_greyscale(data, size, options);
    ConvertedPicture out;
    out.width = grey.width;
    out.height = grey.height;
    out.greyscale_bmp = encode_bmp_greyscale(grey);
    out.dithered_bmp = encode_bmp_bilevel(dither_floyd_steinberg(grey));
    return out;
}

ConvertedPicture convert_picture(const QByteArray &data, const PictureOptions &options) {
    return convert_picture(reinterpret_cast<const std::uint8_t *>(data.constData()), std::size_t(data.size()),
                           options);
}

}  // namespace kiv
