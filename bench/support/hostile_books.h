// Hostile and oversized books, each with the outcome its preparation must
// have: decompression bombs and archive tricks, exploding XML, deeply nested
// and very long documents, books with very many chapters or entries, and
// large pictures. The
// same table drives the hostile-book test and the bench_hostile runner; the
// test runs it at a size that shows each fault, the runner at full size.
#pragma once

#include <functional>
#include <vector>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include "bench/support/raw_zip.h"

namespace kiv::bench {

// One chapter of a generated book.
struct Chapter {
    QByteArray href;        // as written in the manifest, relative to OEBPS/
    std::vector<Run> body;  // the document's bytes
    QByteArray entry;       // archive entry name; empty: "OEBPS/" + href; "-": none
    bool in_toc = true;
};

// A small EPUB 3 book around its chapters: mimetype, container, package
// document in OEBPS/ (every chapter in the manifest, spine and navigation
// document), each chapter deflated.
struct BookParts {
    QByteArray package_doctype;  // e.g. "<!DOCTYPE package [<!ENTITY ...>]>"
    QByteArray title = "Generated";  // raw XML inside dc:title
    QByteArray creator;              // raw XML inside dc:creator; empty: none
    QByteArray nav_doctype;
    std::vector<Chapter> chapters;
    // Link texts of the navigation document (raw XML), one per chapter in
    // the table of contents; empty: "Chapter N".
    std::function<QByteArray(int)> link_text;
    // Runs after the book's own entries, to add more.
    std::function<void(RawZip &)> extra;
    // Manifest items added as they are (raw XML).
    QByteArray extra_manifest;
};
bool write_book(const QString &path, const BookParts &parts);

// A well-formed XHTML chapter: head with title, then the body runs.
std::vector<Run> chapter_runs(const std::vector<Run> &body);

enum class Outcome {
    Refused,   // one "Error: ..." message, naming what was refused
    Prepared,  // prepared, every text of every spine document in the output
};

struct HostileCase {
    QString name;
    std::function<bool(const QString &path)> write;
    Outcome outcome = Outcome::Prepared;
    // Refused: a text the message must hold (the entry's name, say).
    QString message_mentions;
    // Prepared: bytes no entry of the output nor its record may hold.
    QByteArray must_not_leak;
};

// The table. `full_size` gives the sizes of the reports that found the
// faults (hundreds of MB); otherwise each fixture is just big enough to show
// its fault. `scratch` is a folder a case may put side files in.
std::vector<HostileCase> hostile_cases(bool full_size, const QString &scratch);

// What a prepared book lacks, one line per fault, empty when sound: every
// spine document of `input` must be in `output` with the same text (both
// read as XML, whitespace runs compared as one space); entry names hold no
// backslash, control character or "." / ".." step; every manifest item names
// an entry; `must_not_leak` appears nowhere in the output or `record`.
QStringList prepared_book_faults(const QString &input, const QString &output, const QString &record,
                                 const QByteArray &must_not_leak = {});

}  // namespace kiv::bench
