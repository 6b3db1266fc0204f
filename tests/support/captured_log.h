// Test helper: collects the lines that chosen loggers write, with their level
// names (DEBUG, INFO, WARNING, ERROR, CRITICAL), while the helper lives.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>

namespace spdlog::sinks { class sink; }

namespace kiv::testsupport {

class CapturedLog {
public:
    // Attaches to the named loggers and lets them log from DEBUG up. Attach
    // before the code under test starts threads that log.
    explicit CapturedLog(std::vector<std::string> logger_names);
    ~CapturedLog();
    CapturedLog(const CapturedLog &) = delete;
    CapturedLog &operator=(const CapturedLog &) = delete;

    // Every line so far as "LEVEL message".
    QStringList lines() const;
    // True when some line equals "LEVEL message", or starts with it when
    // prefix is true (an empty message matches any line of that level).
    bool has(const QString &level, const QString &message, bool prefix = false) const;
    // All lines joined, for searching and for failure messages.
    QString text() const;

private:
    std::vector<std::string> names_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace kiv::testsupport
