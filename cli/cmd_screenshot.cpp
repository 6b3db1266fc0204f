// kiv-book screenshot: the device's screen as a 256 by 256 PNG with one bit
// per pixel, in the colours the window's mirror view uses.
#include <cstring>

#include <QImage>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"

namespace kiv::cli {
namespace {

constexpr int kScreenSide = 256;
constexpr int kRowBytes = kScreenSide / 8;
constexpr int kScreenBytes = kRowBytes * kScreenSide;
constexpr int kScreenshotWaitMs = 60000;

// 256 rows of 32 bytes, top row first, the leftmost pixel in the most
// significant bit; a 0 bit is dark, a 1 bit light.
QImage screen_image(const QByteArray &bytes) {
    QImage image(kScreenSide, kScreenSide, QImage::Format_Mono);
    image.setColorTable({qRgb(40, 40, 40), qRgb(230, 230, 230)});
    for (int y = 0; y < kScreenSide; ++y)
        std::memcpy(image.scanLine(y), bytes.constData() + y * kRowBytes, kRowBytes);
    return image;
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
    const auto future = session.client().get_screenshot();
    wait_for_future(future, kScreenshotWaitMs);
    const auto bytes = future_value(future).value_or(QByteArray());
    if (bytes.size() < kScreenBytes) {
        print_text(QStringLiteral("Error: Failed to get a screenshot (%1 of %2 bytes).\n").arg(bytes.size()).arg(kScreenBytes),
                   true);
        return 1;
    }
    if (!screen_image(bytes).save(out, "PNG")) {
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
