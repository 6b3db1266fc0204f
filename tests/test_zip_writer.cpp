// The archive writer for packed entries: the byte layout of the headers
// written from the zip format's tables, and the archives checked by two other
// readers (libzip with its consistency check, and the unzip tool).
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <libdeflate.h>
#include <zip.h>

#include "src/epub/book.h"
#include "src/epub/epub_writer.h"
#include "src/zip/zip_error.h"
#include "src/zip/zip_writer.h"

using namespace kiv;

namespace {

quint32 le32(const QByteArray &b, qsizetype at) {
    return quint32(quint8(b[at])) | quint32(quint8(b[at + 1])) << 8 | quint32(quint8(b[at + 2])) << 16 |
           quint32(quint8(b[at + 3])) << 24;
}
quint16 le16(const QByteArray &b, qsizetype at) { return quint16(quint8(b[at]) | quint8(b[at + 1]) << 8); }

QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

PackedZipEntry entry(const QString &name, const QByteArray &content, bool store = false) {
    return PackedZipEntry{name, pack_content(content, store)};
}

// Every entry as libzip reads it with its strictest check: (name, content).
std::vector<std::pair<QString, QByteArray>> read_with_libzip(const QString &path, QString *error) {
    std::vector<std::pair<QString, QByteArray>> out;
    int code = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!zip) {
        *error = QStringLiteral("libzip refuses the archive: error %1").arg(code);
        return out;
    }
    const zip_int64_t n = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(zip, zip_uint64_t(i), 0, &st);
        QByteArray data(qsizetype(st.size), Qt::Uninitialized);
        zip_file_t *f = zip_fopen_index(zip, zip_uint64_t(i), 0);
        const zip_int64_t got = f ? zip_fread(f, data.data(), st.size) : -1;
        if (f) zip_fclose(f);
        if (got != zip_int64_t(st.size)) *error = QStringLiteral("entry %1 does not read back").arg(i);
        out.emplace_back(QString::fromUtf8(zip_get_name(zip, zip_uint64_t(i), ZIP_FL_ENC_RAW)), data);
    }
    zip_close(zip);
    return out;
}

// `unzip -t`: every entry's data and CRC checked by a reader of its own.
QString unzip_test(const QString &path) {
    const QString unzip = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (unzip.isEmpty()) return QStringLiteral("unzip is not installed (scripts/setup.sh installs it)");
    QProcess p;
    p.start(unzip, {QStringLiteral("-tqq"), path});
    if (!p.waitForFinished(120000) || p.exitCode() != 0)
        return QStringLiteral("unzip -t failed: ") + QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    return {};
}

}  // namespace

class TestZipWriter : public QObject {
    Q_OBJECT

private slots:
    // The first local header and the end record, field by field.
    void header_bytes() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("a.zip"));
        const QByteArray mimetype("application/epub+zip");
        const QByteArray text(3000, 'a');
        write_packed_zip(path, {entry(QStringLiteral("mimetype"), mimetype, true), entry(QStringLiteral("t.txt"), text)});
        const QByteArray b = read_all(path);
        const quint32 crc = quint32(libdeflate_crc32(0, mimetype.constData(), size_t(mimetype.size())));

        QCOMPARE(le32(b, 0), 0x04034b50u);  // local file header
        QCOMPARE(le16(b, 4), quint16(10));  // version needed: stored
        QCOMPARE(le16(b, 6), quint16(0));   // flags
        QCOMPARE(le16(b, 8), quint16(0));   // method: stored
        QCOMPARE(le16(b, 10), quint16(0));  // 00:00:00
        QCOMPARE(le16(b, 12), quint16((20 << 9) | (1 << 5) | 1));  // 2000-01-01
        QCOMPARE(le32(b, 14), crc);
        QCOMPARE(le32(b, 18), 20u);
        QCOMPARE(le32(b, 22), 20u);
        QCOMPARE(le16(b, 26), quint16(8));
        QCOMPARE(le16(b, 28), quint16(0));  // no extra field
        QCOMPARE(b.mid(30, 8), QByteArray("mimetype"));
        QCOMPARE(b.mid(38, 20), mimetype);

        const qsizetype second = 58;
        QCOMPARE(le32(b, second), 0x04034b50u);
        QCOMPARE(le16(b, second + 4), quint16(20));  // deflated
        QCOMPARE(le16(b, second + 8), quint16(8));
        QCOMPARE(le32(b, second + 22), 3000u);
        const quint32 packed = le32(b, second + 18);
        QVERIFY(packed < 3000u);

        // Central directory: two records after the second entry's data.
        const qsizetype central = second + 30 + 5 + qsizetype(packed);
        QCOMPARE(le32(b, central), 0x02014b50u);
        QCOMPARE(le16(b, central + 4), quint16((3 << 8) | 63));  // made by: Unix
        QCOMPARE(le32(b, central + 38), 0100666u << 16);         // regular file, rw-rw-rw-
        QCOMPARE(le32(b, central + 42), 0u);                     // offset of the first local header
        const qsizetype central2 = central + 46 + 8;
        QCOMPARE(le32(b, central2 + 42), quint32(second));

        const qsizetype end = b.size() - 22;
        QCOMPARE(le32(b, end), 0x06054b50u);
        QCOMPARE(le16(b, end + 8), quint16(2));
        QCOMPARE(le16(b, end + 10), quint16(2));
        QCOMPARE(le32(b, end + 12), quint32(end - central));
        QCOMPARE(le32(b, end + 16), quint32(central));
        QCOMPARE(le16(b, end + 20), quint16(0));
    }

    // Archives other readers accept, with the entries as given: stored and
    // deflated, empty, incompressible, a non-ASCII name (flagged UTF-8), and
    // more entries than the classic end record can count (Zip64 end records).
    void other_readers_agree_data() {
        QTest::addColumn<int>("count");
        QTest::newRow("a few kinds of entry") << 0;
        QTest::newRow("70 000 entries") << 70000;
    }
    void other_readers_agree() {
        QFETCH(int, count);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("b.zip"));
        std::vector<std::pair<QString, QByteArray>> expected;
        QByteArray noise(5000, '\0');
        for (int i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + (i >> 3) * 104729) & 0xFF);
        if (count == 0) {
            expected = {{QStringLiteral("mimetype"), QByteArray("application/epub+zip")},
                        {QStringLiteral("empty"), QByteArray()},
                        {QStringLiteral("EPUB/text.xhtml"), QByteArray(10000, 'x')},
                        {QStringLiteral("EPUB/noise.bin"), noise},
                        {QStringLiteral("EPUB/Café – ü.xhtml"), QByteArray("<p>é</p>")}};
        } else {
            for (int i = 0; i < count; ++i)
                expected.emplace_back(QStringLiteral("e/%1").arg(i), QByteArray::number(i % 7));
        }
        std::vector<PackedZipEntry> entries;
        for (const auto &[name, content] : expected) entries.push_back(entry(name, content, name == "mimetype"));
        write_packed_zip(path, entries);

        QString error;
        const auto read = read_with_libzip(path, &error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(read.size(), expected.size());
        QVERIFY(read == expected);
        const QString unzip = unzip_test(path);
        QVERIFY2(unzip.isEmpty(), qPrintable(unzip));
        if (count == 0) {
            // Only the non-ASCII name carries the UTF-8 flag (general purpose bit 11).
            const QByteArray b = read_all(path);
            const qsizetype at = b.indexOf(QStringLiteral("EPUB/Café").toUtf8()) - 30;
            QCOMPARE(le32(b, at), 0x04034b50u);
            QCOMPARE(le16(b, at + 6), quint16(1 << 11));
            QCOMPARE(le16(b, 6), quint16(0));
        }
    }

    // A failed write leaves the file that was there as it was.
    void failure_keeps_the_old_file() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("c.zip"));
        QFile old(path);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        const QByteArray long_name(70000, 'n');
        QVERIFY_THROWS_EXCEPTION(ZipError, write_packed_zip(path, {entry(QStringLiteral("a"), "x"),
                                                                    entry(QString::fromLatin1(long_name), "y")}));
        QCOMPARE(read_all(path), QByteArray("old"));
        QVERIFY_THROWS_EXCEPTION(ZipError, write_packed_zip(path, {entry(QStringLiteral("a"), "x"),
                                                                    entry(QStringLiteral("a"), "y")}));
        QCOMPARE(read_all(path), QByteArray("old"));
        QVERIFY_THROWS_EXCEPTION(ZipError, write_packed_zip(dir.filePath(QStringLiteral("no/such/folder/d.zip")),
                                                             {entry(QStringLiteral("a"), "x")}));
    }
};

QTEST_GUILESS_MAIN(TestZipWriter)
#include "test_zip_writer.moc"
