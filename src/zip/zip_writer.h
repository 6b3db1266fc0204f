// Writing a zip archive whose entries are packed already (deflated or stored,
// with their size and CRC-32): local headers and data in the order given, then
// the central directory. No extra fields, no data descriptors, no comments;
// every entry has the same fixed time, so the same entries give the same bytes.
#pragma once

#include <vector>

#include <QString>

#include "src/zip/packed_content.h"

namespace kiv {

struct PackedZipEntry {
    QString name;  // UTF-8 in the archive; flagged as such when not ASCII
    PackedContent packed;
};

// The fixed entry time: 2000-01-01 00:00:00 in MS-DOS date and time fields.
inline constexpr quint16 kZipEntryDosDate = ((2000 - 1980) << 9) | (1 << 5) | 1;
inline constexpr quint16 kZipEntryDosTime = 0;

// Writes `entries` to `path`, replacing the file only once the archive is
// complete. Names must be unique. Zip64 end records are added when the entry
// count needs them; an entry or archive past 4 GiB is refused. Throws
// ZipError on failure.
// Returns the SHA-256 (lower-case hex) of the bytes written, which are the
// file's once it is in place.
QString write_packed_zip(const QString &path, const std::vector<PackedZipEntry> &entries);

}  // namespace kiv
