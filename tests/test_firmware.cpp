// Firmware package handling and the esptool runs, against a fake esptool that
// records its arguments: the package search and unpacking, the script words,
// the check-and-flash with its exact command lines, and the other operations.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <zip.h>

#include "src/firmware/firmware.h"
#include "src/firmware/tool_runner.h"
#include "src/firmware/tool_settings.h"
#include "tests/support/book_fixture.h"
#include "tests/support/captured_log.h"
#include "tests/support/firmware_fakes.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// Creates any missing parent folders first, then reports true only when the file opened and every
// byte of the data was written, so a short write fails the calling QVERIFY.
bool write_file(const QString &path, const QByteArray &data) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

// Returns an empty array when the file cannot be opened, so a missing file compares equal to empty
// content rather than aborting the test.
QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// An archive with one entry of the given name, stored as a symbolic link when asked.
bool write_raw_zip(const QString &zip_path, const QString &entry_name, bool symlink) {
    // zip_open fills this with libzip's error code on failure, and the helper then just returns
    // false.
    int error = 0;
    // ZIP_TRUNCATE empties any archive already at the path, so each call yields exactly one entry.
    zip_t *archive = zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    // The entry's content; for a symbolic link entry this text is what the link points to.
    static const char target[] = "/etc/passwd";
    // The last argument 0 tells libzip not to free the buffer, which is correct here because it is
    // static and outlives zip_close.
    zip_source_t *source = zip_source_buffer(archive, target, sizeof target - 1, 0);
    // The name is passed through unchanged, so names such as "../evil.txt" or "C:evil.txt" reach
    // the archive exactly as the test rows give them.
    const zip_int64_t index = zip_file_add(archive, entry_name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
    // The upper 16 bits of a ZIP entry's external attributes carry a Unix mode; 0120777 is the
    // symbolic link type with all permission bits, which is what marks the entry as a link.
    if (index < 0 ||
        (symlink && zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                                     zip_uint32_t(0120777) << 16) < 0)) {
        // zip_discard drops the half-built archive without writing it, so a failed call leaves no
        // partial file for the test to read.
        zip_discard(archive);
        return false;
    }
    // Entries are only written when the archive is closed, so the result of zip_close decides
    // success.
    return zip_close(archive) == 0;
}


// A fake NVS partition generator: parses its CSV with Python's csv module (as
// the real generator does), records the rows, the working folder and the
// permissions, echoes the CSV on both streams, and writes the partition file.
QString write_fake_nvs_generator(const QString &dir, const QString &record, int status) {
    // The fake lives in the test's temporary folder and is installed with set_tool_program, so
    // write_nvs runs it in place of the real generator.
    const QString program = dir + QStringLiteral("/nvs_partition_gen.py");
    // The Python script expects exactly four arguments (command, CSV path, image path, size) and
    // fails on any other count; it writes the record to the path substituted for %1, writes an
    // image of size bytes of 0xff, and exits with the status substituted for %2.
    const QString script = QStringLiteral(
        "#!/usr/bin/env python3\n"
        "import csv, json, os, sys\n"
        "_, command, csv_path, bin_path, size = sys.argv\n"
        "folder = os.path.dirname(csv_path)\n"
        "with open(csv_path, newline='') as f:\n"
        "    text = f.read()\n"
        "    f.seek(0)\n"
        "    rows = list(csv.reader(f))\n"
        "json.dump({'argv': sys.argv[1:], 'rows': rows, 'folder': folder,\n"
        "           'folder_mode': oct(os.stat(folder).st_mode & 0o777),\n"
        "           'csv_mode': oct(os.stat(csv_path).st_mode & 0o777)}, open('%1', 'w'))\n"
        "print('Creating NVS binary with version: V2')\n"
        "print(text)\n"
        "print('row value: ' + text, file=sys.stderr)\n"
        "open(bin_path, 'wb').write(b'\\xff' * int(size))\n"
        "sys.exit(%2)\n")
        .arg(record)
        .arg(status);
    // A failed write is not reported here; a missing script would surface later as a write_nvs
    // failure.
    write_file(program, script.toUtf8());
    // Owner execute permission is needed so the script can be started directly through its shebang
    // line; owner-only bits also keep other users out.
    QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return program;
}

}  // namespace

// Each slot whose name ends in _data supplies the rows for the slot of the same name, which QtTest
// then runs once per row, fetching columns with QFETCH.
class TestFirmware : public QObject {
    Q_OBJECT

private slots:
    void find_firmware_in_dir_data() {
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QString>("expected");  // a name, or empty for nothing
        QTest::addColumn<QString>("log_line");
        // Only a lowercase ".zip" suffix counts: "firmware.ZIP" and "a.zip.txt" are ignored, so
        // this row finds nothing and logs that fact.
        QTest::newRow("none") << QStringList{"README.md", "firmware.ZIP", "a.zip.txt"} << QString()
                              << QStringLiteral("INFO No firmware file found");
        QTest::newRow("one") << QStringList{"README.md", "fw-1.2.zip"} << QStringLiteral("fw-1.2.zip") << QString();
        // Two candidates give no result rather than a choice between them, with a log line saying
        // why.
        QTest::newRow("two") << QStringList{"a.zip", "b.zip"} << QString()
                             << QStringLiteral("INFO More than one firmware file found");
    }
    void find_firmware_in_dir() {
        QFETCH(QStringList, names);
        QFETCH(QString, expected);
        QFETCH(QString, log_line);
        QTemporaryDir dir;
        // Every file holds a single byte; only the names matter to the search.
        for (const QString &name : names) QVERIFY(write_file(dir.filePath(name), "x"));
        // Captures only the firmware module's log category, so lines from other modules cannot
        // satisfy or spoil the checks.
        CapturedLog log({"src.firmware.firmware"});
        const auto found = kiv::find_firmware_in_dir(dir.path());
        // An empty expected name means the search must return no value at all, not an empty path.
        if (expected.isEmpty())
            QVERIFY(!found.has_value());
        else
            QCOMPARE(found.value_or(QString()), dir.filePath(expected));
        if (!log_line.isEmpty()) QVERIFY2(log.lines().contains(log_line), qPrintable(log.text()));
    }

    void find_firmware_in_missing_dir() {
        CapturedLog log({"src.firmware.firmware"});
        // A folder that does not exist gives no value and a warning naming the folder, instead of
        // an error.
        QVERIFY(!kiv::find_firmware_in_dir(QStringLiteral("/nonexistent/glasses-firmware")).has_value());
        QVERIFY(log.lines().contains(QStringLiteral("WARNING Could not find firmware in /nonexistent/glasses-firmware")));
        // An update flashes the package set, else the firmware folder's one.
        QVERIFY(QFileInfo(firmware_folder() + QStringLiteral("/README.md")).isFile());
        // An explicitly set package path is returned as is, without checking that the file exists.
        set_firmware_package(QStringLiteral("/some/where/fw.zip"));
        QCOMPARE(firmware_package().value_or(QString()), QStringLiteral("/some/where/fw.zip"));
        // Setting an empty path clears the choice, after which firmware_package gives the same
        // answer as a search of the firmware folder.
        set_firmware_package(QString());
        QCOMPARE(firmware_package(), kiv::find_firmware_in_dir(firmware_folder()));
    }

    void unzip_content_in_folder_or_at_top_data() {
        QTest::addColumn<QString>("top_folder");
        QTest::newRow("in a folder named like the archive") << QStringLiteral("fw-2.0");
        QTest::newRow("at the top") << QString();
    }
    // unzip_firmware returns the folder that holds the package's content: for an archive whose
    // entries sit under a folder named like the archive (fw-2.0.zip with fw-2.0/...) that is
    // out/fw-2.0, otherwise out itself.
    void unzip_content_in_folder_or_at_top() {
        QFETCH(QString, top_folder);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw-2.0.zip"));
        const auto files = firmware_files(standard_script_words(), "2.0");
        QVERIFY(write_zip(zip, files, top_folder));
        const QString out = dir.filePath(QStringLiteral("out"));
        QDir().mkpath(out);
        const auto content = unzip_firmware(zip, out);
        QVERIFY(content.has_value());
        QCOMPARE(*content, top_folder.isEmpty() ? out : out + QLatin1Char('/') + top_folder);
        // Every file of the package must come out byte for byte under the content folder, at its
        // relative name.
        for (auto it = files.begin(); it != files.end(); ++it)
            QCOMPARE(read_file(*content + QLatin1Char('/') + it.key()), it.value());
        // get_version_string reads the version from the unpacked application image, here the "2.0"
        // passed to firmware_files.
        QCOMPARE(get_version_string(*content + QStringLiteral("/embedded-app.bin")).value_or(QString()),
                 QStringLiteral("2.0"));
    }

    void unzip_refuses_entries_escaping_the_folder_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<bool>("symlink");
        QTest::newRow("parent") << QStringLiteral("../evil.txt") << false;
        QTest::newRow("nested parent") << QStringLiteral("fw/../../evil.txt") << false;
        QTest::newRow("absolute") << QStringLiteral("/tmp/kiv-evil.txt") << false;
        QTest::newRow("back-slashes") << QStringLiteral("..\\evil.txt") << false;
        QTest::newRow("drive letter") << QStringLiteral("C:evil.txt") << false;
        QTest::newRow("symbolic link") << QStringLiteral("fw/link") << true;
    }
    // Each row builds a one-entry archive whose entry would land outside the output folder or is a
    // link, and expects the whole unpacking to be refused.
    void unzip_refuses_entries_escaping_the_folder() {
        QFETCH(QString, entry);
        QFETCH(bool, symlink);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        QVERIFY(write_raw_zip(zip, entry, symlink));
        // The output folder sits two levels below the temporary folder so that an escaping entry
        // has somewhere to land: "../evil.txt" from dir/a/b would become dir/a/evil.txt, which the
        // checks below look for.
        const QString out = dir.filePath(QStringLiteral("a/b"));
        QDir().mkpath(out);
        CapturedLog log({"src.firmware.firmware"});
        // A refused package gives no value, and an error line beginning "Refusing firmware
        // package" is expected in the log.
        QVERIFY(!unzip_firmware(zip, out).has_value());
        QVERIFY2(log.has(QStringLiteral("ERROR"), QStringLiteral("Refusing firmware package"), true), qPrintable(log.text()));
        // Hidden entries are included, so not even a partial or dot file may be left in the output
        // folder after a refusal.
        QVERIFY(QDir(out).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("a/evil.txt"))));
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("evil.txt"))));
    }

    // A file that is not a ZIP archive yields no value rather than an empty content folder.
    void unzip_of_a_broken_archive_fails() {
        QTemporaryDir dir;
        QVERIFY(write_file(dir.filePath(QStringLiteral("fw.zip")), "not a zip archive"));
        QVERIFY(!unzip_firmware(dir.filePath(QStringLiteral("fw.zip")), dir.path()).has_value());
    }

    // What a flash checks before the device is touched: a ZIP archive, all
    // of it inside its folder, with the flash script, the images the script
    // names and the application image.
    void package_problems_data() {
        QTest::addColumn<QString>("source");  // zip, text, epub, raw entry, raw symbolic link
        QTest::addColumn<QString>("top");
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QString>("drop");
        QTest::addColumn<QString>("expected");
        const QStringList words = standard_script_words();
        QStringList outside = words;
        // The word at index 7 is one of the image paths the script names, as the row's expected
        // message shows; pointing it at "../evil.bin" must be reported as lying outside the
        // folder.
        outside[7] = QStringLiteral("../evil.bin");
        // Keeping only the first twelve words drops the application image from the script, so the
        // row expects the missing-application message.
        QStringList without_app = words.mid(0, 12);
        // An empty expected string means firmware_package_problem finds nothing wrong.
        QTest::newRow("sound, in its folder") << "zip" << "fw" << words << QString() << QString();
        QTest::newRow("sound, at the top") << "zip" << QString() << words << QString() << QString();
        QTest::newRow("notes") << "text" << QString() << words << QString() << "it is not a ZIP archive";
        // An EPUB is itself a ZIP archive, so it passes the archive check and fails only on the
        // missing flash script.
        QTest::newRow("a book") << "epub" << QString() << words << QString() << "it has no flash script (flash.sh)";
        QTest::newRow("no flash script") << "zip" << "fw" << words << "flash.sh" << "it has no flash script (flash.sh)";
        QTest::newRow("an image missing")
            << "zip" << "fw" << words << "ota_data_initial.bin"
            << "its flash script names ota_data_initial.bin, which it lacks";
        QTest::newRow("an image outside")
            << "zip" << "fw" << outside << "../evil.bin" << "its flash script names ../evil.bin, which lies outside its folder";
        QTest::newRow("no application image")
            << "zip" << "fw" << without_app << "embedded-app.bin" << "it lacks the application image embedded-app.bin";
        QTest::newRow("no image named") << "zip" << "fw" << QStringList{"esptool.py", "write_flash"} << QString()
                                        << "its flash script names no image";
        QTest::newRow("an entry outside") << "raw" << QString() << words << QString()
                                          << "its entry '../evil.txt' lies outside its folder";
        QTest::newRow("a symbolic link") << "link" << QString() << words << QString()
                                         << "its entry 'fw/link' is a symbolic link";
    }
    void package_problems() {
        QFETCH(QString, source);
        QFETCH(QString, top);
        QFETCH(QStringList, script);
        QFETCH(QString, drop);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        // For the "zip" rows the package is built from the row's script words and one file is then
        // removed; removing a name that is not present, as for "../evil.bin", leaves the package
        // whole.
        if (source == QLatin1String("zip")) {
            auto files = firmware_files(script, "1.0");
            files.remove(drop);
            QVERIFY(write_zip(zip, files, top));
        } else if (source == QLatin1String("text")) {
            QVERIFY(write_file(zip, "some notes\n"));
        } else if (source == QLatin1String("epub")) {
            QVERIFY(write_small_epub(zip, QStringLiteral("A Book"), QStringLiteral("Ann")));
        } else {
            // The "raw" and "link" rows bypass write_zip so that the entry name and the link flag
            // reach the archive unchanged.
            QVERIFY(write_raw_zip(zip, source == QLatin1String("raw") ? QStringLiteral("../evil.txt")
                                                                       : QStringLiteral("fw/link"),
                                  source == QLatin1String("link")));
        }
        // The problem text is compared exactly, so its wording is part of what these rows pin
        // down.
        QCOMPARE(firmware_package_problem(zip), expected);
    }

    void version_string_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("version");
        // application_image places the version in its version field; a shorter version is padded
        // with NUL bytes, which must not appear in the result.
        QTest::newRow("NUL padded") << application_image("1.2.3") << QStringLiteral("1.2.3");
        // A version filling all 32 bytes, with no NUL to end it, is still read in full.
        QTest::newRow("full field") << application_image(QByteArray(32, 'v')) << QString(32, QLatin1Char('v'));
        // A 20-byte file is too short to hold the field: the result is present but empty, since
        // value_or("?") must not yield "?", whereas a missing file gives no value at all.
        QTest::newRow("short file") << QByteArray(20, 'x') << QString();
    }
    void version_string() {
        QFETCH(QByteArray, image);
        QFETCH(QString, version);
        QTemporaryDir dir;
        QVERIFY(write_file(dir.filePath(QStringLiteral("app.bin")), image));
        QCOMPARE(get_version_string(dir.filePath(QStringLiteral("app.bin"))).value_or(QStringLiteral("?")), version);
        QVERIFY(!get_version_string(dir.filePath(QStringLiteral("missing.bin"))).has_value());
    }

    void flash_script_words() {
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("flash.sh"));
        // Double blanks, a trailing blank and a CR LF ending check that words are split on runs of
        // white space and the line ending is dropped.
        QVERIFY(write_file(script, "esptool.py  --chip esp32s3 write_flash 0x0 boot.bin  0x9000 nvs.hex 0x10000 sub/app.bin \r\n"));
        const QString d = dir.path() + QLatin1Char('/');
        // Only the word after each address becomes a path under the script's folder ("sub/app.bin"
        // becomes dir/sub/app.bin); the tool name, options and addresses stay as written.
        QCOMPARE(parse_flash_script(script),
                 (QStringList{"esptool.py", "--chip", "esp32s3", "write_flash", "0x0", d + "boot.bin", "0x9000",
                              d + "nvs.hex", "0x10000", d + "sub/app.bin"}));
        // A script that cannot be read gives an empty word list.
        QVERIFY(parse_flash_script(dir.filePath(QStringLiteral("missing.sh"))).isEmpty());
    }

    // The check-and-flash on a device with other firmware: erase of the OTA
    // data, a failing verification, then the flash, argument for argument.
    void flash_runs_after_a_failed_verification() {
        // The fake stays installed while this object lives and records each esptool command line
        // it is given, in order.
        FakeEsptool esptool;
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("embedded-fw.zip"));
        const auto files = firmware_files(standard_script_words(), "1.2.3");
        QVERIFY(write_zip(zip, files, QStringLiteral("embedded-fw")));

        QString version;
        QList<int> progress;
        QString content;
        CapturedLog log({"src.firmware.firmware"});
        // The final true asks for the check before flashing; the two lambdas receive the package's
        // version and each progress percentage.
        const bool ok = flash_firmware(
            QStringLiteral("/dev/ttyJTAG0"), zip, QStringLiteral("embedded-app"),
            [&](const QString &v) { version = v; }, [&](int p) { progress.append(p); }, true);
        QVERIFY2(ok, qPrintable(log.text()));
        QCOMPARE(version, QStringLiteral("1.2.3"));
        // Two progress sequences, each running from 0 to 100, from the two esptool runs that
        // report progress.
        QCOMPARE(progress, (QList<int>{0, 37, 100, 0, 64, 100}));
        QVERIFY(log.lines().contains(QStringLiteral("INFO Found firmware for embedded-app with version 1.2.3")));
        QVERIFY(log.lines().contains(QStringLiteral("ERROR Failed to verify flash or binary mismatch")));
        QVERIFY(log.lines().contains(QStringLiteral("INFO Firmware flash complete")));

        const auto calls = esptool.calls();
        // Three runs in order: the OTA data erase, the verification that fails, and the write.
        QCOMPARE(calls.size(), 3);
        // The content folder F is the unpacked top folder, gone after the call.
        const QString boot = calls[1].at(4);
        QVERIFY(boot.endsWith(QStringLiteral("/embedded-fw/bootloader/bootloader.bin")));
        // chopped removes as many characters as the suffix has, leaving the content folder's path.
        const QString F = boot.chopped(QStringLiteral("/bootloader/bootloader.bin").size());
        // The unpacked folder must be removed once the flash is done.
        QVERIFY(!QFileInfo::exists(F));
        // The erase covers exactly as many bytes as the package's OTA data image holds.
        const QString ota_size = QString::number(files.value(QStringLiteral("ota_data_initial.bin")).size());
        QCOMPARE(calls[0], (QStringList{"--after", "no_reset", "-p", "/dev/ttyJTAG0", "erase_region", "0xd000", ota_size}));
        // Verification gets the port and then the script's words from the first address on, so the
        // "esptool.py" and option words are not passed.
        QCOMPARE(calls[1], (QStringList{"--port", "/dev/ttyJTAG0", "verify_flash", "0x0", F + "/bootloader/bootloader.bin",
                                        "0x8000", F + "/partition_table/partition-table.bin", "0xd000",
                                        F + "/ota_data_initial.bin", "0x10000", F + "/embedded-app.bin"}));
        // The write gets "-p" and the port followed by every script word after the tool name,
        // images resolved inside F.
        QCOMPARE(calls[2], (QStringList{"-p", "/dev/ttyJTAG0", "--chip", "esp32s3", "write_flash", "--flash_mode", "dio",
                                        "0x0", F + "/bootloader/bootloader.bin", "0x8000",
                                        F + "/partition_table/partition-table.bin", "0xd000", F + "/ota_data_initial.bin",
                                        "0x10000", F + "/embedded-app.bin"}));
    }

    void flash_is_skipped_when_verification_passes() {
        FakeEsptool::Behaviour behaviour;
        // A verification that succeeds means the device already holds this firmware.
        behaviour.verify_status = 0;
        FakeEsptool esptool(behaviour);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        QVERIFY(write_zip(zip, firmware_files(standard_script_words(), "1.2.3")));  // content at the top
        QList<int> progress;
        CapturedLog log({"src.firmware.firmware"});
        // An empty version callback is accepted; the progress callback must not be called when no
        // write happens.
        QVERIFY(flash_firmware(QStringLiteral("P"), zip, QStringLiteral("embedded-app"), {},
                               [&](int p) { progress.append(p); }, true));
        QVERIFY(progress.isEmpty());
        QVERIFY(log.lines().contains(QStringLiteral("DEBUG Skipping firmware update (already on 1.2.3)")));
        const auto calls = esptool.calls();
        // Only the erase and the verification run; there is no write call.
        QCOMPARE(calls.size(), 2);
        QCOMPARE(calls[0].at(4), QStringLiteral("erase_region"));
        QCOMPARE(calls[1].at(2), QStringLiteral("verify_flash"));
    }

    void flash_without_check_and_failing_flash_data() {
        QTest::addColumn<int>("flash_status");
        QTest::addColumn<bool>("expected");
        QTest::newRow("flash succeeds") << 0 << true;
        QTest::newRow("flash fails") << 2 << false;
    }
    void flash_without_check_and_failing_flash() {
        QFETCH(int, flash_status);
        QFETCH(bool, expected);
        FakeEsptool::Behaviour behaviour;
        behaviour.flash_status = flash_status;
        // The fake's write reports these two percentages before exiting with flash_status.
        behaviour.progress = {12, 100};
        FakeEsptool esptool(behaviour);
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        QVERIFY(write_zip(zip, firmware_files(standard_script_words(), "1.0")));
        CapturedLog log({"src.firmware.firmware"});
        // Without the final true argument no check is made, so neither the OTA erase nor the
        // verification runs.
        QCOMPARE(flash_firmware(QStringLiteral("P"), zip, QStringLiteral("embedded-app")), expected);
        QCOMPARE(esptool.calls().size(), 1);  // no verification asked for
        // The failure line appears exactly when the write exits non-zero.
        QCOMPARE(log.lines().contains(QStringLiteral("ERROR Failed to flash firmware")), !expected);
    }

    void unusable_packages_flash_nothing_data() {
        QTest::addColumn<QString>("missing");
        QTest::newRow("no application image") << QStringLiteral("embedded-app.bin");
        QTest::newRow("no flash script") << QStringLiteral("flash.sh");
        QTest::newRow("no package") << QString();
    }
    void unusable_packages_flash_nothing() {
        QFETCH(QString, missing);
        FakeEsptool esptool;
        QTemporaryDir dir;
        QString zip;
        // An empty name leaves the package path empty, which must fail as well.
        if (!missing.isEmpty()) {
            zip = dir.filePath(QStringLiteral("fw.zip"));
            auto files = firmware_files(standard_script_words(), "1.0");
            files.remove(missing);
            QVERIFY(write_zip(zip, files));
        }
        // Every unusable package is turned down before esptool is run at all.
        QVERIFY(!flash_firmware(QStringLiteral("P"), zip, QStringLiteral("embedded-app"), {}, {}, true));
        QVERIFY(esptool.calls().isEmpty());
    }

    void verification_without_first_address_gets_every_word() {
        FakeEsptool esptool;
        QTemporaryDir dir;
        const QString script = dir.filePath(QStringLiteral("flash.sh"));
        QVERIFY(write_file(script, "esptool.py write_flash 0x1000 app.bin\n"));
        // The fake's verification fails by default, so the call returns false; what matters is the
        // command line it received.
        QVERIFY(!esptool_verify(QStringLiteral("P"), script));
        const auto calls = esptool.calls();
        QCOMPARE(calls.size(), 1);  // no OTA data image, so no erase
        // With no "0x0" word to start from, every script word follows verify_flash, tool name and
        // "write_flash" included.
        QCOMPARE(calls[0], (QStringList{"--port", "P", "verify_flash", "esptool.py", "write_flash", "0x1000",
                                        dir.path() + "/app.bin"}));
    }

    void missing_esptool_is_a_failure_not_a_crash() {
        // The tool program setting outlives this function, so it is emptied again at the end.
        set_tool_program(Tool::Esptool, QStringLiteral("/nonexistent/esptool.py"));
        QTemporaryDir dir;
        const QString zip = dir.filePath(QStringLiteral("fw.zip"));
        QVERIFY(write_zip(zip, firmware_files(standard_script_words(), "1.0")));
        CapturedLog log({"src.firmware.firmware", "src.firmware.tool_runner"});
        // A program that cannot be started makes flash_firmware return false, logging an error
        // from the tool runner and the usual flash failure line.
        QVERIFY(!flash_firmware(QStringLiteral("P"), zip, QStringLiteral("embedded-app"), {}, {}, true));
        QVERIFY(log.has(QStringLiteral("ERROR"), QStringLiteral("Exception in CLI"), true));
        QVERIFY(log.lines().contains(QStringLiteral("ERROR Failed to flash firmware")));
        set_tool_program(Tool::Esptool, QString());
    }

    void device_version_data() {
        QTest::addColumn<QByteArray>("flash");
        QTest::addColumn<QString>("version");
        // The 32-byte field as read from flash: the version followed by NUL padding.
        QTest::newRow("padded") << QByteArray("1.4.0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 32)
                                << QStringLiteral("1.4.0");
        // Seven bytes with a NUL in the middle and blanks at both ends: NULs are removed and
        // blanks trimmed, giving "2.0".
        QTest::newRow("NUL inside, blanks around") << QByteArray(" 2.\0" "0 \0", 7) << QStringLiteral("2.0");
        // A byte outside ASCII makes the whole value undecodable, so the result is empty and an
        // error is logged.
        QTest::newRow("not ASCII") << QByteArray("1.\xff") << QString();
    }
    void device_version() {
        QFETCH(QByteArray, flash);
        QFETCH(QString, version);
        FakeEsptool::Behaviour behaviour;
        behaviour.flash_content = flash;
        FakeEsptool esptool(behaviour);
        CapturedLog log({"src.firmware.firmware"});
        QCOMPARE(get_version(QStringLiteral("P")), version);
        const auto calls = esptool.calls();
        QCOMPARE(calls.size(), 1);
        // The version is read as 32 bytes at address 0x10030 into a file whose path is the sixth
        // word of the call.
        QCOMPARE(calls[0].mid(0, 5), (QStringList{"--port", "P", "read_flash", "0x10030", "32"}));
        QVERIFY(!QFile::exists(calls[0].at(5)));  // the temporary file is gone
        // The decoding error is logged exactly when no version could be read.
        QCOMPARE(log.has(QStringLiteral("ERROR"), QStringLiteral("Error decoding version data: "), true), version.isEmpty());
    }

    void erase_operations() {
        FakeEsptool esptool;
        QVERIFY(erase_nvs(QStringLiteral("P")));
        QVERIFY(erase_filesystem(QStringLiteral("P")));
        const auto calls = esptool.calls();
        QCOMPARE(calls.size(), 2);
        // erase_nvs clears 0x5000 bytes at 0x9000, the same region that write_nvs later writes.
        QCOMPARE(calls[0], (QStringList{"-p", "P", "erase_region", "0x9000", "0x5000"}));
        // erase_filesystem clears 0x20000 bytes at 0x820000.
        QCOMPARE(calls[1], (QStringList{"-p", "P", "erase_region", "0x820000", "0x20000"}));

        FakeEsptool::Behaviour failing;
        failing.erase_status = 2;
        FakeEsptool broken(failing);
        // With a fake whose erase exits with status 2, erase_nvs reports false instead of raising.
        QVERIFY(!erase_nvs(QStringLiteral("P")));
    }
    void nvs_values_stay_in_their_fields_data() {
        QTest::addColumn<QString>("ssid");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("token");
        QTest::newRow("plain") << QStringLiteral("home") << QStringLiteral("secret99") << QStringLiteral("tok-123");
        QTest::newRow("separators and quotes")
            << QStringLiteral("my,net \"5G\"") << QStringLiteral("pa\"ss,word\\") << QStringLiteral("to,ken\"x");
        // Line breaks inside values would start new CSV rows unless quoted; the pieces after them
        // look like complete rows to catch that.
        QTest::newRow("line breaks") << QStringLiteral("a\nb") << QStringLiteral("p\r\nw\nnew,row,data,1")
                                     << QStringLiteral("t\nextra,data,u8,1");
    }
    void nvs_values_stay_in_their_fields() {
        QFETCH(QString, ssid);
        QFETCH(QString, password);
        QFETCH(QString, token);
        FakeEsptool esptool;
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("nvs.json"));
        // write_nvs runs the fake generator, which records what it received into nvs.json.
        set_tool_program(Tool::NvsPartitionGen, write_fake_nvs_generator(dir.path(), record, 0));
        CapturedLog log({"src.firmware.firmware", "src.firmware.tool_runner"});
        // The address's colons are dropped and the twelve hex digits read as one number:
        // 0xAABBCCDDEEFF is 187723572702975, the value expected in row 3.
        QVERIFY(write_nvs(QStringLiteral("P"), QStringLiteral("AA:BB:CC:DD:EE:FF"), ssid, password, token));
        set_tool_program(Tool::NvsPartitionGen, QString());

        const QJsonObject seen = QJsonDocument::fromJson(read_file(record)).object();
        QJsonArray rows = seen.value(QStringLiteral("rows")).toArray();
        // Exactly seven rows of four fields each: the header, two namespaces and four data
        // entries, so no value may have split or added a row.
        QCOMPARE(rows.size(), 7);
        for (const auto &row : rows) QCOMPARE(row.toArray().size(), 4);
        auto row = [&](int i) {
            QStringList r;
            for (const auto &v : rows.at(i).toArray()) r.append(v.toString());
            return r;
        };
        QCOMPARE(row(0), (QStringList{"key", "type", "encoding", "value"}));
        // Namespace rows leave encoding and value empty.
        QCOMPARE(row(1), (QStringList{"boot-info", "namespace", "", ""}));
        QCOMPARE(row(2), (QStringList{"tarlowen-app", "namespace", "", ""}));
        QCOMPARE(row(3), (QStringList{"paired-tt", "data", "u64", "187723572702975"}));
        QCOMPARE(row(4), (QStringList{"no-setup", "data", "u8", "1"}));
        QCOMPARE(row(5), (QStringList{"cloud-token", "data", "string", token}));
        QCOMPARE(row(6).mid(0, 3), (QStringList{"wifi-settings", "data", "string"}));
        // The Wi-Fi settings are stored as a JSON text inside one CSV field.
        const QString wifi = row(6).at(3);
        // The JSON is compact, with no blank after a colon.
        QVERIFY(!wifi.contains(QStringLiteral("\": ")));  // no blank between the JSON's parts
        QJsonParseError error;
        const QJsonObject settings =
            QJsonDocument::fromJson(wifi.toUtf8(), &error).object().value(QStringLiteral("settings")).toArray().at(0).toObject();
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(settings.value(QStringLiteral("ssid")).toString(), ssid);
        QCOMPARE(settings.value(QStringLiteral("password")).toString(), password);
        // In the JSON text the ssid key comes before the password key.
        QVERIFY(wifi.indexOf(QStringLiteral("\"ssid\"")) < wifi.indexOf(QStringLiteral("\"password\"")));

        // The working folder was private and is gone; the secrets never reached the log.
        QCOMPARE(seen.value(QStringLiteral("folder_mode")).toString(), QStringLiteral("0o700"));
        // The CSV holding the secrets is readable and writable by its owner only, inside a folder
        // only its owner can enter.
        QCOMPARE(seen.value(QStringLiteral("csv_mode")).toString(), QStringLiteral("0o600"));
        const QString folder = seen.value(QStringLiteral("folder")).toString();
        // The working folder is removed once write_nvs returns.
        QVERIFY(!QFileInfo::exists(folder));
        QVERIFY(log.lines().contains(QStringLiteral("INFO hex string: AABBCCDDEEFF 187723572702975")));
        QVERIFY(log.lines().contains(QStringLiteral("DEBUG Creating NVS binary with version: V2")));
        // The generator's standard error lines are logged as warnings and its standard output
        // lines as debug lines, yet the fake echoes the CSV, secrets included, on both.
        QVERIFY(log.has(QStringLiteral("WARNING"), QStringLiteral("row value: "), true));
        QVERIFY(log.lines().contains(QStringLiteral("INFO WAITING for process")));
        // Line pieces of four or more characters are checked too, since a multi-line secret may
        // reach the log split over lines: "p\r\nw\nnew,row,data,1" adds only "new,row,data,1", as
        // "p" and "w" would match ordinary lines.
        QStringList secrets{password, token};
        for (const QString &secret : {password, token})
            for (const QString &piece : secret.split(QRegularExpression(QStringLiteral("[\r\n]+"))))
                if (piece.size() >= 4) secrets.append(piece);
        for (const QString &line : log.lines())
            for (const QString &secret : secrets) QVERIFY2(!line.contains(secret), qPrintable(line));
        // The generator is called as "generate", the CSV path, the image path and the size.
        const auto argv = seen.value(QStringLiteral("argv")).toArray();
        QCOMPARE(argv.at(0).toString(), QStringLiteral("generate"));
        QCOMPARE(argv.at(1).toString(), folder + QStringLiteral("/dutnvs.csv"));
        QCOMPARE(argv.at(2).toString(), folder + QStringLiteral("/dutnvs.bin"));
        // 20480 is 0x5000, the size of the region at 0x9000 that erase_nvs clears.
        QCOMPARE(argv.at(3).toString(), QStringLiteral("20480"));

        const auto calls = esptool.calls();
        QCOMPARE(calls.size(), 1);
        // The generated image is written at 0x9000 with fixed speed, reset, chip and flash
        // settings.
        QCOMPARE(calls[0], (QStringList{"-p", "P", "-b", "460800", "--before", "default_reset", "--after", "hard_reset",
                                        "--chip", "esp32s3", "write_flash", "--flash_mode", "dio", "--flash_size", "64MB",
                                        "--flash_freq", "80m", "0x9000", folder + "/dutnvs.bin"}));
    }

    void nvs_failures_remove_the_working_folder() {
        QTemporaryDir dir;
        const QString record = dir.filePath(QStringLiteral("nvs.json"));
        // The record is read again on each call, so it reflects the latest generator run.
        auto folder_seen = [&] {
            return QJsonDocument::fromJson(read_file(record)).object().value(QStringLiteral("folder")).toString();
        };
        {
            // The generator fails: false, and esptool is not run.
            FakeEsptool esptool;
            // A generator exiting with status 3 must make write_nvs return false.
            set_tool_program(Tool::NvsPartitionGen, write_fake_nvs_generator(dir.path(), record, 3));
            CapturedLog log({"src.firmware.firmware"});
            QVERIFY(!write_nvs(QStringLiteral("P"), QStringLiteral("01:02:03:04:05:06"), "net", "pw-secret", "tok"));
            QVERIFY(log.lines().contains(QStringLiteral("ERROR Failed to generate NVS partition")));
            QVERIFY(esptool.calls().isEmpty());
            // The generator did run and saw a folder, yet that folder is gone afterwards.
            QVERIFY(!folder_seen().isEmpty());
            QVERIFY(!QFileInfo::exists(folder_seen()));
        }
        {
            // esptool fails: the tool runner's error, and the folder is gone all the same.
            FakeEsptool::Behaviour behaviour;
            behaviour.flash_status = 2;
            FakeEsptool esptool(behaviour);
            // Removing the previous record ensures the folder checked below comes from this run.
            QFile::remove(record);
            set_tool_program(Tool::NvsPartitionGen, write_fake_nvs_generator(dir.path(), record, 0));
            // A failing esptool write is raised as CalledProcessError carrying the exit status,
            // not returned as false.
            try {
                write_nvs(QStringLiteral("P"), QStringLiteral("01:02:03:04:05:06"), "net", "pw-secret", "tok");
                QFAIL("no error");
            } catch (const PopenLike::CalledProcessError &e) {
                QCOMPARE(e.returncode, 2);
            }
            QVERIFY(!folder_seen().isEmpty());
            QVERIFY(!QFileInfo::exists(folder_seen()));
        }
        // A malformed address runs nothing.
        QFile::remove(record);
        // An address that is not hex pairs makes write_nvs return false before the generator runs,
        // shown by the missing record.
        QVERIFY(!write_nvs(QStringLiteral("P"), QStringLiteral("zz:01"), "net", "pw", "tok"));
        QVERIFY(!QFile::exists(record));
        set_tool_program(Tool::NvsPartitionGen, QString());
    }
};

// Runs the test class with a non-GUI application object, which is enough for these file and
// process tests.
QTEST_GUILESS_MAIN(TestFirmware)
#include "test_firmware.moc"
