/*
 * Reads the macOS update zip with libzip: one function reads every member to test it, and another
 * unpacks only the entries under the first ".app/" folder. Before anything is written, each
 * entry's path, its parent folder and, for a link, the link's target are checked against the
 * canonical extraction root, both as written and as resolved on disk. Once every entry is in
 * place, all links in the bundle are resolved again, and only then are modes set to 0755 across
 * the bundle. Inside unpacking, errors are exceptions, which become a log line and std::nullopt at
 * the public functions.
 */
#include "src/version/update_archive.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <zip.h>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

// An entry whose external attributes have bits 31 and 29 set holds the Unix
// file type of a symbolic link (0o120000) in its upper 16 bits.
constexpr zip_uint32_t kSymlinkAttributeBits = 0xA0000000u;

// zip_discard closes the read-only archive without writing anything back.
struct ZipCloser {
    void operator()(zip_t *archive) const { zip_discard(archive); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipCloser>;

struct ZipFileCloser {
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// encodeName gives the path in the file system's 8-bit encoding. On failure the handle is null and
// error_code holds libzip's code.
ZipHandle open_zip(const QString &path, int *error_code) {
    return ZipHandle(zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, error_code));
}

QString zip_error_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = QString::fromUtf8(zip_error_strerror(&error));
    zip_error_fini(&error);
    return text;
}

// A name libzip cannot give becomes an empty string, which matches no bundle prefix.
QString entry_name(zip_t *archive, zip_uint64_t index) {
    const char *name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
    return name ? QString::fromUtf8(name) : QString();
}

// Streams one member to the sink in pieces; the member's CRC-32 is checked by
// the library when its end is read. Throws with the library's reason.
template <typename Sink>
void read_entry(zip_t *archive, zip_uint64_t index, Sink &&sink) {
    // The unique_ptr closes the member even when the sink throws.
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive, index, 0));
    if (!file) throw std::runtime_error(zip_strerror(archive));
    char buffer[65536];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        // A negative count is a read or checksum error, and 0 marks the member's end.
        if (n < 0) throw std::runtime_error(zip_file_strerror(file.get()));
        if (n == 0) break;
        sink(buffer, static_cast<qint64>(n));
    }
}

QString path_text(const fs::path &path) { return QString::fromStdString(path.string()); }

// True when path equals root or lies below it (both already normalised).
bool lies_inside(const fs::path &root, const fs::path &path) {
    // Compares whole components, not strings: root /u/ext and path /u/extra differ in their last
    // component, so the result is false where a string prefix test would say true. A path shorter
    // than root runs out first and is refused.
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        // A root written as "/u/ext/" ends in an empty component, which has nothing in path to
        // match.
        if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Checks a path both as written (".." steps) and as the file system resolves
// its existing part (symbolic links made by earlier entries).
void require_inside(const fs::path &root, const fs::path &path, const QString &what) {
    std::error_code ec;
    const fs::path resolved = fs::weakly_canonical(path, ec);
    // The lexical test catches ".." steps, ec means the existing part could not be resolved, and
    // the resolved test catches links made by earlier entries. root is canonical, so both sides
    // compare alike.
    if (!lies_inside(root, path.lexically_normal()) || ec || !lies_inside(root, resolved))
        throw std::runtime_error(QStringLiteral("%1 lies outside the extraction folder").arg(what).toStdString());
}

// Refuses names such as "/x", "\x" or "C:x" before joining, since operator/ with a rooted right
// side does not stay below root.
bool is_absolute_name(const QString &name) {
    return name.startsWith(QLatin1Char('/')) || name.startsWith(QLatin1Char('\\')) ||
           (name.size() >= 2 && name[1] == QLatin1Char(':') && name[0].isLetter());
}

void extract_entry(zip_t *archive, zip_uint64_t index, const QString &name, const fs::path &root) {
    if (is_absolute_name(name)) throw std::runtime_error("Absolute entry name: " + name.toStdString());
    const fs::path target = root / fs::path(name.toStdString());
    require_inside(root, target, QStringLiteral("Entry ") + name);
    const fs::path parent = target.lexically_normal().parent_path();
    // Checked on its own because create_directories below makes every missing folder on the way to
    // it.
    require_inside(root, parent, QStringLiteral("The folder of entry ") + name);
    // An entry may come before its folder's own entry, so parents are made on demand.
    fs::create_directories(parent);

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Attributes that cannot be read count as 0: no link, and no mode to apply.
    if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) < 0) attributes = 0;
    // Example: a link made on Unix with mode 0120777 has attributes 0xA1FF0000, whose top bits
    // match.
    const bool is_link = (attributes & kSymlinkAttributeBits) == kSymlinkAttributeBits;
    const bool is_dir = name.endsWith(QLatin1Char('/'));
    std::error_code ec;

    if (is_link) {
        QByteArray link_target;
        // A link member's content is the text of its target.
        read_entry(archive, index, [&](const char *data, qint64 n) { link_target.append(data, n); });
        const fs::path link_text(QString::fromUtf8(link_target).toStdString());
        const fs::path link_folder = target.lexically_normal().parent_path();
        // A relative target is resolved from the link's own folder: "../../.." in
        // App.app/Contents/L climbs from root/App.app/Contents to above root and is refused.
        require_inside(root, link_text.is_absolute() ? link_text : link_folder / link_text,
                       QStringLiteral("The target of link ") + name);
        const fs::path link_path = target.lexically_normal();
        // symlink_status also sees a dangling link, so any earlier entry of this name is removed
        // and create_symlink does not fail.
        if (fs::exists(fs::symlink_status(link_path))) fs::remove(link_path);
        fs::create_symlink(link_text, link_path);
    } else if (is_dir) {
        fs::create_directories(target);
    } else {
        // A new file in every case: never written through a link, nor into
        // a file that an earlier entry left (which might be a hard link).
        const fs::path file_path = target.lexically_normal();
        if (fs::exists(fs::symlink_status(file_path))) fs::remove(file_path);
        QFile out(path_text(file_path));
        if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            throw std::runtime_error("Cannot write " + file_path.string() + ": " + out.errorString().toStdString());
        read_entry(archive, index, [&](const char *data, qint64 n) {
            if (out.write(data, n) != n)
                throw std::runtime_error("Cannot write " + file_path.string() + ": " + out.errorString().toStdString());
        });
    }

    // The rights bits only (no set-user-id and the like), and never through a link.
    const zip_uint32_t mode = attributes >> 16;
    if (mode != 0 && !is_link && !fs::is_symlink(fs::symlink_status(target.lexically_normal()))) {
        fs::permissions(target.lexically_normal(), static_cast<fs::perms>(mode & 0777),
                        fs::perm_options::replace | fs::perm_options::nofollow, ec);
        if (ec)
            logger()->warn("Failed to set permissions for {}: {}", target.lexically_normal().string(), ec.message());
    }
}

// Once every entry is in place, each link, followed through whatever links
// it leads through, must end inside the bundle: links made one after another
// can each look harmless and yet lead out together.
void require_links_inside_bundle(const fs::path &bundle) {
    // weakly_canonical returns canonical paths, so root must be canonical too. The iterator does
    // not descend into linked folders, so each link is judged once, as a link.
    const fs::path root = fs::canonical(bundle);
    for (auto it = fs::recursive_directory_iterator(bundle); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_symlink()) continue;
        std::error_code ec;
        const fs::path resolved = fs::weakly_canonical(it->path(), ec);
        if (ec || !lies_inside(root, resolved))
            throw std::runtime_error("The link " + it->path().lexically_relative(bundle.parent_path()).string() +
                                     " leads outside the bundle");
    }
}

}  // namespace

// Every member is read to its end and dropped, and an archive with no members passes. Only the
// first damaged member is named.
bool verify_update_zip(const QString &zip_file_name) {
    int error_code = 0;
    ZipHandle archive = open_zip(zip_file_name, &error_code);
    if (!archive) {
        logger()->error("Bad zip file");
        return false;
    }
    try {
        const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) {
            try {
                read_entry(archive.get(), static_cast<zip_uint64_t>(i), [](const char *, qint64) {});
            } catch (const std::exception &) {
                logger()->error("First bad file in zip: {}", entry_name(archive.get(), i).toStdString());
                return false;
            }
        }
    } catch (const std::exception &e) {
        logger()->error("Error verifying zip file: {}", e.what());
        return false;
    }
    return true;
}

// Names are collected first, so the bundle is chosen before anything is written. Every later step
// throws on failure and is caught below.
std::optional<QString> extract_update_zip(const QString &zip_file_name, const QString &extraction_folder) {
    try {
        int error_code = 0;
        ZipHandle archive = open_zip(zip_file_name, &error_code);
        if (!archive) throw std::runtime_error("Cannot open " + zip_file_name.toStdString() + ": " +
                                               zip_error_text(error_code).toStdString());
        fs::create_directories(fs::path(extraction_folder.toStdString()));
        // The root is made canonical so that the resolved paths in require_inside compare with it.
        const fs::path root = fs::canonical(fs::path(extraction_folder.toStdString()));

        QStringList names;
        const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
        for (zip_int64_t i = 0; i < count; ++i) names << entry_name(archive.get(), i);
        QString bundle_entry;
        for (const QString &name : names)
            if (name.endsWith(QLatin1String(".app/"))) {
                bundle_entry = name;
                break;
            }
        if (bundle_entry.isEmpty()) {
            QStringList quoted;
            for (const QString &name : names) quoted << QLatin1Char('\'') + name + QLatin1Char('\'');
            logger()->error("No .app directory found in zip: [{}]", quoted.join(QStringLiteral(", ")).toStdString());
            return std::nullopt;
        }
        // Drops the trailing slash: "X.app/" gives the folder name "X.app".
        const QString bundle_name = bundle_entry.chopped(1);

        for (zip_int64_t i = 0; i < count; ++i)
            if (names[i].startsWith(bundle_entry)) extract_entry(archive.get(), i, names[i], root);

        const fs::path bundle = (root / bundle_name.toStdString()).lexically_normal();
        // A failure here leaves the unpacked files behind; the download's _extract_zip removes the
        // folder when nothing is returned.
        require_links_inside_bundle(bundle);
        make_tree_executable(path_text(bundle));
        return QDir(path_text(bundle)).absolutePath();
    } catch (const std::exception &e) {
        logger()->error("Error extracting zip file: {}", e.what());
        return std::nullopt;
    }
}

// 0755 replaces each mode, so files become executable even when the archive carried no modes.
void make_tree_executable(const QString &root) {
    const fs::perms mode = static_cast<fs::perms>(0755);
    std::error_code ec;
    fs::directory_iterator it(fs::path(root.toStdString()), ec), end;
    if (ec) {
        logger()->warn("Failed to set permissions for directory {}: {}", root.toStdString(), ec.message());
        return;
    }
    // An error while listing stops this folder's walk, and entries already reached keep their new
    // mode.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const fs::path path = it->path();
        std::error_code type_ec;
        const fs::file_status status = fs::symlink_status(path, type_ec);
        // A link is left as it is: what it leads to lies in the bundle too
        // and gets its own turn; following it could change a file elsewhere.
        if (type_ec || fs::is_symlink(status)) continue;
        const bool is_dir = fs::is_directory(status);
        std::error_code perm_ec;
        fs::permissions(path, mode, fs::perm_options::replace | fs::perm_options::nofollow, perm_ec);
        if (perm_ec)
            logger()->warn("Failed to set permissions for {} {}: {}", is_dir ? "directory" : "file", path.string(),
                           perm_ec.message());
        // A folder's own mode is set before the walk enters it.
        if (is_dir) make_tree_executable(path_text(path));
    }
}

}  // namespace kiv
