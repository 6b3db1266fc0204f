// kiv-book get: downloads one file from the device, checked by its SHA-256.
#include <QSaveFile>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/progress_display.h"

namespace kiv::cli {
namespace {

int run_get(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Download a file from the Kiv Reader"));
    add_device_options(parser);
    parser.add_positional(QStringLiteral("NAME"), QStringLiteral("the file's name on the device"));
    parser.add_positional(QStringLiteral("OUT"), QStringLiteral("where to write it"));
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const QString name = parsed->value(QStringLiteral("NAME"));
    const QString out = parsed->value(QStringLiteral("OUT"));
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    DeviceSession session(port);
    if (!session.require_device()) return 1;

    // The bytes go to the file as they arrive; it takes its name only once
    // the whole file has come and its digest matched.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly)) {
        print_line(QStringLiteral("Error: Could not write %1. %2").arg(out, file.errorString()), true);
        return 1;
    }
    ProgressDisplay progress(ProgressDisplay::mode_for(quiet_option(*parsed, context)));
    progress.begin(QStringLiteral("Getting ") + name);
    // The download bounds its own waits; the future always completes.
    const auto future =
        session.client().files().file_get_to(name, &file, [&progress](int percent) { progress.update(percent); });
    wait_for_future(future, -1);
    progress.end();
    const auto complete = future_value(future);
    if (!complete) {
        const QString why = session.client().files().last_download_failure();
        print_line(why.isEmpty() ? QStringLiteral("Error: Could not get %1.").arg(name)
                                 : QStringLiteral("Error: Could not get %1. (%2)").arg(name, why),
                   true);
        return 1;
    }
    if (!*complete) {
        // A digest mismatch: nothing damaged is left under the name.
        print_line(QStringLiteral("Error: %1 arrived empty or damaged (checksum mismatch); nothing written.").arg(name),
                   true);
        return 1;
    }
    const qint64 size = file.pos();
    if (!file.commit()) {
        print_line(QStringLiteral("Error: Could not write %1. %2").arg(out, file.errorString()), true);
        return 1;
    }
    print_line(QStringLiteral("Saved %1 (%2 bytes) to %3").arg(name).arg(size).arg(out));
    return 0;
}

const CommandRegistration registration({QStringLiteral("get"), QStringLiteral("download a file from the device"),
                                        50, run_get});

}  // namespace
}  // namespace kiv::cli
