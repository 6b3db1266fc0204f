// A check of a zip archive's layout that the zip library leaves out: each
// entry's data (its local header and compressed bytes) must stand apart from
// every other entry's. Central directory records that share data let a small
// archive inflate one stream again and again under many names.
#pragma once

#include <QtGlobal>

namespace kiv {

// Reads the central directory of the archive in `data` (a mapped file) and
// throws ZipRefusedError naming two entries whose data overlap, or saying
// that the zip library reads another directory (another count of entries,
// other names or sizes, data elsewhere); ZipError when the central directory
// cannot be read at all.
void check_entries_apart(const uchar *data, quint64 size);

}  // namespace kiv
