/*
 * Appends each formatted log line to one file and rolls it over by size. open_ records why the
 * file could not be opened and reads its current size, so a file left by an earlier run counts
 * toward the limit. sink_it_ formats, rotates if needed, then writes and flushes each line;
 * spdlog's base_sink holds its mutex around these calls.
 */
#include "src/logging_config/rotating_file_sink.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <QFile>

#include "src/base/private_files.h"
#endif

namespace kiv {

RotatingFileSink::RotatingFileSink(std::string path, std::size_t max_bytes, int backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
    open_();
}

RotatingFileSink::~RotatingFileSink() {
    if (file_) std::fclose(file_);
}

void RotatingFileSink::open_() {
#ifdef _WIN32
    file_ = std::fopen(path_.c_str(), "ab");
    problem_ = file_ ? std::string() : std::string("it cannot be opened");
#else
    QString problem;
    const int fd = open_private_file(QFile::decodeName(path_.c_str()), O_WRONLY | O_APPEND | O_CREAT, &problem);
    file_ = fd >= 0 ? ::fdopen(fd, "ab") : nullptr;
    // A descriptor that fdopen could not wrap is closed here.
    if (fd >= 0 && !file_) ::close(fd);
    problem_ = problem.toStdString();
#endif
    size_ = 0;
    if (file_) {
        std::error_code ec;
        auto s = std::filesystem::file_size(path_, ec);
        // An unreadable size counts as zero, which postpones the next rotation.
        size_ = ec ? 0 : static_cast<std::size_t>(s);
    }
}

void RotatingFileSink::rotate_() {
    if (file_) {
        std::fclose(file_);
        file_ = nullptr;
    }
    std::error_code ec;
    // With backup_count 2 this moves ".1" to ".2", replacing the old ".2", and the live file then
    // becomes ".1".
    for (int i = backup_count_ - 1; i >= 1; --i) {
        std::string src = path_ + "." + std::to_string(i);
        std::string dst = path_ + "." + std::to_string(i + 1);
        if (std::filesystem::exists(src, ec)) {
            std::filesystem::remove(dst, ec);
            std::filesystem::rename(src, dst, ec);
        }
    }
    if (backup_count_ > 0) {
        std::string first = path_ + ".1";
        std::filesystem::remove(first, ec);
        std::filesystem::rename(path_, first, ec);
    }
    open_();
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg &msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // Roll over when this line would bring the file to the limit or beyond.
    if (max_bytes_ > 0 && size_ > 0 && size_ + formatted.size() >= max_bytes_) rotate_();
    // When reopening failed, the line is dropped.
    if (!file_) return;
    std::fwrite(formatted.data(), 1, formatted.size(), file_);
    std::fflush(file_);
    size_ += formatted.size();
}

void RotatingFileSink::flush_() {
    if (file_) std::fflush(file_);
}

}  // namespace kiv
