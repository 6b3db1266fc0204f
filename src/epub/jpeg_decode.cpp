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

// The DCT coefficients libjpeg keeps for the whole picture when it is stored
// in several scans (progressive, or its components in scans of their own):
// each component's blocks, padded to whole MCUs, of 64 two-byte coefficients.
// 0 for a picture stored in one scan, which is decoded a few rows at a time,
// and when the markers cannot be followed (the decoder then judges the data).
std::uint64_t whole_picture_coefficient_bytes(const std::uint8_t *data, std::size_t size) {
    std::uint64_t bytes = 0;
    bool progressive = false;
    std::size_t at = 2;  // after the start-of-image marker
    while (at + 4 <= size) {
        if (data[at] != 0xff) return 0;
        const std::uint8_t marker = data[at + 1];
        if (marker == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) {  // markers without a length
            at += 2;
            continue;
        }
        if (marker == 0xd9) return 0;  // end of image before any scan
        const std::size_t length = std::size_t(data[at + 2]) << 8 | data[at + 3];
        if (length < 2 || length > size - at - 2) return 0;
        const std::uint8_t *segment = data + at + 4;
        const bool frame = marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
        if (frame && length >= 8) {
            progressive = marker == 0xc2 || marker == 0xc6 || marker == 0xca || marker == 0xce;
            const std::uint64_t height = std::uint64_t(segment[1]) << 8 | segment[2];
            const std::uint64_t width = std::uint64_t(segment[3]) << 8 | segment[4];
            const int components = segment[5];
            if (length < 8 + 3 * std::size_t(components)) return 0;
            int h_max = 1, v_max = 1;
            for (int c = 0; c < components; ++c) {
                h_max = std::max(h_max, segment[7 + 3 * c] >> 4);
                v_max = std::max(v_max, segment[7 + 3 * c] & 15);
            }
            bytes = 0;
            for (int c = 0; c < components; ++c) {
                const std::uint64_t h = std::max(1, segment[7 + 3 * c] >> 4);
                const std::uint64_t v = std::max(1, segment[7 + 3 * c] & 15);
                const std::uint64_t blocks_wide = (width * h + 8 * h_max - 1) / (8 * std::uint64_t(h_max));
                const std::uint64_t blocks_high = (height * v + 8 * v_max - 1) / (8 * std::uint64_t(v_max));
                bytes += (blocks_wide + h - 1) / h * h * ((blocks_high + v - 1) / v * v) * 128;
            }
        }
        if (marker == 0xda) {  // the first scan
            if (progressive) return bytes;
            // A later scan's marker cannot appear inside entropy-coded data.
            for (std::size_t i = at + 2 + length; i + 1 < size; ++i)
                if (data[i] == 0xff && data[i + 1] == 0xda) return bytes;
            return 0;
        }
        at += 2 + length;
    }
    return 0;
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
    coefficient_bytes_ = whole_picture_coefficient_bytes(data_, bytes_);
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

std::optional<JpegReduction> JpegDecoder::reduction_for(QSize target) const {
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
    return JpegReduction{taken, colour_space_ == TJCS_YCbCr || colour_space_ == TJCS_GRAY};
}

std::uint64_t JpegDecoder::decode_bytes(const std::optional<JpegReduction> &reduction) const {
    const int eighths = reduction ? reduction->eighths : 8;
    const int channels = reduction ? (reduction->luma ? 1 : 4) : (colour_space_ == TJCS_GRAY ? 1 : 4);
    const std::uint64_t width = std::uint64_t(scaled(size_.width(), eighths));
    const std::uint64_t height = std::uint64_t(scaled(size_.height(), eighths));
    // The decoder's working rows: an MCU row of up to 16 lines, four samples a pixel.
    return width * height * std::uint64_t(channels) + width * 16 * 4 + coefficient_bytes_;
}

std::optional<ScaledJpeg> JpegDecoder::decode_reduced(QSize target) {
    const auto reduction = reduction_for(target);
    if (!reduction) return std::nullopt;
    return decode_reduced(*reduction);
}

std::optional<ScaledJpeg> JpegDecoder::decode_reduced(const JpegReduction &reduction) {
    const int taken = reduction.eighths;
    PixelImage image(scaled(size_.width(), taken), scaled(size_.height(), taken), reduction.luma ? 1 : 4);
    if (!decoded(handle_, tjDecompress2(handle_, data_, static_cast<unsigned long>(bytes_), image.bits(),
                                        image.width(), int(image.row_bytes()), image.height(),
                                        reduction.luma ? TJPF_GRAY : TJPF_RGBX, 0)))
        return std::nullopt;
    return ScaledJpeg{std::move(image),
                      QSizeF(size_.width() * taken / 8.0, size_.height() * taken / 8.0)};
}

}  // namespace kiv
