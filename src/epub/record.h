// The JSON book record that travels with every book: identity, title, author,
// dates and the rewritten EPUB's name, size and SHA-256 digest, written in the
// exact byte layout the device reads (ASCII, 4-space indent, no final line end).
#pragma once

#include <chrono>
#include <cstdint>
#include <utility>

#include <QByteArray>
#include <QString>

#include "src/epub/book.h"

namespace kiv {

inline const QString kUnknownTitle = QStringLiteral("Unknown Title");
inline const QString kUnknownAuthor = QStringLiteral("Unknown Author");

// What goes into one record.
struct BookRecord {
    QString uuid;
    QString title;
    QString date;  // date_created and date_modified
    QString author_uuid;
    QString author;
    QString file_uuid;
    std::int64_t file_size = 0;
    QString file_hash;
};

// The platform's text line end: "\r\n" on Windows, "\n" elsewhere.
const char *platform_line_end();

// Local date and time as YYYY-MM-DDTHH:MM:SS.ffffff, without the fraction when
// the microseconds are exactly 0.
QString format_record_date(std::chrono::system_clock::time_point when);
QString format_record_date(int year, int month, int day, int hour, int minute, int second, int microseconds);

// The record's bytes with the given line end.
QByteArray book_record_json(const BookRecord &record, const char *line_end = platform_line_end());

// Title and author (first Dublin Core title and creator, or "Unknown Title"
// and "Unknown Author") from a fresh reading of the EPUB. Throws EpubError.
std::pair<QString, QString> extract_metadata(const QString &epub_path);
// The same from a book already read.
std::pair<QString, QString> extract_metadata(const EpubBook &book);

// Writes the record for the EPUB the user chose (`epub_path`, for title and
// author) to `json_path`; `file_size` and `file_hash` describe the rewritten
// EPUB. Returns the book's new uuid. Throws on failure.
QString create_json_from_epub(const QString &epub_path, const QString &json_path, std::int64_t file_size,
                              const QString &file_hash);
// The same, returning the whole record that was written.
BookRecord write_book_record(const QString &epub_path, const QString &json_path, std::int64_t file_size,
                             const QString &file_hash);
// The same with the title and author taken already (extract_metadata), and
// the book's id when it has one already (a record id, `is_record_id`); with
// none, the book gets a new random one.
BookRecord write_book_record(const std::pair<QString, QString> &title_and_author, const QString &json_path,
                             std::int64_t file_size, const QString &file_hash, const QString &uuid = QString());

// True for a book id as records carry it: a UUID in its 36-character text
// form, lower-case hexadecimal in groups of 8, 4, 4, 4 and 12.
bool is_record_id(const QString &text);

}  // namespace kiv
