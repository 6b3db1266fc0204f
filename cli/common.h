// Pieces every kiv-book sub-command shares: the common options (--port,
// --log-level, --quiet, --verbose, --json), parsing with help and usage exits,
// and logging on standard error and the log file. Standard output carries
// only results; progress, warnings and errors go to standard error.
#pragma once

#include <optional>

#include <QString>

#include "cli/commands.h"
#include "src/cli_args/arg_parser.h"

namespace kiv::cli {

// Writes text to standard output or standard error, in UTF-8, with every
// control character but the line feeds escaped (escape_control_characters):
// every line kiv-book prints goes through here.
void print_text(const QString &text, bool to_stderr = false);
// Writes one line, its own line feeds and other controls escaped too, to
// standard output (or standard error).
void print_line(const QString &line, bool to_stderr = false);
// Flushes the log outputs and the standard streams before the tool ends.
void finish_output();

void add_log_level_option(ArgParser &parser);
void add_port_option(ArgParser &parser);
// --quiet: no progress display, and only errors on standard error; --verbose:
// INFO lines on standard error too (by default it shows warnings and errors).
void add_verbosity_options(ArgParser &parser);
// --json: the result as one JSON document on standard output.
void add_json_option(ArgParser &parser);
// The common options of a sub-command that talks to the device.
void add_device_options(ArgParser &parser);

// --quiet given to the sub-command or before it.
bool quiet_option(const ArgParser::Result &parsed, const CommandContext &context);
// --verbose given to the sub-command or before it.
bool verbose_option(const ArgParser::Result &parsed, const CommandContext &context);

// Parses a sub-command's words. On --help or a bad command line it prints the
// parser's text and returns nothing, leaving the exit status in `exit_code`.
std::optional<ArgParser::Result> parse_command(const ArgParser &parser, const CommandContext &context, int &exit_code);

// Starts logging at the level given to the sub-command, or else at the one
// given before it (INFO when none was): records go to the application's log
// file and, in the application's console format, to standard error (standard
// output carries the tool's own results). Standard error shows WARNING and
// above, all that passes the level with --verbose or a --log-level given, and
// only errors with --quiet.
void start_cli_logging(const ArgParser::Result &parsed, const CommandContext &context);

// The --port value, when one was given.
std::optional<QString> port_option(const ArgParser::Result &parsed);

// A --port that names no port: the tool's message on standard error, and
// true. False when no port was given or it is there.
bool report_missing_port(const std::optional<QString> &port);

}  // namespace kiv::cli
