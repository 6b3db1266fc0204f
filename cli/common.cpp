#include "cli/common.h"

#include <cstdio>
#include <unistd.h>

#include <QDir>

#include "src/app_main/startup.h"
#include "src/logging_config/logging_config.h"

namespace kiv::cli {
namespace {

constexpr int kBarWidth = 30;

}  // namespace

void print_text(const QString &text, bool to_stderr) {
    std::FILE *out = to_stderr ? stderr : stdout;
    std::fputs(text.toLocal8Bit().constData(), out);
    std::fflush(out);
}

void print_line(const QString &line) {
    print_text(line + QLatin1Char('\n'));
}

void finish_output() {
    flush_logging();
    std::fflush(stdout);
    std::fflush(stderr);
}

void add_log_level_option(ArgParser &parser) {
    QStringList levels;
    for (const char *name : kLogLevelNames) levels << QString::fromLatin1(name);
    parser.add_option(QStringLiteral("--log-level"), QStringLiteral("LOG_LEVEL"), QStringLiteral("Set the log level"),
                      std::nullopt, levels, [](const QString &v) { return v.toUpper(); });
}

void add_port_option(ArgParser &parser) {
    parser.add_option(QStringLiteral("--port"), QStringLiteral("PORT"),
                      QStringLiteral("Override serial port to connect to"));
}

std::optional<ArgParser::Result> parse_command(const ArgParser &parser, const CommandContext &context, int &exit_code) {
    auto parsed = parser.parse(context.args);
    if (!parsed.ok) {
        print_text(parsed.output, parsed.to_stderr);
        exit_code = parsed.exit_code;
        return std::nullopt;
    }
    exit_code = 0;
    return parsed;
}

void start_cli_logging(const ArgParser::Result &parsed, const CommandContext &context) {
    QString level = context.log_level.isEmpty() ? QStringLiteral("INFO") : context.log_level;
    if (parsed.has(QStringLiteral("log_level"))) level = parsed.value(QStringLiteral("log_level"));
    setup_logging(log_file_path_in(app_data_dir(QDir::homePath())), level);
    set_console_to_stderr(true);
    get_logger("cli.main")->debug("Arguments: {} {}", context.prog.toStdString(),
                                  context.args.join(QLatin1Char(' ')).toStdString());
}

std::optional<QString> port_option(const ArgParser::Result &parsed) {
    if (!parsed.has(QStringLiteral("port"))) return std::nullopt;
    return parsed.value(QStringLiteral("port"));
}

ProgressDisplay::ProgressDisplay(bool terminal) : terminal_(terminal) {}

bool ProgressDisplay::stdout_is_terminal() {
    return ::isatty(::fileno(stdout)) == 1;
}

void ProgressDisplay::begin(const QString &label) {
    std::lock_guard lock(mutex_);
    active_ = true;
    drawn_ = false;
    last_ = -1;
    if (!label.isEmpty()) print_line(label);
}

void ProgressDisplay::update(int percent) {
    std::lock_guard lock(mutex_);
    if (!active_) return;
    percent = std::clamp(percent, 0, 100);
    if (percent == last_) return;
    last_ = percent;
    draw_locked(percent);
}

void ProgressDisplay::draw_locked(int percent) {
    if (terminal_) {
        const int filled = percent * kBarWidth / 100;
        const QString bar = QStringLiteral("\r[") + QString(filled, QLatin1Char('#')) +
                            QString(kBarWidth - filled, QLatin1Char('.')) + QStringLiteral("] ") +
                            QString::number(percent).rightJustified(3) + QLatin1Char('%');
        print_text(bar);
        drawn_ = true;
    } else {
        print_line(QStringLiteral("Progress: %1%").arg(percent));
    }
}

void ProgressDisplay::end() {
    std::lock_guard lock(mutex_);
    if (active_ && terminal_ && drawn_) print_text(QStringLiteral("\n"));
    active_ = false;
}

}  // namespace kiv::cli
