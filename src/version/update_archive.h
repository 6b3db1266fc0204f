// The macOS update archive: a zip holding an application bundle. Testing every
// member, and unpacking the bundle with its symbolic links and modes while
// refusing entries that lead out of the extraction folder and links that,
// once every entry is in place, lead out of the bundle.
#pragma once

#include <optional>

#include <QString>

namespace kiv {

// Reads every member in full and checks its CRC-32. Logs the reason and
// returns false for a damaged or unreadable archive.
bool verify_update_zip(const QString &zip_file_name);

// Unpacks the first bundle (a directory entry ending in ".app/") of the
// archive into extraction_folder (created when missing) and returns the
// bundle's absolute path; nothing on failure, after an ERROR line. Modes are
// set on the entries themselves, never through a link.
std::optional<QString> extract_update_zip(const QString &zip_file_name, const QString &extraction_folder);

// Sets 0755 on every folder and file below root (root itself keeps its mode);
// failures are logged and skipped. Links are left alone (never followed).
void make_tree_executable(const QString &root);

}  // namespace kiv
