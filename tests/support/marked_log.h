// Reading what the application logged during a test: logging goes to a file
// in a temporary folder, and a mark remembers where a test began.
#pragma once

#include <QString>
#include <QTemporaryDir>

namespace kiv::testsupport {

class MarkedLog {
public:
    // Sends every log line (from DEBUG up) to a fresh temporary log file.
    MarkedLog();
    QString log_file_path() const;
    // Forgets what was logged so far.
    void mark();
    // What was logged since the last mark.
    QString text() const;

private:
    QTemporaryDir dir_;
    qint64 offset_ = 0;
};

}  // namespace kiv::testsupport
