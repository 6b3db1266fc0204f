#include "src/permissions/serial_permissions.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <QFileInfo>
#include <QProcess>

#include "src/base/platform.h"
#include "src/logging_config/logging_config.h"
#include "src/permissions/udev_rules_text.h"
#include "src/serial/ports.h"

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
    const QFileInfo executable(program);
    if (!executable.isAbsolute() || !executable.isFile() || !executable.isExecutable()) return kCommandNotFound;
    QProcess process;
    // What pkexec and the script say is kept for the log: the user is told
    // once, by the caller's line. (pkexec's text prompt, without a desktop
    // agent, uses the controlling terminal, not these channels.)
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForStarted(-1)) return -1;
    // The authorisation dialog waits for the user: no time limit.
    process.waitForFinished(-1);
    const QByteArray said = process.readAll().trimmed();
    if (!said.isEmpty()) logger()->debug("{} said: {}", program.toStdString(), said.toStdString());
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

bool is_kiv_reader_hwid(const QString &hwid) {
    return hwid.contains(QStringLiteral("USB VID:PID=%1:%2").arg(QLatin1String(kKivReaderVid), QLatin1String(kKivReaderPid))) ||
           hwid.contains(QLatin1String(kUsbJtagHwid));
}

QStringList denied_kiv_reader_ports() {
    QStringList denied;
    for (const PortInfo &port : list_serial_ports())
        if (is_kiv_reader_hwid(port.hwid) && device_node_access(port.device) == SerialAccess::Denied)
            denied << port.device;
    return denied;
}

bool request_serial_permissions(const QString &device_path) {
    if (is_platform_windows() || is_platform_mac()) {
        logger()->warn("Fixing serial permissions is only supported on Linux.");
        return false;
    }
    // The rule opens the reader's own ports and nothing else: administrator
    // rights are asked for only where they open one of those.
    QStringList denied = denied_kiv_reader_ports();
    if (!device_path.isEmpty()) {
        const QString wanted = QFileInfo(device_path).canonicalFilePath();
        denied.removeIf([&](const QString &port) { return QFileInfo(port).canonicalFilePath() != wanted; });
    }
    if (denied.isEmpty()) {
        device_search_quieter().log(
            logger(), spdlog::level::info,
            device_path.isEmpty() ? std::string("No Kiv Reader port lacks serial access; not asking for administrator rights.")
                                  : fmt::format("{} is not a Kiv Reader port; not asking for administrator rights.",
                                                device_path.toStdString()));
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

QStringList udev_install_command() {
    // Root runs /bin/sh on a script fixed here; the rule's text comes in as
    // its one argument. Nothing in the vector names a file, so nothing the
    // user could rewrite while the authorisation dialog waits is run or read
    // by root. The rule file is written beside its place and renamed into it,
    // so udev never reads half of it; each step ends the script with its own
    // status.
    const QString script = QStringLiteral(
                               "umask 022\n"
                               "rules=%1\n"
                               "{ printf '%s' \"$1\" > \"$rules.new\" && mv -f \"$rules.new\" \"$rules\"; } || "
                               "{ rm -f \"$rules.new\"; exit %2; }\n"
                               "udevadm control --reload-rules || exit %3\n"
                               "udevadm trigger --subsystem-match=tty || exit %4\n")
                               .arg(QLatin1String(kUdevRulePath))
                               .arg(kInstallWriteFailed)
                               .arg(kInstallReloadFailed)
                               .arg(kInstallTriggerFailed);
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), script, QStringLiteral("sh"), udev_rules_content()};
}

QString udev_install_outcome(int status) {
    const QString failed = QStringLiteral("Failed to write and reload udev rule");
    switch (status) {
    case 0: return QStringLiteral("udev rule written and reloaded successfully.");
    case kInstallWriteFailed: return failed + QStringLiteral(": could not write ") + QLatin1String(kUdevRulePath) + QLatin1Char('.');
    case kInstallReloadFailed: return failed + QStringLiteral(": udevadm could not reload the rules.");
    case kInstallTriggerFailed: return failed + QStringLiteral(": udevadm could not apply the rules.");
    case kCommandNotFound: return failed + QStringLiteral(": pkexec is not installed.");
    default: return failed + QStringLiteral(". The operation was cancelled or pkexec failed.");
    }
}

bool linux_configure_serialports_udev() {
    CommandRunner runner;
    {
        std::lock_guard lock(runner_mutex);
        runner = command_runner;
    }
    const QStringList arguments = udev_install_command();
    const QString pkexec = QString::fromLatin1(kPkexecPath);
    const int status = runner ? runner(pkexec, arguments) : run_process(pkexec, arguments);
    // One line says what happened, whichever step it was.
    const QString outcome = udev_install_outcome(status);
    if (status == 0) logger()->info("{}", outcome.toStdString());
    else logger()->error("{}", outcome.toStdString());
    return status == 0;
}

}  // namespace kiv
