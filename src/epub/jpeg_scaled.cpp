// Reduced JPEG decoding (see jpeg_scaled.h).
#include "src/epub/jpeg_scaled.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include <turbojpeg.h>

namespace kiv {
namespace {

constexpr int kMinimumReducedSide = 16;

struct HandleCloser {
    void operator()(void *handle) const { tjDestroy(handle); }
};
using Decompressor = std::unique_ptr<void, HandleCloser>;

int scaled(int side, int eighths) { return int((std::int64_t(side) * eighths + 7) / 8); }

// The decoder takes the largest of its scales whose result fits the size it is
// given (for a short side several scales give one size); this is that scale in
// eighths, so that the picture's extent in the result is known exactly. 0 when
// none fits.
int scale_the_decoder_takes(QSize full, QSize given) {
    int count = 0;
    const tjscalingfactor *factors = tjGetScalingFactors(&count);
    int taken = 0;
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        if (f.num > f.denom || (8 * f.num) % f.denom != 0) continue;
        if (TJSCALED(full.width(), f) <= given.width() && TJSCALED(full.height(), f) <= given.height())
            taken = std::max(taken, 8 * f.num / f.denom);
    }
    return taken;
}

}  // namespace

QSize jpeg_reduced_minimum(QSize full, QSize target) {
    const auto side = [](int full_side, int target_side) {
        return std::min(full_side, std::max(2 * target_side, kMinimumReducedSide));
    };
    return QSize(side(full.width(), target.width()), side(full.height(), target.height()));
}

int jpeg_scale_eighths(QSize full, QSize at_least) {
    for (int m = 1; m < 8; ++m)
        if (scaled(full.width(), m) >= at_least.width() && scaled(full.height(), m) >= at_least.height()) return m;
    return 8;
}

std::optional<ScaledJpeg> decode_jpeg_reduced(const QByteArray &data, QSize full, QSize target) {
    if (full.isEmpty() || target.isEmpty()) return std::nullopt;
    const int wanted = jpeg_scale_eighths(full, jpeg_reduced_minimum(full, target));
    if (wanted >= 8) return std::nullopt;

    Decompressor handle(tjInitDecompress());
    if (!handle) return std::nullopt;
    const auto *bytes = reinterpret_cast<const unsigned char *>(data.constData());
    const auto size = static_cast<unsigned long>(data.size());
    int width = 0, height = 0, subsampling = 0, colour_space = 0;
    if (tjDecompressHeader3(handle.get(), bytes, size, &width, &height, &subsampling, &colour_space) != 0)
        return std::nullopt;
    // CMYK pictures and a header that disagrees with the one already read go
    // the full-size way.
    if (QSize(width, height) != full || colour_space == TJCS_CMYK || colour_space == TJCS_YCCK) return std::nullopt;

    const QSize given(scaled(width, wanted), scaled(height, wanted));
    const int taken = scale_the_decoder_takes(full, given);
    if (taken <= 0 || taken >= 8) return std::nullopt;
    // A JPEG stores luma (Y of YCbCr, the same ITU-R 601 weights the greyscale
    // variant uses) beside its colour: taking Y alone spares the decoder the
    // colour planes' transforms, upsampling and conversion.
    const bool luma = colour_space == TJCS_YCbCr || colour_space == TJCS_GRAY;
    QImage image(scaled(width, taken), scaled(height, taken),
                 luma ? QImage::Format_Grayscale8 : QImage::Format_RGBX8888);
    if (image.isNull()) return std::nullopt;
    if (tjDecompress2(handle.get(), bytes, size, image.bits(), image.width(), int(image.bytesPerLine()),
                      image.height(), luma ? TJPF_GRAY : TJPF_RGBX, 0) != 0 &&
        tjGetErrorCode(handle.get()) != TJERR_WARNING)
        return std::nullopt;  // a warning (slightly damaged data) still gives the picture, as a full decode would
    return ScaledJpeg{std::move(image), QSizeF(width * taken / 8.0, height * taken / 8.0)};
}

}  // namespace kiv
