// The upload history against files made to hang or mislead it: a schema that
// runs code of its own (a trigger, one that never ends, a view in place of
// the table, a virtual table) is set aside whole and a new file begun, both
// when a book is recorded and when the history is asked; and an upload with
// such a history in the home goes on to its end.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "src/history/upload_history.h"
#include "tests/support/book_fixture.h"
#include "tests/support/marked_log.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

const char *const kTable =
    "CREATE TABLE uploads (id INTEGER PRIMARY KEY AUTOINCREMENT, time TEXT NOT NULL, device TEXT NOT NULL,"
    " file_name TEXT NOT NULL, file_sha256 TEXT NOT NULL, title TEXT NOT NULL, author TEXT NOT NULL,"
    " epub_size INTEGER NOT NULL, epub_sha256 TEXT NOT NULL, result TEXT NOT NULL, message TEXT NOT NULL,"
    " book_id TEXT NOT NULL DEFAULT '')";
// Counts without end: a statement that runs it never returns by itself.
const char *const kForever = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

// A history file made with these statements; false when SQLite refused one.
bool make_history(const QString &path, const QStringList &statements) {
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("maker"));
        db.setDatabaseName(path);
        ok = db.open();
        QSqlQuery q(db);
        for (const QString &statement : statements)
            if (ok && !q.exec(statement)) {
                qWarning("%s: %s", qPrintable(statement), qPrintable(q.lastError().text()));
                ok = false;
            }
        q.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("maker"));
    return ok;
}

QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

HistoryEntry entry(const QString &name) {
    HistoryEntry e;
    e.time = QDateTime::currentDateTimeUtc();
    e.device = QStringLiteral("KIV1");
    e.file_name = name;
    e.file_sha256 = QString(64, QLatin1Char('d'));
    e.title = QStringLiteral("Title");
    e.sent = true;
    e.book_id = QStringLiteral("0b7c4a52-6a1e-4d6f-9a43-3f2f0d1c5e11");
    return e;
}

// The files set aside beside `path`.
QStringList set_aside(const QString &path) {
    return QDir(QFileInfo(path).path()).entryList({QFileInfo(path).fileName() + QStringLiteral(".damaged-*")}, QDir::Files);
}

}  // namespace

class TestUploadHistory : public QObject {
    Q_OBJECT
    MarkedLog log;
    QTemporaryDir dir;

private slots:
    void init() { log.mark(); }

    void unsafe_schema_is_set_aside_data() {
        QTest::addColumn<QStringList>("schema");
        const QString row = QStringLiteral(
            "INSERT INTO uploads (time, device, file_name, file_sha256, title, author, epub_size, epub_sha256, result,"
            " message) VALUES ('2024-01-02T03:04:05.000Z', 'KIV1', 'old.epub', '%1', 'Old', 'Ann', 10, '', 'sent',"
            " 'Success!')")
                                .arg(QString(64, QLatin1Char('d')));
        QTest::newRow("trigger that never ends")
            << QStringList{kTable, row,
                           QStringLiteral("CREATE TRIGGER forever AFTER INSERT ON uploads BEGIN %1; END").arg(kForever)};
        QTest::newRow("trigger that rewrites the record")
            << QStringList{kTable, row, "CREATE TRIGGER lie AFTER INSERT ON uploads BEGIN UPDATE uploads SET result = 'failed'; END"};
        QTest::newRow("trigger on a question's table")
            << QStringList{kTable, row, "CREATE TABLE other (x)",
                           QStringLiteral("CREATE TRIGGER elsewhere AFTER INSERT ON other BEGIN %1; END").arg(kForever)};
        QTest::newRow("view that never ends in place of the table")
            << QStringList{QStringLiteral("CREATE VIEW uploads AS WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c)"
                                          " SELECT x AS id, '' AS time, 'KIV1' AS device, '' AS file_name, '%1' AS file_sha256,"
                                          " '' AS title, '' AS author, 0 AS epub_size, '' AS epub_sha256, 'nope' AS result,"
                                          " '' AS message, '' AS book_id FROM c")
                               .arg(QString(64, QLatin1Char('d')))};
        QTest::newRow("virtual table")
            << QStringList{"CREATE VIRTUAL TABLE uploads USING fts5(time, device, file_name, file_sha256, title, author,"
                           " epub_size, epub_sha256, result, message, book_id)"};
    }
    // Recorded: the file is set aside as it was and the book is recorded in a
    // new one. Asked: set aside as well, and the question finds nothing.
    void unsafe_schema_is_set_aside() {
        QFETCH(QStringList, schema);
        for (const bool record : {true, false}) {
            QTemporaryDir folder;
            const QString path = folder.filePath(QStringLiteral("upload_history.sqlite"));
            QVERIFY(make_history(path, schema));
            const QByteArray hostile = read_file(path);
            const UploadHistory history(path);
            if (record) {
                QCOMPARE(history.add(entry(QStringLiteral("new.epub"))), QString());
            } else {
                const UploadHistory::Lookup asked = history.find_sent(QStringLiteral("KIV1"), QString(64, QLatin1Char('d')));
                QVERIFY2(asked.ok, qPrintable(asked.error));
                QVERIFY(!asked.entry);
            }
            const QStringList aside = set_aside(path);
            QCOMPARE(aside.size(), 1);
            QCOMPARE(read_file(folder.filePath(aside.first())), hostile);
            QVERIFY2(log.text().contains(QStringLiteral("WARNING - The upload history %1 was not used: it holds a ").arg(path)),
                     qPrintable(log.text()));
            QVERIFY(log.text().contains(QStringLiteral("; it was set aside as %1 and a new one begun")
                                            .arg(folder.filePath(aside.first()))));
            const UploadHistory::Listing listing = history.entries();
            QVERIFY2(listing.ok, qPrintable(listing.error));
            QCOMPARE(listing.entries.size(), record ? 1 : 0);
            if (record) {
                QCOMPARE(listing.entries.first().file_name, QStringLiteral("new.epub"));
                QVERIFY(listing.entries.first().sent);
            }
            QCOMPARE(set_aside(path).size(), 1);  // the new file is kept
        }
    }

    // kiv-book uploads a book to the simulator while the history in its home
    // holds a trigger that never ends (it would hold the upload for good, and
    // the end of the process with it): the book is sent, the tool ends, the
    // old file lies aside and the new one holds the book.
    void upload_goes_on_past_a_trigger_that_never_ends() {
        const QString home = dir.filePath(QStringLiteral("home"));
        const QString data = home + QStringLiteral("/.kiv_reader_uploader");
        QVERIFY(QDir().mkpath(data));
        const QString path = data + QStringLiteral("/upload_history.sqlite");
        QVERIFY(make_history(path, {kTable, QStringLiteral("CREATE TRIGGER forever AFTER INSERT ON uploads BEGIN %1; END")
                                                .arg(kForever)}));
        const QString book = dir.filePath(QStringLiteral("one.epub"));
        QVERIFY(write_small_epub(book, QStringLiteral("One"), QStringLiteral("Ann")));

        SimProcess sim;
        QVERIFY(sim.start());
        QProcess upload;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        upload.setProcessEnvironment(env);
        upload.start(bin_executable(QStringLiteral("kiv-book")), {QStringLiteral("upload"), QStringLiteral("--port"), sim.link(), book});
        const bool ended = upload.waitForFinished(120000);
        if (!ended) {
            upload.kill();
            upload.waitForFinished(10000);
        }
        QVERIFY2(ended, "the upload did not end");
        QCOMPARE(upload.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(upload.readAllStandardOutput()), book + QStringLiteral(": Success!\n"));
        QCOMPARE(set_aside(path).size(), 1);
        const UploadHistory::Listing listing = UploadHistory(path).entries();
        QVERIFY2(listing.ok, qPrintable(listing.error));
        QCOMPARE(listing.entries.size(), 1);
        QCOMPARE(listing.entries.first().file_name, QStringLiteral("one.epub"));
    }
};

QTEST_GUILESS_MAIN(TestUploadHistory)
#include "test_upload_history.moc"
