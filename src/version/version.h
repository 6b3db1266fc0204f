// The application's own version, read from the release file the build places
// among the resources, and the ordering of two version texts.
#pragma once

#include <QString>

namespace kiv {

// Searches start_path, then its "build" subfolder, then every folder above
// (each with its "build" subfolder) for "git_release.txt". "" when none.
QString find_git_release_file(const QString &start_path);

// The version text of the release file ("v1.4.2-7-g0a1b2c" gives "1.4.2"),
// or "0.0.0" when the file is missing or not understood. Never throws.
QString git_release();

// 1 when version1 is older than version2, -1 when newer, 0 when equal.
// Dotted parts that are digit runs compare by value, exactly and at any
// length; other parts compare as text.
int compare_versions(const QString &version1, const QString &version2);

}  // namespace kiv
