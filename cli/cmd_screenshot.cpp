// kiv-book screenshot: the device's screen as a 256 by 256 PNG with one bit
// per pixel, in the colours the window's mirror view uses.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <QFile>
#include <png.h>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"

namespace kiv::cli {
namespace {

constexpr int kScreenSide = 256;
constexpr int kRowBytes = kScreenSide / 8;
constexpr int kScreenBytes = kRowBytes * kScreenSide;
constexpr int kScreenshotWaitMs = 60000;

// The screen as a PNG: 256 rows of 32 bytes, top row first, the leftmost
// pixel in the most significant bit, as the device sends them; a 0 bit is
// dark, a 1 bit light (a two-colour palette). Written by libpng, which
// reports errors by longjmp: nothing here needs destroying when it does.
bool write_screen_png(const QByteArray &bytes, const QString &path) {
    std::FILE *file = std::fopen(QFile::encodeName(path).constData(), "wb");
    if (!file) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool ok = false;
    if (info && !setjmp(png_jmpbuf(png))) {
        png_init_io(png, file);
        png_set_IHDR(png, info, kScreenSide, kScreenSide, 1, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_color palette[2] = {{40, 40, 40}, {230, 230, 230}};
        png_set_PLTE(png, info, palette, 2);
        png_write_info(png, info);
        for (int y = 0; y < kScreenSide; ++y)
            png_write_row(png, reinterpret_cast<png_const_bytep>(bytes.constData() + y * kRowBytes));
        png_write_end(png, nullptr);
        ok = true;
    }
    png_destroy_write_struct(&png, &info);
    return std::fclose(file) == 0 && ok;
}

int run_screenshot(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Save the Kiv Reader's screen as a PNG picture"));
    add_device_options(parser);
    parser.add_positional(QStringLiteral("OUT"), QStringLiteral("the PNG file to write"));
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const QString out = parsed->value(QStringLiteral("OUT"));
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    DeviceSession session(port);
    if (!session.require_device()) return 1;
    const auto future = session.client().commands().get_screenshot();
    wait_for_future(future, kScreenshotWaitMs);
    const auto bytes = future_value(future).value_or(QByteArray());
    if (bytes.size() < kScreenBytes) {
        print_text(QStringLiteral("Error: Failed to get a screenshot (%1 of %2 bytes).\n").arg(bytes.size()).arg(kScreenBytes),
                   true);
        return 1;
    }
    if (!write_screen_png(bytes, out)) {
        print_line(QStringLiteral("Error: Could not write %1.").arg(out), true);
        return 1;
    }
    print_line(QStringLiteral("Saved screenshot to %1").arg(out));
    return 0;
}

const CommandRegistration registration({QStringLiteral("screenshot"),
                                        QStringLiteral("save the device's screen as a PNG"), 60, run_screenshot});

}  // namespace
}  // namespace kiv::cli
