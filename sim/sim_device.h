// The simulated device's side of the serial protocol: command lines with echoed
// answers and acks, block file transfer in both directions, mirror frames, and
// the injected faults. Byte input comes in through feed(); everything the
// device says goes out through the SimHost, which owns the port.
#pragma once

#include <deque>
#include <random>
#include <utility>

#include <QByteArray>
#include <QString>

#include "sim/sim_options.h"
#include "src/base/sha256.h"

namespace kiv::sim {

class SimHost {
public:
    virtual ~SimHost() = default;
    virtual void send(const QByteArray &bytes) = 0;
    // The control port disappears for away_ms; with flush_first the bytes
    // already queued are delivered before.
    virtual void vanish(int away_ms, bool flush_first) = 0;
    // PROGRAM: the control port disappears and the programming port shows.
    virtual void enter_programming() = 0;
    virtual bool output_pending() const = 0;
    // Drops every byte the port's user wrote that the device has not read.
    virtual void discard_input() = 0;
    virtual qint64 now_ms() const = 0;
    // One line on standard output for whoever watches the simulator.
    virtual void announce(const QString &line) = 0;
};

class SimDevice {
public:
    static constexpr qint64 kBlockSize = 25600;
    static constexpr int kFrameBytes = 8192;

    SimDevice(SimOptions &options, SimHost &host);

    void feed(const char *data, qint64 size);
    // Periodic work (frames, noise, end of a stall); call at next_deadline().
    void tick();
    qint64 next_deadline() const;
    // False while the device is stalled: it reads nothing from the port then.
    bool reading() const { return mode_ != Mode::Stalled; }
    // How many bytes the device takes from the port at once: with a stall
    // ahead, no more than up to it, so that what follows stays in the port.
    qint64 read_limit() const;
    // The port went away: whatever exchange was under way is forgotten.
    void reset();
    void clear_faults();

private:
    enum class Mode { Line, PutData, PutWaitContinue, PutWaitConfirm, GetWaitContinue, Stalled };

    void handle_line(const QString &line);
    void handle_command(const QString &line);
    // True when the line's answer is held back (--delay); it is handled at its time.
    bool delay_command(const QString &line);
    void send_line(const QString &line);
    void answer(const QString &command, const QString &text);
    void ack(const QString &command) { send_line(command); }
    void error(const QString &command, const QString &why) { answer(command, QStringLiteral("ERROR ") + why); }

    void start_book(const QString &command, const QString &uuid);
    void start_put(const QString &command, const QStringList &words);
    void take_put_data(const char *data, qint64 size, qint64 &used);
    void end_block_or_file();
    void finish_put();
    void report_book_check();
    void start_get(const QString &command, const QString &name);
    void send_get_block();
    bool count_data_bytes(qint64 n);  // false: a fault ended the exchange
    void recover_from_stall();
    void log(const char *what, const QString &text) const;

    QByteArray make_frame();
    QString device_info() const;
    QString list_store(const QString &dir) const;
    QString store_path(const QString &name) const;  // empty for a name outside the store

    SimOptions &o_;
    SimHost &host_;
    Mode mode_ = Mode::Line;
    int epoch_ = 0;  // counts resets, so input of a vanished port is dropped
    QByteArray line_buf_;
    bool mirroring_ = false;
    QString boot_reason_ = QStringLiteral("POWERON_RESET");
    int frame_counter_ = 0;
    qint64 next_frame_ = 0;
    qint64 next_noise_ = 0;
    qint64 stall_end_ = 0;  // negative: the stall never ends
    int noise_counter_ = 0;
    std::mt19937 rng_;
    std::deque<std::pair<qint64, QString>> delayed_;  // (due time, command line), in arrival order

    // Fault bookkeeping: the byte-counted faults fire once.
    qint64 data_bytes_ = 0;
    bool stall_fired_ = false, unplug_fired_ = false, continue_fault_fired_ = false;

    // The book and the upload under way.
    QString book_uuid_;
    QByteArray book_json_;
    QString put_type_;
    qint64 put_size_ = 0;
    QString put_digest_;
    QByteArray put_data_;
    Sha256 put_hash_;

    // Zero bytes still to send after a lying SCREENSHOT answer.
    qint64 flood_left_ = 0;

    // The download under way.
    QByteArray get_data_;
    qint64 get_sent_ = 0;
};

}  // namespace kiv::sim
