/*
 * Implements the output, option and logging helpers the sub-commands share. Every print goes
 * through print_text, which escapes controls, writes UTF-8 and flushes at once, so lines on both
 * streams appear in the order they were written. parse_command comes first: it turns help or a bad
 * command line into printed text and an exit status. start_cli_logging then needs the parsed
 * result and the context together, to merge the options given before and after the sub-command
 * word.
 */
#include "cli/common.h"

#include <cstdio>

#include <QDir>

#include "src/app_main/startup.h"
#include "src/base/control_escape.h"
#include "src/logging_config/logging_config.h"
#include "src/serial/ports.h"

namespace kiv::cli {

void print_text(const QString &text, bool to_stderr) {
    std::FILE *out = to_stderr ? stderr : stdout;
    // Titles, names and messages quote what books, files and the device
    // hold: nothing of it may act on the terminal.
    const QByteArray bytes = escape_control_characters_in_lines(text).toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), out);
    std::fflush(out);
}

void print_line(const QString &line, bool to_stderr) {
    // One line: a line feed from outside shows as \n instead of starting
    // a line of its own.
    print_text(escape_control_characters(line) + QLatin1Char('\n'), to_stderr);
}

void finish_output() {
    flush_logging();
    std::fflush(stdout);
    std::fflush(stderr);
}

void add_log_level_option(ArgParser &parser) {
    QStringList levels;
    for (const char *name : kLogLevelNames) levels << QString::fromLatin1(name);
    // The choices are kLogLevelNames, and the value passes through toUpper, so --log-level debug
    // is taken as DEBUG.
    parser.add_option(QStringLiteral("--log-level"), QStringLiteral("LOG_LEVEL"), QStringLiteral("Set the log level"),
                      std::nullopt, levels, [](const QString &v) { return v.toUpper(); });
}

void add_port_option(ArgParser &parser) {
    parser.add_option(QStringLiteral("--port"), QStringLiteral("PORT"),
                      QStringLiteral("Override serial port to connect to"));
}

void add_verbosity_options(ArgParser &parser) {
    parser.add_flag(QStringLiteral("--quiet"), QStringLiteral("no progress display; only errors on standard error"));
    parser.add_flag(QStringLiteral("--verbose"),
                    QStringLiteral("informational log lines on standard error too (the log file always has them)"));
}

void add_json_option(ArgParser &parser) {
    parser.add_flag(QStringLiteral("--json"), QStringLiteral("write the result as one JSON document"));
}

void add_device_options(ArgParser &parser) {
    add_log_level_option(parser);
    add_port_option(parser);
    add_verbosity_options(parser);
}

// Either place counts: kiv-book --quiet upload and kiv-book upload --quiet are the same.
bool quiet_option(const ArgParser::Result &parsed, const CommandContext &context) {
    return context.quiet || parsed.flag(QStringLiteral("quiet"));
}

bool verbose_option(const ArgParser::Result &parsed, const CommandContext &context) {
    return context.verbose || parsed.flag(QStringLiteral("verbose"));
}

std::optional<ArgParser::Result> parse_command(const ArgParser &parser, const CommandContext &context, int &exit_code) {
    auto parsed = parser.parse(context.args);
    if (!parsed.ok) {
        print_text(parsed.output, parsed.to_stderr);
        exit_code = parsed.exit_code;
        return std::nullopt;
    }
    // Reset on success, so a caller reading exit_code never sees a value left from before.
    exit_code = 0;
    return parsed;
}

void start_cli_logging(const ArgParser::Result &parsed, const CommandContext &context) {
    // The level after the sub-command word wins over the one before it, and INFO applies when
    // neither is given. For example, kiv-book --log-level ERROR upload --log-level DEBUG logs at
    // DEBUG.
    QString level = context.log_level.isEmpty() ? QStringLiteral("INFO") : context.log_level;
    const bool level_given = !context.log_level.isEmpty() || parsed.has(QStringLiteral("log_level"));
    if (parsed.has(QStringLiteral("log_level"))) level = parsed.value(QStringLiteral("log_level"));
    setup_logging(log_file_path_in(app_data_dir(QDir::homePath())), level);
    set_console_to_stderr(true);
    // The log file keeps every line at the level; the terminal only what the
    // person running the tool needs to see (--quiet wins over the others).
    spdlog::level::level_enum console = spdlog::level::warn;
    // trace only opens the console filter; the logger level still decides what passes. --quiet is
    // checked last, so it wins: --verbose --quiet shows errors only.
    if (level_given || verbose_option(parsed, context)) console = spdlog::level::trace;
    if (quiet_option(parsed, context)) console = spdlog::level::err;
    set_console_min_level(console);
    get_logger("cli.main")->debug("Arguments: {} {}", context.prog.toStdString(),
                                  context.args.join(QLatin1Char(' ')).toStdString());
}

std::optional<QString> port_option(const ArgParser::Result &parsed) {
    if (!parsed.has(QStringLiteral("port"))) return std::nullopt;
    return parsed.value(QStringLiteral("port"));
}

bool report_missing_port(const std::optional<QString> &port) {
    // With no --port, or one that exists, nothing is printed and the caller goes on.
    if (!port || port_exists(*port)) return false;
    print_line(QStringLiteral("Error: Port %1 does not exist.").arg(*port), true);
    return true;
}

}  // namespace kiv::cli
