// Pieces every kiv-book sub-command shares: the common options (--port,
// --log-level), parsing with help and usage exits, logging on standard error
// and the log file, and the progress display.
#pragma once

#include <mutex>
#include <optional>

#include <QString>

#include "cli/commands.h"
#include "src/cli_args/arg_parser.h"

namespace kiv::cli {

// Writes text to standard output or standard error as it is.
void print_text(const QString &text, bool to_stderr = false);
// Writes one line to standard output.
void print_line(const QString &line);
// Flushes the log outputs and the standard streams before the tool ends.
void finish_output();

void add_log_level_option(ArgParser &parser);
void add_port_option(ArgParser &parser);

// Parses a sub-command's words. On --help or a bad command line it prints the
// parser's text and returns nothing, leaving the exit status in `exit_code`.
std::optional<ArgParser::Result> parse_command(const ArgParser &parser, const CommandContext &context, int &exit_code);

// Starts logging at the level given to the sub-command, or else at the one
// given before it: records go to the application's log file and, in the
// application's console format, to standard error (standard output carries
// the tool's own results).
void start_cli_logging(const ArgParser::Result &parsed, const CommandContext &context);

// The --port value, when one was given.
std::optional<QString> port_option(const ArgParser::Result &parsed);

// Shows the progress of a long operation: a bar redrawn in place when
// standard output is a terminal, otherwise one plain line per new percentage.
// May be fed from any thread.
class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal);
    // A display that draws a bar when standard output is a terminal.
    static bool stdout_is_terminal();

    void begin(const QString &label);
    void update(int percent);
    // Ends the bar's line (when one was drawn); later updates are ignored.
    void end();

private:
    void draw_locked(int percent);

    std::mutex mutex_;
    bool terminal_;
    bool active_ = false;
    bool drawn_ = false;
    int last_ = -1;
};

}  // namespace kiv::cli
