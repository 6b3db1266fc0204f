// Access to serial devices: whether the user can open a port for reading and
// writing and, on Linux, a request (through pkexec, at most once per run) to
// install the udev rule that grants the reader's own ports to the desktop user.
#pragma once

#include <functional>

#include <QString>
#include <QStringList>

namespace kiv {

inline constexpr const char *kUdevRulePath = "/etc/udev/rules.d/99-serialports.rules";

enum class SerialAccess {
    Granted,  // the user can open the node for reading and writing
    Denied,   // the node exists but the user cannot open it so
    Missing,  // there is no such node (asking for rights would not help)
    Failed,   // the node could not be looked at
};

// Whether the current user can open the port for reading and writing. Always
// Granted on Windows and macOS. On Linux it logs "Permissions for <path> are
// <mode>" and asks the system (owner, group, others and ACLs alike).
SerialAccess serial_access(const QString &device_path);
// The Linux part of the check, on any POSIX system (used by the check above).
SerialAccess device_node_access(const QString &device_path);
// True exactly when serial_access() grants the port.
bool check_device_permissions(const QString &device_path);

// Asks for the udev rule (Linux only), at most once per run of the program:
// later calls log that access was already asked for and do nothing. True when
// this call asked.
bool request_serial_permissions();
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
// Test hooks: replace the runner used by linux_pkexec_script (an empty
// function restores the real one), and forget that this run already asked.
void set_command_runner(CommandRunner runner);
void forget_serial_permission_request();

}  // namespace kiv
