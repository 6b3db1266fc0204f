// The application's entry point: command line, logging, then the window.
#include <csignal>
#include <cstdio>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>

#include "src/app_main/startup.h"

int main(int argc, char *argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString prog = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();

    const auto parsed = kiv::parse_startup_arguments(prog, args);
    if (!parsed.options) {
        std::fputs(parsed.output.toLocal8Bit().constData(), parsed.to_stderr ? stderr : stdout);
        return parsed.exit_code;
    }
    const auto &options = *parsed.options;

    const QString log_file = kiv::log_file_path_in(kiv::app_data_dir(QDir::homePath()));
    kiv::start_logging(options, log_file);

    // An interrupt from the terminal ends the process at once, event loop or not.
    std::signal(SIGINT, SIG_DFL);

    QApplication app(argc, argv);
    QLabel placeholder(QStringLiteral("Kiv Book Uploader"));
    placeholder.setWindowTitle(QStringLiteral("Kiv Book Uploader"));
    placeholder.resize(320, 120);
    placeholder.show();
    return app.exec();
}
