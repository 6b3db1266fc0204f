// kiv-book ls: the names in one folder of the device, one per line.
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"

namespace kiv::cli {
namespace {

constexpr int kListWaitMs = 15000;

int run_ls(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("List the files in a folder of the Kiv Reader"));
    add_log_level_option(parser);
    add_port_option(parser);
    parser.add_positional(QStringLiteral("DIR"), QStringLiteral("the device folder to list (default: /)"), false, true);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const QString dir = parsed->has(QStringLiteral("DIR")) ? parsed->value(QStringLiteral("DIR")) : QStringLiteral("/");
    DeviceSession session(port_option(*parsed));
    if (!session.require_device()) return 1;
    const auto future = session.client().file_list(dir);
    wait_for_future(future, kListWaitMs);
    const auto names = future_value(future);
    if (!names) {
        print_text(QStringLiteral("Error: Could not list %1.\n").arg(dir), true);
        return 1;
    }
    // The device answers an unknown folder like an empty one: no names.
    for (const QString &name : *names) print_line(name);
    return 0;
}

const CommandRegistration registration({QStringLiteral("ls"), QStringLiteral("list the files in a device folder"),
                                        40, run_ls});

}  // namespace
}  // namespace kiv::cli
