/*
 * Sends the application's log to a file inside the temporary folder, and reads back only what was
 * written after the last mark by remembering the file's size at that moment.
 */
#include "tests/support/marked_log.h"

#include <QFile>
#include <QFileInfo>

#include "src/logging_config/logging_config.h"

namespace kiv::testsupport {

MarkedLog::MarkedLog() { setup_logging(log_file_path(), QStringLiteral("DEBUG")); }

QString MarkedLog::log_file_path() const { return dir_.filePath(QStringLiteral("capture/test.log")); }

void MarkedLog::mark() {
    flush_logging();
    // Flushing first makes the size count every line logged so far, so none of them reappear in
    // text().
    offset_ = QFileInfo(log_file_path()).size();
}

QString MarkedLog::text() const {
    flush_logging();
    QFile file(log_file_path());
    if (!file.open(QIODevice::ReadOnly)) return QString();
    file.seek(offset_);
    return QString::fromUtf8(file.readAll());
}

}  // namespace kiv::testsupport
