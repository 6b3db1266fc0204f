#include "src/history/upload_history.h"

#include <algorithm>
#include <atomic>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>

namespace kiv {

namespace {

const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS uploads ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " time TEXT NOT NULL,"
    " device TEXT NOT NULL,"
    " file_name TEXT NOT NULL,"
    " file_sha256 TEXT NOT NULL,"
    " title TEXT NOT NULL,"
    " author TEXT NOT NULL,"
    " epub_size INTEGER NOT NULL,"
    " epub_sha256 TEXT NOT NULL,"
    " result TEXT NOT NULL,"
    " message TEXT NOT NULL,"
    " book_id TEXT NOT NULL DEFAULT '')",
    "CREATE INDEX IF NOT EXISTS uploads_by_book ON uploads (device, file_sha256)",
};
// Files written before the book ids were kept lack that column.
const char *const kAddBookId = "ALTER TABLE uploads ADD COLUMN book_id TEXT NOT NULL DEFAULT ''";

const QString kColumns = QStringLiteral(
    "time, device, file_name, file_sha256, title, author, epub_size, epub_sha256, result, message");

// Unknown texts are stored empty (a null text would be SQL's NULL).
QString text(const QString &s) { return s.isNull() ? QStringLiteral("") : s; }

QString describe(const QSqlError &error) {
    QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database failure") : text;
}

// SQLITE_BUSY (5) and SQLITE_LOCKED (6), with their extended codes: another
// connection holds the database; trying again later may well work.
bool is_busy(const QSqlError &error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);
}

QSqlError failure(const QString &why) { return QSqlError(QString(), why, QSqlError::UnknownError); }

HistoryEntry entry_from(const QSqlQuery &q) {
    HistoryEntry e;
    e.time = QDateTime::fromString(q.value(0).toString(), Qt::ISODateWithMs);
    e.device = q.value(1).toString();
    e.file_name = q.value(2).toString();
    e.file_sha256 = q.value(3).toString();
    e.title = q.value(4).toString();
    e.author = q.value(5).toString();
    e.epub_size = q.value(6).toLongLong();
    e.epub_sha256 = q.value(7).toString();
    e.sent = q.value(8).toString() == QLatin1String("sent");
    e.message = q.value(9).toString();
    e.book_id = q.value(10).toString();
    return e;
}

// What one connection found of the table.
struct Table {
    bool has_book_id = false;
    // The columns of entry_from, in its order.
    QString columns() const {
        return kColumns + (has_book_id ? QStringLiteral(", book_id") : QStringLiteral(", '' AS book_id"));
    }
};

bool has_book_id_column(QSqlDatabase &db) {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA table_info(uploads)"))) return false;
    while (q.next())
        if (q.value(1).toString() == QLatin1String("book_id")) return true;
    return false;
}

// Creates the table (or brings an older one up to date). A file that cannot
// take the new column (opened by a reader without the right to write) is still
// read, without ids.
QSqlError prepare_table(QSqlDatabase &db, Table &table) {
    QSqlQuery q(db);
    for (const char *statement : kSchema)
        if (!q.exec(QString::fromLatin1(statement))) return q.lastError();
    table.has_book_id = has_book_id_column(db);
    if (table.has_book_id) return {};
    if (q.exec(QString::fromLatin1(kAddBookId))) {
        table.has_book_id = true;
        return {};
    }
    const QSqlError error = q.lastError();
    table.has_book_id = has_book_id_column(db);  // another program may have added it meanwhile
    if (!table.has_book_id && is_busy(error)) return error;
    return {};
}

// One try of `work` on a connection of its own to the database at `path`,
// opened on the calling thread (SQLite connections stay on their thread) and
// removed afterwards. `work` returns an invalid error on success.
template <typename Work>
QSqlError try_once(const QString &path, int busy_timeout_ms, Work &work) {
    static std::atomic<quint64> counter{0};
    const QString name = QStringLiteral("kiv-history-%1").arg(counter.fetch_add(1));
    QSqlError error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        if (!db.isValid()) {
            error = failure(QStringLiteral("no SQLite driver"));
        } else {
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busy_timeout_ms));
            db.setDatabaseName(path);
            if (!db.open()) {
                error = db.lastError();
                if (!error.isValid()) error = failure(QString());
            } else {
                Table table;
                error = prepare_table(db, table);
                if (!error.isValid()) error = work(db, table);
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

// Runs `work` as try_once does, again and again while another program holds
// the database busy, for at most about `retry_ms`. An error text, empty on
// success.
template <typename Work>
QString with_database(const QString &path, int retry_ms, Work work) {
    const QDeadlineTimer deadline(std::max(0, retry_ms));
    for (int attempt = 0;; ++attempt) {
        const int busy_wait = int(std::clamp<qint64>(deadline.remainingTime(), 0, UploadHistory::kBusyTimeoutMs));
        const QSqlError error = try_once(path, busy_wait, work);
        if (!error.isValid()) return QString();
        if (!is_busy(error) || deadline.hasExpired()) return describe(error);
        // SQLite gives up at once where waiting could deadlock: back off a little.
        QThread::msleep(std::min<qint64>(std::max<qint64>(deadline.remainingTime(), 0), 20 << std::min(attempt, 4)));
    }
}

}  // namespace

QString UploadHistory::path_in(const QString &app_data_dir) { return QDir(app_data_dir).filePath(kFileName); }

QString UploadHistory::add(const HistoryEntry &e) const {
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder)) return QStringLiteral("cannot create the folder %1").arg(folder);
    return with_database(path_, record_retry_ms_, [&e](QSqlDatabase &db, const Table &table) -> QSqlError {
        if (!table.has_book_id) return failure(QStringLiteral("the history file cannot be brought up to date"));
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO uploads (%1, book_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                      .arg(kColumns));
        q.addBindValue(e.time.toUTC().toString(Qt::ISODateWithMs));
        q.addBindValue(text(e.device));
        q.addBindValue(text(e.file_name));
        q.addBindValue(text(e.file_sha256));
        q.addBindValue(text(e.title));
        q.addBindValue(text(e.author));
        q.addBindValue(e.epub_size);
        q.addBindValue(text(e.epub_sha256));
        q.addBindValue(e.sent ? QStringLiteral("sent") : QStringLiteral("failed"));
        q.addBindValue(text(e.message));
        q.addBindValue(text(e.book_id));
        return q.exec() ? QSqlError() : q.lastError();
    });
}

UploadHistory::Lookup UploadHistory::find_latest(const QString &device, const QString &file_sha256,
                                                 bool with_book_id) const {
    Lookup lookup;
    if (!QFileInfo::exists(path_)) {  // nothing was ever sent: no file is made for a question
        lookup.ok = true;
        return lookup;
    }
    lookup.error = with_database(path_, lookup_retry_ms_, [&](QSqlDatabase &db, const Table &table) -> QSqlError {
        lookup.entry.reset();
        if (with_book_id && !table.has_book_id) return QSqlError();  // an older file: no ids in it
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT %1 FROM uploads WHERE device = ? AND file_sha256 = ? AND %2"
                                 " ORDER BY id DESC LIMIT 1")
                      .arg(table.columns(), with_book_id ? QStringLiteral("book_id <> ''")
                                                         : QStringLiteral("result = 'sent'")));
        q.addBindValue(device);
        q.addBindValue(file_sha256);
        if (!q.exec()) return q.lastError();
        if (q.next()) lookup.entry = entry_from(q);
        return QSqlError();
    });
    lookup.ok = lookup.error.isEmpty();
    if (!lookup.ok) lookup.entry.reset();
    return lookup;
}

UploadHistory::Lookup UploadHistory::find_sent(const QString &device, const QString &file_sha256) const {
    return find_latest(device, file_sha256, false);
}

UploadHistory::Lookup UploadHistory::find_book_id(const QString &device, const QString &file_sha256) const {
    return find_latest(device, file_sha256, true);
}

UploadHistory::Listing UploadHistory::entries() const {
    Listing listing;
    if (!QFileInfo::exists(path_)) {
        listing.ok = true;
        return listing;
    }
    listing.error = with_database(path_, lookup_retry_ms_, [&](QSqlDatabase &db, const Table &table) -> QSqlError {
        listing.entries.clear();
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT %1 FROM uploads ORDER BY id DESC").arg(table.columns())))
            return q.lastError();
        while (q.next()) listing.entries << entry_from(q);
        return q.lastError().isValid() ? q.lastError() : QSqlError();
    });
    listing.ok = listing.error.isEmpty();
    if (!listing.ok) listing.entries.clear();
    return listing;
}

}  // namespace kiv
