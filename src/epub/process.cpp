// The book preparation pipeline, with failures caught at its boundary.
#include "src/epub/process.h"

#include <algorithm>
#include <exception>

#include <QFileInfo>

#include "src/base/parallel.h"
#include "src/epub/book.h"
#include "src/epub/epub_reader.h"
#include "src/epub/epub_writer.h"
#include "src/epub/preparation_notes.h"
#include "src/epub/record.h"
#include "src/epub/sanitize.h"
#include "src/epub/toc.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
// The logger is fetched once, on first use, and shared by all later calls.
auto log() {
    static auto logger = get_logger("src.epub.process");
    return logger;
}

// Why a preparation failed, in words for the person who chose the book: what
// kind of fault, then what exactly ("damaged archive: entry OEBPS/c1.xhtml is
// corrupt").
QString cause_of(const std::exception &e) {
    const QString what = QString::fromStdString(e.what());
    // The first matching type decides the prefix; any other exception gives its message alone, and
    // an empty NotZipArchiveError message gives just the kind.
    if (dynamic_cast<const NotZipArchiveError *>(&e))
        return what.isEmpty() ? QStringLiteral("not a ZIP archive") : QStringLiteral("not a ZIP archive: ") + what;
    if (dynamic_cast<const DamagedArchiveError *>(&e)) return QStringLiteral("damaged archive: ") + what;
    if (dynamic_cast<const NotAnEpubError *>(&e)) return QStringLiteral("not an EPUB: ") + what;
    if (dynamic_cast<const EpubRefusedError *>(&e)) return QStringLiteral("refused as unsafe: ") + what;
    return what;
}

// Only status and reason are set; every other field keeps its default.
PrepareResult failure(PrepareResult::Status status, const QString &reason) {
    PrepareResult result;
    result.status = status;
    result.reason = reason;
    return result;
}

// One line at the default level for all that the preparation worked around.
void log_notes(const QString &epub_path, const PreparationNotes &notes) {
    const QString summary = notes.summary();
    if (summary.isEmpty()) return;
    // The DEBUG hint is added only when a counted note exists; a summary made only of the empty
    // table of contents has no details behind it.
    log()->warn("{}: {}{}", QFileInfo(epub_path).fileName().toStdString(), summary.toStdString(),
                notes.total() > 0 ? " (details at DEBUG level)" : "");
}

PrepareResult prepare(const QString &epub_path, const QString &out_epub_path, const QString &out_json_path,
                      int threads, const QString &record_id, PreparationNotes &notes) {
    EpubBook book;
    try {
        // The catch clauses are tried in order, so the refusal and out-of-memory cases must stay
        // above std::exception. Only the remaining read failures count as NotEpub; a refusal or
        // lack of memory counts as Failed.
        book = read_epub(epub_path);
    } catch (const EpubRefusedError &e) {
        // A readable EPUB, refused for what it holds.
        return failure(PrepareResult::Status::Failed, cause_of(e));
    } catch (const std::bad_alloc &) {
        return failure(PrepareResult::Status::Failed, QStringLiteral("out of memory"));
    } catch (const std::exception &e) {
        return failure(PrepareResult::Status::NotEpub, cause_of(e));
    } catch (...) {
        return failure(PrepareResult::Status::NotEpub, QStringLiteral("unknown failure while reading"));
    }
    // The record names the book as the chosen file does (its metadata is
    // read now; the rewriting below may complete it).
    const std::pair<QString, QString> title_and_author = extract_metadata(book);
    try {
        Book collected;
        parse_table_of_contents(collected, book);
        // Taken from the collected entries before processing changes the book's items.
        notes.set_toc_empty(collected.toc_items.empty());
        // The table of contents is collected before this step and regenerated after it, so that it
        // comes from the book's items as read.
        process_and_sanitize_epub_content(book, threads);
        regenerate_toc(collected, book);
        const QString hash = write_epub(book, out_epub_path, threads);
        int pictures_converted = 0;
        // Only the dithered BMP of each converted picture is counted, so a picture is counted once
        // even though it is stored in two variants.
        for (const auto &item : book.items())
            if (item.media_type == QLatin1String("image/bmp") && item.file_name.endsWith(QLatin1String("-dithered.bmp")))
                ++pictures_converted;
        // The rewritten book is done with.
        book = EpubBook();
        // Both are cleared before the record is written, so that their memory is released early.
        collected = Book();
        // The size is read from the written file on disk, not computed in memory.
        const qint64 size = QFileInfo(out_epub_path).size();
        PrepareResult result;
        result.status = PrepareResult::Status::Ok;
        // This can throw for an invalid record id or an unwritable file; the catch clauses below
        // report it as Failed.
        const BookRecord record = write_book_record(title_and_author, out_json_path, size, hash, record_id);
        result.uuid = record.uuid;
        result.title = record.title;
        result.author = record.author;
        result.book_bytes = size;
        result.record_bytes = QFileInfo(out_json_path).size();
        result.book_sha256 = hash;
        result.pictures_converted = pictures_converted;
        return result;
    } catch (const std::bad_alloc &) {
        return failure(PrepareResult::Status::Failed, QStringLiteral("out of memory"));
    } catch (const std::exception &e) {
        return failure(PrepareResult::Status::Failed, cause_of(e));
    } catch (...) {
        return failure(PrepareResult::Status::Failed, QStringLiteral("unknown failure"));
    }
}

}  // namespace

int worker_threads(const PrepareOptions &options) {
    return worker_count(options.threads);
}

PrepareResult prepare_book(const QString &epub_path, const QString &out_epub_path, const QString &out_json_path,
                           const PrepareOptions &options) {
    // The notes outlive the scope, so that log_notes can read them after collection ends.
    PreparationNotes notes;
    PrepareResult result;
    {
        // The inner block ends the scope as soon as prepare returns, so only notes made during the
        // preparation are collected.
        PreparationNotesScope scope(notes);
        result = prepare(epub_path, out_epub_path, out_json_path, worker_threads(options), options.record_id, notes);
    }
    log_notes(epub_path, notes);
    // prepare catches everything, so every failure arrives here as a result and is logged once,
    // with the full path.
    if (!result.ok())
        log()->error("Book preparation of {} failed: {}", epub_path.toStdString(), result.reason.toStdString());
    return result;
}

}  // namespace kiv
