// Central directory reading for the overlap check, on the mapped file, and
// the cross-check with the zip library's reading of it.
#include "src/zip/zip_layout.h"

#include <algorithm>
#include <vector>

#include <QFile>

#include "src/zip/zip_error.h"
#include "src/zip/zip_format.h"
#include "src/zip/zip_read_view.h"

namespace kiv {

namespace {

using namespace zip_format;

class Bytes {
public:
    Bytes(const uchar *data, quint64 size) : data_(data), size_(size) {}
    bool has(quint64 offset, quint64 length) const { return offset <= size_ && length <= size_ - offset; }
    quint64 le(quint64 offset, int bytes) const {
        quint64 v = 0;
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | data_[offset + quint64(i)];
        return v;
    }
    QString name(quint64 offset, quint64 length) const {
        return QString::fromUtf8(reinterpret_cast<const char *>(data_ + offset), qsizetype(length));
    }
    quint64 size() const { return size_; }
    const uchar *data() const { return data_; }

private:
    const uchar *data_;
    quint64 size_;
};

struct Extent {
    quint64 start = 0;
    quint64 end = 0;
    quint64 record = 0;  // offset of the central directory record, for its name
    quint64 data_start = 0;
    quint64 packed = 0;
};

[[noreturn]] void unreadable() { throw ZipError("unreadable zip central directory"); }

struct Directory {
    quint64 offset = 0;
    quint64 count = 0;
};

Directory find_directory(const Bytes &b) {
    if (b.size() < 22) unreadable();
    const quint64 lowest = b.size() > 22 + 65535 ? b.size() - 22 - 65535 : 0;
    for (quint64 at = b.size() - 22 + 1; at-- > lowest;) {
        if (b.le(at, 4) != kEndOfCentralDirectory) continue;
        Directory d{b.le(at + 16, 4), b.le(at + 10, 2)};
        const quint64 size = b.le(at + 12, 4);
        if (d.count == 0xFFFF || d.offset == 0xFFFFFFFF || size == 0xFFFFFFFF) {
            if (at < 20 || b.le(at - 20, 4) != kZip64Locator) continue;
            const quint64 record = b.le(at - 20 + 8, 8);
            if (!b.has(record, 56) || b.le(record, 4) != kZip64EndOfCentralDirectory) continue;
            d.count = b.le(record + 32, 8);
            d.offset = b.le(record + 48, 8);
        }
        if (d.offset <= at) return d;
    }
    unreadable();
}

QByteArray raw_name(const Bytes &b, const Extent &e) {
    return QByteArray(reinterpret_cast<const char *>(b.data() + e.record + 46), qsizetype(b.le(e.record + 28, 2)));
}

[[noreturn]] void read_two_ways(const std::string &detail) {
    throw ZipRefusedError("archive directory read two ways: " + detail);
}

// The directory read here must be the one the zip library reads the entries
// by: an archive can hold more than one end record, and the two readers need
// not settle on the same one. Any difference in the count, the names, the
// sizes or where the data lies is refused. `extents` are in directory order.
void check_same_as_read(const Bytes &b, const std::vector<Extent> &extents,
                        const std::optional<std::vector<ReadEntry>> &read) {
    if (!read) read_two_ways("the zip library cannot open the archive");
    if (read->size() != extents.size())
        read_two_ways("the zip library lists " + std::to_string(read->size()) + " entries, the check " +
                      std::to_string(extents.size()));
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const Extent &ours = extents[i];
        const ReadEntry &theirs = (*read)[i];
        // A NUL byte in a name: the library reads a blank there (or, as a
        // C string, ends the name at it).
        const QByteArray name = raw_name(b, ours);
        const std::string entry = "entry " + std::to_string(i + 1);
        if (theirs.name != QByteArray(name).replace('\0', ' ') && theirs.name != name.left(name.indexOf('\0')))
            read_two_ways(entry + " is named differently");
        if (theirs.packed != ours.packed) read_two_ways(entry + " has a different size");
        if (theirs.data_start && *theirs.data_start != ours.data_start) read_two_ways(entry + "'s data starts elsewhere");
    }
}

}  // namespace

void check_entries_apart(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) unreadable();
    const qint64 file_size = file.size();
    const uchar *data = file_size > 0 ? file.map(0, file_size) : nullptr;
    if (!data) unreadable();
    const Bytes b(data, quint64(file_size));
    const Directory dir = find_directory(b);

    // Each record costs at least 46 bytes, so a count the file cannot hold is refused unread.
    if (dir.count > (b.size() - dir.offset) / 46) unreadable();
    std::vector<Extent> extents;
    extents.reserve(dir.count);
    quint64 at = dir.offset;
    for (quint64 i = 0; i < dir.count; ++i) {
        if (!b.has(at, 46) || b.le(at, 4) != kCentralHeader) unreadable();
        quint64 packed = b.le(at + 20, 4);
        quint64 size = b.le(at + 24, 4);
        const quint64 name_length = b.le(at + 28, 2);
        const quint64 extra_length = b.le(at + 30, 2);
        const quint64 comment_length = b.le(at + 32, 2);
        quint64 local = b.le(at + 42, 4);
        if (!b.has(at + 46, name_length + extra_length + comment_length)) unreadable();
        // ZIP64 sizes and offset, in this order, for the fields that are full.
        for (quint64 e = at + 46 + name_length, extra_end = e + extra_length; e + 4 <= extra_end;) {
            const quint64 id = b.le(e, 2);
            const quint64 length = b.le(e + 2, 2);
            if (e + 4 + length > extra_end) break;
            if (id == 0x0001) {
                quint64 f = e + 4;
                const quint64 end = f + length;
                for (quint64 *field : {&size, &packed, &local}) {
                    if (*field != 0xFFFFFFFF) continue;
                    if (f + 8 > end) break;
                    *field = b.le(f, 8);
                    f += 8;
                }
            }
            e += 4 + length;
        }
        // The data starts after the local header's own name and extra field.
        quint64 start_of_data = local + 30 + name_length;
        if (b.has(local, 30) && b.le(local, 4) == kLocalHeader)
            start_of_data = local + 30 + b.le(local + 26, 2) + b.le(local + 28, 2);
        extents.push_back(Extent{local, start_of_data + packed, at, start_of_data, packed});
        at += 46 + name_length + extra_length + comment_length;
    }

    check_same_as_read(b, extents, zip_read_view(data, b.size()));

    std::sort(extents.begin(), extents.end(), [](const Extent &x, const Extent &y) { return x.start < y.start; });
    const Extent *reaching = nullptr;  // the extent reaching furthest so far
    for (const Extent &e : extents) {
        if (reaching && e.start < reaching->end) {
            const auto name_of = [&b](const Extent &x) { return b.name(x.record + 46, b.le(x.record + 28, 2)); };
            throw ZipRefusedError("archive entries " + name_of(e).toStdString() + " and " +
                                   name_of(*reaching).toStdString() + " share their data");
        }
        if (!reaching || e.end > reaching->end) reaching = &e;
    }
}

}  // namespace kiv
