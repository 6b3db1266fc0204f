/*
 * Collects the lines that chosen spdlog loggers write, kept in memory as "LEVEL message" text for
 * tests to query. The constructor lets each named logger log from debug and adds one shared
 * CollectingSink to it. The destructor takes that sink off again. Readers copy the lines under the
 * sink's own mutex, the same one base_sink holds while it writes.
 */
#include "tests/support/captured_log.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "src/logging_config/logging_config.h"

namespace kiv::testsupport {
namespace {

class CollectingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    QStringList snapshot() {
        std::lock_guard lock(this->mutex_);
        return lines_;
    }

protected:
    // base_sink calls this with mutex_ already held, so appending needs no lock of its own. Only
    // the raw payload is kept, without spdlog's formatting, and any level not listed (trace, for
    // one) reads "DEBUG".
    void sink_it_(const spdlog::details::log_msg &msg) override {
        const char *level = "DEBUG";
        switch (msg.level) {
        case spdlog::level::info: level = "INFO"; break;
        case spdlog::level::warn: level = "WARNING"; break;
        case spdlog::level::err: level = "ERROR"; break;
        case spdlog::level::critical: level = "CRITICAL"; break;
        default: break;
        }
        lines_.append(QString::fromLatin1(level) + QLatin1Char(' ') +
                      QString::fromUtf8(msg.payload.data(), qsizetype(msg.payload.size())));
    }
    void flush_() override {}

private:
    QStringList lines_;
};

}  // namespace

CapturedLog::CapturedLog(std::vector<std::string> logger_names)
    : names_(std::move(logger_names)), sink_(std::make_shared<CollectingSink>()) {
    for (const auto &name : names_) {
        set_logger_level(name, spdlog::level::debug);
        get_logger(name)->sinks().push_back(sink_);
    }
}

CapturedLog::~CapturedLog() {
    for (const auto &name : names_) {
        auto &sinks = get_logger(name)->sinks();
        // Removes every copy of this sink and leaves the logger's other sinks in place.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
}

QStringList CapturedLog::lines() const {
    return static_cast<CollectingSink *>(sink_.get())->snapshot();
}

bool CapturedLog::has(const QString &level, const QString &message, bool prefix) const {
    const QString wanted = level + QLatin1Char(' ') + message;
    const QStringList all = lines();
    return std::any_of(all.begin(), all.end(), [&](const QString &line) {
        // With an empty message, wanted is the level and a space, so has("ERROR", "") matches any
        // line that starts with "ERROR ".
        return prefix || message.isEmpty() ? line.startsWith(wanted) : line == wanted;
    });
}

QString CapturedLog::text() const {
    return lines().join(QLatin1Char('\n'));
}

}  // namespace kiv::testsupport
