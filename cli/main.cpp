// kiv-book: the command-line twin of the uploader window, for scripting, batch
// work and machines without a display. Parses the tool's own options and hands
// the rest of the command line to the chosen sub-command.
#include <csignal>
#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>

#include "cli/commands.h"
#include "cli/common.h"
#include "src/cli_args/arg_parser.h"
#include "src/version/app_version.h"

namespace kiv::cli {

namespace {

// Names are padded to 22 columns but not cut, so a name of 22 or more characters runs straight
// into its summary.
QString command_list(const std::vector<Command> &commands, const QString &prog) {
    QString text = QStringLiteral("\ncommands:\n");
    for (const auto &c : commands) text += QStringLiteral("  ") + c.name.leftJustified(22) + c.summary + QLatin1Char('\n');
    text += QStringLiteral("\n\"%1 COMMAND --help\" describes one command.\n").arg(prog);
    return text;
}

// --version among the tool's own options (before the sub-command word).
bool asks_for_version(const QStringList &args) {
    // Only the tool's leading option words are scanned: the first word not starting with '-' is
    // the command word, so in "kiv-book upload --version" the flag is left to the command. The
    // value after --log-level is skipped, so "--log-level --version" returns false.
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString &word = args[i];
        if (word == QLatin1String("--version")) return true;
        if (word == QLatin1String("--log-level")) {
            ++i;
            continue;
        }
        if (!word.startsWith(QLatin1Char('-'))) return false;
    }
    return false;
}

// The words after the command word are not parsed here; they reach the command through
// parsed.remaining.
kiv::ArgParser tool_parser(const QString &prog, const std::vector<Command> &commands) {
    QStringList names;
    for (const auto &c : commands) names << c.name;
    kiv::ArgParser parser(prog, QStringLiteral("Prepare EPUB books for the Kiv Reader and upload them to it"));
    add_log_level_option(parser);
    add_verbosity_options(parser);
    parser.add_flag(QStringLiteral("--version"), QStringLiteral("show the version and exit"));
    parser.add_positional(QStringLiteral("command"), QStringLiteral("one of: ") + names.join(QStringLiteral(", ")));
    parser.set_stop_at_positional(true);
    return parser;
}

int kiv_book_main(int argc, char *argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString prog = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    const auto commands = registered_commands();

    // --version is answered before the parser is built, so an error in any other option word
    // cannot block it.
    if (asks_for_version(args)) {
        print_line(prog + QLatin1Char(' ') + kiv::application_version());
        return 0;
    }

    const kiv::ArgParser parser = tool_parser(prog, commands);

    // The tool alone: what it can do, as a usage error.
    if (args.isEmpty()) {
        // With no arguments at all, the usage and the command list go to standard error with
        // status 2.
        print_text(parser.usage() + command_list(commands, prog), true);
        return 2;
    }

    const auto parsed = parser.parse(args);
    if (!parsed.ok) {
        QString text = parsed.output;
        // A failed parse with status 0 is a help request; only then is the command list added,
        // never to an error text.
        if (parsed.exit_code == 0) text += command_list(commands, prog);
        print_text(text, parsed.to_stderr);
        return parsed.exit_code;
    }

    const QString word = parsed.value(QStringLiteral("command"));
    const Command *chosen = nullptr;
    // The whole list is scanned, so if two commands shared a name the later one would be chosen.
    for (const auto &c : commands)
        if (c.name == word) chosen = &c;
    if (!chosen) {
        QStringList quoted;
        for (const auto &c : commands) quoted << QLatin1Char('\'') + c.name + QLatin1Char('\'');
        print_text(parser.error_text(QStringLiteral("argument command: invalid choice: '%1' (choose from %2)")
                                         .arg(word, quoted.join(QStringLiteral(", ")))),
                   true);
        return 2;
    }

    // An interrupt from the terminal ends the tool at once.
    std::signal(SIGINT, SIG_DFL);
    // The application object is made only once a valid command is chosen, so help, version and
    // errors return before any of it is set up.
    QCoreApplication app(argc, argv);
    CommandContext context{prog + QLatin1Char(' ') + chosen->name, parsed.remaining,
                           parsed.value(QStringLiteral("log_level")), parsed.flag(QStringLiteral("quiet")),
                           parsed.flag(QStringLiteral("verbose"))};
    // finish_output runs after the command returns, and the command's status becomes the exit
    // status unchanged.
    const int status = chosen->run(context);
    finish_output();
    return status;
}

}  // namespace
}  // namespace kiv::cli

int main(int argc, char *argv[]) { return kiv::cli::kiv_book_main(argc, argv); }
