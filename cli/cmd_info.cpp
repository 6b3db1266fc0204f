// kiv-book info: the device information, one "key: value" line per entry in
// the order the device gave them, or with --json one object in that order.
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/json_output.h"
#include "src/upload/upload_words.h"

namespace kiv::cli {
namespace {

// The device answers within its own 10-second time-out; a little more here.
constexpr int kInfoWaitMs = 15000;

int run_info(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Show the Kiv Reader's device information"));
    add_device_options(parser);
    add_json_option(parser);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    DeviceSession session(port);
    if (!session.require_device()) return 1;
    const auto future = session.client().commands().get_device_info();
    wait_for_future(future, kInfoWaitMs);
    const auto info = future_value(future);
    if (!info || info->isEmpty()) {
        print_line(failure_message(UploadReason(Cause::InfoEmpty)), true);
        return 1;
    }
    if (parsed->flag(QStringLiteral("json"))) {
        print_line(QString::fromLatin1(json_object_of_texts(info->items())));
        return 0;
    }
    // Device text is shown, never obeyed: print_line escapes its controls.
    for (const auto &[key, value] : info->items())
        print_line(key + QStringLiteral(": ") + value);
    return 0;
}

const CommandRegistration registration({QStringLiteral("info"), QStringLiteral("show the device information"), 30,
                                        run_info});

}  // namespace
}  // namespace kiv::cli
