/*
 * Builds each --json document by joining QByteArray pieces by hand: every text goes through
 * json_string, numbers through QByteArray::number, and booleans are the literal words true and
 * false. The list writers put each element on its own line, indented two spaces, and close with
 * "\n]" only when something was written, so an empty list comes out as "[]". upload_results_json
 * writes one book_result_json per book and takes its counts from the BatchSummary rather than
 * counting the books again.
 */
#include "cli/json_output.h"

#include "src/base/json_text.h"
#include "src/upload/upload_words.h"

namespace kiv::cli {

// Entries are written in list order with no check for repeats, so a repeated key appears twice; ",
// " goes before every entry but the first, e.g. {("A","1"),("B","2")} gives {"A": "1", "B": "2"}.
QByteArray json_object_of_texts(const QList<std::pair<QString, QString>> &entries) {
    QByteArray out = "{";
    bool first = true;
    for (const auto &[key, value] : entries) {
        out += first ? "" : ", ";
        first = false;
        out += json_string(key) + ": " + json_string(value);
    }
    return out + "}";
}

QByteArray json_array_of_texts(const QStringList &texts) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + json_string(texts[i]);
    return out + "]";
}

// "success" comes from arrived(), separately from the outcome that "skipped" and "cancelled"
// compare; "seconds" always has three decimals, e.g. 1.5 becomes 1.500.
QByteArray book_result_json(const QueuedBook &book) {
    const UploadResult &r = book.result;
    const auto flag = [](bool on) { return QByteArray(on ? "true" : "false"); };
    QByteArray out = "{\"file\": " + json_string(book.path);
    out += ", \"title\": " + json_string(book.title);
    out += ", \"success\": " + flag(r.arrived());
    out += ", \"skipped\": " + flag(r.outcome == Outcome::Skipped);
    out += ", \"cancelled\": " + flag(r.outcome == Outcome::Cancelled);
    out += ", \"message\": " + json_string(message_text(r));
    out += ", \"reason\": " + json_string(reason_text(r));
    out += ", \"bytes_sent\": " + QByteArray::number(r.bytes_sent);
    out += ", \"seconds\": " + QByteArray::number(r.seconds, 'f', 3);
    return out + "}";
}

QByteArray upload_results_json(const std::vector<QueuedBook> &books, const BatchSummary &summary) {
    QByteArray out = "{\"books\": [";
    for (std::size_t i = 0; i < books.size(); ++i) {
        out += i ? ",\n  " : "\n  ";
        out += book_result_json(books[i]);
    }
    // With no books the array closes on the same line as it opened: {"books": [], "succeeded": 0,
    // ...}.
    out += books.empty() ? "]" : "\n]";
    out += ", \"succeeded\": " + QByteArray::number(summary.sent);
    out += ", \"failed\": " + QByteArray::number(summary.failed);
    out += ", \"skipped\": " + QByteArray::number(summary.skipped);
    out += ", \"cancelled\": " + QByteArray::number(summary.cancelled);
    return out + "}\n";
}

QByteArray history_json(const QList<HistoryEntry> &entries) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const HistoryEntry &e = entries[i];
        out += i ? ",\n  " : "\n  ";
        // The time is turned into UTC before formatting, so the text does not depend on the
        // machine's time zone.
        out += "{\"time\": " + json_string(e.time.toUTC().toString(Qt::ISODate));
        out += ", \"device\": " + json_string(e.device);
        out += ", \"file\": " + json_string(e.file_name);
        out += ", \"file_sha256\": " + json_string(e.file_sha256);
        out += ", \"title\": " + json_string(e.title);
        out += ", \"author\": " + json_string(e.author);
        out += ", \"epub_size\": " + QByteArray::number(e.epub_size);
        out += ", \"epub_sha256\": " + json_string(e.epub_sha256);
        // Only two words are possible here: any entry whose sent flag is false is written as
        // "failed".
        out += ", \"result\": " + json_string(e.sent ? QStringLiteral("sent") : QStringLiteral("failed"));
        out += ", \"message\": " + json_string(e.message) + "}";
    }
    out += entries.isEmpty() ? "]" : "\n]";
    return out + "\n";
}

}  // namespace kiv::cli
