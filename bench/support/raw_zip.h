// A zip writer for hostile archives, which a regular zip library refuses to
// make: entry names with any bytes, declared sizes that lie, several central
// directory records sharing one entry's data, and deflated entries made of a
// long repeated unit (decompression bombs), encoded without ever holding the
// inflated bytes.
#pragma once

#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv::bench {

// A run of content: `unit` written `repeat` times.
struct Run {
    QByteArray unit;
    qint64 repeat = 1;
};

// Raw deflate data (fixed Huffman codes) of the runs in order. A run of a
// unit of at most 32 KiB costs its unit's literals once and about 26 bits per
// further 258 bytes.
QByteArray deflate_runs(const std::vector<Run> &runs);
// CRC-32 and length of the runs' bytes, computed without holding them.
quint32 runs_crc32(const std::vector<Run> &runs);
qint64 runs_size(const std::vector<Run> &runs);
// The runs' bytes (for small fixtures and checks).
QByteArray runs_bytes(const std::vector<Run> &runs);

class RawZip {
public:
    // Adds a stored entry; returns its index.
    int add_stored(const QByteArray &name, const QByteArray &data);
    // Adds a deflated entry holding the runs; returns its index.
    int add_deflated(const QByteArray &name, const std::vector<Run> &runs);
    // Declares `size` as entry `index`'s uncompressed size, in both headers.
    void declare_size(int index, quint64 size);
    // Adds a central directory record named `name` for the local header and
    // data of entry `index` (two names, one piece of data).
    void add_alias(const QByteArray &name, int index);
    int entry_count() const { return int(records_.size()); }

    // Writes the archive (with the ZIP64 end records when it has more than
    // 65535 records). False when the file cannot be written.
    bool write(const QString &path) const;

private:
    struct Data {
        QByteArray name;
        QByteArray packed;
        quint16 method = 0;
        quint32 crc = 0;
        quint64 size = 0;
    };
    struct Record {
        QByteArray name;
        int data = 0;
    };
    std::vector<Data> data_;
    std::vector<Record> records_;
};

}  // namespace kiv::bench
