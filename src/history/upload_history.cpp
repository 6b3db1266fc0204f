#include "src/history/upload_history.h"

#include <algorithm>
#include <atomic>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QVariant>
#include <sqlite3.h>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>
#endif

#include "src/base/private_files.h"
#include "src/logging_config/logging_config.h"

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

auto log() {
    static auto logger = get_logger("src.history.upload_history");
    return logger;
}

// The files SQLite keeps beside the database while it writes.
const char *const kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// The native code of the failure that marks a file whose schema runs code of
// its own (triggers, views, virtual tables): such a file is set aside.
const QString kUnsafeSchema = QStringLiteral("kiv-unsafe-schema");

// Unknown texts are stored empty (a null text would be SQL's NULL).
QString text(const QString &s) { return s.isNull() ? QStringLiteral("") : s; }

int primary_code(const QSqlError &error) {
    bool ok = false;
    const int code = error.nativeErrorCode().toInt(&ok);
    return ok ? (code & 0xff) : -1;
}

QString describe(const QSqlError &error) {
    if (primary_code(error) == SQLITE_INTERRUPT)
        return QStringLiteral("the history file did not answer within %1 s").arg(UploadHistory::kWorkLimitMs / 1000.0);
    QString text = error.databaseText().isEmpty() ? error.text() : error.databaseText();
    return text.isEmpty() ? QStringLiteral("unknown database failure") : text;
}

// SQLITE_BUSY and SQLITE_LOCKED, with their extended codes: another
// connection holds the database; trying again later may well work.
bool is_busy(const QSqlError &error) {
    const int code = primary_code(error);
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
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

// The history holds one table and its index. Triggers, views and virtual
// tables would run code of the file's own choosing on our statements (one that
// never ends would hold every upload): such a file is not used.
QSqlError check_schema(QSqlDatabase &db) {
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT type, name FROM sqlite_master WHERE type IN ('trigger', 'view')"
                               " OR (type = 'table' AND sql LIKE 'CREATE VIRTUAL%')")))
        return q.lastError();
    if (!q.next()) return {};
    return QSqlError(QString(), QStringLiteral("it holds a %1 (%2)").arg(q.value(0).toString(), q.value(1).toString()),
                     QSqlError::UnknownError, kUnsafeSchema);
}

// Every statement of one connection ends by `deadline`: SQLite asks the
// handler every few hundred steps of its work, and a true answer interrupts
// the statement (also inside a trigger, or a query that never ends).
int past_deadline(void *deadline) { return static_cast<const QDeadlineTimer *>(deadline)->hasExpired() ? 1 : 0; }

sqlite3 *handle_of(QSqlDatabase &db) {
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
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
            const QDeadlineTimer deadline(busy_timeout_ms + UploadHistory::kWorkLimitMs);
            sqlite3 *handle = nullptr;
            if (!db.open()) {
                error = db.lastError();
                if (!error.isValid()) error = failure(QString());
            } else if (!(handle = handle_of(db))) {
                error = failure(QStringLiteral("no SQLite handle"));
            } else {
                sqlite3_progress_handler(handle, 1000, past_deadline, const_cast<QDeadlineTimer *>(&deadline));
                Table table;
                error = check_schema(db);
                if (!error.isValid()) error = prepare_table(db, table);
                if (!error.isValid()) error = work(db, table);
                sqlite3_progress_handler(handle, 0, nullptr, nullptr);
            }
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return error;
}

bool is_there(const QString &path) { return QFileInfo::exists(path) || QFileInfo(path).isSymLink(); }

// Moves the file (and what SQLite keeps beside it) out of the way under a
// name of its own, so that a new one can begin and nothing of it is lost.
QString set_aside(const QString &path, const QString &why) {
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString aside = path + QStringLiteral(".damaged-") + stamp;
    for (int n = 2; is_there(aside); ++n)
        aside = path + QStringLiteral(".damaged-%1-%2").arg(stamp).arg(n);
    // Another program may have set it aside at the same moment: then it is gone already.
    if (!QFile::rename(path, aside) && is_there(path))
        return QStringLiteral("it cannot be set aside as %1").arg(aside);
    for (const char *suffix : kCompanionSuffixes)
        if (is_there(path + QLatin1String(suffix)))
            QFile::rename(path + QLatin1String(suffix), aside + QLatin1String(suffix));
    log()->warn("The upload history {} was not used: {}; it was set aside as {} and a new one begun",
                path.toStdString(), why.toStdString(), aside.toStdString());
    return {};
}

// The history's file and its folder are this user's alone and never links.
// With `create`, a missing folder and file are made (0700, 0600); without,
// `*missing` tells that there is no file (and none is made). An error text,
// empty when SQLite may open the file (or there is none to open).
QString make_private(const QString &path, bool create, bool *missing) {
    *missing = false;
    const QString folder = QFileInfo(path).absolutePath();
    if (!create && !is_there(folder)) {
        *missing = true;
        return {};
    }
    const PrivateCheck check = make_private_folder(folder);
    if (!check.ok) return QStringLiteral("the folder %1 cannot be used: %2").arg(folder, check.problem);
    if (!create && !is_there(path)) {
        *missing = true;
        return {};
    }
#ifdef Q_OS_UNIX
    QString problem;
    // (Not blocking: something other than a plain file is refused, not waited on.)
    const int fd = open_private_file(path, O_NONBLOCK | (create ? O_RDWR | O_CREAT : O_RDONLY), &problem);
    if (fd < 0) return QStringLiteral("the history file cannot be used: %1").arg(problem);
    ::close(fd);
    for (const char *suffix : kCompanionSuffixes) {
        const PrivateCheck companion = tighten_private_file(path + QLatin1String(suffix));
        if (!companion.ok) return QStringLiteral("%1 cannot be used: %2").arg(path + QLatin1String(suffix), companion.problem);
    }
#endif
    return {};
}

// Runs `work` as try_once does, again and again while another program holds
// the database busy, for at most about `retry_ms`. A file that holds code of
// its own is set aside first; a question (`create` false) then finds nothing,
// a record begins a new file. An error text, empty on success.
template <typename Work>
QString with_database(const QString &path, bool create, int retry_ms, Work work) {
    const QDeadlineTimer deadline(std::max(0, retry_ms));
    bool set_aside_once = false;
    for (int attempt = 0;; ++attempt) {
        bool missing = false;
        const QString unusable = make_private(path, create, &missing);
        if (!unusable.isEmpty()) return unusable;
        if (missing) return QString();  // nothing was ever recorded
        const int busy_wait = int(std::clamp<qint64>(deadline.remainingTime(), 0, UploadHistory::kBusyTimeoutMs));
        const QSqlError error = try_once(path, busy_wait, work);
        if (!error.isValid()) return QString();
        if (error.nativeErrorCode() == kUnsafeSchema && !set_aside_once) {
            set_aside_once = true;
            const QString not_aside = set_aside(path, error.databaseText());
            if (!not_aside.isEmpty()) return error.databaseText() + QStringLiteral("; ") + not_aside;
            continue;
        }
        if (!is_busy(error) || deadline.hasExpired()) return describe(error);
        // SQLite gives up at once where waiting could deadlock: back off a little.
        QThread::msleep(std::min<qint64>(std::max<qint64>(deadline.remainingTime(), 0), 20 << std::min(attempt, 4)));
    }
}

}  // namespace

UploadHistory::UploadHistory(QString path, int record_retry_ms, int lookup_retry_ms)
    : path_(std::move(path)), record_retry_ms_(record_retry_ms), lookup_retry_ms_(lookup_retry_ms) {
    tighten_private_file(path_);
}

QString UploadHistory::path_in(const QString &app_data_dir) { return QDir(app_data_dir).filePath(kFileName); }

QString UploadHistory::add(const HistoryEntry &e) const {
    return with_database(path_, true, record_retry_ms_, [&e](QSqlDatabase &db, const Table &table) -> QSqlError {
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
    // Nothing was ever sent when there is no file: no file is made for a question.
    lookup.error = with_database(path_, false, lookup_retry_ms_, [&](QSqlDatabase &db, const Table &table) -> QSqlError {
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
    listing.error = with_database(path_, false, lookup_retry_ms_, [&](QSqlDatabase &db, const Table &table) -> QSqlError {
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
