// Resources shipped with the application and the file digest helper.
#pragma once

#include <QString>
#include <QStringList>

namespace kiv {

// The folder under which "assets" and "git_release.txt" lie: the resource
// folder beside an installed or built executable (share/kiv-uploader next to
// bin/), else the source tree. KIV_RESOURCE_DIR in the environment overrides it.
QString resource_base();

// Absolute path of a resource, from one relative path or a list of pieces.
QString resource_path(const QString &relative_path);
QString resource_path(const QStringList &pieces);

// Lower-case hexadecimal SHA-256 of a file's whole content, read in 4096-byte
// pieces. Throws std::runtime_error when the file cannot be opened or read.
QString calculate_sha256(const QString &file_path);

}  // namespace kiv
