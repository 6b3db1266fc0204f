// The progress of a long kiv-book operation on standard error: on a terminal
// one line redrawn in place (label, bar, percentage, speed, time left);
// otherwise a plain line at the start and at every quarter; nothing at all
// when quiet. Log lines written meanwhile step around the drawn line.
#pragma once

#include <chrono>
#include <cstdio>
#include <mutex>

#include <QString>

#include "src/logging_config/logging_config.h"

namespace kiv::cli {

class ProgressDisplay final : public kiv::ConsoleLiveLine {
public:
    enum class Mode { Line, Plain, Off };

    // Off when quiet, Line when standard error is a terminal, Plain otherwise.
    static Mode mode_for(bool quiet);

    explicit ProgressDisplay(Mode mode, std::FILE *out = stderr);
    ~ProgressDisplay() override;
    ProgressDisplay(const ProgressDisplay &) = delete;
    ProgressDisplay &operator=(const ProgressDisplay &) = delete;

    Mode mode() const { return mode_; }

    // Starts one operation; the label (a book's title, a file name) is shown
    // with its controls escaped. `total_bytes`, when known, gives the speed and
    // the time left; it may also be given later with set_total_bytes.
    void begin(const QString &label, qint64 total_bytes = 0);
    void set_total_bytes(qint64 total_bytes);
    // A new label (and size) for the running operation, e.g. once a book's
    // title is known; a plain display prints nothing for it.
    void relabel(const QString &label, qint64 total_bytes);
    // A whole percentage of the operation; `done_bytes` (when >= 0) is how
    // much of total_bytes that is, else the percentage of it. Any thread.
    void update(int percent, qint64 done_bytes = -1);
    // Ends the operation: the line keeps its last state and is closed.
    void end();

    // The text after the label: "42%  1.3 MB/s  7 s left" (speed and time
    // left once they can be told).
    static QString figures(int percent, double bytes_per_second, double seconds_left);

    void clear_for_log() override;
    void redraw_after_log() override;

private:
    using Clock = std::chrono::steady_clock;
    void draw_locked();
    QString line_text_locked() const;
    void write_locked(const QString &text);

    const Mode mode_;
    std::FILE *const out_;
    std::mutex mutex_;
    bool active_ = false;
    bool drawn_ = false;
    QString label_;
    qint64 total_bytes_ = 0;
    int percent_ = -1;
    int next_plain_step_ = 25;
    // Speed is measured from the first update with bytes moving.
    bool measuring_ = false;
    Clock::time_point first_time_;
    qint64 first_bytes_ = 0;
    double speed_ = 0;
    double left_ = -1;
};

}  // namespace kiv::cli
