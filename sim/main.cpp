// kiv-device-sim: a simulated Kiv Reader on a pseudo-terminal. One thread runs
// a poll loop over the control port, the programming port and the signals; the
// protocol itself lives in SimDevice.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "sim/sim_device.h"
#include "sim/sim_options.h"
#include "sim/sim_pty.h"

namespace kiv::sim {
namespace {

// A token bucket for one direction of the link; unlimited when rate is 0.
class RateLimit {
public:
    // The cap is one fiftieth of a second of traffic but never under 256 bytes: at 115200 bytes/s
    // it is 2304, and at 9600 it would be 192, so it becomes 256. Tokens start at zero.
    explicit RateLimit(qint64 rate) : rate_(rate), cap_(std::max<double>(256.0, double(rate) / 50.0)) {}
    void refill(qint64 now_us) {
        if (rate_ <= 0) return;
        // The first refill only records the time. Later refills add the elapsed seconds times the
        // rate, up to the cap. For example, 10 ms at 115200 adds 1152 tokens.
        if (last_us_ >= 0) tokens_ = std::min(cap_, tokens_ + double(now_us - last_us_) * double(rate_) / 1e6);
        last_us_ = now_us;
    }
    // Tokens are cut to whole bytes, so a bucket holding 0.7 allows nothing. Callers treat an
    // allowance of zero or less as "send or read nothing now".
    qint64 allowance(qint64 wanted) const { return rate_ <= 0 ? wanted : std::min<qint64>(wanted, qint64(tokens_)); }
    void spend(qint64 n) { if (rate_ > 0) tokens_ -= double(n); }
    // Milliseconds until at least `n` bytes may pass.
    int wait_ms(qint64 n) const {
        if (rate_ <= 0 || tokens_ >= double(n)) return 0;
        // The wait is rounded up, and is at least 1 ms, so the loop wakes only once the tokens
        // will be there. For example, rate 9600 with 0 tokens and n 64 gives 64*1000/9600 = 6.67,
        // then 6 + 1 = 7 ms.
        return std::max(1, int((double(n) - tokens_) * 1000.0 / double(rate_)) + 1);
    }

private:
    qint64 rate_;
    double cap_;
    double tokens_ = 0;
    qint64 last_us_ = -1;
};

class SimLoop : public SimHost {
public:
    // Both directions share one rate. The device gets this loop as its host, so its output,
    // unplugs and programming requests come back through the overrides below.
    explicit SimLoop(SimOptions &o) : o_(o), device_(o, *this), in_(o.rate), out_(o.rate) {}

    int run();

    // Output for a closed port is dropped, not queued for the next plug-in.
    void send(const QByteArray &bytes) override {
        if (!control_.is_open()) return;
        out_buf_.append(bytes);
        // Said at once where the link allows; the rest waits for the poll loop.
        out_.refill(now_us());
        write_control();
    }
    // With flush_first, the unplug is only recorded. run() performs it once all output is written,
    // at least 50 ms have passed, and either the user has read everything or 2 s have passed.
    // Otherwise the port goes at once.
    void vanish(int away_ms, bool flush_first) override {
        if (flush_first) {
            pending_vanish_ms_ = away_ms;
            pending_vanish_earliest_ = now_ms() + 50;
            pending_vanish_deadline_ = now_ms() + 2000;
        } else {
            take_port_away(away_ms);
        }
    }
    // Only a flag is set here. run() starts programming after the queued output has been written.
    void enter_programming() override { pending_program_ = true; }
    bool output_pending() const override { return out_pos_ < out_buf_.size(); }
    // Reads and throws away whatever the user has written, until read stops returning data.
    void discard_input() override {
        if (!control_.is_open()) return;
        char buf[16384];
        while (::read(control_.master(), buf, sizeof buf) > 0) {}
    }
    qint64 now_ms() const override { return now_us() / 1000; }
    void announce(const QString &line) override {
        std::fprintf(stdout, "%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }

private:
    // A steady clock keeps every deadline immune to changes of the wall clock.
    static qint64 now_us() {
        using namespace std::chrono;
        return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
    }
    bool bring_up();
    void take_port_away(int away_ms);
    void start_programming();
    void read_control();
    void write_control();
    int poll_timeout() const;

    SimOptions &o_;
    SimDevice device_;
    SimPty control_, jtag_;
    QByteArray out_buf_;
    // Count of bytes at the front of out_buf_ already written to the pty. write_control clears or
    // compacts the buffer.
    qint64 out_pos_ = 0;
    RateLimit in_, out_;
    // Time at which the control port is reopened; -1 means none is scheduled.
    qint64 replug_at_ = -1;
    qint64 program_end_at_ = -1;
    // Away time of a deferred unplug; -1 means none is waiting.
    int pending_vanish_ms_ = -1;
    qint64 pending_vanish_earliest_ = 0;  // the pty needs a moment to hand written bytes on
    qint64 pending_vanish_deadline_ = 0;
    bool pending_program_ = false;
    bool quit_ = false;
};

// Queued output from an earlier session is dropped so a fresh port starts silent. READY carries
// the pty name the user should open.
bool SimLoop::bring_up() {
    QString error;
    if (!control_.open(o_.link, &error)) {
        std::fprintf(stderr, "kiv-device-sim: %s\n", error.toUtf8().constData());
        return false;
    }
    out_buf_.clear();
    out_pos_ = 0;
    announce(QStringLiteral("READY ") + control_.slave_name());
    return true;
}

// The device is reset along with the port, so any transfer in progress is lost. A negative away_ms
// leaves the port down until something else sets replug_at_.
void SimLoop::take_port_away(int away_ms) {
    pending_vanish_ms_ = -1;
    control_.close();
    out_buf_.clear();
    out_pos_ = 0;
    device_.reset();
    announce(QStringLiteral("GONE"));
    replug_at_ = away_ms >= 0 ? now_ms() + away_ms : -1;
}

// The control port goes away without a replug. If the JTAG pty cannot open, the control port is
// brought back at once, so the simulator is never left with neither port.
void SimLoop::start_programming() {
    pending_program_ = false;
    take_port_away(-1);
    QString error;
    if (!jtag_.open(o_.jtag_link, &error)) {
        std::fprintf(stderr, "kiv-device-sim: %s\n", error.toUtf8().constData());
        replug_at_ = now_ms();
        return;
    }
    announce(QStringLiteral("JTAG ") + jtag_.slave_name());
    program_end_at_ = now_ms() + o_.program_ms;
}

// The read is bounded by the rate allowance and by the device's read_limit. That way a stall
// threshold lands on an exact byte count: with stall_after 5000 and 4096 data bytes counted, at
// most 904 bytes are read.
void SimLoop::read_control() {
    char buf[16384];
    const qint64 want = std::min(in_.allowance(qint64(sizeof buf)), device_.read_limit());
    if (want <= 0) return;
    const ssize_t n = ::read(control_.master(), buf, size_t(want));
    if (n <= 0) return;
    in_.spend(n);
    device_.feed(buf, n);
}

void SimLoop::write_control() {
    if (!control_.is_open() || !output_pending()) return;
    const qint64 want = out_.allowance(out_buf_.size() - out_pos_);
    if (want <= 0) return;
    const ssize_t n = ::write(control_.master(), out_buf_.constData() + out_pos_, size_t(want));
    if (n <= 0) return;
    out_.spend(n);
    out_pos_ += n;
    if (out_pos_ == out_buf_.size()) {
        out_buf_.clear();
        out_pos_ = 0;
    } else if (out_pos_ > (1 << 20)) {
        out_buf_.remove(0, out_pos_);
        out_pos_ = 0;
    }
}

// Sleeps at most 1 s and wakes for the earliest deadline. A waiting unplug or programming start
// depends on the pty draining, which no descriptor signals, so it is checked every 5 ms. Rate
// waits are measured for 64 bytes.
int SimLoop::poll_timeout() const {
    const qint64 now = now_ms();
    qint64 t = now + 1000;
    auto take = [&t](qint64 at) { if (at >= 0 && at < t) t = at; };
    take(device_.next_deadline());
    take(replug_at_);
    take(program_end_at_);
    if (pending_vanish_ms_ >= 0 || pending_program_) take(now + 5);
    if (control_.is_open()) {
        if (in_.wait_ms(64) > 0) take(now + in_.wait_ms(64));
        if (output_pending() && out_.wait_ms(64) > 0) take(now + out_.wait_ms(64));
    }
    return int(std::max<qint64>(0, t - now));
}

int SimLoop::run() {
    QDir().mkpath(o_.store);
    sigset_t mask;
    sigemptyset(&mask);
    // Signals are blocked and read through a signalfd, so they are handled in the poll loop rather
    // than in an asynchronous handler. SIGUSR1 unplugs, SIGUSR2 clears faults, and the rest quit.
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&mask, s);
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    const int sfd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

    // With a start delay, the first plug-in goes through the same replug path as later ones.
    if (o_.start_delay_ms > 0) replug_at_ = now_ms() + o_.start_delay_ms;
    else if (!bring_up()) return 1;

    while (!quit_) {
        in_.refill(now_us());
        out_.refill(now_us());
        pollfd fds[3];
        int nfds = 0;
        fds[nfds++] = {sfd, POLLIN, 0};
        // The control and JTAG entries shift with which ports are open, so their positions are
        // remembered for reading revents.
        const int control_index = control_.is_open() ? nfds : -1;
        if (control_.is_open()) {
            short ev = 0;
            // A stalled device reads nothing: the user's writes fill the pty and block.
            if (in_.allowance(1) > 0 && device_.reading()) ev |= POLLIN;
            if (output_pending() && out_.allowance(1) > 0) ev |= POLLOUT;
            fds[nfds++] = {control_.master(), ev, 0};
        }
        const int jtag_index = jtag_.is_open() ? nfds : -1;
        // Anything written to the JTAG pty is read and discarded below.
        if (jtag_.is_open()) fds[nfds++] = {jtag_.master(), POLLIN, 0};

        // An interrupted poll just runs the loop again; any other poll error ends the loop.
        if (::poll(fds, nfds_t(nfds), poll_timeout()) < 0 && errno != EINTR) break;
        // Refilled again so the reads and writes of this pass count the time spent in poll.
        in_.refill(now_us());
        out_.refill(now_us());

        signalfd_siginfo si;
        while (::read(sfd, &si, sizeof si) == ssize_t(sizeof si)) {
            if (si.ssi_signo == SIGUSR1) {
                if (control_.is_open()) take_port_away(o_.replug_ms);
            } else if (si.ssi_signo == SIGUSR2) {
                device_.clear_faults();
                announce(QStringLiteral("FAULTS CLEARED"));
            } else {
                quit_ = true;
            }
        }
        // The port is checked again because a SIGUSR1 handled just above may have closed it.
        if (control_index >= 0 && control_.is_open() && (fds[control_index].revents & POLLIN)) read_control();
        if (jtag_index >= 0 && (fds[jtag_index].revents & POLLIN)) {
            char buf[4096];
            while (::read(jtag_.master(), buf, sizeof buf) > 0) {}
        }
        // Writing is tried on every pass, not only on POLLOUT, since tokens may have arrived
        // during the sleep.
        write_control();

        const qint64 now = now_ms();
        // A restart or a download's unplug lets the bytes already said reach the user first.
        if (pending_vanish_ms_ >= 0 && control_.is_open() && !output_pending() && now >= pending_vanish_earliest_ &&
            (control_.unread_by_user() == 0 || now >= pending_vanish_deadline_)) {
            take_port_away(pending_vanish_ms_);
        }
        if (pending_program_ && !output_pending()) start_programming();
        if (program_end_at_ >= 0 && now >= program_end_at_) {
            program_end_at_ = -1;
            jtag_.close();
            announce(QStringLiteral("JTAG GONE"));
            replug_at_ = now;
        }
        // The control port returns only after the JTAG port has closed.
        if (replug_at_ >= 0 && now >= replug_at_ && !jtag_.is_open()) {
            replug_at_ = -1;
            if (!bring_up()) return 1;
        }
        // The device does its timed work only while its port is open.
        if (control_.is_open()) device_.tick();
    }
    control_.close();
    jtag_.close();
    return 0;
}

}  // namespace
}  // namespace kiv::sim

// When parsing yields no options, the parser's text (help or an error) is printed and its exit
// code returned without starting the simulator.
int main(int argc, char *argv[]) {
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    const QString prog = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    auto parsed = kiv::sim::parse_sim_arguments(prog, args);
    if (!parsed.options) {
        std::fputs(parsed.output.toLocal8Bit().constData(), parsed.to_stderr ? stderr : stdout);
        return parsed.exit_code;
    }
    // With SIGPIPE ignored, a write to a closed peer fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    kiv::sim::SimLoop loop(*parsed.options);
    return loop.run();
}
