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

// pkexec, run by this path alone (never looked up on the PATH).
inline constexpr const char *kPkexecPath = "/usr/bin/pkexec";

// True for a port of the reader (USB ids 303A:4002 and 303A:1001, the ports
// the udev rule grants), by its hardware id text.
bool is_kiv_reader_hwid(const QString &hwid);
// The reader's ports in the system's device tree that this user cannot open.
QStringList denied_kiv_reader_ports();

// Asks for the udev rule (Linux only), at most once per run of the program,
// and only where it helps: when a port of the reader that this user cannot
// open is there (`device_path` given: when that port is one). Otherwise it
// says so once and asks nothing. Later calls after a request log that access
// was already asked for and do nothing. True when this call asked.
bool request_serial_permissions(const QString &device_path = QString());
// Writes the udev rule file and reloads the rules, with administrator rights:
// runs kPkexecPath with udev_install_command() and logs one line that says how
// it went (udev_install_outcome). True when every step succeeded.
bool linux_configure_serialports_udev();

// The rule file's content.
QString udev_rules_content();
// The arguments given to pkexec: /bin/sh with a fixed script that writes its
// one argument, the rule's text, to kUdevRulePath and reloads and re-applies
// the rules. No argument names a file.
QStringList udev_install_command();

// Exit statuses of the install script's steps, and of a runner that finds no
// program to run.
inline constexpr int kInstallWriteFailed = 10;
inline constexpr int kInstallReloadFailed = 11;
inline constexpr int kInstallTriggerFailed = 12;
inline constexpr int kCommandNotFound = -2;

// The line that tells the user how the request went, for pkexec's exit status
// (126 and 127: the authorisation was refused or failed; a step's status:
// that step failed).
QString udev_install_outcome(int status);

// Runs a program with an argument vector and waits; returns its exit status,
// kCommandNotFound when there is no such program, or -1 when it could not be
// started or crashed.
using CommandRunner = std::function<int(const QString &program, const QStringList &arguments)>;
// Test hooks: replace the runner used for pkexec (an empty function restores
// the real one), and forget that this run already asked. The device tree is
// the port search's (set_serial_device_folders, set_port_list_provider).
void set_command_runner(CommandRunner runner);
void forget_serial_permission_request();

}  // namespace kiv
