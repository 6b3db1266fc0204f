#include "tests/support/firmware_fakes.h"

#include <QDir>
#include <QFile>
#include <zip.h>

#include "src/firmware/tool_settings.h"

namespace kiv::testsupport {

FakeEsptool::FakeEsptool(const Behaviour &behaviour) {
    QString progress_lines;
    int address = 0;
    // One echo per progress value, each 0x1000 further on and printed as 8 hex digits. Progress
    // {0, 37} gives "Writing at 0x00000000... (0 %)" and then "Writing at 0x00001000... (37 %)".
    for (int percent : behaviour.progress) {
        progress_lines += QStringLiteral("echo 'Writing at 0x%1... (%2 %)'\n")
                              .arg(address, 8, 16, QLatin1Char('0'))
                              .arg(percent);
        address += 0x1000;
    }
    QFile content(dir_.filePath(QStringLiteral("flash-content.bin")));
    if (content.open(QIODevice::WriteOnly)) content.write(behaviour.flash_content);
    content.close();

    // Placeholders are filled in order: %1 the call log, %2 the verify status, %3 the progress
    // echoes, %4 the write status, %5 the erase status, %6 the flash-content file. The subcommand
    // is found by matching " $* " with spaces around the word. read_flash copies the content into
    // its last argument.
    const QString script = QStringLiteral(
        "#!/bin/sh\n"
        "{ echo '---'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '%1'\n"
        "echo 'esptool.py v4.7.0'\n"
        "case \" $* \" in\n"
        "*' verify_flash '*)\n"
        "  echo 'Verifying 0x4000 (16384) bytes @ 0x00000000 in flash against bootloader.bin...'\n"
        "  [ %2 -eq 0 ] || echo 'A fatal error occurred: Verify failed.' >&2\n"
        "  exit %2 ;;\n"
        "*' write_flash '*)\n"
        "  echo 'Serial port ok'\n"
        "  echo 'Chip is ESP32-S3 (QFN56) (revision v0.2)'\n"
        "%3"
        "  echo 'Hash of data verified.'\n"
        "  [ %4 -eq 0 ] || { echo 'A fatal error occurred: Packet content transfer stopped' >&2; exit %4; }\n"
        "  echo 'Hard resetting via RTS pin...'\n"
        "  exit 0 ;;\n"
        "*' erase_region '*)\n"
        "  echo 'Erasing region (may be slow depending on size)...'\n"
        "  exit %5 ;;\n"
        "*' read_flash '*)\n"
        "  for last in \"$@\"; do :; done\n"
        "  cat '%6' > \"$last\"\n"
        "  echo 'Read 32 bytes at 0x00010030'\n"
        "  exit 0 ;;\n"
        "esac\n"
        "exit 0\n")
        .arg(dir_.filePath(QStringLiteral("calls.txt")))
        .arg(behaviour.verify_status)
        .arg(progress_lines)
        .arg(behaviour.flash_status)
        .arg(behaviour.erase_status)
        .arg(content.fileName());
    QFile file(program());
    if (file.open(QIODevice::WriteOnly)) file.write(script.toUtf8());
    file.close();
    // Read, write and execute for the owner only, so the shell can run the script.
    QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    set_tool_program(Tool::Esptool, program());
}

FakeEsptool::~FakeEsptool() {
    set_tool_program(Tool::Esptool, QString());
}

QString FakeEsptool::program() const {
    return dir_.filePath(QStringLiteral("esptool.py"));
}

QList<QStringList> FakeEsptool::calls() const {
    QFile file(dir_.filePath(QStringLiteral("calls.txt")));
    QList<QStringList> calls;
    if (!file.open(QIODevice::ReadOnly)) return calls;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Each run starts with a "---" line. Empty lines, including the one after the final
        // newline, are dropped, so an empty argument is not listed.
        if (line == QLatin1String("---"))
            calls.append(QStringList());
        else if (!calls.isEmpty() && !line.isEmpty())
            calls.last().append(line);
    }
    return calls;
}

QByteArray application_image(const QByteArray &version) {
    QByteArray image(48, '\xe9');
    QByteArray field = version.left(32);
    // Longer versions are cut to 32 bytes and shorter ones are padded with zero bytes, so the
    // field always ends at byte 80 and the whole image is 280 bytes.
    field.append(QByteArray(32 - field.size(), '\0'));
    image += field;
    image += QByteArray(200, '\x5a');
    return image;
}

QStringList standard_script_words() {
    return {QStringLiteral("esptool.py"), QStringLiteral("--chip"), QStringLiteral("esp32s3"),
            QStringLiteral("write_flash"), QStringLiteral("--flash_mode"), QStringLiteral("dio"),
            QStringLiteral("0x0"), QStringLiteral("bootloader/bootloader.bin"), QStringLiteral("0x8000"),
            QStringLiteral("partition_table/partition-table.bin"), QStringLiteral("0xd000"),
            QStringLiteral("ota_data_initial.bin"), QStringLiteral("0x10000"), QStringLiteral("embedded-app.bin")};
}

QMap<QString, QByteArray> firmware_files(const QStringList &script_words, const QByteArray &version) {
    QMap<QString, QByteArray> files;
    files[QStringLiteral("flash.sh")] = script_words.join(QLatin1Char(' ')).toUtf8() + "\n";
    // mid(1) skips the tool's name. Each file's size is taken before the file is added: 1000 bytes
    // plus 24 per file already in the map. After flash.sh, the first .bin gets 1024 bytes, so
    // files differ in length.
    for (const QString &word : script_words.mid(1))
        if (word.endsWith(QLatin1String(".bin"))) files[word] = QByteArray(1000 + 24 * files.size(), 'b');
    // Overwrites whatever the loop gave this name, and adds the image even when the script does
    // not list it.
    files[QStringLiteral("embedded-app.bin")] = application_image(version);
    return files;
}

bool write_zip(const QString &zip_path, const QMap<QString, QByteArray> &files, const QString &top_folder) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(zip_path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    bool ok = true;
    if (!top_folder.isEmpty()) ok = zip_dir_add(archive, top_folder.toUtf8().constData(), ZIP_FL_ENC_UTF_8) >= 0;
    for (auto it = files.begin(); ok && it != files.end(); ++it) {
        const QString name = top_folder.isEmpty() ? it.key() : top_folder + QLatin1Char('/') + it.key();
        // libzip copies the data when the archive is closed; keep it alive until then.
        zip_source_t *source = zip_source_buffer(archive, it.value().constData(), zip_uint64_t(it.value().size()), 0);
        if (!source || zip_file_add(archive, name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8) < 0) {
            // libzip owns a source only once zip_file_add accepts it, so a refused source is freed
            // here.
            if (source) zip_source_free(source);
            ok = false;
        }
    }
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

}  // namespace kiv::testsupport
