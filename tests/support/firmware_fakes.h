// Test helpers for the firmware flashing: a fake esptool (a small shell
// script that records its arguments and prints esptool-like output) and a
// builder of firmware packages (zip archives made with libzip).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kiv::testsupport {

class FakeEsptool {
public:
    struct Behaviour {
        int verify_status = 1;                         // exit status of verify_flash
        int flash_status = 0;                          // exit status of write_flash
        int erase_status = 0;                          // exit status of erase_region
        QList<int> progress = {0, 37, 100, 0, 64, 100};  // the "(NN %)" printed by write_flash
        QByteArray flash_content;                      // what read_flash writes into its file
    };

    // Writes the script and makes it the esptool program of the tool lookup;
    // the destructor undoes that.
    explicit FakeEsptool(const Behaviour &behaviour);
    FakeEsptool() : FakeEsptool(Behaviour{}) {}
    ~FakeEsptool();
    FakeEsptool(const FakeEsptool &) = delete;
    FakeEsptool &operator=(const FakeEsptool &) = delete;

    QString program() const;
    // The argument vectors of every run so far (without the program), in order.
    QList<QStringList> calls() const;

private:
    QTemporaryDir dir_;
};

// An application image whose version field (32 bytes at byte 48) holds `version`.
QByteArray application_image(const QByteArray &version);

// A firmware package's files by relative name: flash.sh with `script_words`
// (its first word the tool's name), embedded-app.bin of `version`, and every
// other ".bin" word of the script with a few bytes each.
QMap<QString, QByteArray> firmware_files(const QStringList &script_words, const QByteArray &version);

// The usual script words: bootloader at 0x0, partition table, OTA data, application.
QStringList standard_script_words();

// Writes a zip archive holding `files`, each under `top_folder` + "/" when
// that is not empty. False when libzip fails.
bool write_zip(const QString &zip_path, const QMap<QString, QByteArray> &files, const QString &top_folder = {});

}  // namespace kiv::testsupport
