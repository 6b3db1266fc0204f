// The update helper scripts: paths written as literals of each script's
// language, names and versions, the PowerShell text, and the Python helper
// run for real on a temporary folder tree.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "src/app_restart/app_restart.h"
#include "src/app_restart/update_script.h"
#include "tests/support/marked_log.h"

using namespace kiv;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares as empty and
// the test fails at the comparison that uses it.
QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates any missing parent folders first, so callers can name a file deep in a fresh temporary
// tree. A failed QVERIFY here records the failure and returns from this helper only.
void write_executable(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    // setPermissions replaces every permission bit, leaving the file readable, writable and
    // runnable by its owner alone. The helper script must be able to start it.
    QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// Each text stresses one escaping rule: quotes, backslashes, control characters, characters beyond
// the basic plane, curly quotes, text that would run code if spliced unescaped into Python, and
// PowerShell expansion syntax. None contains a NUL, which the round-trip test uses as its
// separator.
const QStringList kAwkwardTexts = {
    "plain", "it's", "say \"hi\"", "back\\slash\\", "new\nline\ttab\r", "emoji \U0001F600 é ß", "\x01\x7f",
    "curly \u2019quote\u2018", "'; import os; os.system('x') #", "${env:x} $(calc) `n",
};

}  // namespace

// Each test reads the shared log through log.text() after init marks it.
class TestUpdateScript : public QObject {
    Q_OBJECT
    testsupport::MarkedLog log;

private slots:
    // Runs before every test function.
    void init() { log.mark(); }

    // Python itself reads every literal back to exactly the text.
    void python_literals_round_trip() {
        // Builds a Python program whose list holds one literal per text; Python then prints them
        // back.
        QString program = "import sys\nvalues = [\n";
        for (const QString &text : kAwkwardTexts) program += "    " + python_literal(text) + ",\n";
        // Joining with NUL and writing raw UTF-8 bytes keeps the output free of the console
        // encoding.
        program += "]\nsys.stdout.buffer.write('\\0'.join(values).encode('utf-8'))\n";
        // python_literal must escape every non-ASCII character, so the whole program is ASCII.
        for (QChar c : program) QVERIFY2(c.unicode() < 128, "literals are plain ASCII");
        QProcess python;
        // Needs python3 on the PATH.
        python.start("python3", {"-c", program});
        QVERIFY(python.waitForFinished(30000));
        QCOMPARE(python.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(python.readAllStandardOutput()).split(QChar(0)), kAwkwardTexts);
    }

    void powershell_literals() {
        // Single-quoted PowerShell strings expand nothing, so only quote characters need doubling.
        QCOMPARE(powershell_literal("C:\\Program Files\\App"), QString("'C:\\Program Files\\App'"));
        QCOMPARE(powershell_literal("Kiv's \"App\""), QString("'Kiv''s \"App\"'"));
        // The dollar forms and the backtick stay as they are because single quotes do not expand
        // them.
        QCOMPARE(powershell_literal("$(calc) ${x} `n"), QString("'$(calc) ${x} `n'"));
        // PowerShell also treats the curly quote U+2019 as a single quote, so it is doubled like
        // the plain one.
        QCOMPARE(powershell_literal(QString::fromUtf16(u"a\u2019b")), QString::fromUtf16(u"'a\u2019\u2019b'"));
    }

    void versions_and_current_paths() {
        // On Windows the version is everything after "-v", so the ".exe" suffix stays part of it.
        QCOMPARE(update_script_version("C:\\Users\\me\\.kiv_reader_uploader\\Uploader-v1.2.4.exe", TargetPlatform::Windows),
                 QString("1.2.4.exe"));
        // On Mac the version comes from the folder above the bundle, "desktop-app-v1.2.4".
        QCOMPARE(update_script_version("/home/me/.kiv_reader_uploader/desktop-app-v1.2.4/Uploader.app", TargetPlatform::Mac),
                 QString("1.2.4"));
        // With two "-v" markers the result is "1.2", not "3" or "1.2-v3".
        QCOMPARE(update_script_version("/data/app-v1.2-v3", TargetPlatform::Linux), QString("1.2"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, update_script_version("/data/plain/Uploader.app", TargetPlatform::Mac));

        // An executable inside a .app bundle resolves to the bundle. Outside a bundle the result
        // is its folder.
        QCOMPARE(current_application_path("/Applications/Uploader.app/Contents/MacOS/Uploader", TargetPlatform::Mac),
                 QString("/Applications/Uploader.app"));
        QCOMPARE(current_application_path("/opt/kiv/bin/kiv-uploader", TargetPlatform::Mac), QString("/opt/kiv/bin"));
        // On Windows the path comes back unchanged.
        QCOMPARE(current_application_path("C:\\Apps\\Uploader.exe", TargetPlatform::Windows), QString("C:\\Apps\\Uploader.exe"));
        // The bundle case logs the intermediate MacOS folder before the bundle itself.
        QVERIFY(log.text().contains("src.app_restart - INFO - Current executable path: /Applications/Uploader.app/Contents/MacOS\n"));
        QVERIFY(log.text().contains("src.app_restart - INFO - Current executable path: /Applications/Uploader.app\n"));
    }

    void powershell_script() {
        QTemporaryDir dir;
        const QString archive = dir.path();
        const QString current = "C:\\Program Files\\Kiv's App\\Uploader.exe";
        const QString fresh = archive + "/Uploader-v1.2.4.exe";
        const QString path = create_temp_update_script(current, fresh, archive, TargetPlatform::Windows);
        // The script name carries the version taken from the new file's name, here "1.2.4.exe".
        QCOMPARE(path, archive + "/update-kiv-desktop-v1.2.4.exe.ps1");
        const QByteArray bytes = read_all(path);
        // A UTF-8 byte order mark makes Windows PowerShell read the non-ASCII text as UTF-8.
        QVERIFY(bytes.startsWith("\xEF\xBB\xBF"));
        const QString text = QString::fromUtf8(bytes.mid(3));
        QVERIFY(text.contains("$ErrorActionPreference = 'Stop'"));
        QVERIFY(text.contains("$currentExecutablePath = 'C:\\Program Files\\Kiv''s App\\Uploader.exe'\n"));
        QVERIFY(text.contains("$newExecutablePath = '" + fresh + "'\n"));
        // The copy target is the new file's name placed in the current executable's folder.
        QVERIFY(text.contains("$copyTargetPath = 'C:\\Program Files\\Kiv''s App\\Uploader-v1.2.4.exe'\n"));
        QVERIFY(text.contains("$logFilePath = '" + archive + "/kiv-reader-update.log'\n"));
        for (const char *line : {"Write-Log 'Starting update process'", "Write-Log 'Waiting for original process to exit'",
                                 "Get-Date -Format 'yyyyMMddHHmmss'", "Get-Date -Format 'yyyy-MM-dd HH:mm:ss'",
                                 "SetForegroundWindow", "Write-Log 'Update process completed successfully'",
                                 "Write-Log ('Error during update process: ' + $_.Exception.Message)"})
            QVERIFY2(text.contains(QLatin1String(line)), line);
        const QString logged = log.text();
        QVERIFY(logged.contains("INFO - New executable path: " + fresh));
        QVERIFY(logged.contains("INFO - Creating temporary update script at: " + path));
        // The logged size counts the whole file, byte order mark included.
        QVERIFY(logged.contains(QString("INFO - Created temporary update script at: %1, %2 bytes").arg(path).arg(bytes.size())));

        // A second update of the same version replaces the script.
        QVERIFY(create_temp_update_script("C:\\A.exe", fresh, archive, TargetPlatform::Windows) == path);
        QVERIFY(QString::fromUtf8(read_all(path)).contains("$currentExecutablePath = 'C:\\A.exe'"));
    }

    // The Python helper, run for real: a fake application in a folder whose
    // name needs escaping is archived, replaced by the new one and started.
    void python_helper_replaces_a_file() {
        QTemporaryDir dir;
        // The folder name holds a quote, a double quote and a backslash, so every path literal in
        // the helper must be escaped.
        const QString app_dir = dir.filePath("apps/it's \"odd\" \\ dir");
        const QString current = app_dir + "/kiv-uploader";
        const QString archive = dir.filePath("data");
        const QString fresh = archive + "/kiv-uploader-v1.2.4";
        write_executable(current, "#!/bin/sh\necho old\n");
        // "$0" is the path the new app is started as, so started.txt appears in app_dir only if
        // the copy at the current path is the one run.
        write_executable(fresh, "#!/bin/sh\necho started > \"$(dirname \"$0\")/started.txt\"\n");

        const QString script = create_temp_update_script(current, fresh, archive, TargetPlatform::Linux);
        QCOMPARE(script, archive + "/update-kiv-desktop-v1.2.4.py");
        // The shebang lets the script run directly once it is made executable.
        QVERIFY(read_all(script).startsWith("#!/usr/bin/env python3\n"));
        QVERIFY(QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));

        QProcess helper;
        // These arguments should reach the restarted app; the log shows them in Python's list
        // form.
        helper.start(script, {"--port", "my port", "it's \"q\""});
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitCode(), 0);

        QCOMPARE(read_all(current), read_all(fresh));
        // The copy keeps the executable bit.
        QVERIFY(QFileInfo(current).isExecutable());
        const QStringList archived = QDir(archive).entryList({"kiv-uploader_*"});
        QCOMPARE(archived.size(), 1);
        // The archived name is the base name, an underscore and a 14-digit timestamp.
        QVERIFY2(QRegularExpression("^kiv-uploader_\\d{14}$").match(archived[0]).hasMatch(), qPrintable(archived[0]));
        QCOMPARE(read_all(archive + "/" + archived[0]), QByteArray("#!/bin/sh\necho old\n"));
        // The new app may start after the helper exits, so the check polls for up to ten seconds.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(app_dir + "/started.txt"), 10000);

        const QString helper_log = QString::fromUtf8(read_all(archive + "/kiv-reader-update.log"));
        // Python logging's default time format, with milliseconds after a comma.
        const QRegularExpression line_start("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d,\\d{3} - INFO - Starting update process$",
                                            QRegularExpression::MultilineOption);
        QVERIFY2(line_start.match(helper_log).hasMatch(), qPrintable(helper_log));
        for (const QString &line : {"INFO - Current executable path: " + current, "INFO - New executable: " + fresh,
                                    "INFO - Archive directory: " + archive,
                                    QString("INFO - App arguments: ['--port', 'my port', "),
                                    "INFO - Archived current app to " + archive + "/" + archived[0],
                                    "INFO - Copying new app: " + fresh + " to " + current,
                                    "INFO - Starting new app: " + current,
                                    QString("INFO - Update process completed successfully")})
            QVERIFY2(helper_log.contains(line), qPrintable(line + "\n----\n" + helper_log));
        // Replacing a single file logs no removal step.
        QVERIFY(!helper_log.contains("Removing existing app"));
    }

    // A folder application is moved and copied whole, links kept; starting a
    // folder fails here, which the helper logs with its trace.
    void python_helper_replaces_a_folder() {
        QTemporaryDir dir;
        const QString current = dir.filePath("Applications/Uploader.app");
        const QString archive = dir.filePath("data");
        const QString fresh = archive + "/desktop-app-v2.0.0/Uploader.app";
        write_executable(current + "/Contents/MacOS/Uploader", "old");
        write_executable(fresh + "/Contents/MacOS/Uploader", "new");
        // The link is relative, so it only stays valid if it is copied as a link and not followed.
        QVERIFY(QFile::link("MacOS/Uploader", fresh + "/Contents/link"));

        const QString script = create_temp_update_script(current, fresh, archive, TargetPlatform::Mac);
        QCOMPARE(script, archive + "/update-kiv-desktop-v2.0.0.py");
        QProcess helper;
        // Run through python3, so no execute permission is needed. The exit code is not checked
        // because starting a folder fails.
        helper.start("python3", {script});
        QVERIFY(helper.waitForFinished(30000));

        QCOMPARE(read_all(current + "/Contents/MacOS/Uploader"), QByteArray("new"));
        // The copy keeps the symlink instead of copying its target.
        QVERIFY(QFileInfo(current + "/Contents/link").isSymLink());
        // For a folder the timestamp goes before the .app suffix.
        const QStringList archived = QDir(archive).entryList({"Uploader_*.app"});
        QCOMPARE(archived.size(), 1);
        QCOMPARE(read_all(archive + "/" + archived[0] + "/Contents/MacOS/Uploader"), QByteArray("old"));
        const QString helper_log = QString::fromUtf8(read_all(archive + "/kiv-reader-update.log"));
        QVERIFY2(helper_log.contains("ERROR - Error during update process: ") && helper_log.contains("Traceback"),
                 qPrintable(helper_log));
        // After the failed start the success line is never written.
        QVERIFY(!helper_log.contains("Update process completed successfully"));
    }

    // Without a version in the new application's name nothing is written and
    // the application model is not touched.
    void swap_fails_before_shutdown() {
        QTemporaryDir dir;
        bool shut_down = false;
        // The new path has no version, so the call throws before the shutdown callback runs.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 switch_to_new_executable(dir.filePath("plain/Uploader"), [&] { shut_down = true; },
                                                          dir.filePath("kiv_reader_uploader.log")));
        QVERIFY(!shut_down);
        // Neither a script nor the given log file was created.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
        QVERIFY(log.text().contains("src.app_restart - INFO - Switching to new executable: " + dir.filePath("plain/Uploader")));
    }
};

// Runs the tests with a QCoreApplication. The moc include is needed because the Q_OBJECT class
// lives in this .cpp file.
QTEST_GUILESS_MAIN(TestUpdateScript)
#include "test_update_script.moc"
