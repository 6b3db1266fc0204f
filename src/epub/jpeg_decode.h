// JPEG decoding on libturbojpeg: the whole picture as it is stored, or a
// reduced decode at M/8 of its size by the decoder's own DCT scaling, at the
// smallest scale that keeps the fitted picture as a full decode would give it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <QSize>
#include <QSizeF>

#include "src/epub/pixel_image.h"

namespace kiv {

// True when `data` starts with a JPEG's start-of-image marker.
bool is_jpeg(const std::uint8_t *data, std::size_t size);

// The size each side of a reduced decode must at least keep for a picture of
// `full` size that will be resized to `target`: the target itself where the
// side is at least 8 times the target (a photo brought to the screen), else
// twice the target; on a side the target brings below 16 pixels, twice the
// target and at least 16 pixels (two JPEG blocks), where the block padding of
// a reduced decode would otherwise show. Never more than the side itself.
QSize jpeg_reduced_minimum(QSize full, QSize target);

// The smallest scale M/8 (M = 1..8) the decoder offers whose result covers
// `at_least` in both directions; 8 when only the full size does.
int jpeg_scale_eighths(QSize full, QSize at_least);

// A reduced decode: the scale the decoder takes, in eighths (1 to 7), and
// whether the stored luma alone is taken (one channel) or colour (four).
struct JpegReduction {
    int eighths = 8;
    bool luma = false;
};

struct ScaledJpeg {
    PixelImage image;  // opaque: one channel (the stored luma) for YCbCr and grey JPEGs, else four
    QSizeF content;    // the stored picture's extent in `image` pixels (full size × M/8)
};

// One JPEG held in memory (not copied; it must outlive the decoder). The
// header is read on construction; throws ImageConversionError when it cannot
// be, or when it declares more pixels than a picture may have.
class JpegDecoder {
public:
    JpegDecoder(const std::uint8_t *data, std::size_t size);
    ~JpegDecoder();
    JpegDecoder(const JpegDecoder &) = delete;
    JpegDecoder &operator=(const JpegDecoder &) = delete;

    QSize size() const { return size_; }

    // The whole picture, opaque: one channel for grey JPEGs, else four (CMYK
    // pictures brought to RGB as stored, ink over white). Throws
    // ImageConversionError when the data cannot be decoded.
    PixelImage decode_full();

    // The reduced decode for `target`. Nothing when no reduction helps or the
    // decoder cannot take this picture reduced (CMYK).
    std::optional<JpegReduction> reduction_for(QSize target) const;

    // The bytes a decode holds at most: its pixels, the decoder's working
    // rows, and for a picture stored in several scans (progressive ones) the
    // coefficients of the whole picture, which the decoder keeps whatever the
    // scale. Reduced as given, else whole.
    std::uint64_t decode_bytes(const std::optional<JpegReduction> &reduction = std::nullopt) const;

    // The picture reduced for `target`, or as `reduction` says. Nothing when
    // no reduction helps or the decoder cannot take this picture reduced
    // (CMYK, damaged data, ...), in which case the caller decodes it whole.
    std::optional<ScaledJpeg> decode_reduced(QSize target);
    std::optional<ScaledJpeg> decode_reduced(const JpegReduction &reduction);

private:
    void *handle_ = nullptr;
    const std::uint8_t *data_;
    std::size_t bytes_;
    QSize size_;
    int colour_space_ = 0;
    std::uint64_t coefficient_bytes_ = 0;  // kept for the whole picture; 0 when stored in one scan
};

}  // namespace kiv
