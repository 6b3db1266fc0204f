// Logging set-up: a size-rotating log file and standard output, both fed by
// one shared sink so that every named logger reaches them. Logger names are
// dotted module paths such as "src.serial.commander".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include <QString>
#include <spdlog/logger.h>

namespace kiv {

// The accepted level names, upper case.
inline constexpr const char *kLogLevelNames[] = {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};

// Maps a level name (any case) to spdlog's level; empty when the name is unknown.
std::optional<spdlog::level::level_enum> parse_log_level(const QString &name);

// Creates the log file's folder (private to this user: made 0700, an existing
// one narrowed to 0700), attaches the rotating file output (0600, never opened
// through a link) and the console output, sets the root level and keeps the
// image library quiet below WARNING. A folder that is a link or another
// user's, or a log file that cannot be used, leaves the file output out, said
// in one WARNING line on standard error. Safe to call again (the outputs are
// replaced).
void setup_logging(const QString &log_file_path, const QString &log_level = QStringLiteral("INFO"));

// Sends the console output to standard error instead of standard output (for
// command-line tools whose standard output carries their results).
void set_console_to_stderr(bool to_stderr);

// Something a command-line tool keeps drawn on the console's last line (a
// progress line). The console output clears it before it writes a log line
// and draws it again after, so that the two never run into each other.
class ConsoleLiveLine {
public:
    virtual ~ConsoleLiveLine() = default;
    virtual void clear_for_log() = 0;
    virtual void redraw_after_log() = 0;
};

// Installs the live line (nullptr: none). The line must stay alive until it
// is replaced or removed.
void set_console_live_line(ConsoleLiveLine *line);

// Lowest level the console output shows (the log file keeps the root level);
// for a tool's --quiet.
void set_console_min_level(spdlog::level::level_enum level);

// The logger for a module. Loggers made before setup_logging still reach the
// outputs once they exist. Thread-safe.
std::shared_ptr<spdlog::logger> get_logger(const std::string &name);

// Sets the level of one logger (the root level applies to all others).
void set_logger_level(const std::string &name, spdlog::level::level_enum level);

// Flushes every output (used before the process ends abruptly).
void flush_logging();

// Says each line of a loop that repeats itself once (the device search every
// two seconds, a mirror frame four times a second): a line is logged at its
// level the first time and at DEBUG while it comes again, until reset() (the
// state it described changed). Thread-safe.
class RepeatQuieter {
public:
    void log(const std::shared_ptr<spdlog::logger> &logger, spdlog::level::level_enum level, const std::string &line);
    // The next line of each kind is logged at its level again.
    void reset();

private:
    std::mutex mutex_;
    std::set<std::string> said_;  // "<logger> <line>" since the last reset
};

// The quieter shared by every module that takes part in the search for the
// device (the port search and the client's connect attempts); the client
// resets it once connected.
RepeatQuieter &device_search_quieter();

}  // namespace kiv
