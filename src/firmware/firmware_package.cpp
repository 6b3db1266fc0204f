// The firmware package: finding the single archive in the firmware folder,
// unpacking it safely, reading the application's version text and the words
// of its flash script.
#include "src/firmware/firmware.h"

#include <memory>
#include <mutex>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <zip.h>

#include "src/assets/assets.h"
#include "src/base/control_escape.h"
#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

// Created once on first use, with the same logger name as the NVS writer, so package and NVS
// messages share one logger.
auto logger() {
    static auto log = get_logger("src.firmware.firmware");
    return log;
}

// Guards package_setting, so that set_firmware_package and firmware_package never see each other's
// half-done work.
std::mutex package_mutex;
// Empty means no package was chosen, and firmware_package then searches the firmware folder.
QString package_setting;

// The file-type bits of a Unix mode; a ZIP entry made on Unix keeps its mode in the high 16 bits
// of its external attributes.
constexpr zip_uint32_t kUnixFileTypeMask = 0170000;
// A flash script is one command line; anything longer is no flash script.
constexpr zip_uint64_t kMaxFlashScriptBytes = 64 * 1024;
constexpr zip_uint32_t kUnixSymlink = 0120000;

// Lets unique_ptr release the archive on every return path; zip_discard writes nothing back, which
// suits archives opened read-only.
struct ZipCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// Example: attributes 0120777 << 16, shifted back and masked with 0170000, give 0120000, a link.
// When the attributes cannot be read, or the entry was not made on Unix, the entry counts as no
// link.
bool is_symlink_entry(zip_t *archive, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & kUnixFileTypeMask) == kUnixSymlink;
}

// The path an entry would be written to, or nothing when its name would place
// it outside `root` (absolute names, drive letters, "..", back-slashes, which
// are separators on Windows).
std::optional<QString> entry_target(const QString &root, const QString &name) {
    // An empty name (also what a null zip_get_name gives) is refused, and so is any name whose
    // second character is ':', as in "C:x".
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) ||
        (name.size() >= 2 && name.at(1) == QLatin1Char(':')))
        return std::nullopt;
    // Any ".." part is refused, even one that cleanPath would keep inside, as in "a/../b".
    const QStringList parts = name.split(QLatin1Char('/'));
    for (const QString &part : parts)
        if (part == QLatin1String("..")) return std::nullopt;
    const QString target = QDir::cleanPath(root + QLatin1Char('/') + name);
    // The trailing slash matters: "." or "./" clean to "/package" itself, which lacks the
    // "/package/" prefix and is refused.
    if (!target.startsWith(root + QLatin1Char('/'))) return std::nullopt;
    return target;
}

// Copies one entry to target in 64 KiB chunks and stops at the first read or write failure; QFile
// closes the file on return.
bool extract_entry(zip_t *archive, zip_uint64_t index, const QString &target) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(archive, index, 0));
    if (!entry) {
        logger()->error("Cannot read {} from the firmware package: {}", target.toStdString(), zip_strerror(archive));
        return false;
    }
    // Archives need not list folder entries, so the parent folder is made here for each file.
    if (!QDir().mkpath(QFileInfo(target).absolutePath())) {
        logger()->error("Cannot create the folder of {}", target.toStdString());
        return false;
    }
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        logger()->error("Cannot write {}: {}", target.toStdString(), out.errorString().toStdString());
        return false;
    }
    char buffer[65536];
    for (;;) {
        // zip_fread gives the bytes read, 0 at the end of the entry and a negative value on
        // failure.
        const zip_int64_t n = zip_fread(entry.get(), buffer, sizeof buffer);
        if (n < 0) {
            logger()->error("Cannot read {} from the firmware package: {}", target.toStdString(),
                            zip_file_strerror(entry.get()));
            return false;
        }
        if (n == 0) break;
        // A short write counts as a failure.
        if (out.write(buffer, n) != n) {
            logger()->error("Cannot write {}: {}", target.toStdString(), out.errorString().toStdString());
            return false;
        }
    }
    return true;
}

// The words of a flash script's text: split at blanks, trimmed, empty ones dropped.
QStringList script_words(const QString &text) {
    // Splits only at spaces; trimmed removes tabs and line breaks at the ends of each piece.
    // Example: "esptool.py  write_flash 0x0 app.bin\n" gives four words, the last "app.bin".
    QStringList words;
    for (const QString &piece : text.split(QLatin1Char(' '))) {
        const QString word = piece.trimmed();
        if (!word.isEmpty()) words.append(word);
    }
    return words;
}

// The suffix test is case-sensitive, so "APP.BIN" is not an image.
bool is_image_word(const QString &word) {
    return word.endsWith(QLatin1String(".bin")) || word.endsWith(QLatin1String(".hex"));
}

// An entry's name as it appears in a message: plain text.
QString shown(const QString &name) { return escape_control_characters(name); }

}  // namespace

// Returns an empty string for an acceptable package, otherwise a phrase that follows the package's
// name, such as "it is not a ZIP archive". The checks run in order and only the first failure is
// reported. Nothing is unpacked; "/package" is only a base for entry_target's path checks.
QString firmware_package_problem(const QString &firmware_zip, const QString &application_name) {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(QFile::encodeName(firmware_zip).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    // The errors zip_open reports most often get their own wording; any other error falls back to
    // libzip's message.
    if (!archive) {
        if (error == ZIP_ER_NOZIP) return QStringLiteral("it is not a ZIP archive");
        if (error == ZIP_ER_INCONS) return QStringLiteral("it is a damaged ZIP archive");
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        const QString text = QString::fromLocal8Bit(zip_error_strerror(&zip_error));
        zip_error_fini(&zip_error);
        return QStringLiteral("it cannot be read (%1)").arg(text);
    }
    // Every entry stays inside the folder it is unpacked into.
    const QString root = QStringLiteral("/package");
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    // Keyed by cleaned name, so "./fw/flash.sh" and "fw//flash.sh" both become "fw/flash.sh", and
    // a folder entry "fw/" becomes "fw". When two entries clean to the same name, the later index
    // replaces the earlier.
    QHash<QString, zip_uint64_t> names;  // cleaned name -> index
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw_name = zip_get_name(archive.get(), zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        const QString name = raw_name ? QString::fromUtf8(raw_name) : QString();
        if (!entry_target(root, name))
            return QStringLiteral("its entry '%1' lies outside its folder").arg(shown(name));
        if (is_symlink_entry(archive.get(), zip_uint64_t(i)))
            return QStringLiteral("its entry '%1' is a symbolic link").arg(shown(name));
        names.insert(QDir::cleanPath(name), zip_uint64_t(i));
    }
    // The content lies in a folder named like the archive, or at its top.
    const QString top = QFileInfo(firmware_zip).completeBaseName() + QLatin1Char('/');
    // Example: for "fw-1.2.zip" the top is "fw-1.2/", and one entry named "fw-1.2" or "fw-1.2/..."
    // is enough to make it the prefix; otherwise the prefix stays empty.
    QString prefix;
    for (auto it = names.cbegin(); it != names.cend(); ++it)
        if ((it.key() + QLatin1Char('/')).startsWith(top)) prefix = top;

    const QString script_name = prefix + QStringLiteral("flash.sh");
    zip_stat_t st;
    zip_stat_init(&st);
    if (!names.contains(script_name) || zip_stat_index(archive.get(), names.value(script_name), 0, &st) != 0)
        return QStringLiteral("it has no flash script (flash.sh)");
    // The size comes from the archive's own header, so it must be known and within the limit
    // before the buffer is allocated.
    if (!(st.valid & ZIP_STAT_SIZE) || st.size > kMaxFlashScriptBytes)
        return QStringLiteral("its flash script is too large");
    std::unique_ptr<zip_file_t, ZipFileCloser> script(zip_fopen_index(archive.get(), st.index, 0));
    QByteArray text(qsizetype(st.size), '\0');
    // Reading fewer bytes than the stated size counts as unreadable.
    if (!script || zip_fread(script.get(), text.data(), st.size) != zip_int64_t(st.size))
        return QStringLiteral("its flash script cannot be read");

    int images = 0;
    for (const QString &word : script_words(QString::fromUtf8(text))) {
        if (!is_image_word(word)) continue;
        ++images;
        // Example: prefix "fw/" and word "./boot.bin" give "/package/fw/boot.bin", and mid strips
        // "/package/" to the lookup key "fw/boot.bin".
        const auto target = entry_target(root, prefix + word);
        if (!target || !target->startsWith(root + QLatin1Char('/') + prefix))
            return QStringLiteral("its flash script names %1, which lies outside its folder").arg(shown(word));
        if (!names.contains(target->mid(root.size() + 1)))
            return QStringLiteral("its flash script names %1, which it lacks").arg(shown(word));
    }
    if (images == 0) return QStringLiteral("its flash script names no image");
    // The application image must lie directly in the prefix folder; this lookup is by plain name,
    // without cleaning.
    const QString application = application_name + QStringLiteral(".bin");
    if (!names.contains(prefix + application))
        return QStringLiteral("it lacks the application image %1").arg(shown(application));
    return {};
}

QString firmware_folder() {
    return resource_path(QStringList{QStringLiteral("assets"), QStringLiteral("glasses-firmware")});
}

// An empty path clears the choice, so firmware_package goes back to searching the firmware folder.
void set_firmware_package(const QString &zip_path) {
    std::lock_guard lock(package_mutex);
    package_setting = zip_path;
}

std::optional<QString> firmware_package() {
    {
        std::lock_guard lock(package_mutex);
        // The lock is released before the folder search, which runs without it.
        if (!package_setting.isEmpty()) return package_setting;
    }
    return find_firmware_in_dir(firmware_folder());
}

// Only names in zip_dir itself count, subfolders are not searched, and ".zip" must be lower case.
// Hidden entries and folders count as well, so a folder named "x.zip" is one of the candidates.
std::optional<QString> find_firmware_in_dir(const QString &zip_dir) {
    const QDir dir(zip_dir);
    if (!dir.exists()) {
        logger()->warn("Could not find firmware in {}", zip_dir.toStdString());
        return std::nullopt;
    }
    QStringList zips;
    const QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                              QDir::Name);
    for (const QString &name : entries)
        if (name.endsWith(QLatin1String(".zip"), Qt::CaseSensitive)) zips.append(name);
    if (zips.size() > 1) {
        logger()->info("More than one firmware file found");
        return std::nullopt;
    }
    if (zips.isEmpty()) {
        logger()->info("No firmware file found");
        return std::nullopt;
    }
    return dir.filePath(zips.first());
}

std::optional<QString> unzip_firmware(const QString &firmware_zip, const QString &output_dir) {
    int error = 0;
    std::unique_ptr<zip_t, ZipCloser> archive(
        zip_open(QFile::encodeName(firmware_zip).constData(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t zip_error;
        zip_error_init_with_code(&zip_error, error);
        logger()->error("Cannot open firmware package {}: {}", firmware_zip.toStdString(), zip_error_strerror(&zip_error));
        zip_error_fini(&zip_error);
        return std::nullopt;
    }
    // Absolute and cleaned, so that entry_target's prefix comparison holds for a relative or
    // untidy output_dir.
    const QString root = QDir::cleanPath(QDir(output_dir).absolutePath());
    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);

    // Check every entry before writing anything, so that a refused package
    // leaves nothing behind.
    QList<QPair<zip_uint64_t, QString>> files;
    QStringList folders;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = zip_uint64_t(i);
        const char *raw_name = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        const QString name = raw_name ? QString::fromUtf8(raw_name) : QString();
        const auto target = entry_target(root, name);
        if (!target) {
            logger()->error("Refusing firmware package {}: entry '{}' lies outside the unpacking folder",
                            firmware_zip.toStdString(), name.toStdString());
            return std::nullopt;
        }
        if (is_symlink_entry(archive.get(), index)) {
            logger()->error("Refusing firmware package {}: entry '{}' is a symbolic link", firmware_zip.toStdString(),
                            name.toStdString());
            return std::nullopt;
        }
        // A name ending in '/' is a folder entry; its target has lost that slash to cleanPath.
        if (name.endsWith(QLatin1Char('/')))
            folders.append(*target);
        else
            files.append({index, *target});
    }
    // Folders come first so that empty ones are also made; extract_entry makes the parents of
    // files anyway.
    for (const QString &folder : folders) {
        if (!QDir().mkpath(folder)) {
            logger()->error("Cannot create folder {}", folder.toStdString());
            return std::nullopt;
        }
    }
    // A failure here stops at once, and files already written stay in place.
    for (const auto &[index, target] : files)
        if (!extract_entry(archive.get(), index, target)) return std::nullopt;

    // Example: "fw-1.2.zip" unpacked into "/tmp/out" returns "/tmp/out/fw-1.2" when that folder
    // exists, otherwise "/tmp/out".
    const QString top = root + QLatin1Char('/') + QFileInfo(firmware_zip).completeBaseName();
    if (QFileInfo(top).isDir()) return top;
    return root;
}

// Takes up to 32 bytes at byte offset 48 and drops trailing NUL bytes; NULs inside the text are
// kept.
std::optional<QString> get_version_string(const QString &application_bin_filename) {
    QFile file(application_bin_filename);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(48)) {
        logger()->error("Cannot read the version of {}: {}", application_bin_filename.toStdString(),
                        file.errorString().toStdString());
        return std::nullopt;
    }
    QByteArray field = file.read(32);
    while (field.endsWith('\0')) field.chop(1);
    return QString::fromUtf8(field);
}

// Image words become paths in the script's own folder, so the command works from any working
// folder; other words stay as they are. Example: "app.bin" in "/tmp/out/fw/flash.sh" becomes
// "/tmp/out/fw/app.bin". An unreadable script gives an empty list.
QStringList parse_flash_script(const QString &script_filename) {
    QFile file(script_filename);
    if (!file.open(QIODevice::ReadOnly)) {
        logger()->error("Cannot read flash script {}: {}", script_filename.toStdString(), file.errorString().toStdString());
        return {};
    }
    const QDir folder = QFileInfo(script_filename).absoluteDir();
    QStringList words = script_words(QString::fromUtf8(file.readAll()));
    for (QString &word : words)
        if (is_image_word(word)) word = folder.filePath(word);
    return words;
}

}  // namespace kiv
