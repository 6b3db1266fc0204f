// The central directory of a zip archive held in memory (a mapped file): for
// each entry its name and the claims the directory makes (method, flags, CRC,
// sizes) with where its data starts, so that entries can be read straight
// from the mapping by any thread, without the zip library's per-entry work.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <vector>

namespace kiv {

struct ZipDirectoryEntry {
    QByteArray name;  // as stored (UTF-8 for the archives we read)
    quint32 method = 0;
    quint32 flags = 0;  // general purpose bit flags
    quint32 crc = 0;
    quint64 packed_size = 0;
    quint64 size = 0;
    quint64 local_header = 0;  // offset of the entry's local header
    quint64 data = 0;          // offset of its data, after the local header's name and extra field
    bool in_place = false;     // a local header was found and the data lies inside the archive
};

// The entries in central directory order. Throws ZipError when the directory
// cannot be read.
std::vector<ZipDirectoryEntry> read_zip_directory(const uchar *data, quint64 size);

}  // namespace kiv
