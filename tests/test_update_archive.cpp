// The macOS update archive, exercised here on crafted zip files: the test of
// every member, the bundle's extraction with links and modes, and the refusal
// of entries that lead out of the extraction folder and of links that lead
// out of the bundle (also through one another), leaving what lies outside as
// it was.
#include <sys/stat.h>

#include <filesystem>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include "src/version/update_archive.h"
#include "tests/support/marked_log.h"
#include "tests/support/zip_builder.h"

using namespace kiv;
using testsupport::ZipEntry;

namespace {

unsigned mode_of(const QString &path) {
    struct stat st {};
    if (lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

QString link_text(const QString &path) {
    std::error_code ec;
    return QString::fromStdString(std::filesystem::read_symlink(path.toStdString(), ec).string());
}

QList<ZipEntry> bundle_entries() {
    return {
        {"Uploader.app/", {}, 0700},
        {"Uploader.app/Contents/", {}, 0755},
        {"Uploader.app/Contents/MacOS/", {}, 0755},
        {"Uploader.app/Contents/MacOS/Uploader", "#!/bin/sh\n", 0644},
        {"Uploader.app/Contents/Frameworks/Lib.framework/Versions/A/Lib", "lib", 0644},
        {"Uploader.app/Contents/Frameworks/Lib.framework/Versions/Current", "A", 0755, true},
        {"Uploader.app/Contents/Frameworks/Lib.framework/Lib", "Versions/Current/Lib", 0755, true},
        {"Other/ignored.txt", "not part of the bundle", 0644},
    };
}

}  // namespace

class TestUpdateArchive : public QObject {
    Q_OBJECT
    testsupport::MarkedLog log;
    QTemporaryDir dir;

private slots:
    void init() { log.mark(); }

    void extracts_bundle_with_links_and_modes() {
        const QString zip = dir.filePath("good.zip");
        QVERIFY(testsupport::write_zip(zip, bundle_entries()));
        QVERIFY(verify_update_zip(zip));

        const QString folder = dir.filePath("data/desktop-app-v1.2.4");
        const auto bundle = extract_update_zip(zip, folder);
        QVERIFY2(bundle, qPrintable(log.text()));
        QCOMPARE(*bundle, QDir(folder).absoluteFilePath("Uploader.app"));

        const QString lib = *bundle + "/Contents/Frameworks/Lib.framework";
        // Links keep exactly their stored target text.
        QCOMPARE(link_text(lib + "/Versions/Current"), QString("A"));
        QCOMPARE(link_text(lib + "/Lib"), QString("Versions/Current/Lib"));
        QCOMPARE(QFileInfo(lib + "/Lib").canonicalFilePath(), QFileInfo(lib + "/Versions/A/Lib").canonicalFilePath());
        QFile linked(lib + "/Lib");
        QVERIFY(linked.open(QIODevice::ReadOnly));
        QCOMPARE(linked.readAll(), QByteArray("lib"));

        // Stored 0644, then made 0755 by the walk; the bundle keeps its own.
        QCOMPARE(mode_of(*bundle + "/Contents/MacOS/Uploader"), 0755u);
        QCOMPARE(mode_of(lib + "/Versions/A/Lib"), 0755u);
        QCOMPARE(mode_of(*bundle), 0700u);
        QVERIFY(!QFileInfo::exists(folder + "/Other"));

        // A second extraction into the same folder replaces links and files.
        QVERIFY(extract_update_zip(zip, folder));
        QVERIFY(QFileInfo(lib + "/Lib").isSymLink());
    }

    void refuses_what_leads_outside_data() {
        QTest::addColumn<QList<ZipEntry>>("entries");
        QTest::addColumn<QString>("logged");
        const ZipEntry root{"Evil.app/", {}, 0755};
        QTest::newRow("dot-dot entry") << QList<ZipEntry>{root, {"Evil.app/../../outside.txt", "x", 0644}}
                                       << "Error extracting zip file: Entry Evil.app/../../outside.txt lies outside";
        QTest::newRow("dot-dot link") << QList<ZipEntry>{root, {"Evil.app/link", "../../outside.txt", 0755, true}}
                                      << "Error extracting zip file: The target of link Evil.app/link lies outside";
        QTest::newRow("absolute link") << QList<ZipEntry>{root, {"Evil.app/link", "/etc/passwd", 0755, true}}
                                       << "Error extracting zip file: The target of link Evil.app/link lies outside";
        // Each link alone stays inside; followed one through the other, the
        // second leads out, and so would a file written through it.
        QTest::newRow("chained links")
            << QList<ZipEntry>{root, {"Evil.app/a", "..", 0755, true}, {"Evil.app/b", "a/..", 0755, true},
                               {"Evil.app/b/outside.txt", "x", 0644}}
            << "Error extracting zip file: The target of link Evil.app/b lies outside";
        QTest::newRow("file through a link")
            << QList<ZipEntry>{root, {"Evil.app/up", "..", 0755, true}, {"Evil.app/up/../outside.txt", "x", 0644}}
            << "lies outside the extraction folder";
        // Made before the link it goes through exists, "key" looks as if it
        // stayed in the bundle; once "up" is there, it leads to the private
        // file beside the extraction folder (whose mode the walk that makes
        // the bundle runnable must not touch).
        QTest::newRow("links through links")
            << QList<ZipEntry>{root, {"Evil.app/Contents/", {}, 0755},
                               {"Evil.app/Contents/key", "up/../../private.key", 0755, true},
                               {"Evil.app/Contents/up", "..", 0755, true}}
            << "Error extracting zip file: The link Evil.app/Contents/key leads outside the bundle";
        QTest::newRow("link to the extraction folder")
            << QList<ZipEntry>{root, {"Evil.app/x", "..", 0755, true}}
            << "Error extracting zip file: The link Evil.app/x leads outside the bundle";
        QTest::newRow("links in a loop")
            << QList<ZipEntry>{root, {"Evil.app/a", "b", 0755, true}, {"Evil.app/b", "a", 0755, true}}
            << "Error extracting zip file: The link Evil.app/";
        QTest::newRow("no bundle") << QList<ZipEntry>{{"Uploader.app/Contents/MacOS/Uploader", "x", 0755}}
                                   << "No .app directory found in zip: ['Uploader.app/Contents/MacOS/Uploader']";
    }
    void refuses_what_leads_outside() {
        QFETCH(QList<ZipEntry>, entries);
        QFETCH(QString, logged);
        QTemporaryDir local;
        const QString zip = local.filePath("evil.zip");
        QVERIFY(testsupport::write_zip(zip, entries));
        const QString private_key = local.filePath("data/extract/private.key");
        QVERIFY(QDir().mkpath(local.filePath("data/extract")));
        QFile key(private_key);
        QVERIFY(key.open(QIODevice::WriteOnly));
        key.write("secret");
        key.close();
        QVERIFY(::chmod(QFile::encodeName(private_key).constData(), 0600) == 0);

        const QString folder = local.filePath("data/extract/desktop-app-v9");
        QVERIFY(!extract_update_zip(zip, folder));
        QVERIFY2(log.text().contains(logged), qPrintable(log.text()));
        QVERIFY(!QFileInfo::exists(local.filePath("data/extract/outside.txt")));
        QVERIFY(!QFileInfo::exists(local.filePath("data/outside.txt")));
        QCOMPARE(mode_of(private_key), 0600u);
        QVERIFY(key.open(QIODevice::ReadOnly));
        QCOMPARE(key.readAll(), QByteArray("secret"));
    }

    void damaged_archives() {
        // A stored member whose bytes were changed after writing fails its CRC.
        const QString zip = dir.filePath("damaged.zip");
        QVERIFY(testsupport::write_zip(zip, {{"A.app/", {}, 0755}, {"A.app/payload", "PAYLOAD-PAYLOAD-PAYLOAD", 0644}}));
        QFile file(zip);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QByteArray bytes = file.readAll();
        const qsizetype at = bytes.indexOf("PAYLOAD-PAYLOAD");
        QVERIFY(at > 0);
        bytes[at] = 'X';
        file.seek(0);
        file.write(bytes);
        file.close();
        QVERIFY(!verify_update_zip(zip));
        QVERIFY2(log.text().contains("ERROR - First bad file in zip: A.app/payload"), qPrintable(log.text()));

        const QString not_zip = dir.filePath("not.zip");
        QFile junk(not_zip);
        QVERIFY(junk.open(QIODevice::WriteOnly));
        junk.write(QByteArray(1000, 'j'));
        junk.close();
        QVERIFY(!verify_update_zip(not_zip));
        QVERIFY(log.text().contains("ERROR - Bad zip file"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateArchive)
#include "test_update_archive.moc"
