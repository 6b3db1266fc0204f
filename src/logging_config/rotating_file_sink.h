// A size-rotating file sink with Python-style backup names: "x.log" rotates to
// "x.log.1", an older "x.log.1" to "x.log.2", and "x.log.2" is dropped. The
// file is this user's alone (mode 0600) and never opened through a link.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include <spdlog/sinks/base_sink.h>

namespace kiv {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    RotatingFileSink(std::string path, std::size_t max_bytes, int backup_count);
    ~RotatingFileSink() override;

    // Whether the file could be opened, and if not, why.
    bool is_open() const { return file_ != nullptr; }
    const std::string &problem() const { return problem_; }

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override;
    void flush_() override;

private:
    void open_();
    void rotate_();

    std::string path_;
    std::size_t max_bytes_;
    int backup_count_;
    std::FILE *file_ = nullptr;
    std::size_t size_ = 0;
    std::string problem_;
};

}  // namespace kiv
