// Command line of the device simulator: where the simulated control port is
// linked, where received books are stored, and which faults to inject.
#pragma once

#include <map>
#include <optional>
#include <QString>
#include <QStringList>

namespace kiv::sim {

struct SimOptions {
    QString link;                 // symlink that points at the control port's pty
    QString jtag_link;            // symlink for the programming-mode pty
    QString store;                // folder of received books and of files served to FILE GET
    QString free_space = QStringLiteral("SIMULATOR");  // FREE_SPACE in DEVICE_INFO
    QStringList no_ack;           // command prefixes the device never answers
    std::map<QString, QString> answers;  // command text -> answer text (after the echo)
    std::map<QString, int> delays;       // command prefix -> answer delay in ms
    bool success_for_continue = false;   // "FILE PUT SUCCESS" where "CONTINUE" is due (once)
    qint64 stall_after = -1;      // file data bytes after which the device stops reading (once)
    qint64 stall_ms = 20000;      // how long a stall lasts; negative: for ever
    qint64 unplug_after = -1;     // file data bytes after which the port vanishes (once)
    int replug_ms = 1000;         // an unplugged port comes back after this long
    int restart_ms = 1000;        // RESTART: the port is away this long
    int program_ms = 5000;        // PROGRAM: the programming port stays this long
    int start_delay_ms = 0;       // the port first appears after this long
    int frame_ms = 250;           // interval of mirror frames
    int noise_ms = 0;             // mean interval of unsolicited log lines (0: none)
    bool noise_binary = false;    // unsolicited lines hold undecodable bytes
    unsigned seed = 1;            // random source of the noise
    qint64 rate = 0;              // link rate limit in bytes per second, each way (0: none)
    bool upper_digest = false;    // FILE GET announces its digest in upper case
    bool store_fails = false;     // a received book cannot be stored: TRANSFER BOOK ERROR
    qint64 screenshot_bytes = -1; // SCREENSHOT announces this many bytes and sends that many zeros (-1: a real screen)
    bool verbose = false;         // log the traffic on standard error
};

struct SimParse {
    std::optional<SimOptions> options;  // empty: end with exit_code, printing output
    int exit_code = 0;
    QString output;
    bool to_stderr = false;
};

SimParse parse_sim_arguments(const QString &prog, const QStringList &args);

}  // namespace kiv::sim
