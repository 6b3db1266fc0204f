// Checking and flashing the device's firmware package with esptool: finding
// and unpacking the package, reading its version, running its flash script,
// and the other flash operations (read, erase, NVS partition).
#pragma once

#include <functional>
#include <optional>

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv {

using VersionCallback = std::function<void(const QString &version)>;
using ProgressCallback = std::function<void(int percent)>;

// The application image of a package is this name followed by ".bin".
inline constexpr const char *kFirmwareApplicationName = "embedded-app";

// The shipped firmware folder, assets/glasses-firmware.
QString firmware_folder();

// ---- the package (firmware_package.cpp) -------------------------------------

// Sets the package a firmware update flashes instead of the one in the
// firmware folder (kiv-book flash --package); empty text goes back to the
// folder. Thread-safe.
void set_firmware_package(const QString &zip_path);
// The package a firmware update flashes: the one set, else the single ".zip"
// of the firmware folder (find_firmware_in_dir).
std::optional<QString> firmware_package();

// The path of the single ".zip" file in `zip_dir`; nothing (after a log line)
// when the folder is missing or holds no such file or more than one.
std::optional<QString> find_firmware_in_dir(const QString &zip_dir);

// Extracts the package into `output_dir` and gives the folder holding its
// content: the top folder named like the archive without ".zip" when there is
// one, else `output_dir`. Nothing when the archive cannot be read, or when any
// entry is a symbolic link or would land outside `output_dir` (then nothing
// is extracted).
std::optional<QString> unzip_firmware(const QString &firmware_zip, const QString &output_dir);

// What makes `firmware_zip` unusable, in words for the user ("it is not a ZIP
// archive", "its flash script names ota_data_initial.bin, which it lacks");
// empty when the package is sound: a ZIP archive whose entries all stay in
// its folder (no absolute names, no "..", no symbolic links), with its flash
// script, every image the script names and the application image
// `application_name` + ".bin". Reads only the archive's directory and the
// script; nothing is unpacked.
QString firmware_package_problem(const QString &firmware_zip,
                                 const QString &application_name = QLatin1String(kFirmwareApplicationName));

// The version text of an application image (32 bytes at byte 48, trailing
// NUL bytes removed); nothing when the file cannot be read.
std::optional<QString> get_version_string(const QString &application_bin_filename);

// The flash script's words, image names (".bin", ".hex") made into paths
// beside the script; empty when the script cannot be read.
QStringList parse_flash_script(const QString &script_filename);

// ---- esptool runs (firmware.cpp) --------------------------------------------

// Unpacks the package into a temporary folder (removed afterwards), reads its
// version, and, when `check_version` is true, skips flashing when the flash
// already holds the package's images. True when the device holds them at the
// end; false when the package is unusable or flashing failed.
bool flash_firmware(const QString &port, const QString &firmware_zip, const QString &application_name,
                    const VersionCallback &version_callback = {}, const ProgressCallback &progress_callback = {},
                    bool check_version = false);

// True when the flash matches the script's images (erasing the OTA data
// region first, so that the device boots the verified application).
bool esptool_verify(const QString &port, const QString &script_filename);

// Runs the flash script against `port`, reporting every "(NN %)" esptool
// prints; true on success.
bool esptool_flash_firmware(const QString &port, const QString &script_filename,
                            const ProgressCallback &progress_callback = {});

// `size` bytes of flash from `address` (esptool's notation, e.g. "0x10030");
// empty bytes on failure.
QByteArray esptool_read_flash(const QString &port, const QString &address, qint64 size);

// The version text of the application on the device; empty on failure.
QString get_version(const QString &port);

// Erases a flash region (`start` and `size` in esptool's notation); `after`
// is esptool's after-action, left out when empty.
bool esptool_erase_region(const QString &port, const QString &start, const QString &size,
                          const QString &after = QString());
bool erase_nvs(const QString &port);
bool erase_filesystem(const QString &port);

// ---- NVS partition (firmware_nvs.cpp) ---------------------------------------

// Writes an NVS partition with the paired Bluetooth address, the cloud token
// and the Wi-Fi settings. False (after a log line) on a malformed address or
// when the partition cannot be generated; throws PopenLike::CalledProcessError
// when esptool fails to write it. The token and the password are never
// logged, and the private working folder is removed on every path.
bool write_nvs(const QString &port, const QString &btmac, const QString &ict_ssid, const QString &ict_pw,
               const QString &cloudtoken);

// The CSV text write_nvs hands to the NVS partition generator (exposed for tests).
QByteArray nvs_csv(quint64 paired_address, const QString &ict_ssid, const QString &ict_pw, const QString &cloudtoken);

}  // namespace kiv
