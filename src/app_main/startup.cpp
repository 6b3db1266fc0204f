/*
 * Builds the uploader's command line with ArgParser and turns a successful parse into
 * StartupOptions; otherwise it passes on the parser's exit code and text. It also names the app
 * data folder and log file under a home folder, and starts logging at the chosen level.
 */
#include "src/app_main/startup.h"

#include <QDir>

#include "src/cli_args/arg_parser.h"
#include "src/logging_config/logging_config.h"
#include "src/version/app_version.h"

namespace kiv {

namespace {
constexpr const char *kEntryLogger = "main";
// Used both as the positional's name and as the key for its words in the parse result, so the two
// stay the same.
constexpr const char *kBooksArgument = "BOOK|FOLDER";
}

StartupParse parse_startup_arguments(const QString &prog, const QStringList &args) {
    ArgParser parser(prog, QStringLiteral("Kiv Reader EPUB Uploader"));
    parser.add_flag(QStringLiteral("--debug"), QStringLiteral("Enable debug mode"));
    parser.add_option(QStringLiteral("--port"), QStringLiteral("PORT"), QStringLiteral("Override serial port to connect to"));
    QStringList levels;
    // The accepted levels come from kLogLevelNames; the converter upper-cases the given word, so
    // "debug" becomes "DEBUG".
    for (const char *name : kLogLevelNames) levels << QString::fromLatin1(name);
    parser.add_option(QStringLiteral("--log-level"), QStringLiteral("LOG_LEVEL"), QStringLiteral("Set the log level"),
                      QStringLiteral("INFO"), levels, [](const QString &v) { return v.toUpper(); });
    parser.add_flag(QStringLiteral("--no-update-check"),
                    QStringLiteral("do not ask the update service for a newer version at start"));
    parser.add_flag(QStringLiteral("--version"), QStringLiteral("show the version and exit"));
    parser.add_positional(QString::fromLatin1(kBooksArgument),
                          QStringLiteral("EPUB books, or folders of them, to send: queued as if dropped on the "
                                         "window (a window already running takes them)"),
                          true, true);
    const auto result = parser.parse(args);
    StartupParse out;
    // --version wins once the parse succeeds: options stay empty, exit_code stays 0 and the text
    // goes to stdout, so the caller prints it and ends.
    if (result.ok && result.flag(QStringLiteral("version"))) {
        out.output = prog + QLatin1Char(' ') + application_version() + QLatin1Char('\n');
        return out;
    }
    out.exit_code = result.exit_code;
    out.output = result.output;
    out.to_stderr = result.to_stderr;
    // A failed parse or a help request leaves options empty, and the caller ends with the parser's
    // code and text.
    if (!result.ok) return out;
    StartupOptions options;
    options.debug = result.flag(QStringLiteral("debug"));
    if (result.has(QStringLiteral("port"))) options.port = result.value(QStringLiteral("port"));
    options.log_level = result.value(QStringLiteral("log_level"));
    options.no_update_check = result.flag(QStringLiteral("no_update_check"));
    const auto books = result.lists.find(QString::fromLatin1(kBooksArgument));
    if (books != result.lists.end())
        for (const QString &book : books->second) options.books << QDir::cleanPath(QDir::current().absoluteFilePath(book));
    out.options = options;
    return out;
}

QString app_data_dir(const QString &home) {
    return QDir(home).filePath(QStringLiteral(".kiv_reader_uploader"));
}

QString log_file_path_in(const QString &dir) {
    return QDir(dir).filePath(QStringLiteral("kiv_reader_uploader.log"));
}

void start_logging(const StartupOptions &options, const QString &log_file_path) {
    setup_logging(log_file_path, options.log_level);
    // A level name that parse_log_level does not know falls back to info for the entry logger.
    const auto level = parse_log_level(options.log_level).value_or(spdlog::level::info);
    set_logger_level(kEntryLogger, level);
    auto log = get_logger(kEntryLogger);
    log->info("Starting Kiv Reader EPUB Uploader");
    // Options are written in a Namespace(...) form with True, False and None words; books appear
    // only as a count.
    log->debug("Arguments: Namespace(debug={}, port={}, log_level='{}', no_update_check={}, books={})",
               options.debug ? "True" : "False",
               options.port ? "'" + options.port->toStdString() + "'" : std::string("None"),
               options.log_level.toStdString(), options.no_update_check ? "True" : "False", options.books.size());
}

}  // namespace kiv
