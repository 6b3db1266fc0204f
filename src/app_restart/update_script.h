// The update helper script that replaces the application once it has ended:
// PowerShell on Windows, Python 3 elsewhere. Every path enters the script as
// a literal of the script's language, so no path can change what it does.
#pragma once

#include <QString>

#include "src/app_restart/target_platform.h"

namespace kiv {

// A single-quoted PowerShell string whose value is exactly text.
QString powershell_literal(const QString &text);

// A Python 3 string literal (plain ASCII, everything else escaped) whose value
// is exactly text.
QString python_literal(const QString &text);

// The version in the new application's name: the text after the first "-v"
// (up to a later "-v") of its file name, else of its folder's name. Throws
// std::runtime_error when neither holds "-v".
QString update_script_version(const QString &new_executable_path, TargetPlatform platform);

// The application that the swap replaces: the executable itself on Windows
// and Linux; on macOS its folder, or the bundle when that folder is the
// bundle's Contents/MacOS. Logs "Current executable path: " for each step.
QString current_application_path(const QString &executable_path, TargetPlatform platform);

// The helper script's text.
QString update_script_text(const QString &current_executable_path, const QString &new_executable_path,
                           const QString &archive_directory_path, TargetPlatform platform);

// Writes the helper script into the archive folder, replacing an earlier one
// of the same version, and returns its path. Throws std::runtime_error when no
// version can be found for its name or it cannot be written.
QString create_temp_update_script(const QString &current_executable_path, const QString &new_executable_path,
                                  const QString &archive_directory_path,
                                  TargetPlatform platform = current_target_platform());

}  // namespace kiv
