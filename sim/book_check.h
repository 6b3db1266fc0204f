// What the device checks in every book it receives: the JSON book record
// against the record's member table (members, order, JSON types, values, byte
// layout, and the files entry against the EPUB that came with it), and the
// EPUB's container (a zip whose first entry is the stored "mimetype").
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv::sim {

// Each violation is one short line of text; empty lists mean a sound book.
QStringList check_book_record(const QByteArray &record, const QString &book_id, const QByteArray &epub);
QStringList check_book_epub(const QByteArray &epub);

// The lines the simulator prints for one received book:
//   "VIOLATION <book id> RECORD <text>" and "VIOLATION <book id> EPUB <text>",
// one per violation, then "CHECKED <book id> OK" or "CHECKED <book id> <n> VIOLATIONS".
QStringList book_check_report(const QString &book_id, const QByteArray &record, const QByteArray &epub);

}  // namespace kiv::sim
