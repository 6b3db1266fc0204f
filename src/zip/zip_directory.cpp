// Central directory reading (see zip_directory.h).
#include "src/zip/zip_directory.h"

#include "src/zip/zip_error.h"
#include "src/zip/zip_format.h"

namespace kiv {

namespace {

using namespace zip_format;

quint64 le(const uchar *p, int bytes) {
    quint64 v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

[[noreturn]] void unreadable() { throw ZipError("unreadable zip central directory"); }

}  // namespace

std::vector<ZipDirectoryEntry> read_zip_directory(const uchar *data, quint64 size) {
    const auto has = [size](quint64 offset, quint64 length) { return offset <= size && length <= size - offset; };
    if (size < 22) unreadable();
    // The end record, searched from the end (it may be followed by a comment).
    quint64 count = 0, offset = 0;
    bool found = false;
    const quint64 lowest = size > 22 + 65535 ? size - 22 - 65535 : 0;
    for (quint64 at = size - 22 + 1; at-- > lowest && !found;) {
        if (le(data + at, 4) != kEndOfCentralDirectory) continue;
        count = le(data + at + 10, 2);
        offset = le(data + at + 16, 4);
        if (count == 0xFFFF || offset == 0xFFFFFFFF || le(data + at + 12, 4) == 0xFFFFFFFF) {
            if (at < 20 || le(data + at - 20, 4) != kZip64Locator) continue;
            const quint64 record = le(data + at - 20 + 8, 8);
            if (!has(record, 56) || le(data + record, 4) != kZip64EndOfCentralDirectory) continue;
            count = le(data + record + 32, 8);
            offset = le(data + record + 48, 8);
        }
        found = offset <= at;
    }
    if (!found) unreadable();
    // Each record costs at least 46 bytes, so a count the file cannot hold is refused unread.
    if (count > (size - offset) / 46) unreadable();

    std::vector<ZipDirectoryEntry> entries;
    entries.reserve(count);
    quint64 at = offset;
    for (quint64 i = 0; i < count; ++i) {
        if (!has(at, 46) || le(data + at, 4) != kCentralHeader) unreadable();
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
        if (!has(at + 46, name_length + extra_length + comment_length)) unreadable();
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
        if (has(e.local_header, 30) && le(data + e.local_header, 4) == kLocalHeader) {
            e.data = e.local_header + 30 + le(data + e.local_header + 26, 2) + le(data + e.local_header + 28, 2);
            e.in_place = has(e.data, e.packed_size);
        }
        entries.push_back(std::move(e));
        at += 46 + name_length + extra_length + comment_length;
    }
    return entries;
}

}  // namespace kiv
