// Picture conversion: size rule, BMP bytes, luma, dithering, transparency,
// decoding by content, decompression bombs, and the book-level conversion.
#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTest>

#include <array>

#include <cmath>
#include <csetjmp>

#include <png.h>
#include <turbojpeg.h>

#include "src/epub/bmp.h"
#include "tests/support/client_harness.h"
#include "src/epub/image_ops.h"
#include "src/epub/images.h"

using namespace kiv;

namespace {

QByteArray encode(const QImage &image, const char *format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    if (quality >= 0) writer.setQuality(quality);
    if (!writer.write(image)) qFatal("cannot encode fixture: %s", qPrintable(writer.errorString()));
    return bytes;
}

QImage solid(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB32) {
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

std::uint32_t u32_at(const QByteArray &bytes, int offset) {
    return std::uint32_t(std::uint8_t(bytes[offset])) | std::uint32_t(std::uint8_t(bytes[offset + 1])) << 8 |
           std::uint32_t(std::uint8_t(bytes[offset + 2])) << 16 | std::uint32_t(std::uint8_t(bytes[offset + 3])) << 24;
}

// Grey level of pixel (x, y), y counted from the top, in an 8-bit BMP.
int bmp8_pixel(const QByteArray &bmp, int x, int y) {
    const int width = int(u32_at(bmp, 18)), height = int(u32_at(bmp, 22));
    const int stride = (width + 3) & ~3;
    return std::uint8_t(bmp[int(u32_at(bmp, 10)) + (height - 1 - y) * stride + x]);
}

// Palette index (0 black, 1 white) of pixel (x, y) in a 1-bit BMP.
int bmp1_pixel(const QByteArray &bmp, int x, int y) {
    const int width = int(u32_at(bmp, 18)), height = int(u32_at(bmp, 22));
    const int stride = (((width + 7) / 8) + 3) & ~3;
    const std::uint8_t byte = std::uint8_t(bmp[int(u32_at(bmp, 10)) + (height - 1 - y) * stride + x / 8]);
    return (byte >> (7 - x % 8)) & 1;
}

std::uint32_t crc32(const QByteArray &data) {
    std::uint32_t crc = 0xffffffffu;
    for (char c : data) {
        crc ^= std::uint8_t(c);
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put_be32(QByteArray &bytes, int offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = char((v >> (24 - 8 * i)) & 0xff);
}

// A real PNG whose header claims the given size (the pixel data stays tiny).
QByteArray png_declaring(std::uint32_t w, std::uint32_t h) {
    QByteArray png = encode(solid(2, 2, Qt::red), "png");
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, ...; CRC over type + 13 data bytes.
    put_be32(png, 16, w);
    put_be32(png, 20, h);
    put_be32(png, 29, crc32(png.mid(12, 17)));
    return png;
}

// A real JPEG whose frame header claims the given size.
QByteArray jpeg_declaring(std::uint16_t w, std::uint16_t h) {
    QByteArray jpeg = encode(solid(16, 16, Qt::blue), "jpeg", 90);
    for (int i = 2; i + 9 < jpeg.size(); ++i) {
        if (std::uint8_t(jpeg[i]) == 0xff && (std::uint8_t(jpeg[i + 1]) & 0xf0) == 0xc0 &&
            std::uint8_t(jpeg[i + 1]) != 0xc4 && std::uint8_t(jpeg[i + 1]) != 0xc8 && std::uint8_t(jpeg[i + 1]) != 0xcc) {
            // marker, length (2), precision (1), height (2), width (2)
            jpeg[i + 5] = char(h >> 8), jpeg[i + 6] = char(h & 0xff);
            jpeg[i + 7] = char(w >> 8), jpeg[i + 8] = char(w & 0xff);
            return jpeg;
        }
    }
    qFatal("no frame header in the JPEG fixture");
}

// A photo-like picture: smooth gradients, shapes and fine noise.
QImage photo_like(int w, int h, quint32 seed) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            const int noise = int(rng.bounded(24)) - 12;
            const int r = std::clamp(int(128 + 100 * std::sin(fx * 9 + fy * 3)) + noise, 0, 255);
            const int g = std::clamp(int(110 + 90 * std::cos(fy * 7 - fx * 2)) + noise, 0, 255);
            const int b = std::clamp(int(255 * fx * fy) + noise, 0, 255);
            const bool disc = (x - w / 3) * (x - w / 3) + (y - h / 2) * (y - h / 2) < (h / 5) * (h / 5);
            line[x] = disc ? qRgb(240, 230, 40) : qRgb(r, g, b);
        }
    }
    return image;
}


// The conversion's decoding as it was done on Qt's image readers, kept here as
// an independent second decoder: read by content, unrotated, and composited
// over white from premultiplied colour. Four channels.
PixelImage qt_over_white(const QByteArray &data) {
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    reader.setAutoTransform(false);
    QImage image = reader.read();
    if (image.isNull()) qFatal("Qt cannot read the fixture: %s", qPrintable(reader.errorString()));
    const bool alpha = image.hasAlphaChannel();
    image.convertTo(alpha ? QImage::Format_RGBA8888_Premultiplied : QImage::Format_RGBX8888);
    PixelImage out(image.width(), image.height(), 4);
    for (int y = 0; y < image.height(); ++y) {
        const uchar *p = image.constScanLine(y);
        std::uint8_t *o = out.row(y);
        for (int x = 0; x < image.width(); ++x, p += 4, o += 4) {
            for (int k = 0; k < 3; ++k) o[k] = std::uint8_t(std::min(255, p[k] + 255 - p[3]));
            o[3] = 255;
        }
    }
    return out;
}

// Red, green and blue of pixel (x, y), for one channel or four.
std::array<int, 3> rgb_at(const PixelImage &image, int x, int y) {
    const std::uint8_t *p = image.row(y) + std::size_t(x) * std::size_t(image.channels());
    return image.channels() == 1 ? std::array<int, 3>{p[0], p[0], p[0]} : std::array<int, 3>{p[0], p[1], p[2]};
}

// Describes the first pixel where two pictures differ; empty when they are the same.
QString first_difference(const PixelImage &ours, const PixelImage &reference) {
    if (ours.width() != reference.width() || ours.height() != reference.height())
        return QStringLiteral("size %1x%2, expected %3x%4")
            .arg(ours.width()).arg(ours.height()).arg(reference.width()).arg(reference.height());
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x)
            if (rgb_at(ours, x, y) != rgb_at(reference, x, y)) {
                const auto a = rgb_at(ours, x, y), b = rgb_at(reference, x, y);
                return QStringLiteral("pixel %1,%2: %3 %4 %5, expected %6 %7 %8")
                    .arg(x).arg(y).arg(a[0]).arg(a[1]).arg(a[2]).arg(b[0]).arg(b[1]).arg(b[2]);
            }
    return {};
}

// A PNG of every kind the format has, written by libpng: colour type, bit
// depth, interlacing, a tRNS chunk and a gAMA chunk as asked. Samples are
// random (all levels, transparency included), the palette too.
struct PngKind {
    int colour_type = PNG_COLOR_TYPE_RGB;
    int depth = 8;
    bool interlaced = false;
    bool trns = false;
    bool gamma = false;
};

QByteArray write_png(const PngKind &kind, int w, int h, quint32 seed) {
    QRandomGenerator rng(seed);
    const int channels = kind.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : kind.colour_type == PNG_COLOR_TYPE_RGB    ? 3
                         : kind.colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                                                          : 1;
    const unsigned top = (1u << kind.depth) - 1;
    const int palette_size = kind.colour_type == PNG_COLOR_TYPE_PALETTE ? int(std::min(top + 1, 200u)) : 0;
    std::vector<std::vector<unsigned>> samples(std::size_t(h), std::vector<unsigned>(std::size_t(w) * channels));
    for (auto &row : samples)
        for (std::size_t i = 0; i < row.size(); ++i) {
            const unsigned pick = rng.bounded(8u);
            // Alpha and levels at their ends as well as in between.
            row[i] = palette_size ? rng.bounded(unsigned(palette_size)) : pick == 0 ? 0 : pick == 1 ? top : rng.bounded(top + 1);
        }
    QByteArray bytes;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) qFatal("libpng cannot write the fixture");
    png_set_write_fn(
        png, &bytes,
        [](png_structp p, png_bytep data, size_t length) {
            static_cast<QByteArray *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), qsizetype(length));
        },
        nullptr);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), kind.depth, kind.colour_type,
                 kind.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> palette(static_cast<std::size_t>(palette_size));
    std::vector<png_byte> palette_alpha(static_cast<std::size_t>(palette_size));
    for (int i = 0; i < palette_size; ++i) {
        palette[std::size_t(i)] = {png_byte(rng.bounded(256)), png_byte(rng.bounded(256)), png_byte(rng.bounded(256))};
        palette_alpha[std::size_t(i)] = png_byte(i % 3 == 0 ? 0 : i % 3 == 1 ? 255 : rng.bounded(256));
    }
    if (palette_size) png_set_PLTE(png, info, palette.data(), palette_size);
    if (kind.trns) {
        if (palette_size) {
            png_set_tRNS(png, info, palette_alpha.data(), std::max(1, palette_size / 2), nullptr);
        } else {
            // The colour of the first pixel is the transparent one.
            png_color_16 colour{};
            colour.gray = png_uint_16(samples[0][0]);
            if (channels >= 3) colour.red = png_uint_16(samples[0][0]), colour.green = png_uint_16(samples[0][1]),
                               colour.blue = png_uint_16(samples[0][2]);
            png_set_tRNS(png, info, nullptr, 0, &colour);
        }
    }
    if (kind.gamma) png_set_gAMA(png, info, 1.0 / 1.8);
    png_write_info(png, info);
    if (kind.depth < 8) png_set_packing(png);
    const int bytes_per_sample = kind.depth == 16 ? 2 : 1;
    std::vector<std::vector<png_byte>> rows(std::size_t(h), std::vector<png_byte>(std::size_t(w) * channels * 2));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < h; ++y) {
        for (std::size_t i = 0; i < samples[std::size_t(y)].size(); ++i) {
            const unsigned v = samples[std::size_t(y)][i];
            if (bytes_per_sample == 2) rows[std::size_t(y)][2 * i] = png_byte(v >> 8), rows[std::size_t(y)][2 * i + 1] = png_byte(v & 0xff);
            else rows[std::size_t(y)][i] = png_byte(v);
        }
        pointers.push_back(rows[std::size_t(y)].data());
    }
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

// A JPEG written by libturbojpeg from random smooth colour: `format` is the
// pixel format given (TJPF_CMYK makes an Adobe CMYK/YCCK JPEG).
QByteArray write_jpeg(int w, int h, int format, int subsampling, int flags = 0) {
    const int size = tjPixelSize[format];
    std::vector<unsigned char> pixels(std::size_t(w) * h * size);
    QRandomGenerator rng(3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < size; ++k)
                pixels[(std::size_t(y) * w + x) * size + k] =
                    static_cast<unsigned char>(std::clamp(int(128 + 100 * std::sin(x * 0.05 * (k + 1) + y * 0.03)) +
                                                              int(rng.bounded(16)) - 8, 0, 255));
    tjhandle handle = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long length = 0;
    if (tjCompress2(handle, pixels.data(), w, 0, h, format, &jpeg, &length, subsampling, 88, flags) != 0)
        qFatal("libturbojpeg cannot write the fixture: %s", tjGetErrorStr2(handle));
    QByteArray bytes(reinterpret_cast<const char *>(jpeg), qsizetype(length));
    tjFree(jpeg);
    tjDestroy(handle);
    return bytes;
}

// Item content served the way the EPUB reader serves it: read on demand.
class MapSource : public ContentSource {
public:
    std::map<QString, QByteArray> entries;
    QByteArray read(const QString &entry_name) const override {
        const auto it = entries.find(entry_name);
        if (it == entries.end()) throw EpubError("no entry " + entry_name.toStdString());
        return it->second;
    }
};

EpubItem picture_item(const QString &id, const QString &file_name, const QString &media_type, const QByteArray &data,
                      ItemKind kind = ItemKind::Image) {
    return EpubItem(id, file_name, media_type, kind, data, kind == ItemKind::CoverImage ? QStringList{"cover-image"} : QStringList{});
}

EpubItem document_item(const QString &id, const QString &file_name) {
    return EpubItem(id, file_name, "application/xhtml+xml", ItemKind::Document, "<html/>");
}

QByteArray png_of(int w, int h, QColor colour = Qt::darkGray) { return encode(solid(w, h, colour), "png"); }

}  // namespace

class TestEpubImages : public QObject {
    Q_OBJECT

private slots:
    // ---- size rule ---------------------------------------------------------
    void fitted_size_data() {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QSize>("expected");
        QTest::newRow("1000x10") << QSize(1000, 10) << QSize(256, 2);
        QTest::newRow("10000x10") << QSize(10000, 10) << QSize(256, 1);
        QTest::newRow("10x1000") << QSize(10, 1000) << QSize(2, 256);
        QTest::newRow("10x10000") << QSize(10, 10000) << QSize(1, 256);
        QTest::newRow("300x300") << QSize(300, 300) << QSize(256, 256);
        QTest::newRow("300x200") << QSize(300, 200) << QSize(256, 170);
        QTest::newRow("100x50") << QSize(100, 50) << QSize(100, 50);
        QTest::newRow("1x1") << QSize(1, 1) << QSize(1, 1);
        QTest::newRow("256x256") << QSize(256, 256) << QSize(256, 256);
        QTest::newRow("257x256") << QSize(257, 256) << QSize(256, 255);
        // Pictures that already fit keep their size; floating point would shrink them.
        QTest::newRow("9x7 fits") << QSize(9, 7) << QSize(9, 7);
        QTest::newRow("15x22 fits") << QSize(15, 22) << QSize(15, 22);
        QTest::newRow("384x279") << QSize(384, 279) << QSize(256, 186);
    }
    void fitted_size() {
        QFETCH(QSize, picture);
        QFETCH(QSize, expected);
        QCOMPARE(fitted_image_size(picture), expected);
        // The whole chain gives BMPs of that size, as their headers say.
        const ConvertedPicture out = convert_picture(encode(solid(picture.width(), picture.height(), Qt::gray), "png"));
        QCOMPARE(QSize(out.width, out.height), expected);
        for (const QByteArray &bmp : {out.greyscale_bmp, out.dithered_bmp}) {
            QCOMPARE(int(u32_at(bmp, 18)), expected.width());
            QCOMPARE(int(u32_at(bmp, 22)), expected.height());
        }
    }

    // ---- BMP layout --------------------------------------------------------
    void bmp_greyscale_bytes() {
        const GreyImage grey{3, 2, {10, 20, 30, 40, 50, 60}};
        const QByteArray bmp = encode_bmp_greyscale(grey);
        QByteArray expected = QByteArray::fromHex(
            "424d"       // "BM"
            "3e040000"   // file size 14 + 40 + 1024 + 8 = 1086
            "00000000"   // reserved
            "36040000"   // pixel data at 1078
            "28000000"   // information header size 40
            "03000000"   // width 3
            "02000000"   // height 2 (bottom row first)
            "0100"       // planes
            "0800"       // 8 bits per pixel
            "00000000"   // no compression
            "08000000"   // pixel data size: 2 rows of 4 bytes
            "00000000"   // horizontal resolution
            "00000000"   // vertical resolution
            "00010000"   // 256 colours used
            "00010000"); // 256 important
        for (int i = 0; i < 256; ++i) expected += QByteArray(3, char(i)) + '\0';
        expected += QByteArray::fromHex("28323c00" "0a141e00");  // bottom row 40 50 60, top row 10 20 30, padded
        QCOMPARE(bmp.toHex(), expected.toHex());

        // An independent reader sees the same grey levels.
        const QImage back = QImage::fromData(bmp, "BMP");
        QCOMPARE(back.size(), QSize(3, 2));
        QCOMPARE(qGray(back.pixel(0, 0)), 10);
        QCOMPARE(qGray(back.pixel(2, 1)), 60);
    }

    void bmp_bilevel_bytes() {
        BitImage bits{10, 2, {}};
        bits.bits = {1, 0, 1, 0, 1, 0, 1, 0, 1, 0,   // top row: white at even x
                     1, 1, 1, 1, 1, 1, 1, 1, 1, 0};  // bottom row: last pixel black
        const QByteArray bmp = encode_bmp_bilevel(bits);
        const QByteArray expected = QByteArray::fromHex(
            "424d" "46000000" "00000000" "3e000000"  // file size 70, pixels at 62
            "28000000" "0a000000" "02000000" "0100" "0100" "00000000" "08000000"
            "00000000" "00000000" "02000000" "02000000"
            "00000000" "ffffff00"                     // palette: black, white
            "ff800000"                                // bottom row 1111111110, padded to 4
            "aa800000");                              // top row 1010101010
        QCOMPARE(bmp.toHex(), expected.toHex());

        const QImage back = QImage::fromData(bmp, "BMP");
        QCOMPARE(back.size(), QSize(10, 2));
        QCOMPARE(back.pixelColor(0, 0), QColor(Qt::white));
        QCOMPARE(back.pixelColor(1, 0), QColor(Qt::black));
        QCOMPARE(back.pixelColor(9, 1), QColor(Qt::black));
        QCOMPARE(back.pixelColor(8, 1), QColor(Qt::white));
    }

    // ---- luma ----------------------------------------------------------------
    void luma_rounding_data() {
        QTest::addColumn<QColor>("colour");
        QTest::addColumn<int>("grey");
        QTest::newRow("black") << QColor(0, 0, 0) << 0;
        QTest::newRow("white") << QColor(255, 255, 255) << 255;
        QTest::newRow("0.299 rounds down") << QColor(1, 0, 0) << 0;
        QTest::newRow("0.598 rounds up") << QColor(2, 0, 0) << 1;
        QTest::newRow("28.5 rounds half up") << QColor(0, 0, 250) << 29;
        QTest::newRow("pure red 76.245") << QColor(255, 0, 0) << 76;
        QTest::newRow("pure green 149.685") << QColor(0, 255, 0) << 150;
        QTest::newRow("mixed 140.75") << QColor(100, 150, 200) << 141;
    }
    void luma_rounding() {
        QFETCH(QColor, colour);
        QFETCH(int, grey);
        QCOMPARE(int(luma_601(colour.red(), colour.green(), colour.blue())), grey);
        // Through decoding, compositing and resampling at unchanged size too.
        const ConvertedPicture out = convert_picture(encode(solid(3, 2, colour), "png"));
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) QCOMPARE(bmp8_pixel(out.greyscale_bmp, x, y), grey);
    }

    // ---- dithering -----------------------------------------------------------
    void dithering() {
        const auto flat = [](int w, int h, std::uint8_t level) {
            return GreyImage{w, h, std::vector<std::uint8_t>(std::size_t(w) * h, level)};
        };
        const BitImage black = dither_floyd_steinberg(flat(7, 5, 0));
        const BitImage white = dither_floyd_steinberg(flat(7, 5, 255));
        QVERIFY(std::all_of(black.bits.begin(), black.bits.end(), [](auto b) { return b == 0; }));
        QVERIFY(std::all_of(white.bits.begin(), white.bits.end(), [](auto b) { return b == 1; }));

        // The error of a dark pixel carries to its right neighbour: 100 -> black
        // (error +100, 7/16 goes right), 100 + 44 -> white (error -111), 100 - 49 -> black.
        const BitImage row = dither_floyd_steinberg(GreyImage{3, 1, {100, 100, 100}});
        QCOMPARE(row.bits, (std::vector<std::uint8_t>{0, 1, 0}));

        // ... and downwards: under a black pixel of 100 (the 5/16 share, 31) the
        // 110 below becomes 141 -> white, and 1/16 reaches the diagonal.
        const BitImage column = dither_floyd_steinberg(GreyImage{1, 2, {100, 110}});
        QCOMPARE(column.bits, (std::vector<std::uint8_t>{0, 1}));

        // Diffusion keeps the mean: a flat grey gives its share of white pixels.
        for (const int level : {32, 64, 128, 200}) {
            const BitImage field = dither_floyd_steinberg(flat(64, 64, std::uint8_t(level)));
            const double white_share =
                double(std::count(field.bits.begin(), field.bits.end(), 1)) / field.bits.size();
            QVERIFY2(std::abs(white_share - level / 255.0) < 0.02, qPrintable(QString::number(level)));
        }
        // Mid grey spreads evenly: no run of one colour longer than two pixels in a row.
        const BitImage mid = dither_floyd_steinberg(flat(64, 64, 128));
        for (int y = 1; y < 64; ++y)
            for (int x = 2; x < 64; ++x)
                QVERIFY(!(mid.at(x, y) == mid.at(x - 1, y) && mid.at(x - 1, y) == mid.at(x - 2, y)));
    }

    // ---- compositing -----------------------------------------------------------
    void transparency_over_white_data() {
        QTest::addColumn<QByteArray>("png");
        QImage clear = solid(5, 4, Qt::transparent, QImage::Format_ARGB32);
        QTest::newRow("rgba") << encode(clear, "png");
        QImage indexed(5, 4, QImage::Format_Indexed8);
        indexed.setColorTable({qRgba(0, 0, 0, 0), qRgb(0, 0, 0)});
        indexed.fill(0);
        QTest::newRow("palette") << encode(indexed, "png");
    }
    void transparency_over_white() {
        // Fully transparent: white in both variants.
        QFETCH(QByteArray, png);
        const ConvertedPicture clear = convert_picture(png);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) {
                QCOMPARE(bmp8_pixel(clear.greyscale_bmp, x, y), 255);
                QCOMPARE(bmp1_pixel(clear.dithered_bmp, x, y), 1);
            }
    }
    void half_transparency_blends_with_white() {
        QImage mixed(3, 1, QImage::Format_ARGB32);
        mixed.setPixel(0, 0, qRgba(0, 0, 0, 128));
        mixed.setPixel(1, 0, qRgba(0, 0, 0, 255));
        mixed.setPixel(2, 0, qRgba(200, 100, 50, 255));
        const ConvertedPicture half = convert_picture(encode(mixed, "png"));
        QCOMPARE(bmp8_pixel(half.greyscale_bmp, 0, 0), 127);
        QCOMPARE(bmp8_pixel(half.greyscale_bmp, 1, 0), 0);  // opaque pixels stay as they are
        QCOMPARE(bmp8_pixel(half.greyscale_bmp, 2, 0), int(luma_601(200, 100, 50)));
    }

    // The stored pixel grid is used as it is: an orientation tag does not turn it.
    void orientation_not_applied() {
        QImage wide = solid(40, 20, Qt::white);
        for (int y = 0; y < 20; ++y) wide.setPixel(0, y, qRgb(0, 0, 0));  // dark left column
        // An Exif block right after the start marker: orientation 6 (turn 90 degrees).
        QByteArray jpeg = encode(wide, "jpeg", 95);
        jpeg.insert(2, QByteArray::fromHex("ffe10022" "457869660000"  // APP1, length 34, "Exif\0\0"
                                           "4d4d002a00000008"          // big-endian TIFF header, IFD at 8
                                           "0001" "011200030000000100060000" "00000000"));
        {
            // The fixture really carries the tag: a reader that applies it turns the picture.
            QBuffer in(&jpeg);
            in.open(QIODevice::ReadOnly);
            QImageReader rotating(&in);
            rotating.setAutoTransform(true);
            QCOMPARE(rotating.read().size(), QSize(20, 40));
        }
        const ConvertedPicture out = convert_picture(jpeg);
        QCOMPARE(QSize(out.width, out.height), QSize(40, 20));
        QVERIFY(bmp8_pixel(out.greyscale_bmp, 0, 10) < 64);
        QVERIFY(bmp8_pixel(out.greyscale_bmp, 39, 10) > 192);
    }

    // ---- resampling ------------------------------------------------------------
    void resampling_is_catmull_rom() {
        // At unchanged size the resampler gives the picture back exactly.
        PixelImage noise(23, 17, 4);
        QRandomGenerator rng(7);
        for (std::size_t i = 0; i < noise.byte_count(); ++i) noise.bits()[i] = std::uint8_t(i % 4 == 3 ? 255 : rng.bounded(256));
        const PixelImage same = resize_bicubic(noise, QSize(23, 17));
        QVERIFY(std::equal(noise.bits(), noise.bits() + noise.byte_count(), same.bits()));

        // Doubling a step edge follows the Catmull-Rom kernel, overshoot included
        // (a linear filter would stay within 64..192).
        PixelImage step(8, 1, 1);
        for (int x = 0; x < 8; ++x) step.bits()[x] = x < 4 ? 64 : 192;
        const PixelImage doubled = resize_bicubic(step, QSize(16, 1));
        const auto kernel = [](double t) {
            t = std::abs(t);
            return t < 1 ? 1.5 * t * t * t - 2.5 * t * t + 1 : t < 2 ? -0.5 * t * t * t + 2.5 * t * t - 4 * t + 2 : 0.0;
        };
        for (int x = 0; x < 16; ++x) {
            const double centre = (x + 0.5) / 2 - 0.5;
            double sum = 0;
            for (int k = int(std::floor(centre)) - 1; k <= int(std::floor(centre)) + 2; ++k)
                sum += kernel(centre - k) * (std::clamp(k, 0, 7) < 4 ? 64 : 192);
            QVERIFY2(std::abs(doubled.bits()[x] - sum) <= 1.0, qPrintable(QString::number(x)));
        }
        QVERIFY(doubled.bits()[6] < 64);
        QVERIFY(doubled.bits()[9] > 192);

        // A grey picture resampled as one channel gives the levels it gives as
        // three equal channels (grey pictures take the one-channel way).
        PixelImage grey(37, 29, 1), rgb(37, 29, 4);
        for (int i = 0; i < 37 * 29; ++i) {
            const auto level = std::uint8_t(rng.bounded(256));
            grey.bits()[i] = level;
            std::fill_n(rgb.bits() + 4 * i, 3, level);
            rgb.bits()[4 * i + 3] = 255;
        }
        for (const QSize size : {QSize(11, 9), QSize(30, 7), QSize(64, 40)}) {
            const PixelImage one = resize_bicubic(grey, size), three = resize_bicubic(rgb, size);
            for (int i = 0; i < size.width() * size.height(); ++i)
                for (int k = 0; k < 3; ++k) QCOMPARE(int(three.bits()[4 * i + k]), int(one.bits()[i]));
        }
    }

    // JPEGs are decoded at a reduced scale where that helps, never smaller than
    // the fitted size. The result stays within one grey level (mean) of a
    // full decode by a second decoder, resized the same way.
    void reduced_decoding_matches_full_decoding_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("eighths");  // the scale the decode is expected to take
        // Tiny and extreme shapes: a side the fit brings below 16 pixels keeps
        // a margin (twice the fitted side, at least 16 pixels).
        QTest::newRow("2000x3") << QSize(2000, 3) << 6;
        QTest::newRow("3x2000") << QSize(3, 2000) << 6;
        QTest::newRow("600x5") << QSize(600, 5) << 7;
        QTest::newRow("257x257") << QSize(257, 257) << 8;
        QTest::newRow("512x9") << QSize(512, 9) << 8;
        QTest::newRow("9x7") << QSize(9, 7) << 8;
        QTest::newRow("1x1") << QSize(1, 1) << 8;
        QTest::newRow("700x17") << QSize(700, 17) << 8;
        QTest::newRow("4000x30") << QSize(4000, 30) << 5;
        QTest::newRow("2000x20") << QSize(2000, 20) << 7;
        QTest::newRow("3000x60") << QSize(3000, 60) << 3;
        QTest::newRow("2048x48") << QSize(2048, 48) << 3;
        QTest::newRow("2560x80 fitted side of 8") << QSize(2560, 80) << 2;
        QTest::newRow("2000x300 wide") << QSize(2000, 300) << 3;
        // Photo shapes: at 8 times the fitted size and more, the smallest scale
        // that covers the fitted size (1/8 for a camera's photo); below, twice
        // the fitted size, where a scale just above the fitted size would keep
        // noise the full decode's resize smooths away.
        QTest::newRow("6000x4000") << QSize(6000, 4000) << 1;
        QTest::newRow("3000x2000") << QSize(3000, 2000) << 1;
        QTest::newRow("2100x1400 just above") << QSize(2100, 1400) << 1;
        QTest::newRow("2040x1360 just below") << QSize(2040, 1360) << 3;
        QTest::newRow("1203x1601 odd sides") << QSize(1203, 1601) << 3;
        QTest::newRow("1600x1200") << QSize(1600, 1200) << 3;
        QTest::newRow("800x600") << QSize(800, 600) << 6;
        QTest::newRow("600x400") << QSize(600, 400) << 7;
        QTest::newRow("300x200") << QSize(300, 200) << 8;
    }
    void reduced_decoding_matches_full_decoding() {
        QFETCH(QSize, size);
        QFETCH(int, eighths);
        const QByteArray jpeg = encode(photo_like(size.width(), size.height(), 11), "jpeg", 90);
        const QSize target = fitted_image_size(size);
        const DecodedPicture decoded = decode_over_white(jpeg, MAX_EPUB_IMAGE_SIZE);
        QCOMPARE(decoded.full_size, size);
        const QSize scaled((size.width() * eighths + 7) / 8, (size.height() * eighths + 7) / 8);
        QCOMPARE(QSize(decoded.image.width(), decoded.image.height()), scaled);
        QVERIFY2(decoded.image.width() >= target.width() && decoded.image.height() >= target.height(),
                 "decoded smaller than the fitted size");

        const GreyImage fast = render_greyscale(jpeg);
        const GreyImage full = to_greyscale(resize_bicubic(qt_over_white(jpeg), target));
        QCOMPARE(QSize(fast.width, fast.height), target);
        double difference = 0;
        for (std::size_t i = 0; i < fast.pixels.size(); ++i) difference += std::abs(fast.pixels[i] - full.pixels[i]);
        const double mean = difference / double(fast.pixels.size());
        QVERIFY2(mean <= 1.0, qPrintable(QStringLiteral("mean difference %1 grey levels").arg(mean)));
    }

    // Every kind of PNG decodes to what Qt's reader (over white, as the
    // conversion always composited) gives, exactly: palette, grey and colour
    // at every bit depth, alpha, tRNS transparency, interlacing; a gAMA chunk
    // is not applied.
    void png_kinds_decode_as_before_data() {
        QTest::addColumn<int>("colour_type");
        QTest::addColumn<int>("depth");
        QTest::addColumn<bool>("interlaced");
        QTest::addColumn<bool>("trns");
        QTest::addColumn<bool>("gamma");
        const struct {
            const char *name;
            int type;
            std::vector<int> depths;
        } types[] = {{"grey", PNG_COLOR_TYPE_GRAY, {1, 2, 4, 8, 16}},
                     {"grey+alpha", PNG_COLOR_TYPE_GRAY_ALPHA, {8, 16}},
                     {"rgb", PNG_COLOR_TYPE_RGB, {8, 16}},
                     {"rgba", PNG_COLOR_TYPE_RGB_ALPHA, {8, 16}},
                     {"palette", PNG_COLOR_TYPE_PALETTE, {1, 2, 4, 8}}};
        for (const auto &t : types)
            for (const int depth : t.depths)
                for (const bool interlaced : {false, true})
                    for (const bool trns : {false, true}) {
                        if (trns && (t.type & PNG_COLOR_MASK_ALPHA)) continue;  // tRNS only without an alpha channel
                        if (trns && t.type == PNG_COLOR_TYPE_RGB && depth == 16) continue;  // see png_16_bit_colour_key
                        QTest::addRow("%s %d%s%s", t.name, depth, interlaced ? " interlaced" : "", trns ? " tRNS" : "")
                            << t.type << depth << interlaced << trns << false;
                    }
        QTest::newRow("rgb 8 gAMA") << int(PNG_COLOR_TYPE_RGB) << 8 << false << false << true;
        QTest::newRow("grey 8 gAMA") << int(PNG_COLOR_TYPE_GRAY) << 8 << false << false << true;
    }
    void png_kinds_decode_as_before() {
        QFETCH(int, colour_type);
        QFETCH(int, depth);
        QFETCH(bool, interlaced);
        QFETCH(bool, trns);
        QFETCH(bool, gamma);
        const QByteArray png = write_png(PngKind{colour_type, depth, interlaced, trns, gamma}, 37, 23, 5);
        const DecodedPicture ours = decode_over_white(png);
        QCOMPARE(ours.full_size, QSize(37, 23));
        QCOMPARE(ours.image.channels(), colour_type & PNG_COLOR_MASK_COLOR ? 4 : 1);
        const QString difference = first_difference(ours.image, qt_over_white(png));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // A 16-bit colour PNG with a transparent colour: that colour becomes white,
    // every other keeps its level.
    void png_16_bit_colour_key() {
        const QByteArray png = write_png(PngKind{PNG_COLOR_TYPE_RGB, 16, false, true, false}, 9, 5, 8);
        const QByteArray opaque = write_png(PngKind{PNG_COLOR_TYPE_RGB, 16, false, false, false}, 9, 5, 8);
        const PixelImage keyed = decode_over_white(png).image, plain = decode_over_white(opaque).image;
        QCOMPARE(rgb_at(keyed, 0, 0), (std::array<int, 3>{255, 255, 255}));
        int whites = 0;
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 9; ++x) {
                if (rgb_at(keyed, x, y) == rgb_at(plain, x, y)) continue;
                QCOMPARE(rgb_at(keyed, x, y), (std::array<int, 3>{255, 255, 255}));
                ++whites;
            }
        QVERIFY(whites >= 1);
    }

    // JPEGs decoded whole give what Qt's reader gives, exactly: the usual
    // subsamplings, grey, progressive, and Adobe CMYK (ink over white).
    void jpeg_kinds_decode_as_before_data() {
        QTest::addColumn<QByteArray>("jpeg");
        QTest::newRow("4:2:0") << write_jpeg(61, 43, TJPF_RGB, TJSAMP_420);
        QTest::newRow("4:2:2") << write_jpeg(61, 43, TJPF_RGB, TJSAMP_422);
        QTest::newRow("4:4:4") << write_jpeg(61, 43, TJPF_RGB, TJSAMP_444);
        QTest::newRow("grey") << write_jpeg(61, 43, TJPF_GRAY, TJSAMP_GRAY);
        QTest::newRow("progressive") << write_jpeg(61, 43, TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE);
        QTest::newRow("cmyk") << write_jpeg(61, 43, TJPF_CMYK, TJSAMP_444);
        QTest::newRow("qt writer") << encode(photo_like(70, 50, 2), "jpeg", 75);
    }
    void jpeg_kinds_decode_as_before() {
        QFETCH(QByteArray, jpeg);
        const DecodedPicture ours = decode_over_white(jpeg);
        const QString difference = first_difference(ours.image, qt_over_white(jpeg));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // ---- decoding --------------------------------------------------------------
    void decodes_by_content() {
        // The same picture as PNG and as JPEG: both decode, whatever they are called later.
        const QImage picture = solid(40, 30, QColor(30, 60, 90));
        const int grey = luma_601(30, 60, 90);
        for (const char *format : {"png", "jpeg"}) {
            const ConvertedPicture out = convert_picture(encode(picture, format, 95));
            QCOMPARE(QSize(out.width, out.height), QSize(40, 30));
            QVERIFY2(std::abs(bmp8_pixel(out.greyscale_bmp, 20, 15) - grey) <= 2, format);
        }
    }

    void undecodable_picture_fails_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("text") << QByteArray("this is no picture at all");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("truncated png") << encode(solid(64, 64, Qt::red), "png").left(40);
        QTest::newRow("svg") << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'/>");
    }
    void undecodable_picture_fails() {
        QFETCH(QByteArray, data);
        QVERIFY_THROWS_EXCEPTION(ImageConversionError, convert_picture(data));
    }

    // Damaged pictures give a picture or a clear failure, never a crash.
    void damaged_pictures_never_crash() {
        QRandomGenerator rng(2024);
        // The large JPEG takes the reduced decoding path.
        for (const auto &[format, size] : {std::pair{"png", QSize(64, 48)}, std::pair{"jpeg", QSize(64, 48)},
                                           std::pair{"jpeg", QSize(700, 500)}}) {
            const QByteArray original = encode(photo_like(size.width(), size.height(), 5), format, 80);
            for (int round = 0; round < 40; ++round) {
                QByteArray damaged = original;
                const int flips = 1 + int(rng.bounded(8));
                for (int k = 0; k < flips; ++k)
                    damaged[int(rng.bounded(quint32(damaged.size())))] = char(rng.bounded(256));
                if (round % 4 == 0) damaged.truncate(int(rng.bounded(quint32(damaged.size()))));
                try {
                    const ConvertedPicture out = convert_picture(damaged);
                    QVERIFY(out.width >= 1 && out.width <= 256 && out.height >= 1 && out.height <= 256);
                } catch (const ImageConversionError &) {
                }
            }
        }
    }

    // A JPEG cut short still gives its picture (the decoder fills the rest),
    // and the log says the data was damaged, at both decoding scales.
    void cut_jpeg_is_converted_with_a_warning() {
        const QByteArray whole = write_jpeg(3000, 2000, TJPF_RGB, TJSAMP_420);
        for (const bool reduced : {true, false}) {
            kiv::testsupport::LogCapture log;
            const ConvertedPicture out =
                convert_picture(whole.left(whole.size() * 2 / 3), PictureOptions{MAX_EPUB_IMAGE_SIZE, reduced});
            QCOMPARE(QSize(out.width, out.height), QSize(256, 170));  // trunc(256 / 1.5)
            QVERIFY2(log.contains(QStringLiteral("Damaged JPEG data")), qPrintable(log.text()));
        }
        kiv::testsupport::LogCapture log;
        convert_picture(whole);
        QVERIFY2(!log.contains(QStringLiteral("Damaged JPEG data")), qPrintable(log.text()));
    }

    void decompression_bomb_refused_data() {
        QTest::addColumn<QByteArray>("data");
        QTest::newRow("png 100000x100000") << png_declaring(100000, 100000);
        QTest::newRow("png 8000x8000") << png_declaring(8000, 8000);
        QTest::newRow("jpeg 60000x60000") << jpeg_declaring(60000, 60000);
    }
    void decompression_bomb_refused() {
        QFETCH(QByteArray, data);
        for (const bool reduced : {true, false}) {
            try {
                convert_picture(data, PictureOptions{MAX_EPUB_IMAGE_SIZE, reduced});
                QFAIL("an enormous picture was converted");
            } catch (const ImageConversionError &e) {
                // Refused from the header, before decoding (which would need gigabytes).
                QVERIFY2(QByteArray(e.what()).startsWith("Picture too large to convert: "), e.what());
            }
        }
    }

    // ---- book-level conversion ---------------------------------------------------
    void names_ids_and_rename_map() {
        auto source = std::make_shared<MapSource>();
        source->entries["OEBPS/images/pic.final.png"] = png_of(300, 200);
        EpubBook book;
        book.add_item(document_item("ch1", "text/ch1.xhtml"));
        EpubItem lazy("img7", "images/pic.final.png", "image/png", ItemKind::Image);
        lazy.set_lazy_content(source, "OEBPS/images/pic.final.png");
        book.add_item(lazy);
        book.add_item(picture_item("cover-jpg", "cover.jpg", "image/jpeg", encode(solid(600, 800, Qt::red), "jpeg", 90),
                                   ItemKind::CoverImage));
        book.add_item(picture_item("raw", "deep/er/raw", "image/png", png_of(10, 1000)));

        const ProcessedImages out = process_epub_images(book);
        QCOMPARE(book.items().size(), std::size_t(4));  // the book is not changed

        const QStringList expected_ids{"img7-greyscale", "img7-dithered", "cover-image",
                                       "cover-jpg-dithered", "raw-greyscale", "raw-dithered"};
        const QStringList expected_names{"images/pic.final-greyscale.bmp", "images/pic.final-dithered.bmp",
                                         "cover-greyscale.bmp", "cover-dithered.bmp",
                                         "deep/er/raw-greyscale.bmp", "deep/er/raw-dithered.bmp"};
        QCOMPARE(out.items.size(), std::size_t(6));
        for (std::size_t i = 0; i < out.items.size(); ++i) {
            const EpubItem &item = out.items[i];
            QCOMPARE(item.id, expected_ids[qsizetype(i)]);
            QCOMPARE(item.file_name, expected_names[qsizetype(i)]);
            QCOMPARE(item.media_type, QStringLiteral("image/bmp"));
            QCOMPARE(item.kind, ItemKind::Image);
            QVERIFY(item.properties.isEmpty());
            QVERIFY(item.content().startsWith("BM"));
            QCOMPARE(int(u32_at(item.content(), 28)) & 0xffff, i % 2 == 0 ? 8 : 1);  // bits per pixel
        }

        QCOMPARE(out.image_renames.size(), std::size_t(3));
        const ImageRename &pic = out.image_renames.at("images/pic.final.png");
        QCOMPARE(pic.greyscale, QStringLiteral("images/pic.final-greyscale.bmp"));
        QCOMPARE(pic.dithered, QStringLiteral("images/pic.final-dithered.bmp"));
        QCOMPARE(QSize(pic.width, pic.height), QSize(256, 170));
        const ImageRename &cover = out.image_renames.at("cover.jpg");
        QCOMPARE(cover.greyscale, QStringLiteral("cover-greyscale.bmp"));
        QCOMPARE(QSize(cover.width, cover.height), QSize(192, 256));
        QCOMPARE(QSize(out.image_renames.at("deep/er/raw").width, out.image_renames.at("deep/er/raw").height),
                 QSize(2, 256));
    }

    void only_png_and_jpeg_pictures_convert() {
        // A 1x1 GIF: decodable, but not a kind of picture that is converted.
        const QByteArray gif = QByteArray::fromHex("47494638396101000100800000000000ffffff2c00000000010001000002024401003b");
        QCOMPARE(QImage::fromData(gif).size(), QSize(1, 1));
        EpubBook book;
        book.add_item(picture_item("g", "anim.gif", "image/gif", gif));
        book.add_item(EpubItem("s", "logo.svg", "image/svg+xml", ItemKind::VectorImage,
                               "<svg xmlns='http://www.w3.org/2000/svg'/>"));
        book.add_item(document_item("doc", "doc.xhtml"));
        book.add_item(EpubItem("css", "style.css", "text/css", ItemKind::StyleSheet, "p{}"));
        // A PNG that the reader did not classify as a picture is not one here either.
        book.add_item(EpubItem("odd", "odd.png", "image/png", ItemKind::Unknown, png_of(4, 4)));
        const ProcessedImages out = process_epub_images(book);
        QVERIFY(out.items.empty());
        QVERIFY(out.image_renames.empty());
    }

    void mislabelled_pictures_decode_by_content() {
        EpubBook book;
        // PNG bytes called a JPEG, and JPEG bytes called a PNG.
        book.add_item(picture_item("p", "fake.jpg", "image/jpeg", png_of(30, 20, Qt::white)));
        book.add_item(picture_item("j", "fake.png", "image/png", encode(solid(20, 30, Qt::black), "jpeg", 95)));
        const ProcessedImages out = process_epub_images(book);
        QCOMPARE(out.items.size(), std::size_t(4));
        QCOMPARE(QSize(out.image_renames.at("fake.jpg").width, out.image_renames.at("fake.jpg").height), QSize(30, 20));
        QCOMPARE(bmp8_pixel(out.items[0].content(), 5, 5), 255);
        QVERIFY(bmp8_pixel(out.items[2].content(), 5, 5) <= 2);
    }

    void clashing_names_stay_distinct() {
        EpubBook book;
        book.add_item(picture_item("a1", "img/a.png", "image/png", png_of(4, 4)));
        book.add_item(picture_item("a2", "img/a.jpg", "image/jpeg", encode(solid(4, 4, Qt::gray), "jpeg")));
        book.add_item(picture_item("a3", "img/A.png", "image/png", png_of(4, 4)));  // differs only in case
        book.add_item(picture_item("c1", "c1.png", "image/png", png_of(4, 4), ItemKind::CoverImage));
        book.add_item(picture_item("c2", "c2.png", "image/png", png_of(4, 4), ItemKind::CoverImage));
        book.add_item(document_item("b-greyscale", "img/b-greyscale.bmp"));  // a kept item in the way
        book.add_item(picture_item("b", "img/b.png", "image/png", png_of(4, 4)));
        book.add_item(picture_item("a1dup", "img/a.png", "image/png", png_of(4, 4)));  // listed twice

        const ProcessedImages out = process_epub_images(book);
        QCOMPARE(out.items.size(), std::size_t(12));
        QCOMPARE(out.image_renames.size(), std::size_t(6));
        QCOMPARE(out.image_renames.at("img/a.png").greyscale, QStringLiteral("img/a-greyscale.bmp"));
        QCOMPARE(out.image_renames.at("img/a.jpg").greyscale, QStringLiteral("img/a-jpg-greyscale.bmp"));
        QCOMPARE(out.image_renames.at("img/a.jpg").dithered, QStringLiteral("img/a-jpg-dithered.bmp"));
        QCOMPARE(out.items[6].id, QStringLiteral("cover-image"));

        // No two names (in any case) and no two ids among the new items and the rest of the book.
        QSet<QString> names, ids;
        for (const EpubItem &item : out.items) {
            QVERIFY2(!names.contains(item.file_name.toLower()), qPrintable(item.file_name));
            QVERIFY2(!ids.contains(item.id), qPrintable(item.id));
            names.insert(item.file_name.toLower());
            ids.insert(item.id);
        }
        QVERIFY(!names.contains("img/b-greyscale.bmp"));
        QVERIFY(!ids.contains("b-greyscale"));
        // Every map entry names items that exist.
        for (const auto &[picture, rename] : out.image_renames) {
            QVERIFY(names.contains(rename.greyscale.toLower()));
            QVERIFY(names.contains(rename.dithered.toLower()));
        }
    }

    void order_kept_across_workers() {
        EpubBook book;
        for (int i = 0; i < 16; ++i)
            book.add_item(picture_item(QStringLiteral("p%1").arg(i), QStringLiteral("p%1.png").arg(i), "image/png",
                                       png_of(20 + 40 * i, 30)));
        const ProcessedImages out = process_epub_images(book);
        QCOMPARE(out.items.size(), std::size_t(32));
        for (int i = 0; i < 16; ++i) {
            QCOMPARE(out.items[std::size_t(2 * i)].id, QStringLiteral("p%1-greyscale").arg(i));
            QCOMPARE(int(u32_at(out.items[std::size_t(2 * i)].content(), 18)), fitted_image_size(QSize(20 + 40 * i, 30)).width());
        }
    }

    void undecodable_picture_ends_conversion() {
        EpubBook book;
        book.add_item(picture_item("ok", "ok.png", "image/png", png_of(8, 8)));
        book.add_item(picture_item("bad", "images/bad.png", "image/png", "garbage, not a picture"));
        try {
            process_epub_images(book);
            QFAIL("a broken picture was converted");
        } catch (const ImageConversionError &e) {
            QVERIFY2(QByteArray(e.what()).contains("images/bad.png"), e.what());
        }
        // An unreadable archive entry surfaces as the reader's failure.
        auto source = std::make_shared<MapSource>();
        EpubBook missing;
        EpubItem lazy("gone", "gone.png", "image/png", ItemKind::Image);
        lazy.set_lazy_content(source, "gone.png");
        missing.add_item(lazy);
        QVERIFY_THROWS_EXCEPTION(EpubError, process_epub_images(missing));
    }
};

QTEST_GUILESS_MAIN(TestEpubImages)
#include "test_epub_images.moc"
