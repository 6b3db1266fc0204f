#include "src/permissions/serial_permissions.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <QDir>
#include <QProcess>
#include <QTemporaryFile>

#include "src/app_restart/platform.h"
#include "src/logging_config/logging_config.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace kiv {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = get_logger("src.permissions.serial_permissions");
    return log;
}

std::mutex runner_mutex;
CommandRunner command_runner;

int run_process(const QString &program, const QStringList &arguments) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) return -1;
    // The authorisation dialog waits for the user: no time limit.
    process.waitForFinished(-1);
    if (process.exitStatus() != QProcess::NormalExit) return -1;
    return process.exitCode();
}

}  // namespace

void set_command_runner(CommandRunner runner) {
    std::lock_guard lock(runner_mutex);
    command_runner = std::move(runner);
}

bool check_device_permissions(const QString &device_path) {
    if (is_platform_windows() || is_platform_mac()) return true;
    return check_device_node_permissions(device_path);
}

bool check_device_node_permissions(const QString &device_path) {
#ifndef _WIN32
    const std::string path = device_path.toStdString();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT) {
            logger()->error("The device {} does not exist.", path);
        } else {
            logger()->error("Error checking permissions for {}: {}", path, std::strerror(err));
        }
        return false;
    }
    const unsigned mode = st.st_mode & 0777;
    logger()->info("Permissions for {} are {:03o}", path, mode);
    const unsigned others = mode & 07;
    return (others & 04) && (others & 02);
#else
    Q_UNUSED(device_path);
    return true;
#endif
}

void request_serial_permissions() {
    if (is_platform_windows() || is_platform_mac()) {
        logger()->warn("Fixing serial permissions is only supported on Linux.");
        return;
    }
    linux_configure_serialports_udev();
}

QString udev_rules_content() {
    return QStringLiteral("KERNEL==\"ttyUSB[0-9]*\", MODE=\"0666\"\n"
                          "KERNEL==\"ttyACM[0-9]*\", MODE=\"0666\"\n");
}

QString udev_configure_script() {
    // A fixed text: nothing from outside goes into it.
    return QStringLiteral("set -e\n"
                          "cat > %1 <<'KIV_RULES_EOF'\n"
                          "%2"
                          "KIV_RULES_EOF\n"
                          "udevadm control --reload-rules\n"
                          "udevadm trigger\n")
        .arg(QLatin1String(kUdevRulePath), udev_rules_content());
}

void linux_configure_serialports_udev() {
    if (linux_pkexec_script(udev_configure_script())) {
        logger()->info("udev rule written and reloaded successfully.");
    } else {
        logger()->error("Failed to write and reload udev rule. The operation was cancelled or pkexec failed.");
    }
}

bool linux_pkexec_script(const QString &script) {
    QTemporaryFile file(QDir::tempPath() + QStringLiteral("/kiv-pkexec-XXXXXX.sh"));
    if (!file.open()) {
        logger()->error("Could not write the script for pkexec: {}", file.errorString().toStdString());
        return false;
    }
    file.write(script.toUtf8());
    file.flush();
    file.close();
    CommandRunner runner;
    {
        std::lock_guard lock(runner_mutex);
        runner = command_runner;
    }
    const QStringList arguments{QStringLiteral("sh"), file.fileName()};
    const int status = runner ? runner(QStringLiteral("pkexec"), arguments)
                              : run_process(QStringLiteral("pkexec"), arguments);
    return status == 0;
}

}  // namespace kiv
