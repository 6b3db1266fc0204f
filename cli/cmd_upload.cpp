// kiv-book upload: sends books to the device one after another, through the
// same upload procedure and with the same messages as the window.
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "src/epub/transfer.h"
#include "src/logging_config/logging_config.h"

namespace kiv::cli {
namespace {

int run_upload(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Upload EPUB books to the Kiv Reader, one after another"));
    add_log_level_option(parser);
    add_port_option(parser);
    parser.add_positional(QStringLiteral("BOOK"), QStringLiteral("EPUB files to upload"), true);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);
    auto log = get_logger("cli.cmd_upload");

    const QStringList books = parsed->lists.at(QStringLiteral("BOOK"));
    ProgressDisplay progress(ProgressDisplay::stdout_is_terminal());
    DeviceSession session(port_option(*parsed));
    session.on_progress([&progress](int percent) { progress.update(percent); });

    int failures = 0;
    for (const QString &book : books) {
        if (!session.wait_connected())
            log->warn("No Kiv Reader connected within {} seconds", kDeviceWaitMs / 1000);
        progress.begin(QStringLiteral("Uploading ") + book);
        const QString message = process_and_transfer_epub(book, session.client());
        progress.end();
        print_line(message);
        if (message != upload_message::kSuccess) {
            ++failures;
            continue;
        }
        // The device restarts after every book it took; wait for it to return.
        if (session.wait_back_after_restart())
            log->info("Kiv Reader reconnected after its restart");
        else
            log->warn("The Kiv Reader did not come back within {} seconds of its restart", kDeviceWaitMs / 1000);
    }
    return failures == 0 ? 0 : 1;
}

const CommandRegistration registration({QStringLiteral("upload"),
                                        QStringLiteral("prepare books and send them to the device"), 20,
                                        run_upload});

}  // namespace
}  // namespace kiv::cli
