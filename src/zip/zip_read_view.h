// The archive as the zip library reads it: how many entries its central
// directory lists and, for each, its name and where its data is read from.
// The overlap check compares this with its own reading of the directory, so
// that both look at the same one.
#pragma once

#include <optional>
#include <vector>

#include <QByteArray>
#include <QtGlobal>

namespace kiv {

struct ReadEntry {
    QByteArray name;        // as the library gives it (a NUL byte in it may read as a blank)
    quint64 packed = 0;     // bytes of (compressed) data
    // Where the library starts reading the data; empty when it reads none
    // (no data, or an entry it cannot open).
    std::optional<quint64> data_start;
};

// The entries, in the directory's order, of the archive in `data` as libzip
// opens it (read-only, as the book reader does); empty when libzip cannot
// open it. Where the data starts is learnt by reading the first byte of each
// entry's raw data through a source that notes the position of every read.
std::optional<std::vector<ReadEntry>> zip_read_view(const uchar *data, quint64 size);

}  // namespace kiv
