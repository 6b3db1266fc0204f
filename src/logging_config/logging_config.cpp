#include "src/logging_config/logging_config.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "src/base/control_escape.h"
#include "src/base/private_files.h"
#include "src/logging_config/rotating_file_sink.h"

namespace kiv {
namespace {

constexpr std::size_t kMaxLogBytes = 5 * 1024 * 1024;
constexpr int kBackupCount = 2;
// Qt's image readers log under these categories; they stay at WARNING.
constexpr const char *kImageLoggerPrefix = "qt.gui.imageio";

// "%*" in a pattern writes the level as DEBUG, INFO, WARNING, ERROR or CRITICAL.
class LevelNameFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const char *name = "NOTSET";
        switch (msg.level) {
        case spdlog::level::trace:
        case spdlog::level::debug: name = "DEBUG"; break;
        case spdlog::level::info: name = "INFO"; break;
        case spdlog::level::warn: name = "WARNING"; break;
        case spdlog::level::err: name = "ERROR"; break;
        case spdlog::level::critical: name = "CRITICAL"; break;
        default: break;
        }
        dest.append(name, name + std::char_traits<char>::length(name));
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

// "%~" writes the message with its control characters escaped: a message may
// quote what the device or a server sent, and such text must neither break the
// log into forged lines nor act on the terminal that shows the console output.
class EscapedMessageFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg &msg, const std::tm &, spdlog::memory_buf_t &dest) override {
        const std::string text = escape_control_characters(std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessageFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter(const std::string &pattern) {
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<LevelNameFlag>('*').add_flag<EscapedMessageFlag>('~').set_pattern(pattern);
    return f;
}

struct LoggingState {
    std::mutex mutex;  // guards overrides and logger creation
    std::shared_ptr<spdlog::sinks::dist_sink_mt> root_sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
    std::atomic<spdlog::level::level_enum> root_level{spdlog::level::info};
    std::map<std::string, spdlog::level::level_enum> overrides;
    std::atomic<bool> console_to_stderr{false};
    std::atomic<spdlog::level::level_enum> console_min_level{spdlog::level::trace};
    std::mutex live_line_mutex;           // guards live_line; taken inside the console's own lock
    ConsoleLiveLine *live_line = nullptr;
    bool set_up = false;         // setup_logging ran: the outputs exist
    spdlog::sink_ptr file_sink;  // the current file output (none when it cannot be used), kept to swap the console
};

LoggingState &state() {
    static LoggingState *s = new LoggingState;  // never destroyed: loggers may log during exit
    return *s;
}

spdlog::level::level_enum effective_level_locked(const std::string &name) {
    auto &s = state();
    auto it = s.overrides.find(name);
    if (it != s.overrides.end()) return it->second;
    if (name.rfind(kImageLoggerPrefix, 0) == 0) return std::max(s.root_level.load(), spdlog::level::warn);
    return s.root_level.load();
}

void qt_message_handler(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    std::string category = context.category ? context.category : "default";
    auto logger = get_logger(category == "default" ? std::string("qt") : category);
    spdlog::level::level_enum level = spdlog::level::info;
    switch (type) {
    case QtDebugMsg: level = spdlog::level::debug; break;
    case QtInfoMsg: level = spdlog::level::info; break;
    case QtWarningMsg: level = spdlog::level::warn; break;
    case QtCriticalMsg: level = spdlog::level::err; break;
    case QtFatalMsg: level = spdlog::level::critical; break;
    }
    logger->log(level, "{}", text.toStdString());
    if (type == QtFatalMsg) logger->flush();
}

// Standard output or standard error, one whole line per record, stepping
// around a tool's live line.
class ConsoleSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ConsoleSink(bool to_stderr) : out_(to_stderr ? stderr : stdout) {}

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        auto &s = state();
        if (msg.level < s.console_min_level.load()) return;
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::lock_guard lock(s.live_line_mutex);
        if (s.live_line) s.live_line->clear_for_log();
        std::fwrite(formatted.data(), 1, formatted.size(), out_);
        std::fflush(out_);
        if (s.live_line) s.live_line->redraw_after_log();
    }
    void flush_() override { std::fflush(out_); }

private:
    std::FILE *out_;
};

spdlog::sink_ptr make_console_sink(bool to_stderr) {
    spdlog::sink_ptr sink = std::make_shared<ConsoleSink>(to_stderr);
    sink->set_formatter(make_formatter("%n - %* - %~"));
    return sink;
}

}  // namespace

void set_console_to_stderr(bool to_stderr) {
    auto &s = state();
    s.console_to_stderr = to_stderr;
    if (!s.set_up) return;
    std::vector<spdlog::sink_ptr> sinks{make_console_sink(to_stderr)};
    if (s.file_sink) sinks.insert(sinks.begin(), s.file_sink);
    s.root_sink->set_sinks(sinks);
}

void set_console_live_line(ConsoleLiveLine *line) {
    auto &s = state();
    std::lock_guard lock(s.live_line_mutex);
    s.live_line = line;
}

void set_console_min_level(spdlog::level::level_enum level) {
    state().console_min_level = level;
}

std::optional<spdlog::level::level_enum> parse_log_level(const QString &name) {
    const QString upper = name.toUpper();
    if (upper == QLatin1String("DEBUG")) return spdlog::level::debug;
    if (upper == QLatin1String("INFO")) return spdlog::level::info;
    if (upper == QLatin1String("WARNING")) return spdlog::level::warn;
    if (upper == QLatin1String("ERROR")) return spdlog::level::err;
    if (upper == QLatin1String("CRITICAL")) return spdlog::level::critical;
    return std::nullopt;
}

std::shared_ptr<spdlog::logger> get_logger(const std::string &name) {
    auto &s = state();
    std::lock_guard lock(s.mutex);
    if (auto existing = spdlog::get(name)) return existing;
    auto logger = std::make_shared<spdlog::logger>(name, s.root_sink);
    logger->set_level(effective_level_locked(name));
    logger->flush_on(spdlog::level::trace);
    spdlog::register_logger(logger);
    return logger;
}

void set_logger_level(const std::string &name, spdlog::level::level_enum level) {
    auto logger = get_logger(name);
    auto &s = state();
    std::lock_guard lock(s.mutex);
    s.overrides[name] = level;
    logger->set_level(level);
}

void setup_logging(const QString &log_file_path, const QString &log_level) {
    auto &s = state();
    const auto level = parse_log_level(log_level).value_or(spdlog::level::info);

    // The folder holds what was sent where and the log of it: this user's
    // alone, or not used at all.
    const QString folder = QFileInfo(log_file_path).absolutePath();
    const PrivateCheck folder_check = make_private_folder(folder);
    std::string refused;
    std::shared_ptr<RotatingFileSink> file_sink;
    if (!folder_check.ok) {
        refused = QStringLiteral("The folder %1 cannot be used (%2): going on without the log file and the upload history")
                      .arg(folder, folder_check.problem)
                      .toStdString();
    } else {
        for (int i = 1; i <= kBackupCount; ++i) tighten_private_file(log_file_path + QStringLiteral(".%1").arg(i));
        file_sink = std::make_shared<RotatingFileSink>(QFile::encodeName(log_file_path).toStdString(), kMaxLogBytes,
                                                       kBackupCount);
        if (!file_sink->is_open()) {
            refused = "The log file " + log_file_path.toStdString() + " cannot be used (" + file_sink->problem() +
                      "): going on without it";
            file_sink.reset();
        } else {
            file_sink->set_formatter(make_formatter("%Y-%m-%d %H:%M:%S,%e - %n - %* - %~"));
        }
    }
    s.file_sink = file_sink;
    s.set_up = true;
    set_console_to_stderr(s.console_to_stderr);

    {
        std::lock_guard lock(s.mutex);
        s.root_level = level;
        spdlog::apply_all([&](const std::shared_ptr<spdlog::logger> &logger) {
            logger->set_level(effective_level_locked(logger->name()));
        });
    }

    // Qt's own messages go to the same outputs; its image readers stay quiet
    // below WARNING whatever the chosen level.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.gui.imageio*.debug=false\nqt.gui.imageio*.info=false"));
    qInstallMessageHandler(qt_message_handler);
    // Said on standard error, as a console line: the log file is not there
    // to keep it, and a tool's standard output carries only its results.
    if (!refused.empty()) {
        const std::string line = "src.logging_config - WARNING - " + escape_control_characters(std::string_view(refused)) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

void flush_logging() {
    state().root_sink->flush();
}

void RepeatQuieter::log(const std::shared_ptr<spdlog::logger> &logger, spdlog::level::level_enum level,
                        const std::string &line) {
    // A loop that keeps meeting new lines (a changing count) is not a repeat;
    // a bound keeps the memory of them small all the same.
    constexpr std::size_t kMaxRemembered = 256;
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        if (said_.size() >= kMaxRemembered) said_.clear();
        first = said_.insert(logger->name() + ' ' + line).second;
    }
    logger->log(first ? level : spdlog::level::debug, "{}", line);
}

void RepeatQuieter::reset() {
    std::lock_guard lock(mutex_);
    said_.clear();
}

RepeatQuieter &device_search_quieter() {
    static RepeatQuieter *quieter = new RepeatQuieter;  // never destroyed: logged to during exit
    return *quieter;
}

}  // namespace kiv
