// PNG decoding on libpng (see png_decode.h). libpng reads the chunks, checks
// their CRCs, inflates and unfilters the rows and undoes the interlacing; the
// samples it hands over (8 or 16 bits, one to four channels) are composited
// here. libpng reports errors by longjmp: the functions that call into it
// hold nothing that needs destroying, and every buffer they fill is
// allocated before.
#include "src/epub/png_decode.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

namespace kiv {
namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

struct PngInput {
    const std::uint8_t *data = nullptr;
    std::size_t size = 0;
    std::size_t at = 0;
    bool reading_end = false;  // after the pixels: only the trailing chunks are left
    char error[160] = {};
};

extern "C" {

[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
    auto *input = static_cast<PngInput *>(png_get_error_ptr(png));
    std::snprintf(input->error, sizeof input->error, "%s", message ? message : "damaged data");
    png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

void on_png_read(png_structp png, png_bytep out, size_t length) {
    auto *input = static_cast<PngInput *>(png_get_io_ptr(png));
    const std::size_t left = input->size - input->at;
    if (input->reading_end && left < 4 && length == 4) {
        // Some writers leave out the CRC of the closing chunk; it is supplied.
        static const png_byte end_crc[4] = {0xae, 0x42, 0x60, 0x82};
        std::memcpy(out, end_crc, 4);
        input->at = input->size;
        return;
    }
    if (length > left) png_error(png, "Read Error");
    std::memcpy(out, input->data + input->at, length);
    input->at += length;
}

}  // extern "C"

// Over opaque white, a colour c of coverage a is c premultiplied (rounded)
// plus the white that shows through: 255 - a.
inline std::uint8_t over_white(unsigned c, unsigned a) {
    unsigned t = c * a;
    t = (t + (t >> 8) + 0x80) >> 8;
    return std::uint8_t(std::min(255u, t + 255 - a));
}

// A 16-bit level to the nearest 8-bit one (x × 255 / 65535, a half rounding down).
inline unsigned to_8_bits(unsigned x) { return (x * 255 + 32767) / 65535; }

// The same for 16-bit samples: premultiplied at 16 bits, then brought to 8.
inline std::uint8_t over_white_16(unsigned c, unsigned a) {
    if (a == 0) return 255;
    if (a != 0xffff) {
        std::uint64_t t = std::uint64_t(c) * a;
        c = unsigned((t + (t >> 16) + 0x8000) >> 16);
    }
    const unsigned a8 = to_8_bits(a);
    return std::uint8_t(std::min(255u, to_8_bits(c) + 255 - a8));
}

struct Header {
    png_uint_32 width = 0, height = 0;
    int bit_depth = 0, colour_type = 0, interlace = 0;
    int channels = 0;  // samples per pixel as stored
    // Transparency: the palette's alpha values, or the one transparent grey or colour.
    std::array<std::uint8_t, 256> palette_alpha{};
    int palette_alpha_count = 0;
    std::array<png_color, 256> palette{};
    int palette_count = 0;
    bool has_trans_colour = false;
    png_color_16 trans_colour{};
};

class PngDecoder {
public:
    PngDecoder(const std::uint8_t *data, std::size_t size) {
        input_.data = data;
        input_.size = size;
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &input_, on_png_error, on_png_warning);
        if (png_) info_ = png_create_info_struct(png_);
        if (!png_ || !info_) throw std::bad_alloc();
        png_set_read_fn(png_, &input_, on_png_read);
        // Some writers' streams refer further back than their header says.
        png_set_option(png_, PNG_MAXIMUM_INFLATE_WINDOW, PNG_OPTION_ON);
    }
    ~PngDecoder() { png_destroy_read_struct(&png_, &info_, nullptr); }
    PngDecoder(const PngDecoder &) = delete;
    PngDecoder &operator=(const PngDecoder &) = delete;

    PixelImage decode() {
        if (!read_header()) fail();
        check_picture_size(header_.width, header_.height);
        const int sample_bytes = header_.bit_depth == 16 ? 2 : 1;
        row_bytes_ = std::size_t(header_.width) * std::size_t(header_.channels) * std::size_t(sample_bytes);
        const bool grey = !(header_.colour_type & PNG_COLOR_MASK_COLOR);
        PixelImage out(int(header_.width), int(header_.height), grey ? 1 : 4);
        // Interlaced rows arrive in seven passes: the whole picture's samples
        // are gathered first; others are converted row by row.
        const std::size_t raw_rows = header_.interlace != PNG_INTERLACE_NONE ? header_.height : 1;
        check_allocation(std::uint64_t(row_bytes_) * raw_rows);
        raw_.resize(row_bytes_ * raw_rows);
        rows_.resize(raw_rows);
        for (std::size_t y = 0; y < raw_rows; ++y) rows_[y] = raw_.data() + y * row_bytes_;
        prepare_tables();
        if (!read_pixels(out)) fail();
        return out;
    }

private:
    [[noreturn]] void fail() const {
        throw ImageConversionError(std::string("Picture cannot be decoded: ") + input_.error);
    }

    bool read_header() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_read_info(png_, info_);
        png_get_IHDR(png_, info_, &header_.width, &header_.height, &header_.bit_depth, &header_.colour_type,
                     &header_.interlace, nullptr, nullptr);
        header_.channels = png_get_channels(png_, info_);
        png_colorp palette = nullptr;
        if (header_.colour_type == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png_, info_, &palette, &header_.palette_count)) {
            header_.palette_count = std::min(header_.palette_count, 256);
            std::copy_n(palette, header_.palette_count, header_.palette.begin());
        }
        png_bytep alpha = nullptr;
        png_color_16p colour = nullptr;
        int count = 0;
        if (png_get_tRNS(png_, info_, &alpha, &count, &colour)) {
            if (header_.colour_type == PNG_COLOR_TYPE_PALETTE && alpha) {
                header_.palette_alpha_count = std::clamp(count, 0, 256);
                std::copy_n(alpha, header_.palette_alpha_count, header_.palette_alpha.begin());
            } else if (colour) {
                header_.has_trans_colour = true;
                header_.trans_colour = *colour;
            }
        }
        // Samples as stored: below 8 bits one byte each, 16 bits in the host's order.
        if (header_.bit_depth < 8) png_set_packing(png_);
        if (header_.bit_depth == 16) png_set_swap(png_);
        passes_ = png_set_interlace_handling(png_);
        png_read_update_info(png_, info_);
        return true;
    }

    // Palette pictures and grey pictures of up to 8 bits go through a table of
    // what each stored value becomes over white.
    void prepare_tables() {
        if (header_.colour_type == PNG_COLOR_TYPE_PALETTE) {
            const int count = header_.palette_count;
            for (int i = 0; i < 256; ++i) {
                if (i < count) {
                    const png_color c = header_.palette[std::size_t(i)];
                    const unsigned a = i < header_.palette_alpha_count ? header_.palette_alpha[std::size_t(i)] : 255u;
                    colour_table_[std::size_t(i)] = {over_white(c.red, a), over_white(c.green, a),
                                                     over_white(c.blue, a)};
                } else if (header_.bit_depth == 1 || count == 0) {
                    colour_table_[std::size_t(i)] = {255, 255, 255};  // a colour the palette lacks: none, so white
                } else {
                    colour_table_[std::size_t(i)] = colour_table_[0];  // an index past the palette: its first colour
                }
            }
        } else if (header_.colour_type == PNG_COLOR_TYPE_GRAY && header_.bit_depth <= 8) {
            const int levels = 1 << header_.bit_depth;
            for (int i = 0; i < 256; ++i) grey_table_[std::size_t(i)] = std::uint8_t(std::min(i, levels - 1) * 255 / (levels - 1));
            if (header_.has_trans_colour && header_.trans_colour.gray < levels)
                grey_table_[header_.trans_colour.gray] = 255;
        }
    }

    bool read_pixels(PixelImage &out) {
        if (setjmp(png_jmpbuf(png_))) return false;
        if (rows_.size() > 1) {
            png_read_image(png_, rows_.data());
            for (png_uint_32 y = 0; y < header_.height; ++y) convert_row(rows_[y], out.row(int(y)));
        } else {
            for (png_uint_32 y = 0; y < header_.height; ++y) {
                png_read_row(png_, rows_[0], nullptr);
                convert_row(rows_[0], out.row(int(y)));
            }
        }
        input_.reading_end = true;
        png_read_end(png_, nullptr);
        return true;
    }

    void convert_row(const std::uint8_t *in, std::uint8_t *out) const {
        const std::size_t w = header_.width;
        const bool deep = header_.bit_depth == 16;
        const auto *in16 = reinterpret_cast<const std::uint16_t *>(in);
        const png_color_16 &t = header_.trans_colour;
        switch (header_.colour_type) {
        case PNG_COLOR_TYPE_PALETTE:
            for (std::size_t x = 0; x < w; ++x, out += 4) {
                const auto &c = colour_table_[in[x]];
                out[0] = c[0], out[1] = c[1], out[2] = c[2], out[3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_GRAY:
            if (!deep) {
                for (std::size_t x = 0; x < w; ++x) out[x] = grey_table_[in[x]];
            } else {
                for (std::size_t x = 0; x < w; ++x)
                    out[x] = header_.has_trans_colour && in16[x] == t.gray ? 255 : std::uint8_t(to_8_bits(in16[x]));
            }
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            for (std::size_t x = 0; x < w; ++x)
                out[x] = deep ? over_white_16(in16[2 * x], in16[2 * x + 1]) : over_white(in[2 * x], in[2 * x + 1]);
            break;
        case PNG_COLOR_TYPE_RGB:
            for (std::size_t x = 0; x < w; ++x, out += 4) {
                if (!deep) {
                    const std::uint8_t *p = in + 3 * x;
                    const bool clear = header_.has_trans_colour && p[0] == t.red && p[1] == t.green && p[2] == t.blue;
                    out[0] = clear ? 255 : p[0], out[1] = clear ? 255 : p[1], out[2] = clear ? 255 : p[2];
                } else {
                    const std::uint16_t *p = in16 + 3 * x;
                    const bool clear = header_.has_trans_colour && p[0] == t.red && p[1] == t.green && p[2] == t.blue;
                    for (int k = 0; k < 3; ++k) out[k] = clear ? 255 : std::uint8_t(to_8_bits(p[k]));
                }
                out[3] = 255;
            }
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            for (std::size_t x = 0; x < w; ++x, out += 4) {
                for (int k = 0; k < 3; ++k)
                    out[k] = deep ? over_white_16(in16[4 * x + k], in16[4 * x + 3]) : over_white(in[4 * x + k], in[4 * x + 3]);
                out[3] = 255;
            }
            break;
        default:
            break;
        }
    }

    PngInput input_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    Header header_;
    int passes_ = 1;
    std::size_t row_bytes_ = 0;
    std::vector<std::uint8_t> raw_;
    std::vector<png_bytep> rows_;
    std::array<std::array<std::uint8_t, 3>, 256> colour_table_{};
    std::array<std::uint8_t, 256> grey_table_{};
};

}  // namespace

bool is_png(const std::uint8_t *data, std::size_t size) {
    return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

std::uint64_t png_decode_bytes(const std::uint8_t *data, std::size_t size) {
    // The signature, then the header chunk: length 13, "IHDR", width, height,
    // bit depth, colour type, compression, filter, interlace.
    if (!is_png(data, size) || size < 33) return 0;
    const auto be32 = [data](std::size_t at) {
        return std::uint64_t(data[at]) << 24 | std::uint64_t(data[at + 1]) << 16 | std::uint64_t(data[at + 2]) << 8 |
               std::uint64_t(data[at + 3]);
    };
    if (be32(8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return 0;
    const std::uint64_t width = be32(16), height = be32(20);
    if (width == 0 || height == 0 || width * height > std::uint64_t(kMaxPicturePixels)) return 0;
    const int depth = data[24], colour = data[25];
    const bool interlaced = data[28] != 0;
    int channels = 0;  // samples per pixel as stored
    switch (colour) {
    case PNG_COLOR_TYPE_GRAY: channels = 1; break;
    case PNG_COLOR_TYPE_RGB: channels = 3; break;
    case PNG_COLOR_TYPE_PALETTE: channels = 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: channels = 2; break;
    case PNG_COLOR_TYPE_RGB_ALPHA: channels = 4; break;
    default: return 0;
    }
    const std::uint64_t row = width * std::uint64_t(channels) * (depth == 16 ? 2 : 1);
    const std::uint64_t over_white = width * height * ((colour & PNG_COLOR_MASK_COLOR) ? 4 : 1);
    // libpng's own rows (this one and the one before) beside ours.
    return over_white + (interlaced ? height : 1) * row + 2 * row;
}

PixelImage decode_png_over_white(const std::uint8_t *data, std::size_t size) {
    PngDecoder decoder(data, size);
    return decoder.decode();
}

}  // namespace kiv
