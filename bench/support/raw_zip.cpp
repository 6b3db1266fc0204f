/*
 * Builds zip archives byte by byte for the bench fixtures, with their deflate streams written by
 * hand from runs of repeated units. A run is deflated as one literal copy of its unit followed by
 * back-references, so huge repeats stay small on disk, while its CRC and size are computed from
 * the runs without ever building the whole text. RawZip keeps the local entries (`data_`) apart
 * from the directory records (`records_`), so several names can point at one stored body and a
 * declared size can differ from the real one. `write` lays out all local entries first, then the
 * directory, then the end records.
 */
#include "bench/support/raw_zip.h"

#include <algorithm>

#include <QFile>
#include <libdeflate.h>

namespace kiv::bench {

namespace {

// Deflate bits, least significant first; Huffman codes most significant first.
class BitWriter {
public:
    // Writes the low `count` bits of `value`, lowest first, as deflate wants for header fields and
    // extra bits.
    void bits(quint32 value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    // Writes the `length` bits of a Huffman code with its top bit first; `put` fills each byte
    // from its lowest bit.
    void code(quint32 value, int length) {
        for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    // Flushes a partly filled last byte, with its unused high bits zero, and resets the bit state.
    QByteArray finish() {
        if (used_) out_.append(char(current_));
        current_ = 0;
        used_ = 0;
        return out_;
    }

private:
    void put(quint32 bit) {
        current_ |= quint8(bit << used_);
        if (++used_ == 8) {
            out_.append(char(current_));
            current_ = 0;
            used_ = 0;
        }
    }
    QByteArray out_;
    quint8 current_ = 0;
    int used_ = 0;
};

// The fixed Huffman code of the deflate standard.
void literal(BitWriter &w, quint8 v) {
    // Bytes 0–143 take the eight-bit codes from 0x30, and 144–255 take nine-bit codes from 0x190.
    if (v < 144) w.code(0x30u + v, 8);
    else w.code(0x190u + (v - 144u), 9);
}

void length_symbol(BitWriter &w, int symbol) {
    // Symbols 256–279 take seven-bit codes from 0, and 280–287 take eight-bit codes from 0xC0.
    if (symbol < 280) w.code(quint32(symbol - 256), 7);
    else w.code(0xC0u + quint32(symbol - 280), 8);
}

void match(BitWriter &w, int length, int distance) {
    static const int kLengthBase[] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kLengthExtra[] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int kDistBase[] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                    33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                    1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
    static const int kDistExtra[] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                     6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    // Takes the largest base not above the length; for example, a length of 10 gives index 7 and
    // symbol 264 with no extra bits, and 258 gives symbol 285.
    int l = 28;
    while (kLengthBase[l] > length) --l;
    length_symbol(w, 257 + l);
    w.bits(quint32(length - kLengthBase[l]), kLengthExtra[l]);
    // Fixed-code distances are plain five-bit codes; for example, a distance of 100 gives code 13
    // (base 97) and the extra bits hold 3 in five bits.
    int d = 29;
    while (kDistBase[d] > distance) --d;
    w.code(quint32(d), 5);
    w.bits(quint32(distance - kDistBase[d]), kDistExtra[d]);
}

// Appends the low `bytes` bytes of `value`, least significant first; higher bits are dropped.
void put_le(QByteArray &out, quint64 value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.append(char((value >> (8 * i)) & 0xFF));
}

}  // namespace

QByteArray deflate_runs(const std::vector<Run> &runs) {
    BitWriter w;
    // BFINAL is set, and BTYPE 01 is written lowest bit first; together they give a single block
    // with fixed codes.
    w.bits(1, 1);  // the last block
    w.bits(1, 2);  // fixed Huffman codes
    for (const Run &run : runs) {
        // Runs with no bytes are skipped here, as they are in `runs_crc32`, so the stream matches
        // the stated CRC and size.
        if (run.repeat <= 0 || run.unit.isEmpty()) continue;
        for (char c : run.unit) literal(w, quint8(c));
        const int unit = int(run.unit.size());
        // Deflate distances reach back at most 32768 bytes, so a longer unit cannot be copied from
        // its earlier copy.
        if (unit > 32768) {  // too far back to copy: literals all the way
            for (qint64 r = 1; r < run.repeat; ++r)
                for (char c : run.unit) literal(w, quint8(c));
            continue;
        }
        // Each further byte repeats the one `unit` bytes before it.
        qint64 left = (run.repeat - 1) * unit;
        qint64 position = unit;
        while (left >= 3) {
            const int n = int(std::min<qint64>(258, left));
            // A match must be 3–258 bytes long. With 260 bytes left, taking 258 would leave 2, so
            // 255 is taken and then 5; with 259 left, 255 is taken and then 4.
            if (left - n > 0 && left - n < 3) {  // never leave a remainder too short to copy
                match(w, n - 3, unit);
                left -= n - 3;
                position += n - 3;
                continue;
            }
            match(w, n, unit);
            left -= n;
            position += n;
        }
        // Reached only when the whole run beyond its first unit is one or two bytes; `position %
        // unit` picks the byte that copy would have repeated.
        for (; left > 0; --left, ++position) literal(w, quint8(run.unit[qsizetype(position % unit)]));
    }
    // End-of-block symbol 256 has the seven-bit code 0; with no runs, the stream is just these ten
    // bits in two bytes.
    w.code(0, 7);  // end of block
    return w.finish();
}

quint32 runs_crc32(const std::vector<Run> &runs) {
    quint32 crc = 0;
    for (const Run &run : runs) {
        if (run.repeat <= 0 || run.unit.isEmpty()) continue;
        // Whole units in a buffer of about 64 KiB, fed as often as needed.
        const qint64 per_buffer = std::max<qint64>(1, 65536 / run.unit.size());
        QByteArray buffer = run.unit.repeated(qsizetype(std::min(per_buffer, run.repeat)));
        qint64 left = run.repeat;
        while (left > 0) {
            const qint64 units = std::min(per_buffer, left);
            // Chaining from the previous result gives the CRC of the runs' concatenation, starting
            // from 0.
            crc = quint32(libdeflate_crc32(crc, buffer.constData(), size_t(units * run.unit.size())));
            left -= units;
        }
    }
    return crc;
}

qint64 runs_size(const std::vector<Run> &runs) {
    qint64 total = 0;
    for (const Run &run : runs)
        if (run.repeat > 0) total += run.repeat * run.unit.size();
    return total;
}

QByteArray runs_bytes(const std::vector<Run> &runs) {
    QByteArray out;
    for (const Run &run : runs)
        if (run.repeat > 0) out += run.unit.repeated(qsizetype(run.repeat));
    return out;
}

int RawZip::add_stored(const QByteArray &name, const QByteArray &data) {
    // Method 0 stores the bytes as they are, with CRC and size taken from them; the returned index
    // is of the directory record, not the local entry.
    Data d{name, data, 0, quint32(libdeflate_crc32(0, data.constData(), size_t(data.size()))),
           quint64(data.size())};
    data_.push_back(std::move(d));
    records_.push_back(Record{name, int(data_.size()) - 1});
    return int(records_.size()) - 1;
}

int RawZip::add_deflated(const QByteArray &name, const std::vector<Run> &runs) {
    // Method 8 with the hand-built stream; CRC and size come from the runs, not from inflating the
    // stream.
    data_.push_back(Data{name, deflate_runs(runs), 8, runs_crc32(runs), quint64(runs_size(runs))});
    records_.push_back(Record{name, int(data_.size()) - 1});
    return int(records_.size()) - 1;
}

// Changes the declared uncompressed size of the local entry behind record `index`, so the local
// header and every alias of it carry the new size.
void RawZip::declare_size(int index, quint64 size) { data_[size_t(records_[size_t(index)].data)].size = size; }

// Adds a directory record under another name for the same local entry; that entry's local header
// keeps its own name.
void RawZip::add_alias(const QByteArray &name, int index) {
    records_.push_back(Record{name, records_[size_t(index)].data});
}

bool RawZip::write(const QString &path) const {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Names are flagged as UTF-8, but for those with control characters,
    // which the zip library refuses under that flag (it reads them as
    // unflagged names, byte for byte).
    const auto name_flags = [](const QByteArray &name) -> quint16 {
        // `char` is signed here, so bytes of 0x80 and above count as ordinary name bytes.
        for (const char c : name)
            if (c > 0 && c < 0x20) return 0;
        return 0x0800;
    };
    constexpr quint16 kTime = 0;                            // 00:00:00
    // DOS date: years since 1980 in bits 9 and up, then month and day.
    constexpr quint16 kDate = (20 << 9) | (1 << 5) | 1;     // 2000-01-01
    std::vector<quint64> offsets(data_.size());
    quint64 offset = 0;
    for (size_t i = 0; i < data_.size(); ++i) {
        const Data &d = data_[i];
        QByteArray header;
        put_le(header, 0x04034b50, 4);
        put_le(header, 20, 2);
        put_le(header, name_flags(d.name), 2);
        put_le(header, d.method, 2);
        put_le(header, kTime, 2);
        put_le(header, kDate, 2);
        put_le(header, d.crc, 4);
        // Packed size, size and later offsets are written as four bytes, keeping only their low 32
        // bits.
        put_le(header, quint64(d.packed.size()), 4);
        put_le(header, d.size, 4);
        put_le(header, quint64(d.name.size()), 2);
        put_le(header, 0, 2);
        header += d.name;
        offsets[i] = offset;
        if (file.write(header) != header.size() || file.write(d.packed) != d.packed.size()) return false;
        offset += quint64(header.size() + d.packed.size());
    }
    const quint64 directory_offset = offset;
    QByteArray directory;
    for (const Record &r : records_) {
        const Data &d = data_[size_t(r.data)];
        put_le(directory, 0x02014b50, 4);
        // High byte 3 marks the host as Unix, so the external attributes below are read as a Unix
        // mode: a regular file, 0644.
        put_le(directory, (3 << 8) | 20, 2);  // made on Unix
        put_le(directory, 20, 2);
        put_le(directory, name_flags(r.name), 2);
        put_le(directory, d.method, 2);
        put_le(directory, kTime, 2);
        put_le(directory, kDate, 2);
        put_le(directory, d.crc, 4);
        put_le(directory, quint64(d.packed.size()), 4);
        put_le(directory, d.size, 4);
        put_le(directory, quint64(r.name.size()), 2);
        put_le(directory, 0, 2);  // extra field
        put_le(directory, 0, 2);  // comment
        put_le(directory, 0, 2);  // disk
        put_le(directory, 0, 2);  // internal attributes
        put_le(directory, quint64(0100644) << 16, 4);
        put_le(directory, offsets[size_t(r.data)], 4);
        directory += r.name;
    }
    const quint64 count = records_.size();
    QByteArray end;
    // Beyond 65535 records the classic count fields overflow, so a zip64 end record (44 bytes
    // after its size field, version 45) and its locator come first, holding the full counts and
    // the directory's offset.
    if (count > 0xFFFF) {
        const quint64 zip64_end = directory_offset + quint64(directory.size());
        put_le(end, 0x06064b50, 4);
        put_le(end, 44, 8);
        put_le(end, 45, 2);
        put_le(end, 45, 2);
        put_le(end, 0, 4);
        put_le(end, 0, 4);
        put_le(end, count, 8);
        put_le(end, count, 8);
        put_le(end, quint64(directory.size()), 8);
        put_le(end, directory_offset, 8);
        put_le(end, 0x07064b50, 4);
        put_le(end, 0, 4);
        put_le(end, zip64_end, 8);
        put_le(end, 1, 4);
    }
    put_le(end, 0x06054b50, 4);
    put_le(end, 0, 2);
    put_le(end, 0, 2);
    put_le(end, std::min<quint64>(count, 0xFFFF), 2);
    put_le(end, std::min<quint64>(count, 0xFFFF), 2);
    put_le(end, quint64(directory.size()), 4);
    put_le(end, directory_offset, 4);
    put_le(end, 0, 2);
    // Any failed open or short write returns false and leaves the partly written file behind.
    return file.write(directory) == directory.size() && file.write(end) == end.size() && file.flush();
}

}  // namespace kiv::bench
