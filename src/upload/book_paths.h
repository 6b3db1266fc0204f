// What the user named, as books for the queue: files as given, and for a
// folder the EPUB files directly inside it, sorted by name.
#pragma once

#include <QStringList>

namespace kiv {

// Files stay as they are (whatever their kind: the upload reports a file it
// cannot use); a folder gives its "*.epub" files (any letter case), sorted by
// name with numbers in their numeric order ("2" before "10"). Subfolders
// and hidden files are not taken.
QStringList expand_book_paths(const QStringList &paths);

}  // namespace kiv
