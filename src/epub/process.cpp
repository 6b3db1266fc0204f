// The book preparation pipeline, with failures caught at its boundary.
#include "src/epub/process.h"

#include <exception>

#include <QFileInfo>

#include "src/assets/assets.h"
#include "src/epub/book.h"
#include "src/epub/epub_reader.h"
#include "src/epub/epub_writer.h"
#include "src/epub/record.h"
#include "src/epub/sanitize.h"
#include "src/epub/toc.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.epub.process");
    return logger;
}

PrepareResult failure(PrepareResult::Status status, const QString &reason) {
    log()->error("Book preparation failed: {}", reason.toStdString());
    PrepareResult result;
    result.status = status;
    result.reason = reason;
    return result;
}
}  // namespace

PrepareResult prepare_book(const QString &epub_path, const QString &out_epub_path, const QString &out_json_path) {
    EpubBook book;
    try {
        book = read_epub(epub_path);
    } catch (const std::exception &e) {
        return failure(PrepareResult::Status::NotEpub, QString::fromStdString(e.what()));
    } catch (...) {
        return failure(PrepareResult::Status::NotEpub, QStringLiteral("unknown failure while reading"));
    }
    try {
        Book collected;
        parse_table_of_contents(collected, book);
        process_and_sanitize_epub_content(book);
        regenerate_toc(collected, book);
        write_epub(book, out_epub_path);
        const qint64 size = QFileInfo(out_epub_path).size();
        const QString hash = calculate_sha256(out_epub_path);
        PrepareResult result;
        result.status = PrepareResult::Status::Ok;
        result.uuid = create_json_from_epub(epub_path, out_json_path, size, hash);
        return result;
    } catch (const std::bad_alloc &) {
        return failure(PrepareResult::Status::Failed, QStringLiteral("out of memory"));
    } catch (const std::exception &e) {
        return failure(PrepareResult::Status::Failed, QString::fromStdString(e.what()));
    } catch (...) {
        return failure(PrepareResult::Status::Failed, QStringLiteral("unknown failure"));
    }
}

}  // namespace kiv
