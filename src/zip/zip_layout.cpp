// The overlap check on the central directory of the mapped file, and the
// cross-check with the zip library's reading of it.
#include "src/zip/zip_layout.h"

#include <algorithm>
#include <string>
#include <vector>

#include <QString>

#include "src/zip/zip_directory.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_read_view.h"

namespace kiv {

namespace {

// Where one entry lies: from its local header to the end of its data.
struct Extent {
    quint64 start = 0;
    quint64 end = 0;
    quint64 data_start = 0;
    quint64 packed = 0;
    const QByteArray *name = nullptr;  // as stored in its central directory record
};

[[noreturn]] void read_two_ways(const std::string &detail) {
    throw ZipRefusedError("archive directory read two ways: " + detail);
}

// The directory read here must be the one the zip library reads the entries
// by: an archive can hold more than one end record, and the two readers need
// not settle on the same one. Any difference in the count, the names, the
// sizes or where the data lies is refused. `extents` are in directory order.
void check_same_as_read(const std::vector<Extent> &extents, const std::optional<std::vector<ReadEntry>> &read) {
    if (!read) read_two_ways("the zip library cannot open the archive");
    if (read->size() != extents.size())
        read_two_ways("the zip library lists " + std::to_string(read->size()) + " entries, the check " +
                      std::to_string(extents.size()));
    for (std::size_t i = 0; i < extents.size(); ++i) {
        const Extent &ours = extents[i];
        const ReadEntry &theirs = (*read)[i];
        // A NUL byte in a name: the library reads a blank there (or, as a
        // C string, ends the name at it).
        const QByteArray &name = *ours.name;
        const std::string entry = "entry " + std::to_string(i + 1);
        if (theirs.name != QByteArray(name).replace('\0', ' ') && theirs.name != name.left(name.indexOf('\0')))
            read_two_ways(entry + " is named differently");
        if (theirs.packed != ours.packed) read_two_ways(entry + " has a different size");
        if (theirs.data_start && *theirs.data_start != ours.data_start) read_two_ways(entry + "'s data starts elsewhere");
    }
}

}  // namespace

void check_entries_apart(const uchar *data, quint64 size) {
    const std::vector<ZipDirectoryEntry> directory = read_zip_directory(data, size);
    std::vector<Extent> extents;
    extents.reserve(directory.size());
    for (const ZipDirectoryEntry &e : directory) {
        // The data starts after the local header's own name and extra field
        // (after the directory's name where no local header is found).
        const quint64 start_of_data =
            e.data ? e.data : e.local_header + 30 + quint64(e.name.size());
        extents.push_back(Extent{e.local_header, start_of_data + e.packed_size, start_of_data, e.packed_size, &e.name});
    }

    check_same_as_read(extents, zip_read_view(data, size));

    std::sort(extents.begin(), extents.end(), [](const Extent &x, const Extent &y) { return x.start < y.start; });
    const Extent *reaching = nullptr;  // the extent reaching furthest so far
    for (const Extent &e : extents) {
        if (reaching && e.start < reaching->end)
            throw ZipRefusedError("archive entries " + QString::fromUtf8(*e.name).toStdString() + " and " +
                                  QString::fromUtf8(*reaching->name).toStdString() + " share their data");
        if (!reaching || e.end > reaching->end) reaching = &e;
    }
}

}  // namespace kiv
