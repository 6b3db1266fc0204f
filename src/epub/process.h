// The book preparation as one call: from the EPUB the user chose to the
// rewritten EPUB and its JSON record (read, collect the table of contents,
// convert pictures and clean documents, add the navigation document, write).
#pragma once

#include <QString>

namespace kiv {

struct PrepareResult {
    enum class Status {
        Ok,
        NotEpub,  // the chosen file is not a readable EPUB
        Failed,   // the book could not be prepared or written, or was refused for what it holds
    };
    Status status = Status::Failed;
    // Why it failed, in words for the user, empty on success: the kind of
    // fault first ("not a ZIP archive", "damaged archive: ...", "not an EPUB:
    // ...", "refused as unsafe: ..."), or what could not be done ("Picture
    // images/a.png cannot be decoded: ...").
    QString reason;
    QString uuid;    // the book identifier from the record, on success
    QString title;   // the book's title from the record, on success
    QString author;  // the book's author from the record, on success
    qint64 book_bytes = 0;    // size of the rewritten EPUB, on success
    qint64 record_bytes = 0;  // size of the record, on success
    QString book_sha256;      // SHA-256 of the rewritten EPUB, on success
    int pictures_converted = 0;  // pictures rewritten for the device (each a dithered BMP), on success

    bool ok() const { return status == Status::Ok; }
};

struct PrepareOptions {
    int threads = 0;  // worker threads for pictures, documents and compression; 0: one per core
    // The book's id in its record, when it was sent before under one (the
    // device then replaces that copy); empty: a new random id.
    QString record_id = {};
};

// The number of worker threads a preparation with `options` uses.
int worker_threads(const PrepareOptions &options);

// Prepares the book at `epub_path`, writing the rewritten EPUB to
// `out_epub_path` and the record to `out_json_path` (both replaced). Never
// throws; failures are logged and returned. The bytes written do not depend
// on the number of threads.
PrepareResult prepare_book(const QString &epub_path, const QString &out_epub_path, const QString &out_json_path,
                           const PrepareOptions &options = {});

}  // namespace kiv
