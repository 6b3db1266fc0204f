// Central directory reading (see zip_directory.h).
#include "src/zip/zip_directory.h"

#include <algorithm>
#include <optional>
#include <string>

#include "src/zip/zip_error.h"
#include "src/zip/zip_format.h"

namespace kiv {

namespace {

using namespace zip_format;

constexpr quint64 kEndRecordBytes = 22;
constexpr quint64 kLocatorBytes = 20;
constexpr quint64 kZip64EndRecordBytes = 56;
// What the zip library looks through for end records: a whole end record
// with the longest comment, and room for a ZIP64 locator before it.
constexpr quint64 kSearchedBytes = kEndRecordBytes + 65535 + kLocatorBytes;

quint64 le(const uchar *p, int bytes) {
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

bool has(quint64 size, quint64 offset, quint64 length) { return offset <= size && length <= size - offset; }

[[noreturn]] void unreadable() { throw ZipError("unreadable zip central directory"); }

// The ZIP64 end record that a locator just before the end record at `at`
// points to, when there is one.
std::optional<quint64> zip64_end_record(const uchar *data, quint64 size, quint64 at) {
    if (at < kLocatorBytes || le(data + at - kLocatorBytes, 4) != kZip64Locator) return std::nullopt;
    const quint64 record = le(data + at - kLocatorBytes + 8, 8);
    if (!has(size, record, kZip64EndRecordBytes) || le(data + record, 4) != kZip64EndOfCentralDirectory)
        return std::nullopt;
    return record;
}

}  // namespace

void check_directory_claims(const uchar *data, quint64 size) {
    if (size < kEndRecordBytes) return;  // no end record fits: nothing is claimed
    const quint64 lowest = size > kSearchedBytes ? size - kSearchedBytes : 0;
    for (quint64 at = lowest; at + kEndRecordBytes <= size; ++at) {
        if (data[at] != 'P' || le(data + at, 4) != kEndOfCentralDirectory) continue;
        // Entries on this disk and in all: a reader may take either.
        quint64 claimed = std::max(le(data + at + 8, 2), le(data + at + 10, 2));
        if (const auto record = zip64_end_record(data, size, at))
            claimed = std::max({claimed, le(data + *record + 24, 8), le(data + *record + 32, 8)});
        if (claimed > kMaxZipEntries)
            throw ZipRefusedError("the archive lists " + std::to_string(claimed) + " entries, more than " +
                                  std::to_string(kMaxZipEntries));
        if (claimed > size / kZipDirectoryRecordBytes)
            throw ZipDamagedError("the archive's directory claims " + std::to_string(claimed) +
                                  " entries, more than its " + std::to_string(size) + " bytes can hold");
    }
}

ZipDirectoryPlace find_zip_directory(const uchar *data, quint64 size) {
    if (size < kEndRecordBytes) unreadable();
    // The end record, searched from the end (it may be followed by a comment).
    const quint64 lowest = size > kEndRecordBytes + 65535 ? size - kEndRecordBytes - 65535 : 0;
    for (quint64 at = size - kEndRecordBytes + 1; at-- > lowest;) {
        if (le(data + at, 4) != kEndOfCentralDirectory) continue;
        ZipDirectoryPlace place{le(data + at + 16, 4), le(data + at + 10, 2)};
        if (place.count == 0xFFFF || place.offset == 0xFFFFFFFF || le(data + at + 12, 4) == 0xFFFFFFFF) {
            const auto record = zip64_end_record(data, size, at);
            if (!record) continue;
            place.count = le(data + *record + 32, 8);
            place.offset = le(data + *record + 48, 8);
        }
        if (place.offset > at) continue;
        // Each record costs at least 46 bytes, so a count the file cannot hold is refused unread.
        if (place.count > (size - place.offset) / kZipDirectoryRecordBytes) unreadable();
        return place;
    }
    unreadable();
}

std::vector<ZipDirectoryEntry> read_zip_directory(const uchar *data, quint64 size) {
    const auto in_file = [size](quint64 offset, quint64 length) { return has(size, offset, length); };
    const ZipDirectoryPlace place = find_zip_directory(data, size);

    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(place.count);
    quint64 at = place.offset;
    for (quint64 i = 0; i < place.count; ++i) {
        if (!in_file(at, 46) || le(data + at, 4) != kCentralHeader) unreadable();
        ZipDirectoryEntry e;
        e.flags = quint32(le(data + at + 8, 2));
        e.method = quint32(le(data + at + 10, 2));
        e.crc = quint32(le(data + at + 16, 4));
        e.packed_size = le(data + at + 20, 4);
        e.size = le(data + at + 24, 4);
        const quint64 name_length = le(data + at + 28, 2);
        const quint64 extra_length = le(data + at + 30, 2);
        const quint64 comment_length = le(data + at + 32, 2);
        e.local_header = le(data + at + 42, 4);
        if (!in_file(at + 46, name_length + extra_length + comment_length)) unreadable();
        e.name = QByteArray(reinterpret_cast<const char *>(data + at + 46), qsizetype(name_length));
        // ZIP64 sizes and offset, in this order, for the fields that are full.
        for (quint64 x = at + 46 + name_length, extra_end = x + extra_length; x + 4 <= extra_end;) {
            const quint64 id = le(data + x, 2);
            const quint64 length = le(data + x + 2, 2);
            if (x + 4 + length > extra_end) break;
            if (id == 0x0001) {
                quint64 f = x + 4;
                const quint64 end = f + length;
                for (quint64 *field : {&e.size, &e.packed_size, &e.local_header}) {
                    if (*field != 0xFFFFFFFF) continue;
                    if (f + 8 > end) break;
                    *field = le(data + f, 8);
                    f += 8;
                }
            }
            x += 4 + length;
        }
        if (in_file(e.local_header, 30) && le(data + e.local_header, 4) == kLocalHeader) {
            e.data = e.local_header + 30 + le(data + e.local_header + 26, 2) + le(data + e.local_header + 28, 2);
            e.in_place = in_file(e.data, e.packed_size);
        }
        entries.push_back(std::move(e));
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace kiv
