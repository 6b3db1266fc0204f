// The picture conversion's own pixel buffer (8-bit samples, one or four per
// pixel), the limits every decoder keeps before it allocates, and the error a
// picture that cannot be converted raises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>

namespace kiv {

// Pictures declaring more pixels than this are refused before decoding.
inline constexpr std::int64_t kMaxPicturePixels = 50'000'000;
// Upper bound (MiB) for any single pixel buffer a decoder allocates.
inline constexpr int kImageAllocationLimitMb = 256;

// A picture that cannot be converted: undecodable data or absurd dimensions.
class ImageConversionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Refuses a picture declaring more than kMaxPicturePixels (or no pixels at all).
void check_picture_size(std::int64_t width, std::int64_t height);
// Refuses a buffer of more than kImageAllocationLimitMb.
void check_allocation(std::uint64_t bytes);

// Rows top first without padding; a row is width × channels bytes. One
// channel holds grey levels; four hold red, green, blue and alpha (255 once
// the picture is opaque). The bytes are not initialised by allocation.
class PixelImage {
public:
    PixelImage() = default;
    // Checks both limits, then allocates; throws ImageConversionError.
    PixelImage(int width, int height, int channels);

    int width() const { return width_; }
    int height() const { return height_; }
    int channels() const { return channels_; }
    bool is_null() const { return !data_; }
    std::size_t row_bytes() const { return std::size_t(width_) * std::size_t(channels_); }
    std::size_t byte_count() const { return row_bytes() * std::size_t(height_); }
    std::uint8_t *bits() { return data_.get(); }
    const std::uint8_t *bits() const { return data_.get(); }
    std::uint8_t *row(int y) { return data_.get() + row_bytes() * std::size_t(y); }
    const std::uint8_t *row(int y) const { return data_.get() + row_bytes() * std::size_t(y); }

private:
    int width_ = 0;
    int height_ = 0;
    int channels_ = 0;
    std::unique_ptr<std::uint8_t[]> data_;
};

}  // namespace kiv
