/*
 * Builds the update helper as text: a PowerShell template on Windows and a Python 3 template
 * elsewhere, with paths spliced in as quoted literals of that language. Paths are split and joined
 * by the target platform's separators, not the host's. create_temp_update_script renders the text,
 * names the file after the version found in the new executable's path, and writes it into the
 * archive folder. current_application_path picks what the helper replaces.
 */
#include "src/app_restart/update_script.h"

#include <stdexcept>

#include <QFile>
#include <QFileInfo>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.app_restart"); }

// Only Windows treats a backslash as a separator; elsewhere it is an ordinary file name character.
bool is_separator(QChar c, TargetPlatform platform) {
    return c == QLatin1Char('/') || (platform == TargetPlatform::Windows && c == QLatin1Char('\\'));
}

QString without_trailing_separators(QString path, TargetPlatform platform) {
    while (path.size() > 1 && is_separator(path.back(), platform)) path.chop(1);
    return path;
}

qsizetype last_separator(const QString &path, TargetPlatform platform) {
    for (qsizetype i = path.size() - 1; i >= 0; --i)
        if (is_separator(path[i], platform)) return i;
    return -1;
}

QString file_name_of(const QString &path, TargetPlatform platform) {
    const QString p = without_trailing_separators(path, platform);
    // Trailing separators go first, so "/x/y/" gives "y"; a path with no separator comes back
    // whole, since last_separator gives -1.
    return p.mid(last_separator(p, platform) + 1);
}

QString folder_of(const QString &path, TargetPlatform platform) {
    const QString p = without_trailing_separators(path, platform);
    const qsizetype i = last_separator(p, platform);
    // "kiv" has no folder part and gives "."; "/kiv" gives "/" rather than an empty string.
    if (i < 0) return QStringLiteral(".");
    return i == 0 ? p.left(1) : p.left(i);
}

// Joins with the separator the folder's path already uses ("\\" only for a
// Windows path written with it).
QString join(const QString &folder, const QString &name, TargetPlatform platform) {
    const QChar separator = platform == TargetPlatform::Windows && folder.contains(QLatin1Char('\\'))
                                ? QLatin1Char('\\')
                                : QLatin1Char('/');
    return without_trailing_separators(folder, platform) + separator + name;
}

// update_script_text fills %1 to %5 with the current app, new app, archive folder, copy target and
// helper log. The script waits, moves the old executable into the archive under a timestamped
// name, copies the new one beside where it was, starts it and raises its window. Errors are only
// written to the helper log.
const char *const kPowerShellTemplate = R"PS(# Update helper of the Kiv Reader EPUB Uploader: replaces the application with
# its new version once the running one has ended. Written by the application.
$ErrorActionPreference = 'Stop'

$currentExecutablePath = %1
$newExecutablePath = %2
$archiveDirectoryPath = %3
$copyTargetPath = %4
$logFilePath = %5

function Write-Log([string]$message) {
    $time = Get-Date -Format 'yyyy-MM-dd HH:mm:ss'
    Add-Content -LiteralPath $logFilePath -Value ($time + ' - ' + $message)
}

Write-Log 'Starting update process'
Write-Log ('Current executable path: ' + $currentExecutablePath)
Write-Log ('New executable: ' + $newExecutablePath)
Write-Log ('Archive directory: ' + $archiveDirectoryPath)

Write-Log 'Waiting for original process to exit'
Start-Sleep -Seconds 2

try {
    $timestamp = Get-Date -Format 'yyyyMMddHHmmss'
    $archiveName = [System.IO.Path]::GetFileName($currentExecutablePath) + '_' + $timestamp
    $archivePath = [System.IO.Path]::Combine($archiveDirectoryPath, $archiveName)
    Write-Log ('Archiving current app to ' + $archivePath)
    Move-Item -LiteralPath $currentExecutablePath -Destination $archivePath -Force

    Write-Log ('Copying new app: ' + $newExecutablePath + ' to ' + $copyTargetPath)
    Copy-Item -LiteralPath $newExecutablePath -Destination $copyTargetPath -Force

    Write-Log ('Starting new app and bringing it to foreground: ' + $copyTargetPath)
    $process = [System.Diagnostics.Process]::Start($copyTargetPath)
    Start-Sleep -Seconds 2
    Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
public static class KivUpdateUser32 {
    [DllImport("user32.dll")]
    public static extern bool SetForegroundWindow(IntPtr hWnd);
}
'@
    $process.Refresh()
    [KivUpdateUser32]::SetForegroundWindow($process.MainWindowHandle) | Out-Null

    Write-Log 'Update process completed successfully'
} catch {
    Write-Log ('Error during update process: ' + $_.Exception.Message)
}
)PS";

// Placeholders %1 to %4 are the current app, new app, archive folder and helper log. The script
// moves the old application into the archive with a timestamp before its extension and removes
// whatever still sits at its path. It copies the new file or bundle tree there, keeping symlinks,
// and starts it ("open" on macOS).
const char *const kPythonTemplate = R"PY(#!/usr/bin/env python3
# Update helper of the Kiv Reader EPUB Uploader: replaces the application with
# its new version once the running one has ended. Written by the application.
import logging
import os
import shutil
import subprocess
import sys
import time

CURRENT_EXECUTABLE_PATH = %1
NEW_EXECUTABLE_PATH = %2
ARCHIVE_DIRECTORY_PATH = %3
LOG_FILE_PATH = %4


def is_mac_bundle(path):
    return sys.platform == 'darwin' and path.rstrip('/').endswith('.app')


def archive_path_for(path, timestamp):
    stem, extension = os.path.splitext(os.path.basename(path.rstrip('/')))
    return os.path.join(ARCHIVE_DIRECTORY_PATH, stem + '_' + timestamp + extension)


def main():
    log_folder = os.path.dirname(LOG_FILE_PATH)
    if log_folder:
        os.makedirs(log_folder, exist_ok=True)
    logging.basicConfig(filename=LOG_FILE_PATH, filemode='w', level=logging.DEBUG,
                        format='%(asctime)s - %(levelname)s - %(message)s')
    app_arguments = sys.argv[1:]
    logging.info('Starting update process')
    logging.info('Current executable path: ' + CURRENT_EXECUTABLE_PATH)
    logging.info('New executable: ' + NEW_EXECUTABLE_PATH)
    logging.info('Archive directory: ' + ARCHIVE_DIRECTORY_PATH)
    logging.info('App arguments: ' + str(app_arguments))

    logging.info('Waiting for original process to exit')
    time.sleep(2)

    try:
        logging.info('Archiving current app: ' + CURRENT_EXECUTABLE_PATH + ' to ' + ARCHIVE_DIRECTORY_PATH)
        os.makedirs(ARCHIVE_DIRECTORY_PATH, exist_ok=True)
        timestamp = time.strftime('%Y%m%d%H%M%S')
        archive_path = archive_path_for(CURRENT_EXECUTABLE_PATH, timestamp)
        shutil.move(CURRENT_EXECUTABLE_PATH, archive_path)
        logging.info('Archived current app to ' + archive_path)

        if os.path.lexists(CURRENT_EXECUTABLE_PATH):
            logging.info('Removing existing app: ' + CURRENT_EXECUTABLE_PATH)
            if os.path.isfile(CURRENT_EXECUTABLE_PATH) and not is_mac_bundle(CURRENT_EXECUTABLE_PATH):
                os.remove(CURRENT_EXECUTABLE_PATH)
            else:
                shutil.rmtree(CURRENT_EXECUTABLE_PATH)

        logging.info('Copying new app: ' + NEW_EXECUTABLE_PATH + ' to ' + CURRENT_EXECUTABLE_PATH)
        if os.path.isfile(NEW_EXECUTABLE_PATH) and not is_mac_bundle(NEW_EXECUTABLE_PATH):
            shutil.copy2(NEW_EXECUTABLE_PATH, CURRENT_EXECUTABLE_PATH)
        else:
            shutil.copytree(NEW_EXECUTABLE_PATH, CURRENT_EXECUTABLE_PATH, symlinks=True)

        logging.info('Starting new app: ' + CURRENT_EXECUTABLE_PATH)
        if sys.platform == 'darwin':
            subprocess.Popen(['open', CURRENT_EXECUTABLE_PATH])
        else:
            subprocess.Popen([CURRENT_EXECUTABLE_PATH], start_new_session=True)
        logging.info('Update process completed successfully')
    except Exception as error:
        logging.error('Error during update process: ' + str(error), exc_info=True)


if __name__ == '__main__':
    main()
)PY";

}  // namespace

// Each quote-like character is written twice, so it's becomes 'it''s'. Every other character,
// backslash and $ included, passes as it is, since a single-quoted PowerShell string expands
// nothing.
QString powershell_literal(const QString &text) {
    QString out = QStringLiteral("'");
    for (QChar c : text) {
        out += c;
        // PowerShell ends a single-quoted string at any of its four single
        // quote characters; doubling one keeps it as one character.
        if (c == QChar(0x27) || c == QChar(0x2018) || c == QChar(0x2019) || c == QChar(0x201A) || c == QChar(0x201B))
            out += c;
    }
    return out + QLatin1Char('\'');
}

QString python_literal(const QString &text) {
    QString out = QStringLiteral("'");
    // Works on code points, so a character outside the basic plane becomes one \U escape rather
    // than two surrogate escapes.
    for (char32_t c : text.toUcs4()) {
        switch (c) {
        case U'\\': out += QStringLiteral("\\\\"); break;
        case U'\'': out += QStringLiteral("\\'"); break;
        case U'\n': out += QStringLiteral("\\n"); break;
        case U'\r': out += QStringLiteral("\\r"); break;
        case U'\t': out += QStringLiteral("\\t"); break;
        default:
            if (c < 0x20 || c == 0x7f) out += QStringLiteral("\\x%1").arg(uint(c), 2, 16, QLatin1Char('0'));
            else if (c < 0x7f) out += QChar(char16_t(c));
            else if (c <= 0xffff) out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
            else out += QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
        }
    }
    return out + QLatin1Char('\'');
}

QString update_script_version(const QString &new_executable_path, TargetPlatform platform) {
    static const QLatin1String marker("-v");
    // The file name is tried first, then its folder's name, so a bundle inside a versioned folder
    // still yields a version.
    for (const QString &name : {file_name_of(new_executable_path, platform),
                                file_name_of(folder_of(new_executable_path, platform), platform)}) {
        const qsizetype start = name.indexOf(marker);
        if (start < 0) continue;
        QString version = name.mid(start + marker.size());
        const qsizetype next = version.indexOf(marker);
        if (next >= 0) version.truncate(next);
        // "/tmp/kiv-v2.1/Kiv.app": "Kiv.app" has no "-v", and the folder "kiv-v2.1" gives "2.1".
        // The rest is kept whole, extension included: "kiv-v1.4.exe" gives "1.4.exe".
        return version;
    }
    throw std::runtime_error("No version (\"-v\") in the name of " + new_executable_path.toStdString());
}

QString current_application_path(const QString &executable_path, TargetPlatform platform) {
    if (platform != TargetPlatform::Mac) {
        logger()->info("Current executable path: {}", executable_path.toStdString());
        return executable_path;
    }
    QString path = folder_of(executable_path, platform);
    logger()->info("Current executable path: {}", path.toStdString());
    // "/Applications/Kiv.app/Contents/MacOS/kiv" first gives ".../Contents/MacOS", then two steps
    // up give "/Applications/Kiv.app". A binary anywhere else is replaced by its whole folder.
    if (path.endsWith(QLatin1String(".app/Contents/MacOS"))) {
        path = folder_of(folder_of(path, platform), platform);
        logger()->info("Current executable path: {}", path.toStdString());
    }
    return path;
}

QString update_script_text(const QString &current_executable_path, const QString &new_executable_path,
                           const QString &archive_directory_path, TargetPlatform platform) {
    // The helper writes its own log into the archive folder.
    const QString helper_log = join(archive_directory_path, QStringLiteral("kiv-reader-update.log"), platform);
    if (platform == TargetPlatform::Windows) {
        // On Windows the new executable is copied beside the old one under its own file name, not
        // over the old name.
        const QString copy_target =
            join(folder_of(current_executable_path, platform), file_name_of(new_executable_path, platform), platform);
        // The multi-argument arg fills %1 to %5 in one pass, so a path containing "%2" is not
        // substituted again. The templates' other % uses have no digit after them and stay
        // untouched.
        return QString::fromUtf8(kPowerShellTemplate)
            .arg(powershell_literal(current_executable_path), powershell_literal(new_executable_path),
                 powershell_literal(archive_directory_path), powershell_literal(copy_target),
                 powershell_literal(helper_log));
    }
    return QString::fromUtf8(kPythonTemplate)
        .arg(python_literal(current_executable_path), python_literal(new_executable_path),
             python_literal(archive_directory_path), python_literal(helper_log));
}

QString create_temp_update_script(const QString &current_executable_path, const QString &new_executable_path,
                                  const QString &archive_directory_path, TargetPlatform platform) {
    const bool windows = platform == TargetPlatform::Windows;
    const QString text =
        update_script_text(current_executable_path, new_executable_path, archive_directory_path, platform);
    logger()->info("New executable path: {}", new_executable_path.toStdString());
    // Found after the text is built but before any file is written, so a name without "-v" throws
    // with nothing on disk.
    const QString version = update_script_version(new_executable_path, platform);
    const QString script_path =
        join(archive_directory_path,
             QStringLiteral("update-kiv-desktop-v") + version + (windows ? QStringLiteral(".ps1") : QStringLiteral(".py")),
             platform);
    logger()->info("Creating temporary update script at: {}", script_path.toStdString());

    // PowerShell reads a script with a byte-order mark as UTF-8 whatever the
    // system's code page; the Python text is plain ASCII.
    QByteArray bytes = windows ? QByteArray("\xEF\xBB\xBF") + text.toUtf8() : text.toUtf8();
    QFile file(script_path);
    // A short write or a failed flush also counts as failure, and the thrown message carries
    // QFile's error text.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("Cannot write " + script_path.toStdString() + ": " + file.errorString().toStdString());
    file.close();
    logger()->info("Created temporary update script at: {}, {} bytes", script_path.toStdString(),
                   QFileInfo(script_path).size());
    return script_path;
}

}  // namespace kiv
