// kiv-book history: what was sent to which device, newest first, as lines or
// as one JSON document.
#include <QDir>

#include "cli/commands.h"
#include "cli/common.h"
#include "cli/json_output.h"
#include "src/app_main/startup.h"
#include "src/history/upload_history.h"

namespace kiv::cli {
namespace {

// "2024-05-01 14:03  sent    KIVSIM0001  Title by Author (file.epub)", and
// for a failure the message after a colon.
QString to_line(const HistoryEntry &e) {
    // "sent" is padded to the width of "failed" so the columns line up. The time is shown in local
    // time, and an empty device reads "(unknown device)".
    QString line = e.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")) + QStringLiteral("  ") +
                   (e.sent ? QStringLiteral("sent  ") : QStringLiteral("failed")) + QStringLiteral("  ") +
                   (e.device.isEmpty() ? QStringLiteral("(unknown device)") : e.device) + QStringLiteral("  ") +
                   e.title + QStringLiteral(" by ") + e.author + QStringLiteral(" (") + e.file_name +
                   QLatin1Char(')');
    // Only failures get their message appended; a sent entry ends at the closing parenthesis.
    if (!e.sent) line += QStringLiteral(": ") + e.message;
    return line;
}

int run_history(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("List the books sent to Kiv Readers, newest first"));
    add_log_level_option(parser);
    add_verbosity_options(parser);
    parser.add_flag(QStringLiteral("--json"), QStringLiteral("Print one JSON document instead of lines"));
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    // The history lives under the application data folder in the user's home directory and is only
    // read here.
    const UploadHistory history(UploadHistory::path_in(app_data_dir(QDir::homePath())));
    const auto listing = history.entries();
    if (!listing.ok) {
        // A listing that cannot be read ends the command with status 1 and prints its error as an
        // error line.
        print_line(QStringLiteral("Error: Upload history unavailable (%1).").arg(listing.error), true);
        return 1;
    }
    if (parsed->flag(QStringLiteral("json"))) {
        // With --json, the whole listing goes out as one document through print_text instead of
        // one line per entry.
        print_text(QString::fromLatin1(history_json(listing.entries)));
        return 0;
    }
    // Lines are printed in the order entries() gives them.
    for (const HistoryEntry &e : listing.entries) print_line(to_line(e));
    return 0;
}

const CommandRegistration registration({QStringLiteral("history"),
                                        QStringLiteral("list the books sent, newest first"), 25, run_history});

}  // namespace
}  // namespace kiv::cli
