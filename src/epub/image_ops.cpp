// Pixel operations of the picture conversion (see image_ops.h).
#include "src/epub/image_ops.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <QBuffer>
#include <QImageReader>

#include <stb/stb_image_resize.h>

#include "src/epub/bmp.h"
#include "src/epub/jpeg_scaled.h"

namespace kiv {
namespace {

void ensure_allocation_limit() {
    static std::once_flag once;
    std::call_once(once, [] { QImageReader::setAllocationLimit(kImageAllocationLimitMb); });
}

void check_declared_size(QSize declared) {
    if (!declared.isValid()) return;  // the reader cannot tell; the allocation limit still applies
    if (std::int64_t(declared.width()) * declared.height() > kMaxPicturePixels)
        throw ImageConversionError("Picture too large to convert: " + std::to_string(declared.width()) + "x" +
                                   std::to_string(declared.height()) + " pixels");
}

}  // namespace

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

DecodedPicture decode_over_white(const QByteArray &data, QSize reduce_for) {
    ensure_allocation_limit();
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setDecideFormatFromContent(true);  // the data decides, never a name
    reader.setAutoTransform(false);           // the stored pixel grid, unrotated
    if (!reader.canRead()) throw ImageConversionError("Picture cannot be decoded: unknown picture format");

    // Refuse enormous pictures from their header, before any pixel is allocated.
    const QSize declared = reader.size();
    check_declared_size(declared);

    if (reduce_for.isValid() && declared.isValid() && reader.format() == "jpeg") {
        if (auto reduced = decode_jpeg_reduced(data, declared, fitted_image_size(declared, reduce_for)))
            return {composite_over_white(std::move(reduced->image)), declared, reduced->content};
    }

    QImage image;
    if (!reader.read(&image) || image.isNull())
        throw ImageConversionError("Picture cannot be decoded: " + reader.errorString().toStdString());
    const QSize full = image.size();
    return {composite_over_white(std::move(image)), full, QSizeF(full)};
}

QImage composite_over_white(QImage image) {
    if (image.isNull()) throw ImageConversionError("Picture has no pixels");
    if (image.format() == QImage::Format_Grayscale8) return image;  // opaque luma, kept as it is
    if (!image.hasAlphaChannel()) {
        image.convertTo(QImage::Format_RGBX8888);
        return image;
    }
    // Over opaque white, premultiplied colour c with coverage a becomes c + (255 - a).
    image.convertTo(QImage::Format_RGBA8888_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t *p = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 4) {
            const int white = 255 - p[3];
            p[0] = std::uint8_t(std::min(255, p[0] + white));
            p[1] = std::uint8_t(std::min(255, p[1] + white));
            p[2] = std::uint8_t(std::min(255, p[2] + white));
            p[3] = 255;
        }
    }
    image.reinterpretAsFormat(QImage::Format_RGBX8888);
    return image;
}

QImage resize_bicubic(const QImage &source, QSize size, QSizeF extent) {
    if (source.isNull() || size.isEmpty()) throw ImageConversionError("Picture has no pixels");
    // Grey levels are resampled as one channel; anything else as RGBX.
    const bool grey = source.format() == QImage::Format_Grayscale8;
    const QImage::Format format = grey ? QImage::Format_Grayscale8 : QImage::Format_RGBX8888;
    const QImage input = source.format() == format ? source : source.convertToFormat(format);
    QImage output(size, format);
    if (output.isNull()) throw ImageConversionError("Out of memory resizing a picture");
    // The resampled region, as fractions of the image's width and height.
    const bool part = !extent.isEmpty();
    const float right = part ? float(std::clamp(extent.width() / input.width(), 0.0, 1.0)) : 1.0f;
    const float bottom = part ? float(std::clamp(extent.height() / input.height(), 0.0, 1.0)) : 1.0f;
    // All channels resampled alike; the fourth of RGBX is the constant 255.
    const int ok = stbir_resize_region(
        input.constBits(), input.width(), input.height(), int(input.bytesPerLine()), output.bits(), output.width(),
        output.height(), int(output.bytesPerLine()), STBIR_TYPE_UINT8, grey ? 1 : 4, STBIR_ALPHA_CHANNEL_NONE, 0,
        STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM,
        STBIR_COLORSPACE_LINEAR, nullptr, 0.0f, 0.0f, right, bottom);
    if (!ok) throw ImageConversionError("Resizing a picture failed");
    return output;
}

std::uint8_t luma_601(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return std::uint8_t((r * 299 + g * 587 + b * 114 + 500) / 1000);
}

GreyImage to_greyscale(const QImage &source) {
    if (source.format() == QImage::Format_Grayscale8) {
        GreyImage grey{source.width(), source.height(), {}};
        grey.pixels.resize(std::size_t(grey.width) * grey.height);
        for (int y = 0; y < source.height(); ++y)
            std::copy_n(source.constScanLine(y), grey.width, grey.pixels.data() + std::size_t(y) * grey.width);
        return grey;
    }
    const QImage image = source.format() == QImage::Format_RGBX8888
                             ? source
                             : source.convertToFormat(QImage::Format_RGBX8888);
    GreyImage grey{image.width(), image.height(), {}};
    grey.pixels.resize(std::size_t(grey.width) * grey.height);
    std::uint8_t *out = grey.pixels.data();
    for (int y = 0; y < image.height(); ++y) {
        const std::uint8_t *p = image.constScanLine(y);
        for (int x = 0; x < image.width(); ++x, p += 4) *out++ = luma_601(p[0], p[1], p[2]);
    }
    return grey;
}

BitImage dither_floyd_steinberg(const GreyImage &image) {
    const int w = image.width, h = image.height;
    BitImage result{w, h, std::vector<std::uint8_t>(std::size_t(w) * h)};
    // Diffused error in sixteenths of a grey level, for this row and the next,
    // with one guard cell at either end.
    std::vector<int> current(std::size_t(w) + 2, 0), next(std::size_t(w) + 2, 0);
    for (int y = 0; y < h; ++y) {
        std::fill(next.begin(), next.end(), 0);
        for (int x = 0; x < w; ++x) {
            const int value = image.at(x, y) + ((current[x + 1] + 8) >> 4);
            const bool white = value >= 128;
            result.bits[std::size_t(y) * w + x] = white ? 1 : 0;
            const int error = value - (white ? 255 : 0);
            current[x + 2] += error * 7;
            next[x] += error * 3;
            next[x + 1] += error * 5;
            next[x + 2] += error * 1;
        }
        std::swap(current, next);
    }
    return result;
}

GreyImage render_greyscale(const QByteArray &data, const PictureOptions &options) {
    DecodedPicture decoded = decode_over_white(data, options.reduced_decoding ? options.maximum : QSize());
    // The size rule applies to the stored picture, whatever scale it was decoded at.
    const QSize target = fitted_image_size(decoded.full_size, options.maximum);
    const QImage resized = resize_bicubic(decoded.image, target, decoded.extent);
    decoded.image = QImage();  // release the large pixels before the next steps
    return to_greyscale(resized);
}

ConvertedPicture convert_picture(const QByteArray &data, const PictureOptions &options) {
    const GreyImage grey = render_greyscale(data, options);
    ConvertedPicture out;
    out.width = grey.width;
    out.height = grey.height;
    out.greyscale_bmp = encode_bmp_greyscale(grey);
    out.dithered_bmp = encode_bmp_bilevel(dither_floyd_steinberg(grey));
    return out;
}

}  // namespace kiv
