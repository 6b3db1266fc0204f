// Access to serial devices: the check whether the user may open a port and, on
// Linux, the request (through pkexec) to install a udev rule that opens USB
// serial devices to every user.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace kiv {

inline constexpr const char *kUdevRulePath = "/etc/udev/rules.d/99-serialports.rules";

// True when the current user may be expected to open the port. Always true on
// Windows and macOS; on Linux the "others" permission digit must allow reading
// and writing.
bool check_device_permissions(const QString &device_path);
// The Linux part of the check, on any POSIX system (used by the check above).
bool check_device_node_permissions(const QString &device_path);

// Tries to grant every user access to USB serial devices (Linux only).
void request_serial_permissions();
// Writes the udev rule file and reloads the rules, with administrator rights.
void linux_configure_serialports_udev();
// Runs a shell script text with administrator rights ("pkexec sh FILE"); false
// when it could not run or ended with a non-zero status.
bool linux_pkexec_script(const QString &script);

// The rule file's content and the script that installs it.
QString udev_rules_content();
QString udev_configure_script();

// Runs a program with an argument vector and waits; returns its exit status,
// or -1 when it could not be started or crashed.
using CommandRunner = std::function<int(const QString &program, const QStringList &arguments)>;
// Test hook: replaces the runner used by linux_pkexec_script; an empty function
// restores the real one.
void set_command_runner(CommandRunner runner);

}  // namespace kiv
