// Command channel throughput over a pseudo-terminal: acknowledged command round
// trips per second, and raw bytes per second read while the reader is paused.
// Usage: bench_channel [round-trips] [raw-bytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "src/serial/commander.h"

using namespace kiv;
using Clock = std::chrono::steady_clock;

int main(int argc, char **argv) {
    // With no arguments the run makes 2000 PING round trips and asks for a payload of 4 * 1024 *
    // 1024 = 4194304 bytes.
    const int round_trips = argc > 1 ? std::atoi(argv[1]) : 2000;
    const qsizetype raw_bytes = argc > 2 ? std::atoll(argv[2]) : 4 * 1024 * 1024;
    int master = -1, slave = -1;
    char name[256] = {};
    // The master end belongs to the peer thread; `name` receives the slave's device path, which
    // the serial port opens again below.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return 1;
    termios tio{};
    tcgetattr(slave, &tio);
    // Raw mode turns off echo, line buffering and newline translation, so the peer sees each
    // command line exactly as written and every payload byte arrives unaltered.
    cfmakeraw(&tio);
    tcsetattr(slave, TCSANOW, &tio);

    // The peer: echoes "PING" as its ack and answers "RAW" with a count and payload.
    std::thread peer([&] {
        // Bytes read but not yet ended by a newline wait here, because one read may hold part of a
        // command or several commands.
        QByteArray pending;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) return;
            pending.append(buf, n);
            qsizetype lf;
            // Each complete line is taken off the front in order, and an unfinished tail stays for
            // the next read.
            while ((lf = pending.indexOf('\n')) >= 0) {
                const QByteArray line = pending.left(lf);
                pending.remove(0, lf + 1);
                QByteArray out;
                if (line == "PING") out = "PING\n";
                else if (line == "RAW") out = "RAW " + QByteArray::number(raw_bytes) + "\n" + QByteArray(raw_bytes, 'x');
                else if (line == "BYE") return;
                // The loop keeps writing until the whole reply is out, since one write on a
                // terminal may take only part of a large payload.
                for (qsizetype done = 0; done < out.size();) {
                    const ssize_t w = ::write(master, out.constData() + done, static_cast<size_t>(out.size() - done));
                    if (w > 0) done += w;
                    else if (w < 0) return;
                }
            }
        }
    });

    Commander commander;
    auto port = std::make_shared<SerialPort>();
    if (!port->open(QString::fromLocal8Bit(name), 115200, 1.0)) return 1;
    commander.start(port);

    auto t0 = Clock::now();
    int ok = 0;
    for (int i = 0; i < round_trips; ++i) ok += commander.write_with_ack(QStringLiteral("PING"), 2.0) ? 1 : 0;
    const double rt_s = std::chrono::duration<double>(Clock::now() - t0).count();

    t0 = Clock::now();
    // The third argument leaves the commander paused after the answer, so the payload can be read
    // straight from the port below.
    const auto answer = commander.write_with_response(QStringLiteral("RAW"), 2.0, true);
    qsizetype got = 0;
    // Reading stops at the full count, on a failed read or on an empty one; asking only for the
    // remainder keeps the last read from taking more than the payload.
    while (answer && got < raw_bytes) {
        const SerialReadResult r = port->read(raw_bytes - got);
        if (r.failed || r.data.isEmpty()) break;
        got += r.data.size();
    }
    // The commander must read again before BYE is sent through it.
    commander.unpause();
    const double raw_s = std::chrono::duration<double>(Clock::now() - t0).count();

    // BYE makes the peer's thread return, without which the join would wait forever.
    commander.write(QStringLiteral("BYE"));
    peer.join();
    commander.stop();
    ::close(master);
    ::close(slave);
    std::printf("round trips: %d/%d acked in %.3f s = %.0f per second (%.1f us each)\n", ok, round_trips, rt_s,
                round_trips / rt_s, rt_s * 1e6 / round_trips);
    std::printf("raw read while paused: %lld bytes in %.3f s = %.1f MiB/s\n", static_cast<long long>(got), raw_s,
                got / raw_s / (1024.0 * 1024.0));
    // The exit status is 0 only if every PING was acknowledged and the whole payload arrived.
    return ok == round_trips && got == raw_bytes ? 0 : 1;
}
