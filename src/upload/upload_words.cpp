/*
 * Turns upload result values into the English text the programs show. failure_text gives one
 * coarse sentence per group of causes, and cause_text gives the specific reason or passes on the
 * detail words the value carries. message_with_reason joins the two unless the message already
 * names the cause, and a failed preparation is wrapped into a failed result so that it takes the
 * same path.
 */
#include "src/upload/upload_words.h"

#include <algorithm>

namespace kiv {

namespace {

// Hundredths of a megabyte (of 1000000 bytes) as "1.23 MB".
QString megabytes(qint64 hundredths) {
    // The remainder is zero-padded to two digits, so 5 hundredths reads "0.05 MB" and 123 reads
    // "1.23 MB"; both callers clamp at zero first.
    return QStringLiteral("%1.%2 MB").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
}

// Sizes rounded up and the room down, so that the figures never look as if
// the book fitted.
QString room_text(const RoomFigures &r) {
    // Rounds up to the next hundredth: 1234567 bytes gives (1234567 + 9999) / 10000 = 124, "1.24
    // MB", where down gives 123, "1.23 MB"; negative figures count as zero.
    const auto up = [](qint64 bytes) { return megabytes((std::max<qint64>(bytes, 0) + 9999) / 10000); };
    const auto down = [](qint64 bytes) { return megabytes(std::max<qint64>(bytes, 0) / 10000); };
    return QStringLiteral("device full: %1 needed, %2 free, %3 always kept in reserve; the chosen file: %4, as sent: %5")
        .arg(up(r.needed), down(r.free), down(r.reserve), up(r.chosen), up(r.as_sent));
}

// The message names the cause itself: "File a.epub does not exist.", "Could
// not read file a.epub. Permission denied".
bool message_says_cause(Cause cause) { return cause == Cause::FileMissing || cause == Cause::FileUnreadable; }

}  // namespace

// Several causes share one sentence, so the specific cause has to come from cause_text; None and
// SentBefore leave the switch and give an empty string.
QString failure_text(const UploadReason &reason) {
    switch (reason.cause) {
    case Cause::FileMissing:
    // A folder or a non-regular file shares the "does not exist" sentence, and because
    // message_says_cause leaves these two out, message_with_reason adds the real cause, e.g.
    // "Error: File a.epub does not exist. (it is a folder, not a file)".
    case Cause::FileIsFolder:
    case Cause::FileNotRegular: return QStringLiteral("File %1 does not exist.").arg(reason.path);
    case Cause::FileUnreadable: return QStringLiteral("Could not read file %1. %2").arg(reason.path, reason.detail);
    case Cause::NotEpub: return QStringLiteral("Could not read EPUB file");
    case Cause::PreparationFailed:
    case Cause::NoTemporaryFile:
    case Cause::PreparedFilesUnreadable: return QStringLiteral("Could not prepare book.");
    case Cause::InfoNotConnected:
    case Cause::InfoNoAnswer:
    case Cause::InfoEmpty:
    case Cause::InfoNoFreeSpace:
    case Cause::InfoFreeSpaceUnreadable: return QStringLiteral("Failed to get device info.");
    case Cause::DeviceFull: return QStringLiteral("Not enough space on device to upload file.");
    case Cause::TransferNotConnected:
    case Cause::TransferSilent:
    case Cause::TransferNotConfirmed:
    case Cause::TransferFailed: return QStringLiteral("Failed to upload file.");
    case Cause::None:
    case Cause::SentBefore: break;
    }
    return QString();
}

QString failure_message(const UploadReason &reason) { return QStringLiteral("Error: %1").arg(failure_text(reason)); }

// Causes whose words come from elsewhere pass detail through unchanged, so an empty detail gives
// empty text.
QString cause_text(const UploadReason &reason) {
    QString text;
    switch (reason.cause) {
    case Cause::FileMissing: text = QStringLiteral("does not exist"); break;
    case Cause::FileIsFolder: text = QStringLiteral("it is a folder, not a file"); break;
    case Cause::FileNotRegular: text = QStringLiteral("it is not a regular file"); break;
    case Cause::FileUnreadable:
    case Cause::NotEpub:
    case Cause::PreparationFailed:
    case Cause::TransferFailed: text = reason.detail; break;
    case Cause::NoTemporaryFile: text = QStringLiteral("no temporary file could be made in %1").arg(reason.path); break;
    case Cause::PreparedFilesUnreadable: text = QStringLiteral("the prepared files could not be opened"); break;
    case Cause::InfoNotConnected:
    case Cause::TransferNotConnected: text = QStringLiteral("the Kiv Reader is not connected"); break;
    case Cause::InfoNoAnswer: text = QStringLiteral("the Kiv Reader did not answer"); break;
    case Cause::InfoEmpty: text = QStringLiteral("the Kiv Reader did not answer with its device information"); break;
    case Cause::InfoNoFreeSpace: text = QStringLiteral("the Kiv Reader did not report its free space"); break;
    case Cause::InfoFreeSpaceUnreadable: text = QStringLiteral("the Kiv Reader reported an unreadable free space"); break;
    case Cause::DeviceFull: text = room_text(reason.room); break;
    case Cause::TransferSilent:
        text = QStringLiteral("the Kiv Reader's connection stopped answering during the transfer");
        break;
    case Cause::TransferNotConfirmed: text = QStringLiteral("the Kiv Reader did not confirm the transfer"); break;
    case Cause::None:
    case Cause::SentBefore: break;
    }
    // The suffix follows any cause, so a transfer failure with detail "connection lost" becomes
    // "connection lost, and it did not come back".
    if (reason.device_gone) return QStringLiteral("%1, and it did not come back").arg(text);
    return text;
}

QString message_text(const UploadResult &result) {
    switch (result.outcome) {
    case Outcome::None: return QString();
    case Outcome::Sent:
    case Outcome::Replaced: return QStringLiteral("Success!");
    case Outcome::Skipped:
        if (result.reason.sent_before) return sent_before_text(*result.reason.sent_before);
        return QStringLiteral("Skipped");
    case Outcome::Failed: return failure_message(result.reason);
    case Outcome::Cancelled: return QStringLiteral("Cancelled");
    case Outcome::Resending: return QStringLiteral("Waiting for the Kiv Reader to come back");
    }
    return QString();
}

// Only failures get reason words; a skip's or a resend's cause stays in the value but is not put
// into words here.
QString reason_text(const UploadResult &result) {
    return result.outcome == Outcome::Failed ? cause_text(result.reason) : QString();
}

// Because reason_text is empty for every outcome other than Failed, this is empty there too,
// whatever the cause.
QString reason_after_message(const UploadResult &result) {
    return message_says_cause(result.reason.cause) ? QString() : reason_text(result);
}

// A failed NotEpub with detail "not a ZIP archive" gives "Error: Could not read EPUB file (not a
// ZIP archive)", while FileMissing gives only "Error: File a.epub does not exist.".
QString message_with_reason(const UploadResult &result) {
    const QString reason = reason_after_message(result);
    if (reason.isEmpty()) return message_text(result);
    return QStringLiteral("%1 (%2)").arg(message_text(result), reason);
}

QString sent_before_text(const HistoryEntry &entry) {
    // The stored time is converted to local time before formatting, so the same entry reads
    // differently in other time zones.
    return QStringLiteral("Sent before: %1, on %2")
        .arg(entry.title, entry.time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")));
}

QString history_unavailable_text(const QString &error) {
    return QStringLiteral("Upload history unavailable (%1); sending without it.").arg(error);
}

UploadReason preparation_failure(const PrepareResult &result) {
    UploadReason reason;
    // Only the NotEpub status is told apart; every other status becomes PreparationFailed, and the
    // preparation's reason is kept as the detail that cause_text shows.
    reason.cause = result.status == PrepareResult::Status::NotEpub ? Cause::NotEpub : Cause::PreparationFailed;
    reason.detail = result.reason;
    return reason;
}

QString preparation_failure_message(const PrepareResult &result) {
    // A temporary Failed result makes this line follow the same message-and-reason rules as any
    // other failure.
    UploadResult failed;
    failed.outcome = Outcome::Failed;
    failed.reason = preparation_failure(result);
    return message_with_reason(failed);
}

QString BatchSummary::text() const {
    // Only a count of exactly one is singular, so an empty batch reads "0 books: 0 sent"; sent
    // always appears, and the other counts appear only when above zero.
    QString text = books == 1 ? QStringLiteral("1 book: %1 sent").arg(sent)
                              : QStringLiteral("%1 books: %2 sent").arg(books).arg(sent);
    if (failed > 0) text += QStringLiteral(", %1 failed (%2)").arg(failed).arg(failed_names.join(QStringLiteral(", ")));
    if (skipped > 0) text += QStringLiteral(", %1 skipped").arg(skipped);
    if (cancelled > 0) text += QStringLiteral(", %1 cancelled").arg(cancelled);
    return text;
}

}  // namespace kiv
