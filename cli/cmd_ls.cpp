// kiv-book ls: the names in one folder of the device, one per line, or with
// --json one array of names.
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/json_output.h"

namespace kiv::cli {
namespace {

constexpr int kListWaitMs = 15000;

int run_ls(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("List the files in a folder of the Kiv Reader"));
    add_device_options(parser);
    add_json_option(parser);
    parser.add_positional(QStringLiteral("DIR"), QStringLiteral("the device folder to list (default: /)"), false, true);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const QString dir = parsed->has(QStringLiteral("DIR")) ? parsed->value(QStringLiteral("DIR")) : QStringLiteral("/");
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    DeviceSession session(port);
    if (!session.require_device()) return 1;
    const auto future = session.client().commands().file_list(dir);
    wait_for_future(future, kListWaitMs);
    const auto names = future_value(future);
    if (!names) {
        print_line(QStringLiteral("Error: Could not list %1.").arg(dir), true);
        return 1;
    }
    // The device answers an unknown folder like an empty one: no names.
    if (parsed->flag(QStringLiteral("json"))) {
        print_line(QString::fromLatin1(json_array_of_texts(*names)));
        return 0;
    }
    // Names are device text: print_line escapes their controls.
    for (const QString &name : *names) print_line(name);
    return 0;
}

const CommandRegistration registration({QStringLiteral("ls"), QStringLiteral("list the files in a device folder"),
                                        40, run_ls});

}  // namespace
}  // namespace kiv::cli
