// esptool runs of the firmware flashing: the check-and-flash of the shipped
// package, verification, flashing with progress, reading and erasing flash.
#include "src/firmware/firmware.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTemporaryFile>

#include "src/firmware/tool_runner.h"
#include "src/firmware/tool_settings.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

// The logger is created on the first call; later calls return the same one.
auto logger() {
    static auto log = get_logger("src.firmware.firmware");
    return log;
}

std::string str(const QString &text) {
    return text.toStdString();
}

// The program comes first, then the arguments, giving run_cli a complete argv.
QStringList esptool_argv(const QStringList &arguments) {
    return QStringList{tool_program(Tool::Esptool)} + arguments;
}

// Waits for the run, logs its status at INFO and both streams whole at DEBUG.
int finish_and_log(PopenLike &run) {
    // The exit status is logged before the captured output, which is read only after the process
    // has ended.
    const int status = run.wait();
    logger()->info("esptool exited with status {}", status);
    const auto [out, err] = run.communicate();
    if (!out.isEmpty()) logger()->debug("{}", str(out.trimmed()));
    if (!err.isEmpty()) logger()->debug("{}", str(err.trimmed()));
    return status;
}

}  // namespace

bool flash_firmware(const QString &port, const QString &firmware_zip, const QString &application_name,
                    const VersionCallback &version_callback, const ProgressCallback &progress_callback,
                    bool check_version) {
    if (firmware_zip.isEmpty()) {
        logger()->error("No firmware package to flash");
        return false;
    }
    QTemporaryDir work;  // removed with everything in it when this call ends
    if (!work.isValid()) {
        logger()->error("Cannot create a temporary folder: {}", str(work.errorString()));
        return false;
    }
    // Nothing comes back when the archive is unreadable or unsafe; the temporary folder is still
    // removed.
    const auto content = unzip_firmware(firmware_zip, work.path());
    if (!content) return false;
    const QDir folder(*content);

    const auto version = get_version_string(folder.filePath(application_name + QStringLiteral(".bin")));
    if (!version) {
        logger()->error("Firmware package {} lacks its application image", str(firmware_zip));
        return false;
    }
    logger()->info("Found firmware for {} with version {}", str(application_name), str(*version));
    if (version_callback) version_callback(*version);

    const QString script = folder.filePath(QStringLiteral("flash.sh"));
    if (!QFileInfo(script).isFile()) {
        logger()->error("Firmware package {} lacks its flash script", str(firmware_zip));
        return false;
    }
    // Verification only happens when asked for. A failed verification falls through to a full
    // flash, after the OTA data region has already been erased.
    if (check_version && esptool_verify(port, script)) {
        logger()->debug("Skipping firmware update (already on {})", str(*version));
        return true;
    }
    return esptool_flash_firmware(port, script, progress_callback);
}

bool esptool_verify(const QString &port, const QString &script_filename) {
    QStringList words = parse_flash_script(script_filename);
    // This drops the script's leading command and options, keeping the address and image pairs.
    // For example, "tool --chip x write_flash 0x0 a.bin 0x8000 b.bin" becomes "0x0 a.bin 0x8000
    // b.bin". When no "0x0" is present, the whole list is kept.
    const qsizetype first_address = words.indexOf(QStringLiteral("0x0"));
    if (first_address >= 0) words = words.mid(first_address);

    // The word before the OTA data image is its address. The size erased is that of the local
    // image file, and "no_reset" keeps the device from resetting between the erase and the verify.
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (!words[i].endsWith(QLatin1String("ota_data_initial.bin"))) continue;
        // Erase the OTA data first so that the device boots the application
        // being verified; the erase's own result does not matter here.
        if (i > 0)
            esptool_erase_region(port, words[i - 1], QString::number(QFileInfo(words[i]).size()),
                                 QStringLiteral("no_reset"));
        // Only the first OTA data image is handled.
        break;
    }

    const QStringList argv = esptool_argv(QStringList{QStringLiteral("--port"), port, QStringLiteral("verify_flash")} + words);
    logger()->info("{}", str(argv.join(QLatin1Char(' '))));
    auto run = run_cli(argv);
    if (finish_and_log(*run) == 0) return true;
    logger()->error("Failed to verify flash or binary mismatch");
    return false;
}

bool esptool_flash_firmware(const QString &port, const QString &script_filename,
                            const ProgressCallback &progress_callback) {
    QStringList words = parse_flash_script(script_filename);
    if (words.isEmpty()) {
        logger()->error("Failed to flash firmware");
        return false;
    }
    // "-p" and the port go after word 0, and mid(1) then drops word 0, so the script's own program
    // name is replaced. For example, "esptool.py write_flash 0x0 a.bin" becomes "<esptool> -p PORT
    // write_flash 0x0 a.bin".
    words.insert(1, QStringLiteral("-p"));
    words.insert(2, port);
    logger()->info("Flashing device {} with command: {}", str(port), str(words.join(QLatin1Char(' '))));

    // This captures the number in texts such as "(42 %)", giving 42.
    static const QRegularExpression progress_pattern(QStringLiteral(R"(\((\d+) %\))"));
    auto run = run_cli(esptool_argv(words.mid(1)));
    // Lines are read until an empty one comes back, which ends the loop; standard error is read
    // only after the process ends.
    for (QString line = run->std_out.readline(); !line.isEmpty(); line = run->std_out.readline()) {
        logger()->debug("{}", str(line.trimmed()));
        const auto match = progress_pattern.match(line);
        if (match.hasMatch() && progress_callback) {
            bool ok = false;
            const int percent = match.captured(1).toInt(&ok);
            if (ok) progress_callback(percent);
        }
    }
    const int status = run->wait();
    const QString errors = run->std_err.read().trimmed();
    if (!errors.isEmpty()) logger()->debug("{}", str(errors));
    if (status != 0) {
        logger()->error("Failed to flash firmware");
        return false;
    }
    logger()->info("Firmware flash complete");
    return true;
}

QByteArray esptool_read_flash(const QString &port, const QString &address, qint64 size) {
    // The file is opened only so that a unique name is created. It is closed so that esptool can
    // write to it, and it is deleted when `target` goes out of scope.
    QTemporaryFile target(QDir::tempPath() + QStringLiteral("/kiv-flash-XXXXXX.bin"));
    if (!target.open()) {
        logger()->error("Failed to read flash");
        return {};
    }
    target.close();
    const QStringList argv = esptool_argv({QStringLiteral("--port"), port, QStringLiteral("read_flash"), address,
                                           QString::number(size), target.fileName()});
    logger()->info("{}", str(argv.join(QLatin1Char(' '))));
    auto run = run_cli(argv);
    if (finish_and_log(*run) != 0) {
        logger()->error("Failed to read flash");
        return {};
    }
    QFile file(target.fileName());
    if (!file.open(QIODevice::ReadOnly)) {
        logger()->error("Failed to read flash");
        return {};
    }
    return file.readAll();
}

QString get_version(const QString &port) {
    // Any byte above 0x7f rejects all 32 bytes. Otherwise NUL bytes are removed and whitespace is
    // trimmed, so "1.2.3" followed by NUL padding gives "1.2.3".
    const QByteArray data = esptool_read_flash(port, QStringLiteral("0x10030"), 32);
    for (qsizetype i = 0; i < data.size(); ++i) {
        if (static_cast<unsigned char>(data[i]) > 0x7f) {
            logger()->error("Error decoding version data: byte 0x{:02x} in position {} is not ASCII",
                            static_cast<unsigned char>(data[i]), i);
            return {};
        }
    }
    QByteArray text = data;
    text.replace('\0', QByteArray());
    return QString::fromLatin1(text).trimmed();
}

// The after-action goes before "-p", as an option for the whole run. Standard output is read to
// its end before standard error, and only then does the run wait for the exit status.
bool esptool_erase_region(const QString &port, const QString &start, const QString &size, const QString &after) {
    logger()->info("Erasing flash region {} {}", str(start), str(size));
    QStringList arguments;
    if (!after.isEmpty()) arguments << QStringLiteral("--after") << after;
    arguments << QStringLiteral("-p") << port << QStringLiteral("erase_region") << start << size;
    auto run = run_cli(esptool_argv(arguments));
    for (QString line = run->std_out.readline(); !line.isEmpty(); line = run->std_out.readline())
        logger()->debug("{}", str(line.trimmed()));
    for (QString line = run->std_err.readline(); !line.isEmpty(); line = run->std_err.readline())
        logger()->debug("{}", str(line.trimmed()));
    const int status = run->wait();
    if (status != 0) {
        logger()->error("Failed to erase flash region {} {} (status {})", str(start), str(size), status);
        return false;
    }
    logger()->info("Erased flash region {} {}", str(start), str(size));
    return true;
}

bool erase_nvs(const QString &port) {
    return esptool_erase_region(port, QStringLiteral("0x9000"), QStringLiteral("0x5000"));
}

bool erase_filesystem(const QString &port) {
    return esptool_erase_region(port, QStringLiteral("0x820000"), QStringLiteral("0x20000"));
}

}  // namespace kiv
