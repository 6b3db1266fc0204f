// Paths inside an EPUB: always "/" separated on every platform. Joining,
// normalising, folder of a file and relative paths between package files.
#pragma once

#include <QString>

namespace kiv::epub_paths {

// Everything before the last "/", or empty when there is none.
QString folder_of(const QString &file_name);
// The last component of a path.
QString last_component(const QString &path);
// `folder` and `path` joined with "/"; a `path` starting with "/" replaces the folder.
QString join(const QString &folder, const QString &path);
// Drops empty and "." segments; ".." removes the segment before it, a leading
// ".." with nothing before it stays. Percent escapes, queries and fragments
// are left as they are.
QString normalize(const QString &path);
// Path of `target` (relative to the package folder) as seen from `folder`.
QString relative_to(const QString &target, const QString &folder);
// Decodes percent escapes of a URL path (manifest hrefs, links).
QString percent_decode(const QString &href);
// Encodes a file name for use as a URL path in a package document.
QString percent_encode(const QString &file_name);
// The file name with every backslash and control character replaced by "_":
// such names must not reach an archive we write, where a backslash reads as
// a folder separator on some systems. Applied alike to item names and to the
// references that look items up, so both still meet.
QString safe_file_name(const QString &file_name);
// True when `name` is fit to be an archive entry name: not empty, no
// backslash or control character, no empty, "." or ".." step.
bool is_safe_entry_name(const QString &name);

}  // namespace kiv::epub_paths
