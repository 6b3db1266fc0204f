// The memory of what was sent where: one SQLite database in the app data
// folder with a row per upload that reached a device. Every call opens the
// database on the calling thread and closes it again, so any thread may use
// it; a database that another program holds busy is tried again for a while;
// a damaged, locked or unwritable file gives a failure with its reason, never
// an exception. The file and its folder are this user's alone (never opened
// through a link); a file whose schema would run code of its own (triggers,
// views) is set aside and a new one begun; no statement runs past a deadline.
#pragma once

#include <optional>

#include <QDateTime>
#include <QList>
#include <QString>

namespace kiv {

struct HistoryEntry {
    QDateTime time;         // when the upload ended
    QString device;         // the device's serial number; empty when unknown
    QString file_name;      // the name of the file the user chose
    QString file_sha256;    // of the file the user chose
    QString title;
    QString author;
    qint64 epub_size = 0;   // the rewritten EPUB that was sent
    QString epub_sha256;
    bool sent = false;      // the device confirmed the whole book
    QString message;        // the upload's result message
    QString book_id;        // the id the book went under (its record's uuid); empty in rows older than ids
};

class UploadHistory {
public:
    static inline const QString kFileName = QStringLiteral("upload_history.sqlite");
    // The longest single wait for another program that holds the database.
    static constexpr int kBusyTimeoutMs = 1000;
    // How long a call keeps trying a database that another program holds
    // busy: longer for a record (a lost one makes the book go again next
    // time) than for a question (asked before every book).
    static constexpr int kRecordRetryMs = 10000;
    static constexpr int kLookupRetryMs = 2000;
    // The longest the statements of one attempt may work (besides waiting for
    // another program): the file is small, so more means it is not what it
    // should be, and the statement is interrupted.
    static constexpr int kWorkLimitMs = 5000;

    // Takes the rights of others from an existing file at once (it is made
    // only by the first record).
    explicit UploadHistory(QString path, int record_retry_ms = kRecordRetryMs, int lookup_retry_ms = kLookupRetryMs);
    // The history of the app data folder `app_data_dir`.
    static QString path_in(const QString &app_data_dir);
    const QString &path() const { return path_; }

    // Adds one upload; creates the file and its folder when missing.
    // Empty text on success, otherwise why it failed.
    QString add(const HistoryEntry &entry) const;

    struct Lookup {
        bool ok = false;
        std::optional<HistoryEntry> entry;
        QString error;
    };
    // The latest upload of the file with `file_sha256` that `device` took whole.
    Lookup find_sent(const QString &device, const QString &file_sha256) const;
    // The latest upload of the file with `file_sha256` to `device` that
    // names the id the book went under, whatever its outcome.
    Lookup find_book_id(const QString &device, const QString &file_sha256) const;

    struct Listing {
        bool ok = false;
        QList<HistoryEntry> entries;  // newest first
        QString error;
    };
    Listing entries() const;

private:
    // The latest upload of the file to the device that took it whole, or
    // with `with_book_id` the latest that names its id.
    Lookup find_latest(const QString &device, const QString &file_sha256, bool with_book_id) const;

    QString path_;
    int record_retry_ms_;
    int lookup_retry_ms_;
};

}  // namespace kiv
