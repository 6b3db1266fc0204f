// The application's command line and the start-up steps that come before any
// window: parsing, the app data folder, logging and the greeting lines.
#pragma once

#include <optional>
#include <QString>
#include <QStringList>

namespace kiv {

struct StartupOptions {
    bool debug = false;
    std::optional<QString> port;
    QString log_level = QStringLiteral("INFO");
    bool no_update_check = false;  // --no-update-check: no question to the update service this time
    QStringList books;  // books and folders named on the command line, as absolute paths
};

struct StartupParse {
    std::optional<StartupOptions> options;  // empty: end with exit_code
    int exit_code = 0;
    QString output;      // help text (stdout) or usage + error (stderr)
    bool to_stderr = false;
};

// Parses the words after the program name. Relative book paths are taken
// from the current folder.
StartupParse parse_startup_arguments(const QString &prog, const QStringList &args);

// "<home>/.kiv_reader_uploader" and the log file inside it.
QString app_data_dir(const QString &home);
QString log_file_path_in(const QString &app_data_dir);

// Sets up logging and writes the greeting lines under the entry point's logger.
void start_logging(const StartupOptions &options, const QString &log_file_path);

}  // namespace kiv
