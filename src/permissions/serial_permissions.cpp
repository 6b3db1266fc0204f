#include "src/permissions/serial_permissions.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryFile>

#include "src/base/platform.h"
#include "src/logging_config/logging_config.h"
#include "src/permissions/udev_rules_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv {

namespace {

std::shared_ptr<spdlog::logger> logger() {
    static const auto log = get_logger("src.permissions.serial_permissions");
    return log;
}

std::mutex runner_mutex;
CommandRunner command_runner;
std::atomic<bool> permission_requested{false};

int run_process(const QString &program, const QStringList &arguments) {
    // A start that fails keeps one descriptor of the process's start-up pipe
    // open for good (the Qt of Debian 12 does this), and the connect procedure
    // may come here on every reconnection: a missing program is not started.
    const QString executable = QStandardPaths::findExecutable(program);
    if (executable.isEmpty()) {
        logger()->error("{} not found", program.toStdString());
        return -1;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(executable, arguments);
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

void forget_serial_permission_request() { permission_requested.store(false); }

SerialAccess serial_access(const QString &device_path) {
    if (is_platform_windows() || is_platform_mac()) return SerialAccess::Granted;
    return device_node_access(device_path);
}

bool check_device_permissions(const QString &device_path) {
    return serial_access(device_path) == SerialAccess::Granted;
}

SerialAccess device_node_access(const QString &device_path) {
#ifndef _WIN32
    const std::string path = device_path.toStdString();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR) {
            logger()->error("The device {} does not exist.", path);
            return SerialAccess::Missing;
        }
        logger()->error("Error checking permissions for {}: {}", path, std::strerror(err));
        return SerialAccess::Failed;
    }
    // Asked at every connect attempt: said once while the attempts fail alike.
    device_search_quieter().log(logger(), spdlog::level::info,
                                fmt::format("Permissions for {} are {:03o}", path, st.st_mode & 0777));
    // The system's own answer, for this user with its groups and the node's
    // ACLs (a desktop seat grants ports through an ACL), without opening the
    // port: opening a serial port can reset the device behind it.
    if (::faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return SerialAccess::Granted;
    const int err = errno;
    if (err == EACCES || err == EROFS || err == EPERM) return SerialAccess::Denied;
    logger()->error("Error checking permissions for {}: {}", path, std::strerror(err));
    return SerialAccess::Failed;
#else
    Q_UNUSED(device_path);
    return SerialAccess::Granted;
#endif
}

bool request_serial_permissions() {
    if (is_platform_windows() || is_platform_mac()) {
        logger()->warn("Fixing serial permissions is only supported on Linux.");
        return false;
    }
    // One authorisation dialog per run: a refused or cancelled request is not
    // repeated at every reconnection attempt.
    if (permission_requested.exchange(true)) {
        logger()->info("Serial access was already requested in this run; not asking again.");
        return false;
    }
    linux_configure_serialports_udev();
    return true;
}

QString udev_rules_content() { return QString::fromUtf8(kUdevRulesText); }

QString udev_configure_script() {
    // A fixed text: nothing from outside goes into it.
    return QStringLiteral("set -e\n"
                          "cat > %1 <<'KIV_RULES_EOF'\n"
                          "%2"
                          "KIV_RULES_EOF\n"
                          "udevadm control --reload-rules\n"
                          "udevadm trigger --subsystem-match=tty\n")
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
