/*
 * Carries out the swap in a fixed order. The helper script is written and made runnable first, so
 * a failure there throws before anything is shut down. Then the application model is stopped, the
 * helper is started detached with this process's arguments, and the process exits at once.
 */
#include "src/app_restart/app_restart.h"

#include <cstdlib>
#include <stdexcept>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "src/app_restart/target_platform.h"
#include "src/app_restart/update_script.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

// Formats the arguments for the log as ['a', 'b']; an empty list gives [].
QString list_text(const QStringList &items) {
    QStringList quoted;
    for (const QString &item : items) quoted << QLatin1Char('\'') + item + QLatin1Char('\'');
    return QLatin1Char('[') + quoted.join(QStringLiteral(", ")) + QLatin1Char(']');
}

}  // namespace

void switch_to_new_executable(const QString &executable_file_path, const std::function<void()> &shutdown_app_model,
                              const QString &log_file_path) {
    auto log = get_logger("src.app_restart");
    const TargetPlatform platform = current_target_platform();
    log->info("Switching to new executable: {}", executable_file_path.toStdString());

    // On macOS this is the .app bundle, not the binary inside it.
    const QString current = current_application_path(QCoreApplication::applicationFilePath(), platform);
    // The helper script and the archived old application go into the log file's folder.
    const QString archive_directory = QFileInfo(log_file_path).absolutePath();
    log->info("Archive directory path: {}", archive_directory.toStdString());

    const QString script = create_temp_update_script(current, executable_file_path, archive_directory, platform);
    log->info("Executing temporary update script: {}", script.toStdString());
    // Owner may read, write and run; group and others may read and run. The non-Windows helper is
    // started as a program of its own, so it needs the run bit.
    if (!QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                           QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                           QFileDevice::ExeOther))
        throw std::runtime_error("Cannot make " + script.toStdString() + " runnable");

    // Drops the program name, so the helper gets only the user's arguments.
    const QStringList app_arguments = QCoreApplication::arguments().mid(1);
    log->info("Executing: {} {}", script.toStdString(), list_text(app_arguments).toStdString());
    log->info("Shutting down current process");
    shutdown_app_model();

    // Windows stand still while the device connection settles.
    QThread::sleep(2);

    log->info("Executing temp script: {}", script.toStdString());
    QProcess helper;
    if (platform == TargetPlatform::Windows) {
        helper.setProgram(QStringLiteral("powershell.exe"));
        // PowerShell gets the script through -File with the execution policy bypassed for this
        // run, followed by the same arguments.
        helper.setArguments(QStringList{QStringLiteral("-ExecutionPolicy"), QStringLiteral("Bypass"),
                                        QStringLiteral("-File"), script} +
                            app_arguments);
    } else {
        helper.setProgram(script);
        helper.setArguments(app_arguments);
    }
    // Detached, the helper outlives this process; a failed start is only logged, and the process
    // still ends.
    if (!helper.startDetached()) log->error("Failed to execute temp script: {}", helper.errorString().toStdString());

    // End at once: threads that have not stopped must not hold the process.
    flush_logging();
    // _Exit runs no destructors or exit handlers, hence flush_logging just before it.
    std::_Exit(0);
}

}  // namespace kiv
