// The application's entry point: command line, logging, then the window.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QIcon>

#include "src/app_main/startup.h"
#include "src/assets/assets.h"
#include "src/logging_config/logging_config.h"
#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/main_window.h"
#include "src/version/app_version.h"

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
    QApplication::setApplicationVersion(kiv::application_version());
    // The desktop entry that describes this program (its icon and name in the
    // desktop's task switcher), and the icon where there is none.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.kivreader.Uploader"));
    QApplication::setWindowIcon(QIcon(kiv::resource_path(QStringList{QStringLiteral("assets"), QStringLiteral("images"),
                                                                     QStringLiteral("kiv-logo.png")})));
    kiv::AppModel model(options.port);
    if (options.debug) model.debug_mode = true;
    kiv::MainWindow window(&model, log_file);
    window.show();
    const int status = app.exec();

    // A client or upload thread that has not ended by now (a device search, a
    // transfer) is not waited for: end the process without the usual clean-up,
    // which would pull the objects those threads still use from under them.
    if (!model.threads_ended()) {
        kiv::flush_logging();
        std::fflush(stdout);
        std::_Exit(status);
    }
    return status;
}
