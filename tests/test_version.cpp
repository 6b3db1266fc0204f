// The application's version: the release file's search, its reading and
// normalising, and the ordering of versions.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "src/version/update_check_worker.h"
#include "src/version/version.h"
#include "tests/support/marked_log.h"

using namespace kiv;

namespace {

// Makes the parent folders first so nested paths such as a/b/c/build/git_release.txt can be
// written; a failed open makes QVERIFY record the failure and return from this helper only.
void write_file(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(content);
}

}  // namespace

class TestVersion : public QObject {
    Q_OBJECT
    testsupport::MarkedLog log;

private slots:
    // QTest runs cleanup after each data row, so the variable set by release_text, which points at
    // that row's temporary folder, never reaches the next row or test.
    void cleanup() { qunsetenv("KIV_RESOURCE_DIR"); }

    // Files placed (relative to a tree a/b/c) and the one the search from
    // a/b/c must find.
    void release_file_search_order_data() {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QString>("expected");
        QTest::newRow("in the start folder") << QStringList{"a/b/c/git_release.txt"} << "a/b/c/git_release.txt";
        QTest::newRow("in its build folder") << QStringList{"a/b/c/build/git_release.txt"} << "a/b/c/build/git_release.txt";
        QTest::newRow("file wins over build") << QStringList{"a/b/c/build/git_release.txt", "a/b/c/git_release.txt"}
                                              << "a/b/c/git_release.txt";
        // The search climbs one folder at a time and tries each folder before its build subfolder,
        // so a/b/build is reached before a is tried.
        QTest::newRow("nearest folder above first")
            << QStringList{"a/git_release.txt", "a/b/build/git_release.txt"} << "a/b/build/git_release.txt";
        QTest::newRow("other subfolders are not searched") << QStringList{"a/b/c/other/git_release.txt"} << "";
        // A folder named git_release.txt is returned just like a file of that name.
        QTest::newRow("a folder of that name counts") << QStringList{"a/b/git_release.txt/x"} << "a/b/git_release.txt";
    }
    void release_file_search_order() {
        QFETCH(QStringList, files);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("a/b/c"));
        // The content does not matter here; only where the files lie is checked.
        for (const QString &f : files) write_file(dir.filePath(f), "v1.0.0\n");
        const QString found = find_git_release_file(dir.filePath("a/b/c"));
        // When nothing is found, find_git_release_file returns a null QString, not a path.
        QCOMPARE(found, expected.isEmpty() ? QString() : dir.filePath(expected));
    }

    void release_text_data() {
        QTest::addColumn<QByteArray>("content");  // empty: no release file at all
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("normalised");
        QTest::addColumn<QString>("error");
        QTest::newRow("describe output") << QByteArray("v1.4.2-7-g0a1b2c") << "1.4.2" << "1.4.2" << "";
        // The release text keeps its two parts, while the local version is padded with zeros to
        // three parts, 1.4 becoming 1.4.0.
        QTest::newRow("two parts") << QByteArray("v1.4") << "1.4" << "1.4.0" << "";
        QTest::newRow("white space around") << QByteArray("  v2.0.1  \n") << "2.0.1" << "2.0.1" << "";
        // The fourth part and the -dirty suffix are dropped from the normalised form, leaving
        // 1.2.3.
        QTest::newRow("four parts") << QByteArray("v1.2.3.4-dirty") << "1.2.3.4" << "1.2.3" << "";
        // Text without a leading v falls back to 0.0.0; the error is matched as a prefix of the
        // logged line.
        QTest::newRow("no v") << QByteArray("1.4.2") << "0.0.0" << "0.0.0" << "Error capturing git version: ";
        QTest::newRow("no release file") << QByteArray() << "0.0.0" << "0.0.0"
                                         << "Error capturing git version: git_release.txt not found in any parent directory";
    }
    void release_text() {
        QFETCH(QByteArray, content);
        QFETCH(QString, version);
        QFETCH(QString, normalised);
        QFETCH(QString, error);
        QTemporaryDir dir;
        if (!content.isEmpty()) write_file(dir.filePath("git_release.txt"), content);
        // git_release() looks for git_release.txt from this folder.
        qputenv("KIV_RESOURCE_DIR", dir.path().toLocal8Bit());
        log.mark();
        QCOMPARE(git_release(), version);
        QCOMPARE(UpdateCheckWorker::get_local_version(), normalised);
        const QString logged = log.text();
        if (error.isEmpty()) {
            QVERIFY2(!logged.contains(" - ERROR - "), qPrintable(logged));
            QVERIFY2(logged.contains("src.version - DEBUG - Version: " + version), qPrintable(logged));
        } else {
            QVERIFY2(logged.contains("src.version - ERROR - " + error), qPrintable(logged));
        }
        // Both success and error rows expect this INFO line from get_local_version, carrying the
        // release text before normalising.
        QVERIFY2(logged.contains("src.ui.app_update_dialog - INFO - Version string: " + version + " Version match: "),
                 qPrintable(logged));
    }

    void compare_versions_table_data() {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("expected");
        // A result of 1 means the second version is newer; parts compare as numbers, so 9 < 10
        // even though "9" > "1" as text.
        QTest::newRow("9 before 10") << "1.9.0" << "1.10.0" << 1;
        QTest::newRow("10 after 9") << "1.10.0" << "1.9.0" << -1;
        QTest::newRow("equal") << "1.2.3" << "1.2.3" << 0;
        // A missing part counts below 0, so 1.2 is older than 1.2.0.
        QTest::newRow("shorter is older") << "1.2" << "1.2.0" << 1;
        QTest::newRow("fallback is oldest") << "0.0.0" << "0.0.1" << 1;
        QTest::newRow("leading zeros") << "01.002" << "1.2" << 0;
        // Parts too long for a 64-bit integer are still compared digit by digit.
        QTest::newRow("long runs exactly") << "1.123456789012345678901234567890" << "1.123456789012345678901234567891" << 1;
        QTest::newRow("longer run is larger") << "99999999999999999999999" << "100000000000000000000000" << 1;
        // A version with a leading v is treated as newer than any plain one.
        QTest::newRow("leading v is newer") << "9.9.9" << "v1.0.0" << 1;
        QTest::newRow("text parts") << "1.2.beta" << "1.2.alpha" << -1;
        // An empty part sorts below 0, so 1..2 is older than 1.0.2.
        QTest::newRow("empty part") << "1..2" << "1.0.2" << 1;
    }
    void compare_versions_table() {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, expected);
        QCOMPARE(compare_versions(first, second), expected);
        // Swapping the arguments must negate the result; for equal rows this is 0 both ways.
        QCOMPARE(compare_versions(second, first), -expected);
    }
};

// A QCoreApplication is enough, since these tests create no widgets.
QTEST_GUILESS_MAIN(TestVersion)
#include "test_version.moc"
