/*
 * Upload message texts, the parse of the device's free-space value and the check that a book fits
 * beside the reserve; process_and_transfer_epub only checks that the path is a file, logs that
 * uploading is not available and returns the failed-upload message.
 */
#include "src/epub/transfer.h"

#include <QFile>
#include <QFileInfo>

#include "src/logging_config/logging_config.h"

namespace kiv {

namespace upload_message {
QString file_does_not_exist(const QString &file_path) {
    return QStringLiteral("Error: File %1 does not exist.").arg(file_path);
}
QString could_not_read_file(const QString &file_path, const QString &reason) {
    return QStringLiteral("Error: Could not read file %1. %2").arg(file_path, reason);
}
}  // namespace upload_message

std::optional<std::int64_t> parse_free_space(const QString &value) {
    if (value == QLatin1String("SIMULATOR")) return kSimulatorFreeSpace;
    if (value.isEmpty()) return std::nullopt;
    // Only ASCII digits pass, so a sign or space is refused before the conversion.
    for (const QChar c : value)
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    bool ok = false;
    const qlonglong n = value.toLongLong(&ok);
    // A number too big for qlonglong fails the conversion and gives empty.
    if (!ok) return std::nullopt;
    return n;
}

bool upload_fits(std::int64_t upload_size, std::int64_t free_space) {
    return upload_size <= free_space - kFreeSpaceReserve;
}

QString process_and_transfer_epub(const QString &file_path, Client &) {
    auto log = get_logger("src.epub.transfer");
    if (!QFileInfo(file_path).isFile()) return upload_message::file_does_not_exist(file_path);
    log->error("Book upload is not available yet");
    return upload_message::kFailedUpload;
}

}  // namespace kiv
