// Zip archive writer for packed entries (see zip_writer.h).
#include "src/zip/zip_writer.h"

#include <unordered_set>

#include <QFile>
#include <QSaveFile>

#include "src/base/sha256.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_format.h"

namespace kiv {

namespace {

using namespace zip_format;  // the record signatures
constexpr quint16 kMadeBy = (3 << 8) | 63;  // Unix, format version 6.3
constexpr quint16 kUtf8NameFlag = 1 << 11;
// Unix mode bits of a regular file, placed in the high half of the external attributes, where
// readers take the mode from when made-by names Unix.
constexpr quint32 kUnixRegularFile = 0100666u << 16;
// Sizes and offsets must stay below these limits. read_zip_directory treats a field holding
// exactly 0xFFFFFFFF, or a count of 0xFFFF, as a pointer to ZIP64 values, so the writer refuses
// such sizes or switches to ZIP64 for the count.
constexpr quint64 kMax32 = 0xFFFFFFFFu;
constexpr quint64 kMax16 = 0xFFFFu;

// Appends integers little-endian, as every zip field is stored; values are cut to the field's
// width, so callers check ranges first.
struct Bytes {
    QByteArray out;
    void u16(quint64 v) {
        const char b[2] = {char(v & 0xFF), char((v >> 8) & 0xFF)};
        out.append(b, 2);
    }
    void u32(quint64 v) {
        const char b[4] = {char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
        out.append(b, 4);
    }
    void u64(quint64 v) {
        u32(v & kMax32);
        u32(v >> 32);
    }
};

bool is_ascii(const QByteArray &name) {
    for (const char c : name)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The fields a local header and its central directory record share, from
// "version needed" to the extra field's length.
void common_fields(Bytes &b, const PackedZipEntry &e, const QByteArray &name) {
    // Written in the order both records use: version needed (20 for deflate, 10 for store), flags,
    // method (8 or 0), time, date, CRC, compressed size, uncompressed size, name length and a zero
    // extra length.
    b.u16(e.packed.deflated ? 20 : 10);
    b.u16(is_ascii(name) ? 0 : kUtf8NameFlag);
    b.u16(e.packed.deflated ? 8 : 0);
    b.u16(kZipEntryDosTime);
    b.u16(kZipEntryDosDate);
    b.u32(e.packed.crc);
    b.u32(quint64(e.packed.data.size()));
    b.u32(e.packed.size);
    b.u16(quint64(name.size()));
    b.u16(0);
}

}  // namespace

QString write_packed_zip(const QString &path, const std::vector<PackedZipEntry> &entries) {
    const std::string shown = QFile::encodeName(path).toStdString();
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw ZipError("cannot create " + shown);
    Sha256 digest;
    // Every byte goes through put, so the digest covers exactly what the file holds once
    // committed.
    const auto put = [&](const QByteArray &bytes) {
        if (file.write(bytes) != bytes.size())
            throw ZipError("cannot write " + shown + ": " + file.errorString().toStdString());
        digest.add(bytes);
    };

    Bytes central;
    quint64 offset = 0;
    // Duplicates are found by their UTF-8 bytes, the form that ends up in the archive.
    std::unordered_set<std::string> names;
    names.reserve(entries.size());
    for (const PackedZipEntry &e : entries) {
        const QByteArray name = e.name.toUtf8();
        if (name.isEmpty() || quint64(name.size()) > kMax16)
            throw ZipError("archive entry name unfit for a zip archive: " + e.name.toStdString());
        if (!names.insert(name.toStdString()).second)
            throw ZipError("two archive entries named " + e.name.toStdString());
        // Checked before the entry is written, so `offset` is still this entry's local header
        // offset here and must fit the 32-bit field.
        if (e.packed.size >= kMax32 || quint64(e.packed.data.size()) >= kMax32 || offset >= kMax32)
            throw ZipError("the book is too large for a zip archive at " + e.name.toStdString());

        Bytes local;
        local.out.reserve(30 + name.size());
        local.u32(kLocalHeader);
        common_fields(local, e, name);
        local.out.append(name);
        put(local.out);
        put(e.packed.data);

        central.u32(kCentralHeader);
        central.u16(kMadeBy);
        common_fields(central, e, name);
        central.u16(0);  // comment length
        central.u16(0);  // disk number
        central.u16(0);  // internal attributes
        central.u32(kUnixRegularFile);
        central.u32(offset);
        central.out.append(name);
        // After the loop `offset` is where the central directory starts, since every local header
        // and its data come before it.
        offset += quint64(local.out.size()) + quint64(e.packed.data.size());
    }

    const quint64 count = entries.size();
    const quint64 directory_size = quint64(central.out.size());
    if (offset >= kMax32 || directory_size >= kMax32) throw ZipError("the book is too large for a zip archive");
    Bytes end;
    // Counts of 65535 and above take ZIP64, since 0xFFFF in the classic record means that the
    // count is in the ZIP64 record; for 70000 entries the classic fields read 65535 and the ZIP64
    // ones 70000.
    if (count >= kMax16) {
        // More entries than the classic end record counts: Zip64 end record
        // and its locator; the classic record's count says "see Zip64".
        const quint64 zip64_end = offset + directory_size;
        end.u32(kZip64EndOfCentralDirectory);
        end.u64(44);  // the record's size after this field
        end.u16(kMadeBy);
        end.u16(45);
        end.u32(0);
        end.u32(0);
        end.u64(count);
        end.u64(count);
        end.u64(directory_size);
        end.u64(offset);
        // The locator: disk 0, the ZIP64 end record's offset just after the central directory, and
        // one disk in all.
        end.u32(kZip64Locator);
        end.u32(0);
        end.u64(zip64_end);
        end.u32(1);
    }
    end.u32(kEndOfCentralDirectory);
    end.u16(0);
    end.u16(0);
    end.u16(std::min(count, kMax16));
    end.u16(std::min(count, kMax16));
    end.u32(directory_size);
    end.u32(offset);
    end.u16(0);  // comment length
    put(central.out);
    put(end.out);
    // Without a successful commit, QSaveFile discards its temporary file and leaves any existing
    // file at `path` untouched.
    if (!file.commit()) throw ZipError("cannot write " + shown + ": " + file.errorString().toStdString());
    return digest.hex_digest();
}

}  // namespace kiv
