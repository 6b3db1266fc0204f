// JPEG decoding (see jpeg_decode.h).
#include "src/epub/jpeg_decode.h"

#include <algorithm>
#include <string>

#include <turbojpeg.h>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

// Two JPEG blocks: a fitted side shorter than this keeps at least this many
// pixels (and twice its length) in a reduced decode.
constexpr int kShortSide = 16;
// A side at least this many times its fitted length is decoded at the
// fitted length: each pixel of the 1/8 decode then averages a block the
// resize would have averaged too. Shorter sides keep twice their fitted
// length, so that the resize still smooths what the reduced decode left.
constexpr int kFullReduction = 8;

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

// A warning (slightly damaged data) still gives the picture, as it always
// has; the log says what the decoder found.
bool decoded(void *handle, int status) {
    if (status == 0) return true;
    if (tjGetErrorCode(handle) != TJERR_WARNING) return false;
    get_logger("src.epub.jpeg_decode")
        ->warn("Damaged JPEG data, decoded as far as it goes: {}", tjGetErrorStr2(handle));
    return true;
}

}  // namespace

bool is_jpeg(const std::uint8_t *data, std::size_t size) { return size >= 2 && data[0] == 0xff && data[1] == 0xd8; }

QSize jpeg_reduced_minimum(QSize full, QSize target) {
    const auto side = [](int full_side, int target_side) {
        int wanted = std::int64_t(full_side) >= std::int64_t(kFullReduction) * target_side ? target_side : 2 * target_side;
        if (target_side < kShortSide) wanted = std::max(2 * target_side, kShortSide);
        return std::min(full_side, wanted);
    };
    return QSize(side(full.width(), target.width()), side(full.height(), target.height()));
}

int jpeg_scale_eighths(QSize full, QSize at_least) {
    for (int m = 1; m < 8; ++m)
        if (scaled(full.width(), m) >= at_least.width() && scaled(full.height(), m) >= at_least.height()) return m;
    return 8;
}

JpegDecoder::JpegDecoder(const std::uint8_t *data, std::size_t size) : data_(data), bytes_(size) {
    handle_ = tjInitDecompress();
    if (!handle_) throw std::bad_alloc();
    int width = 0, height = 0, subsampling = 0;
    if (tjDecompressHeader3(handle_, data_, static_cast<unsigned long>(bytes_), &width, &height, &subsampling,
                            &colour_space_) != 0) {
        const std::string reason = tjGetErrorStr2(handle_);
        tjDestroy(handle_);
        throw ImageConversionError("Picture cannot be decoded: " + reason);
    }
    size_ = QSize(width, height);
    try {
        check_picture_size(width, height);
    } catch (...) {
        tjDestroy(handle_);
        throw;
    }
}

JpegDecoder::~JpegDecoder() { tjDestroy(handle_); }

PixelImage JpegDecoder::decode_full() {
    const bool grey = colour_space_ == TJCS_GRAY;
    const bool cmyk = colour_space_ == TJCS_CMYK || colour_space_ == TJCS_YCCK;
    PixelImage image(size_.width(), size_.height(), grey ? 1 : 4);
    const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGBX;
    if (!decoded(handle_, tjDecompress2(handle_, data_, static_cast<unsigned long>(bytes_), image.bits(),
                                        image.width(), int(image.row_bytes()), image.height(), format, 0)))
        throw ImageConversionError(std::string("Picture cannot be decoded: ") + tjGetErrorStr2(handle_));
    if (cmyk) {
        // Stored as Adobe writes it (0 is full ink): the key darkens each of the others.
        std::uint8_t *p = image.bits();
        for (std::size_t i = 0, n = std::size_t(image.width()) * image.height(); i < n; ++i, p += 4) {
            const unsigned k = p[3];
            p[0] = std::uint8_t(k * p[0] / 255), p[1] = std::uint8_t(k * p[1] / 255), p[2] = std::uint8_t(k * p[2] / 255);
            p[3] = 255;
        }
    }
    return image;
}

std::optional<ScaledJpeg> JpegDecoder::decode_reduced(QSize target) {
    if (size_.isEmpty() || target.isEmpty()) return std::nullopt;
    const int wanted = jpeg_scale_eighths(size_, jpeg_reduced_minimum(size_, target));
    // CMYK pictures go the full-size way.
    if (wanted >= 8 || colour_space_ == TJCS_CMYK || colour_space_ == TJCS_YCCK) return std::nullopt;

    const QSize given(scaled(size_.width(), wanted), scaled(size_.height(), wanted));
    const int taken = scale_the_decoder_takes(size_, given);
    if (taken <= 0 || taken >= 8) return std::nullopt;
    // A JPEG stores luma (Y of YCbCr, the same ITU-R 601 weights the greyscale
    // variant uses) beside its colour: taking Y alone spares the decoder the
    // colour planes' transforms, upsampling and conversion.
    const bool luma = colour_space_ == TJCS_YCbCr || colour_space_ == TJCS_GRAY;
    PixelImage image(scaled(size_.width(), taken), scaled(size_.height(), taken), luma ? 1 : 4);
    if (!decoded(handle_, tjDecompress2(handle_, data_, static_cast<unsigned long>(bytes_), image.bits(),
                                        image.width(), int(image.row_bytes()), image.height(),
                                        luma ? TJPF_GRAY : TJPF_RGBX, 0)))
        return std::nullopt;
    return ScaledJpeg{std::move(image),
                      QSizeF(size_.width() * taken / 8.0, size_.height() * taken / 8.0)};
}

}  // namespace kiv
