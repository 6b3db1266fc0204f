// kiv-book flash: brings the device's firmware up to the shipped firmware
// package (or the one given with --package) through esptool, showing esptool's
// progress as a bar, and waits for the device to come back afterwards.
#include <QFileInfo>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/progress_display.h"
#include "src/base/control_escape.h"
#include "src/firmware/firmware.h"
#include "src/firmware/tool_settings.h"
#include "src/logging_config/logging_config.h"

namespace kiv::cli {
namespace {

int run_flash(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Update the Kiv Reader's firmware with esptool"));
    add_device_options(parser);
    parser.add_option(QStringLiteral("--package"), QStringLiteral("ZIP"),
                      QStringLiteral("the firmware package to flash (default: the one shipped with the application)"));
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);
    auto log = get_logger("cli.cmd_flash");

    // The package and esptool are checked before any device is looked for
    // (and the client checks them again before PROGRAM).
    if (parsed->has(QStringLiteral("package"))) {
        const QFileInfo package(parsed->value(QStringLiteral("package")));
        if (!package.isFile()) {
            print_line(QStringLiteral("Error: No firmware package at %1.").arg(package.filePath()), true);
            return 1;
        }
        set_firmware_package(package.absoluteFilePath());
    } else if (!firmware_package()) {
        print_line(QStringLiteral("Error: No single firmware package in %1.").arg(firmware_folder()), true);
        return 1;
    }
    const QString package = *firmware_package();
    const QString problem = firmware_package_problem(package);
    if (!problem.isEmpty()) {
        print_text(QStringLiteral("Error: The firmware package %1 cannot be used: %2.\n")
                       .arg(escape_control_characters(package), problem),
                   true);
        return 1;
    }
    if (!find_tool_program(Tool::Esptool)) {
        print_text(QStringLiteral("Error: esptool was not found; install it or name its program in %1.\n")
                       .arg(tool_environment_variable(Tool::Esptool)),
                   true);
        return 1;
    }

    ProgressDisplay progress(ProgressDisplay::mode_for(quiet_option(*parsed, context)));
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    DeviceSession session(port);
    session.on_progress([&progress](int percent) { progress.update(percent); });
    if (!session.require_device()) return 1;

    progress.begin(QStringLiteral("Flashing firmware"));
    // The update bounds its own waits (the programming port, esptool's end).
    const auto future = session.client().firmware().update_firmware();
    wait_for_future(future, -1);
    progress.end();
    if (future.resultCount() == 0 || !future.result().has_value()) {
        print_text(QStringLiteral("Error: The Kiv Reader's programming port did not appear.\n"), true);
        return 1;
    }
    if (!*future.result()) {
        print_text(QStringLiteral("Error: Firmware update failed.\n"), true);
        return 1;
    }
    print_line(QStringLiteral("Firmware is up to date."));
    if (session.wait_connected())
        log->info("Kiv Reader reconnected after the firmware update");
    else
        log->warn("The Kiv Reader did not come back within {} seconds of the update", kDeviceWaitMs / 1000);
    return 0;
}

const CommandRegistration registration({QStringLiteral("flash"),
                                        QStringLiteral("update the device's firmware with esptool"), 70, run_flash});

}  // namespace
}  // namespace kiv::cli
