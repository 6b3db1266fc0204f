// kiv-book upload: sends books to the device one after another, through the
// same upload procedure and with the same messages as the window. One result
// line per book on standard output (or one JSON document with --json).
#include "cli/book_upload.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/json_output.h"
#include "src/epub/transfer.h"
#include "src/logging_config/logging_config.h"

namespace kiv::cli {
namespace {

int run_upload(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Upload EPUB books to the Kiv Reader, one after another"));
    add_device_options(parser);
    add_json_option(parser);
    parser.add_positional(QStringLiteral("BOOK"), QStringLiteral("EPUB files to upload"), true);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);
    auto log = get_logger("cli.cmd_upload");

    const QStringList books = parsed->lists.at(QStringLiteral("BOOK"));
    const bool json = parsed->flag(QStringLiteral("json"));
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    ProgressDisplay progress(ProgressDisplay::mode_for(quiet_option(*parsed, context)));
    DeviceSession session(port);
    if (!session.require_device()) return 1;

    std::vector<BookResult> results;
    for (const QString &book : books) {
        if (!session.wait_connected())
            log->warn("No Kiv Reader connected within {} seconds", kDeviceWaitMs / 1000);
        results.push_back(upload_one_book(session, progress, book));
        if (!json) print_line(book_result_line(results.back()));
        if (!results.back().report.success()) continue;
        // The device restarts after every book it took; wait for it to return.
        if (session.wait_back_after_restart())
            log->info("Kiv Reader reconnected after its restart");
        else
            log->warn("The Kiv Reader did not come back within {} seconds of its restart", kDeviceWaitMs / 1000);
    }
    if (json) print_text(QString::fromLatin1(upload_results_json(results)));
    for (const BookResult &result : results)
        if (!result.report.success()) return 1;
    return 0;
}

const CommandRegistration registration({QStringLiteral("upload"),
                                        QStringLiteral("prepare books and send them to the device"), 20,
                                        run_upload});

}  // namespace
}  // namespace kiv::cli
