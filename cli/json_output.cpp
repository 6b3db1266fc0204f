#include "cli/json_output.h"

#include "src/base/json_text.h"

namespace kiv::cli {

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

QByteArray book_result_json(const BookResult &result) {
    const UploadReport &r = result.report;
    QByteArray out = "{\"file\": " + json_string(r.file_path);
    out += ", \"title\": " + json_string(r.title);
    out += ", \"success\": ";
    out += r.success() ? "true" : "false";
    out += ", \"skipped\": ";
    out += result.skipped ? "true" : "false";
    out += ", \"cancelled\": ";
    out += result.cancelled ? "true" : "false";
    out += ", \"message\": " + json_string(r.message);
    out += ", \"reason\": " + json_string(r.reason);
    out += ", \"bytes_sent\": " + QByteArray::number(result.bytes_sent);
    out += ", \"seconds\": " + QByteArray::number(r.seconds, 'f', 3);
    return out + "}";
}

QByteArray upload_results_json(const std::vector<BookResult> &results) {
    int succeeded = 0, skipped = 0, cancelled = 0;
    QByteArray out = "{\"books\": [";
    for (std::size_t i = 0; i < results.size(); ++i) {
        out += i ? ",\n  " : "\n  ";
        out += book_result_json(results[i]);
        if (results[i].report.success()) ++succeeded;
        if (results[i].skipped) ++skipped;
        if (results[i].cancelled) ++cancelled;
    }
    out += results.empty() ? "]" : "\n]";
    out += ", \"succeeded\": " + QByteArray::number(succeeded);
    out += ", \"failed\": " + QByteArray::number(static_cast<int>(results.size()) - succeeded - skipped - cancelled);
    out += ", \"skipped\": " + QByteArray::number(skipped);
    out += ", \"cancelled\": " + QByteArray::number(cancelled);
    return out + "}\n";
}

QByteArray history_json(const QList<HistoryEntry> &entries) {
    QByteArray out = "[";
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const HistoryEntry &e = entries[i];
        out += i ? ",\n  " : "\n  ";
        out += "{\"time\": " + json_string(e.time.toUTC().toString(Qt::ISODate));
        out += ", \"device\": " + json_string(e.device);
        out += ", \"file\": " + json_string(e.file_name);
        out += ", \"file_sha256\": " + json_string(e.file_sha256);
        out += ", \"title\": " + json_string(e.title);
        out += ", \"author\": " + json_string(e.author);
        out += ", \"epub_size\": " + QByteArray::number(e.epub_size);
        out += ", \"epub_sha256\": " + json_string(e.epub_sha256);
        out += ", \"result\": " + json_string(e.sent ? QStringLiteral("sent") : QStringLiteral("failed"));
        out += ", \"message\": " + json_string(e.message) + "}";
    }
    out += entries.isEmpty() ? "]" : "\n]";
    return out + "\n";
}

}  // namespace kiv::cli
