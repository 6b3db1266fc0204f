/*
 * Shows the progress of one operation at a time on a FILE stream, with every method taking the
 * mutex, so update may come from any thread while logging calls clear_for_log and redraw_after_log
 * through the console live-line registration. begin resets all state, update moves it on, and end
 * closes it. In Line mode each change rewrites the whole line after "\r\033[K"; in Plain mode one
 * line is written at begin and one each time a quarter is crossed. Speed is the average since the
 * first update with a known total, and the time left follows from it.
 */
#include "cli/progress_display.h"

#include <algorithm>
#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

#include "src/base/control_escape.h"
#include "src/base/rate_text.h"

namespace kiv::cli {
namespace {

constexpr int kBarWidth = 20;
constexpr int kDefaultColumns = 80;
// Speed is told once it has been measured over this long.
constexpr double kMinMeasureSeconds = 0.3;

// Falls back to 80 columns when the stream is not a terminal or the size query fails.
int terminal_columns(std::FILE *out) {
    winsize size{};
    if (::ioctl(::fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return kDefaultColumns;
}

// Keeps the head and the tail around "...", and the head takes the odd character: "abcdefghij" at
// width 8 keeps 5, giving "abc...ij".
QString elide_middle(const QString &text, int width) {
    if (width <= 0) return QString();
    if (text.size() <= width) return text;
    if (width <= 3) return text.left(width);
    const int keep = width - 3;
    return text.left((keep + 1) / 2) + QStringLiteral("...") + text.right(keep / 2);
}
}  // namespace

ProgressDisplay::Mode ProgressDisplay::mode_for(bool quiet) {
    if (quiet) return Mode::Off;
    // quiet wins over the terminal check.
    return ::isatty(::fileno(stderr)) == 1 ? Mode::Line : Mode::Plain;
}

ProgressDisplay::ProgressDisplay(Mode mode, std::FILE *out) : mode_(mode), out_(out) {
    // Only Line mode registers itself as the console live line, so log lines step around the
    // display only in that mode; the destructor undoes this.
    if (mode_ == Mode::Line) set_console_live_line(this);
}

ProgressDisplay::~ProgressDisplay() {
    if (mode_ == Mode::Line) set_console_live_line(nullptr);
}

QString ProgressDisplay::figures(int percent, double bytes_per_second, double seconds_left) {
    QString text = QStringLiteral("%1%").arg(percent);
    if (bytes_per_second > 0) text += QStringLiteral("  ") + speed_text(bytes_per_second);
    // Time left is shown once it has been measured (left_ starts at -1) and is dropped at 100%.
    if (seconds_left >= 0 && percent < 100) text += QStringLiteral("  ") + time_left_text(seconds_left) + QStringLiteral(" left");
    return text;
}

void ProgressDisplay::begin(const QString &label, qint64 total_bytes) {
    std::lock_guard lock(mutex_);
    active_ = true;
    drawn_ = false;
    label_ = escape_control_characters(label);
    total_bytes_ = total_bytes;
    // -1 makes the first update count as a change even at 0%.
    percent_ = -1;
    next_plain_step_ = 25;
    measuring_ = false;
    speed_ = 0;
    left_ = -1;
    if (mode_ == Mode::Plain) write_locked(label_ + QLatin1Char('\n'));
    if (mode_ == Mode::Line) draw_locked();
}

void ProgressDisplay::set_total_bytes(qint64 total_bytes) {
    std::lock_guard lock(mutex_);
    total_bytes_ = total_bytes;
}

void ProgressDisplay::relabel(const QString &label, qint64 total_bytes) {
    std::lock_guard lock(mutex_);
    label_ = escape_control_characters(label);
    total_bytes_ = total_bytes;
    if (active_ && mode_ == Mode::Line) draw_locked();
}

void ProgressDisplay::update(int percent, qint64 done_bytes) {
    std::lock_guard lock(mutex_);
    if (!active_ || mode_ == Mode::Off) return;
    percent = std::clamp(percent, 0, 100);
    // A repeated percentage changes nothing, so measuring and drawing happen only when the figure
    // moves.
    if (percent == percent_) return;
    percent_ = percent;

    if (total_bytes_ > 0) {
        // Without a byte count the amount done is estimated from the percentage: a total of
        // 2,000,000 at 42% gives 840,000.
        const qint64 done = done_bytes >= 0 ? done_bytes : total_bytes_ * percent / 100;
        const auto now = Clock::now();
        // The first update with a known total sets the baseline, so speed counts only the bytes
        // moved after it.
        if (!measuring_) {
            measuring_ = true;
            first_time_ = now;
            first_bytes_ = done;
        } else {
            const double seconds = std::chrono::duration<double>(now - first_time_).count();
            // Waiting for 0.3 s and for bytes to move keeps both divisions away from tiny times
            // and a zero speed: 1,000,000 bytes in 0.5 s gives 2,000,000 B/s, and 3,000,000 bytes
            // still to go then gives 1.5 s left.
            if (seconds >= kMinMeasureSeconds && done > first_bytes_) {
                speed_ = (done - first_bytes_) / seconds;
                left_ = (total_bytes_ - done) / speed_;
            }
        }
    }

    if (mode_ == Mode::Line) {
        draw_locked();
    } else if (percent >= next_plain_step_) {
        while (next_plain_step_ <= percent) next_plain_step_ += 25;
        write_locked(label_ + QStringLiteral(": ") + figures(percent_, speed_, left_) + QLatin1Char('\n'));
    }
}

void ProgressDisplay::end() {
    std::lock_guard lock(mutex_);
    // A line end is written only over a drawn line, so the last state stays on screen and later
    // output starts on a fresh line.
    if (active_ && mode_ == Mode::Line && drawn_) write_locked(QStringLiteral("\n"));
    active_ = false;
    drawn_ = false;
}

void ProgressDisplay::clear_for_log() {
    std::lock_guard lock(mutex_);
    // Erases the line so a log line starts at column 0; drawn_ stays true so that redraw_after_log
    // can put the line back.
    if (drawn_) write_locked(QStringLiteral("\r\033[K"));
}

void ProgressDisplay::redraw_after_log() {
    std::lock_guard lock(mutex_);
    if (drawn_) draw_locked();
}

QString ProgressDisplay::line_text_locked() const {
    // Before any update percent_ is -1, which is shown as 0.
    const int shown = std::max(percent_, 0);
    // e.g. 42% fills 42 * 20 / 100 = 8 of the 20 cells.
    const int filled = shown * kBarWidth / 100;
    const QString tail = QStringLiteral(" [") + QString(filled, QLatin1Char('#')) +
                         QString(kBarWidth - filled, QLatin1Char('.')) + QStringLiteral("] ") +
                         figures(shown, speed_, left_);
    // One line less than the terminal's width, so that it never wraps.
    const int room = terminal_columns(out_) - 1 - static_cast<int>(tail.size());
    return elide_middle(label_, std::max(room, 10)) + tail;
}

void ProgressDisplay::draw_locked() {
    write_locked(QStringLiteral("\r\033[K") + line_text_locked());
    drawn_ = true;
}

void ProgressDisplay::write_locked(const QString &text) {
    // Flushing makes a line with no line end appear at once.
    std::fputs(text.toLocal8Bit().constData(), out_);
    std::fflush(out_);
}

}  // namespace kiv::cli
