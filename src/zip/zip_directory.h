// The central directory of a zip archive held in memory (a mapped file): where
// the end record says it lies, what every end record near the end claims
// (checked before any reader trusts it), and for each entry its name and the
// claims the directory makes (method, flags, CRC, sizes) with where its data
// starts, so that entries can be read straight from the mapping by any thread.
#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <vector>

namespace kiv {

// Most entries an archive may list: as many as the end record's own field
// can count. A book has hundreds of entries, a vast anthology a few thousand;
// every entry costs a reader memory before it can read a single one.
inline constexpr quint64 kMaxZipEntries = 65535;
// The fewest bytes one central directory record takes (its fixed part).
inline constexpr quint64 kZipDirectoryRecordBytes = 46;

// Checks what every end record a reader may settle on claims (each one in the
// last 64 KiB that the zip library looks through, with the ZIP64 end record
// its locator points at), reading nothing else: ZipRefusedError for more than
// kMaxZipEntries entries, ZipDamagedError for more entries than the file's
// bytes can hold. Cheap whatever the archive's size.
void check_directory_claims(const uchar *data, quint64 size);

// Where the central directory starts and how many entries it lists, from
// the last end record (searching back from the end) whose directory starts
// before it; ZIP64 values where its fields are full. Throws ZipError when no
// such end record is found or it lists more entries than the file can hold.
struct ZipDirectoryPlace {
    quint64 offset = 0;
    quint64 count = 0;
};
ZipDirectoryPlace find_zip_directory(const uchar *data, quint64 size);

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
