// Reduced JPEG decoding: a JPEG decoded at M/8 of its size by the decoder's own
// DCT scaling, with a margin over the size it will be resized to, and the exact
// extent the stored picture covers in the decoded pixels.
#pragma once

#include <optional>

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>

namespace kiv {

// The size each side of a reduced decode must at least keep for a picture of
// `full` size that will be resized to `target`: twice the target and at least
// 16 pixels (two JPEG blocks), but never more than the side itself. Below that
// the block padding of the reduced decode shows in the result.
QSize jpeg_reduced_minimum(QSize full, QSize target);

// The smallest scale M/8 (M = 1..8) the decoder offers whose result covers
// `at_least` in both directions; 8 when only the full size does.
int jpeg_scale_eighths(QSize full, QSize at_least);

struct ScaledJpeg {
    QImage image;    // opaque: Format_Grayscale8 (the stored luma) for YCbCr and grey JPEGs, else Format_RGBX8888
    QSizeF content;  // the stored picture's extent in `image` pixels (full size × M/8)
};

// Decodes `data` (a JPEG of `full` size) reduced for `target`. Nothing when no
// reduction helps or the decoder cannot take this picture (CMYK, damaged data,
// ...), in which case the caller decodes it at full size.
std::optional<ScaledJpeg> decode_jpeg_reduced(const QByteArray &data, QSize full, QSize target);

}  // namespace kiv
