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
#include "src/single_instance/private_folder.h"
#include "src/single_instance/single_instance.h"
#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/desktop_notifier.h"
#include "src/ui/desktop_session.h"
#include "src/version/app_version.h"
#include "src/version/update_settings.h"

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

    const QString app_data = kiv::app_data_dir(QDir::homePath());
    const QString log_file = kiv::log_file_path_in(app_data);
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

    // One window per user: a window that runs already takes the books and
    // comes to the front, and this start ends before it touches any port.
    QString no_socket_reason;
    kiv::SingleInstance instance(kiv::default_instance_socket(app_data, &no_socket_reason));
    if (!no_socket_reason.isEmpty()) kiv::get_logger("main")->warn("Window socket: {}", no_socket_reason.toStdString());
    switch (instance.start(options.books)) {
    case kiv::SingleInstance::Role::HandedOver:
        kiv::get_logger("main")->info("Handed {} book(s) to the window that runs already", options.books.size());
        kiv::flush_logging();
        return 0;
    case kiv::SingleInstance::Role::Unanswered:
        std::fputs("kiv-uploader: a window runs already but does not answer; close it and start again\n", stderr);
        kiv::flush_logging();
        return 1;
    case kiv::SingleInstance::Role::First:
    case kiv::SingleInstance::Role::Alone:
        break;
    }

    kiv::AppModel model(options.port);
    if (options.debug) model.set_debug_mode(true);
    model.set_check_for_updates(
        kiv::update_check_at_start(kiv::settings_file_in(app_data), options.no_update_check));
    kiv::MainWindow window(&model, log_file);
    kiv::DesktopNotifier notifier;
    kiv::DesktopSession session(&window, &notifier);
    QObject::connect(&instance, &kiv::SingleInstance::books_handed_over, &session, &kiv::DesktopSession::take_books);
    QObject::connect(&session, &kiv::DesktopSession::books_to_queue, &window, &kiv::MainWindow::handle_files);
    QObject::connect(model.queue(), &kiv::BookQueue::batch_finished, &session, &kiv::DesktopSession::batch_finished);
    window.show();
    // Books named on the command line go to the queue as if dropped.
    if (!options.books.isEmpty()) window.handle_files(options.books);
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
