// The JSON book record: values and byte-exact layout.
#include "src/epub/record.h"

#include <ctime>
#include <stdexcept>

#include <QFile>
#include <QUuid>

#include "src/base/json_text.h"
#include "src/epub/book.h"
#include "src/epub/epub_reader.h"

namespace kiv {

namespace {

// Lower-case and without braces, the same 36-character form that is_record_id accepts.
QString new_uuid() { return QUuid::createUuid().toString(QUuid::WithoutBraces).toLower(); }

// Builds the indented lines of the record.
class Lines {
public:
    // Only the pointer is kept, so the line-end string must outlive the Lines object;
    // platform_line_end returns string literals.
    explicit Lines(const char *line_end) : line_end_(line_end) {}

    void line(int level, const QByteArray &text) {
        // A line end goes before every line but the first, so the record never ends with a line
        // end.
        if (!out_.isEmpty()) out_ += line_end_;
        // Each level is four spaces; level 3 gives 12.
        out_ += QByteArray(level * 4, ' ');
        out_ += text;
    }
    // Moves the buffer out, leaving the builder empty.
    QByteArray take() { return std::move(out_); }

private:
    const char *line_end_;
    QByteArray out_;
};

// For example, member("local", "true", false) gives "local": true with the key quoted; more
// appends a comma for every member except the last.
QByteArray member(const char *key, const QByteArray &value, bool more) {
    return json_string(QString::fromLatin1(key)) + ": " + value + (more ? "," : "");
}

}  // namespace

const char *platform_line_end() {
#ifdef Q_OS_WIN
    return "\r\n";
#else
    return "\n";
#endif
}

// For example, (1, 2, 3, 4, 5, 6, 0) gives "0001-02-03T04:05:06", and 42 microseconds append
// ".000042".
QString format_record_date(int year, int month, int day, int hour, int minute, int second, int microseconds) {
    QString text = QString::asprintf("%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
    if (microseconds != 0) text += QString::asprintf(".%06d", microseconds);
    return text;
}

QString format_record_date(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto since_epoch = when.time_since_epoch();
    auto secs = duration_cast<seconds>(since_epoch);
    // duration_cast truncates toward zero, so before the epoch the remainder is negative. For
    // example, −0.25 s gives 0 s and −250000 µs, which are shifted to −1 s and 750000 µs.
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    if (micros < 0) {
        micros += 1000000;
        secs -= seconds(1);
    }
    const std::time_t t = static_cast<std::time_t>(secs.count());
    // The reentrant localtime variants fill a caller-owned tm; their failure results are not
    // checked.
    std::tm local{};
#ifdef Q_OS_WIN
    localtime_s(&local, &t);
#else
    localtime_r(&t, &local);
#endif
    return format_record_date(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                              local.tm_sec, static_cast<int>(micros));
}

QByteArray book_record_json(const BookRecord &r, const char *line_end) {
    Lines l(line_end);
    l.line(0, "{");
    l.line(1, member("uuid", json_string(r.uuid), true));
    l.line(1, member("title", json_string(r.title), true));
    l.line(1, member("date_created", json_string(r.date), true));
    l.line(1, member("date_modified", json_string(r.date), true));
    l.line(1, member("date_published", json_string(QStringLiteral("null")), true));
    l.line(1, member("readable_type", json_string(QStringLiteral("book")), true));
    l.line(1, json_string(QStringLiteral("authors")) + ": [");
    l.line(2, "{");
    l.line(3, member("uuid", json_string(r.author_uuid), true));
    l.line(3, member("name", json_string(r.author), true));
    l.line(3, member("description", json_string(QStringLiteral("null")), false));
    l.line(2, "}");
    l.line(1, "],");
    l.line(1, json_string(QStringLiteral("files")) + ": [");
    l.line(2, "{");
    l.line(3, member("uuid", json_string(r.file_uuid), true));
    // The file is named after the book's uuid, not file_uuid.
    l.line(3, member("name", json_string(r.uuid + QStringLiteral(".epub")), true));
    // The size is written as an unquoted number; toc and local below are likewise literal JSON.
    l.line(3, member("size", QByteArray::number(static_cast<qlonglong>(r.file_size)), true));
    l.line(3, member("filetype", json_string(QStringLiteral("epub")), true));
    l.line(3, member("sha_hash", json_string(r.file_hash), true));
    l.line(3, member("readable_type", json_string(QStringLiteral("book")), false));
    l.line(2, "}");
    l.line(1, "],");
    l.line(1, member("toc", "[]", true));
    l.line(1, member("processed_by", json_string(QStringLiteral("desktop_app v1.0")), true));
    l.line(1, member("local", "true", false));
    l.line(0, "}");
    return l.take();
}

// This reads the whole archive again, only to get the metadata.
std::pair<QString, QString> extract_metadata(const QString &epub_path) { return extract_metadata(read_epub(epub_path)); }

std::pair<QString, QString> extract_metadata(const EpubBook &book) {
    const auto titles = book.metadata(kDublinCoreNamespace, QStringLiteral("title"));
    const auto creators = book.metadata(kDublinCoreNamespace, QStringLiteral("creator"));
    // Only the first title and the first creator are used; an empty list gives the default.
    return {titles.empty() ? kUnknownTitle : titles.front().value,
            creators.empty() ? kUnknownAuthor : creators.front().value};
}

QString create_json_from_epub(const QString &epub_path, const QString &json_path, std::int64_t file_size,
                              const QString &file_hash) {
    return write_book_record(epub_path, json_path, file_size, file_hash).uuid;
}

BookRecord write_book_record(const QString &epub_path, const QString &json_path, std::int64_t file_size,
                             const QString &file_hash) {
    return write_book_record(extract_metadata(epub_path), json_path, file_size, file_hash);
}

BookRecord write_book_record(const std::pair<QString, QString> &title_and_author, const QString &json_path,
                             std::int64_t file_size, const QString &file_hash, const QString &uuid) {
    // An id that is given must pass is_record_id, or nothing is written; an empty id gets a fresh
    // one.
    if (!uuid.isEmpty() && !is_record_id(uuid))
        throw std::invalid_argument("not a book id: " + uuid.toStdString());
    BookRecord record;
    record.uuid = uuid.isEmpty() ? new_uuid() : uuid;
    // The author and file ids are new on every call, even when the book's id is reused.
    record.author_uuid = new_uuid();
    record.file_uuid = new_uuid();
    record.date = format_record_date(std::chrono::system_clock::now());
    std::tie(record.title, record.author) = title_and_author;
    record.file_size = file_size;
    record.file_hash = file_hash;

    QFile file(json_path);
    // Truncate replaces an existing record. A failure after opening can leave the file empty or
    // partly written.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error("cannot write the book record " + json_path.toStdString() + ": " +
                                 file.errorString().toStdString());
    const QByteArray bytes = book_record_json(record);
    // A short write and a failed flush both throw with QFile's error text.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error("cannot write the book record " + json_path.toStdString() + ": " +
                                 file.errorString().toStdString());
    return record;
}

bool is_record_id(const QString &text) {
    // The dashes must sit at positions 8, 13, 18 and 23, and every other character must be 0–9 or
    // a–f, so "A" is rejected.
    if (text.size() != 36) return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? c != QLatin1Char('-')
                 : !((c >= QLatin1Char('0') && c <= QLatin1Char('9')) || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))))
            return false;
    }
    return true;
}

}  // namespace kiv
