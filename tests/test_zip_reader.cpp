// The archive reader against archives built to harm it: end records that
// claim more entries than a book may hold or than the file can hold (checked
// before the zip library reads the directory), entries whose data overlap by
// a single byte, and one entry just past the entry cap. The archives are
// written byte by byte here, so that every offset is known.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <libdeflate.h>

#include "src/epub/epub_writer.h"
#include "src/zip/zip_archive.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_writer.h"

using namespace kiv;

namespace {

constexpr qint64 MiB = 1024 * 1024;

QByteArray le(quint64 value, int bytes) {
    QByteArray out;
    for (int i = 0; i < bytes; ++i) out.append(char((value >> (8 * i)) & 0xff));
    return out;
}

quint32 crc_of(const QByteArray &data) { return quint32(libdeflate_crc32(0, data.constData(), size_t(data.size()))); }

// A stored entry's local header (30 bytes and the name); `data` is what its
// sizes and CRC describe.
QByteArray local_header(const QByteArray &name, const QByteArray &data) {
    return le(0x04034b50, 4) + le(10, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc_of(data), 4) +
           le(quint64(data.size()), 4) + le(quint64(data.size()), 4) + le(quint64(name.size()), 2) + le(0, 2) + name;
}

// Its central directory record (46 bytes and the name).
QByteArray central_record(const QByteArray &name, const QByteArray &data, quint64 local_offset) {
    return le(0x02014b50, 4) + le(20, 2) + le(10, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(crc_of(data), 4) +
           le(quint64(data.size()), 4) + le(quint64(data.size()), 4) + le(quint64(name.size()), 2) + le(0, 2) +
           le(0, 2) + le(0, 2) + le(0, 2) + le(0, 4) + le(local_offset, 4) + name;
}

QByteArray end_record(quint64 count, quint64 directory_size, quint64 directory_offset, const QByteArray &comment = {}) {
    return le(0x06054b50, 4) + le(0, 2) + le(0, 2) + le(count, 2) + le(count, 2) + le(directory_size, 4) +
           le(directory_offset, 4) + le(quint64(comment.size()), 2) + comment;
}

// A ZIP64 end record at `at` claiming `count` entries, its locator, and the
// classic end record whose full fields send a reader to them.
QByteArray zip64_end(quint64 at, quint64 count, quint64 directory_size, quint64 directory_offset) {
    const QByteArray record = le(0x06064b50, 4) + le(44, 8) + le(45, 2) + le(45, 2) + le(0, 4) + le(0, 4) +
                              le(count, 8) + le(count, 8) + le(directory_size, 8) + le(directory_offset, 8);
    const QByteArray locator = le(0x07064b50, 4) + le(0, 4) + le(at, 8) + le(1, 4);
    return record + locator + end_record(0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF);
}

// One stored entry "a.txt" holding "hello": 40 bytes of entry, then its
// 51-byte central directory record.
const QByteArray kEntry = local_header("a.txt", "hello") + "hello";
const QByteArray kDirectory = central_record("a.txt", "hello", 0);

bool write_file(const QString &path, const QByteArray &bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

enum class Fault { None, Refused, Damaged };

// Opens the archive; the fault it was refused for, with its message.
std::pair<Fault, QString> open_archive(const QString &path, ZipReadLimits limits = {32 * MiB, 256 * MiB}) {
    try {
        ZipArchive archive(path, limits);
        return {Fault::None, {}};
    } catch (const ZipRefusedError &e) {
        return {Fault::Refused, QString::fromStdString(e.what())};
    } catch (const ZipDamagedError &e) {
        return {Fault::Damaged, QString::fromStdString(e.what())};
    } catch (const ZipError &e) {
        return {Fault::None, QStringLiteral("other failure: ") + QString::fromStdString(e.what())};
    }
}

}  // namespace

Q_DECLARE_METATYPE(Fault)

class TestZipReader : public QObject {
    Q_OBJECT

private slots:
    // A few bytes claiming millions of entries: refused from the end records
    // alone, before the zip library would allocate for every entry claimed.
    void directory_claims_data() {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<QString>("message");
        QTest::newRow("clean") << kEntry + kDirectory + end_record(1, 51, 40) << Fault::None << QString();
        QTest::newRow("ZIP64 end record claiming 2000000 entries")
            << kEntry + kDirectory + zip64_end(91, 2000000, 51, 40) << Fault::Refused
            << "the archive lists 2000000 entries, more than 65535";
        QTest::newRow("ZIP64 end record claiming 65536 entries")
            << kEntry + kDirectory + zip64_end(91, 65536, 51, 40) << Fault::Refused
            << "the archive lists 65536 entries, more than 65535";
        // 40 + 51 + 22 bytes hold at most two records of 46 bytes.
        QTest::newRow("end record claiming 60000 entries in 113 bytes")
            << kEntry + kDirectory + end_record(60000, 51, 40) << Fault::Damaged
            << "the archive's directory claims 60000 entries, more than its 113 bytes can hold";
        QTest::newRow("end record claiming 3 entries in 113 bytes")
            << kEntry + kDirectory + end_record(3, 51, 40) << Fault::Damaged
            << "the archive's directory claims 3 entries, more than its 113 bytes can hold";
        // The clean end record is the last; the zip library also tries the
        // records in its comment. The hostile one starts 22 bytes into it.
        QTest::newRow("hostile end records in the comment of a clean one")
            << kEntry + kDirectory + end_record(1, 51, 40, zip64_end(91 + 22, 2000000, 51, 40)) << Fault::Refused
            << "the archive lists 2000000 entries, more than 65535";
    }
    void directory_claims() {
        QFETCH(QByteArray, archive);
        QFETCH(Fault, fault);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("claims.zip"));
        QVERIFY(write_file(path, archive));
        const auto [found, text] = open_archive(path);
        QCOMPARE(text, message);
        QCOMPARE(found, fault);
    }

    // Real archives at the entry cap and one past it.
    void entry_count_cap_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("message");
        QTest::newRow("65535 entries") << 65535 << QString();
        QTest::newRow("65536 entries") << 65536 << "the archive lists 65536 entries, more than 65535";
    }
    void entry_count_cap() {
        QFETCH(int, count);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("many.zip"));
        std::vector<PackedZipEntry> entries;
        entries.reserve(std::size_t(count));
        for (int i = 0; i < count; ++i)
            entries.push_back({QStringLiteral("e/%1").arg(i), pack_content(QByteArray::number(i % 10), true)});
        write_packed_zip(path, entries);
        if (message.isEmpty()) {
            const ZipArchive archive(path, {MiB, MiB});
            QCOMPARE(archive.read(QStringLiteral("e/%1").arg(count - 1)), QByteArray::number((count - 1) % 10));
        } else {
            QCOMPARE(open_archive(path), std::make_pair(Fault::Refused, message));
        }
    }

    // Entry b's local header starts on the last byte of entry a's data; when
    // it starts just after, the two keep apart.
    void entries_sharing_one_byte_data() {
        QTest::addColumn<bool>("overlap");
        QTest::newRow("one byte shared") << true;
        QTest::newRow("touching") << false;
    }
    void entries_sharing_one_byte() {
        QFETCH(bool, overlap);
        // a's data: "abc", and with the overlap the "P" that begins b's header.
        const QByteArray a_data = overlap ? QByteArray("abcP") : QByteArray("abc");
        const QByteArray a = local_header("a.txt", a_data) + "abc";  // 38 bytes: b starts at 38
        const QByteArray b = local_header("b.txt", "xyz") + "xyz";
        const QByteArray directory = central_record("a.txt", a_data, 0) + central_record("b.txt", "xyz", 38);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("overlap.zip"));
        QVERIFY(write_file(path, a + b + directory + end_record(2, quint64(directory.size()), 76)));
        if (overlap) {
            QCOMPARE(open_archive(path),
                     std::make_pair(Fault::Refused, QStringLiteral("archive entries b.txt and a.txt share their data")));
        } else {
            const ZipArchive archive(path, {MiB, MiB});
            QCOMPARE(archive.read(QStringLiteral("a.txt")), QByteArray("abc"));
            QCOMPARE(archive.read(QStringLiteral("b.txt")), QByteArray("xyz"));
        }
    }

    // The entry cap alone: an entry of exactly the cap is read, one a byte
    // over it is refused, stored or deflated, read whole or in place; the
    // book's total stays far below its own cap.
    void entry_size_cap() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("sizes.zip"));
        write_packed_zip(path, {{QStringLiteral("fits.txt"), pack_content(QByteArray(MiB, 'f'))},
                                {QStringLiteral("over.txt"), pack_content(QByteArray(MiB + 1, 'o'))},
                                {QStringLiteral("over-stored.txt"), pack_content(QByteArray(MiB + 1, 's'), true)}});
        const ZipArchive archive(path, {MiB, 16 * MiB});
        QCOMPARE(archive.read(QStringLiteral("fits.txt")), QByteArray(MiB, 'f'));
        for (const QString &name : {QStringLiteral("over.txt"), QStringLiteral("over-stored.txt")}) {
            const QString expected = QStringLiteral("archive entry %1 inflates to more than 1 MiB").arg(name);
            bool used = false;
            for (int way = 0; way < 2; ++way) {
                try {
                    if (way == 0) archive.read(name);
                    else archive.read_with(name, [&used](const std::uint8_t *, std::size_t) { used = true; });
                    QFAIL(qPrintable(name + QStringLiteral(" was read")));
                } catch (const ZipRefusedError &e) {
                    QCOMPARE(QString::fromStdString(e.what()), expected);
                }
            }
            QVERIFY(!used);
        }
    }
};

QTEST_GUILESS_MAIN(TestZipReader)
#include "test_zip_reader.moc"
