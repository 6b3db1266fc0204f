#include "src/history/upload_history.h"

#include <atomic>

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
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
    " message TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS uploads_by_book ON uploads (device, file_sha256)",
};

const QString kColumns = QStringLiteral(
    "time, device, file_name, file_sha256, title, author, epub_size, epub_sha256, result, message");

// Unknown texts are stored empty (a null text would be SQL's NULL).
QString text(const QString &s) { return s.isNull() ? QStringLiteral("") : s; }

QString describe(const QSqlError &error) {
    QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database failure") : text;
}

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
    return e;
}

// Runs `work` on a connection of its own to the database at `path`, opened on
// the calling thread (SQLite connections stay on their thread) and removed
// afterwards. `work` returns an error text, empty on success.
template <typename Work>
QString with_database(const QString &path, Work work) {
    static std::atomic<quint64> counter{0};
    const QString name = QStringLiteral("kiv-history-%1").arg(counter.fetch_add(1));
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        if (!db.isValid()) {
            error = QStringLiteral("no SQLite driver");
        } else {
            db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(UploadHistory::kBusyTimeoutMs));
            db.setDatabaseName(path);
            if (!db.open()) {
                error = describe(db.lastError());
            } else {
                QSqlQuery q(db);
                for (const char *statement : kSchema) {
                    if (!q.exec(QString::fromLatin1(statement))) {
                        error = describe(q.lastError());
                        break;
                    }
                }
                if (error.isEmpty()) error = work(db);
                q.finish();
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

}  // namespace

QString UploadHistory::path_in(const QString &app_data_dir) { return QDir(app_data_dir).filePath(kFileName); }

QString UploadHistory::add(const HistoryEntry &e) const {
    const QString folder = QFileInfo(path_).absolutePath();
    if (!QDir().mkpath(folder)) return QStringLiteral("cannot create the folder %1").arg(folder);
    return with_database(path_, [&e](QSqlDatabase &db) -> QString {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO uploads (%1) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)").arg(kColumns));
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
        return q.exec() ? QString() : describe(q.lastError());
    });
}

UploadHistory::Lookup UploadHistory::find_sent(const QString &device, const QString &file_sha256) const {
    Lookup lookup;
    if (!QFileInfo::exists(path_)) {  // nothing was ever sent: no file is made for a question
        lookup.ok = true;
        return lookup;
    }
    lookup.error = with_database(path_, [&](QSqlDatabase &db) -> QString {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT %1 FROM uploads WHERE device = ? AND file_sha256 = ? AND result = 'sent'"
                                 " ORDER BY id DESC LIMIT 1")
                      .arg(kColumns));
        q.addBindValue(device);
        q.addBindValue(file_sha256);
        if (!q.exec()) return describe(q.lastError());
        if (q.next()) lookup.entry = entry_from(q);
        return QString();
    });
    lookup.ok = lookup.error.isEmpty();
    if (!lookup.ok) lookup.entry.reset();
    return lookup;
}

UploadHistory::Listing UploadHistory::entries() const {
    Listing listing;
    if (!QFileInfo::exists(path_)) {
        listing.ok = true;
        return listing;
    }
    listing.error = with_database(path_, [&](QSqlDatabase &db) -> QString {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        if (!q.exec(QStringLiteral("SELECT %1 FROM uploads ORDER BY id DESC").arg(kColumns)))
            return describe(q.lastError());
        while (q.next()) listing.entries << entry_from(q);
        return q.lastError().isValid() ? describe(q.lastError()) : QString();
    });
    listing.ok = listing.error.isEmpty();
    if (!listing.ok) listing.entries.clear();
    return listing;
}

}  // namespace kiv
