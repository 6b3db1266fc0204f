// Book transfer throughput: a 20 MB book sent by the client to the simulator
// over a pseudo-terminal, with the link limited to 1 000 000 bytes/s and
// unlimited, next to a raw copy of the same bytes through a pseudo-terminal;
// and the cost of the progress records the transfer publishes.
#include <algorithm>
#include <cstdio>
#include <vector>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QFutureWatcher>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QThread>
#include <QUuid>

#include "bench/support/bench_books.h"
#include "src/client/client.h"
#include "src/client/state_relay.h"

using namespace kiv;
using kiv::bench::median;

namespace {

constexpr qint64 kBookSize = 20 * 1000 * 1000;

QByteArray book_bytes() {
    QByteArray b(kBookSize, '\0');
    quint32 x = 12345;
    for (qint64 i = 0; i < b.size(); ++i) {
        x = x * 1103515245u + 12345u;
        b[i] = char(x >> 24);
    }
    return b;
}

// Counts progress records on the thread it lives in (the main thread here,
// as the window's view model does).
class ProgressCounter : public QObject {
public:
    qint64 records = 0;
    void on_state(const ClientState &s) {
        if (s.state == ClientState::State::TRANSFERRING_BOOK) ++records;
    }
};

struct TransferResult {
    bool ok = false;
    double seconds = 0;
    qint64 records = 0;
    double drain_seconds = 0;  // from the transfer's end until the last record was handled
};

TransferResult run_transfer(const QByteArray &book, qint64 rate) {
    TransferResult result;
    QTemporaryDir dir;
    const QString link = dir.filePath(QStringLiteral("kiv-reader"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-device-sim"),
              {QStringLiteral("--link"), link, QStringLiteral("--store"), dir.filePath(QStringLiteral("store")),
               QStringLiteral("--rate"), QString::number(rate)});
    QElapsedTimer wait;
    wait.start();
    while (!QFileInfo::exists(link) && wait.elapsed() < 10000) QThread::msleep(10);

    QThread thread;
    auto *owned = new Client(link);  // deleted on its own thread as that thread ends
    Client &client = *owned;
    client.moveToThread(&thread);
    ProgressCounter counter;
    ClientStateRelay::connect(&client, &counter, &ProgressCounter::on_state);
    QObject::connect(&thread, &QThread::started, &client, &Client::start);
    thread.start();
    while (client.state() != ClientState::State::CONNECTED && wait.elapsed() < 10000) {
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }

    QTemporaryFile json, epub;
    json.open();
    json.write("{\"title\":\"bench\"}");
    json.seek(0);
    epub.open();
    epub.write(book);
    epub.seek(0);
    const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces);

    QElapsedTimer t;
    t.start();
    auto future = client.files().transfer_book(uuid, &json, &epub);
    {
        // The main thread sleeps in its event loop, as the window's does,
        // handling the progress records as they come.
        QEventLoop loop;
        QFutureWatcher<std::optional<bool>> watcher;
        QObject::connect(&watcher, &QFutureWatcherBase::finished, &loop, &QEventLoop::quit);
        watcher.setFuture(future);
        if (!future.isFinished()) loop.exec();
    }
    result.seconds = double(t.nsecsElapsed()) / 1e9;
    result.ok = future_value(future).value_or(false);
    const qint64 expected = 3 + (kBookSize + 63) / 64;  // 0, 10, 20, then one per 64-byte write
    QElapsedTimer drain;
    drain.start();
    while (counter.records < expected && drain.elapsed() < 30000) QCoreApplication::processEvents();
    result.drain_seconds = double(drain.nsecsElapsed()) / 1e9;
    result.records = counter.records;

    client.stop(true).waitForFinished();
    owned->deleteLater();
    thread.quit();
    thread.wait();
    sim.terminate();
    sim.waitForFinished(3000);
    return result;
}

// The same bytes through a pseudo-terminal: written to the slave in pieces of
// `piece` bytes, read from the master by another thread.
double raw_copy(const QByteArray &book, qint64 piece) {
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 0;
    termios t{};
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    QElapsedTimer timer;
    timer.start();
    std::thread reader([&] {
        std::vector<char> buf(65536);
        qint64 got = 0;
        while (got < book.size()) {
            const ssize_t n = ::read(master, buf.data(), buf.size());
            if (n <= 0) break;
            got += n;
        }
    });
    for (qint64 off = 0; off < book.size(); off += piece) {
        const qint64 len = std::min(piece, qint64(book.size()) - off);
        qint64 done = 0;
        while (done < len) {
            const ssize_t n = ::write(slave, book.constData() + off + done, size_t(len - done));
            if (n <= 0) break;
            done += n;
        }
    }
    reader.join();
    const double s = double(timer.nsecsElapsed()) / 1e9;
    ::close(master);
    ::close(slave);
    return s;
}

// Emitting N progress records to one receiver on another thread, as the
// transfer does: the sender's cost and the receiver's, through a plain queued
// connection and through the relay the window uses.
void progress_cost(qint64 n, bool relay) {
    QThread receiver_thread;
    ProgressCounter counter;
    counter.moveToThread(&receiver_thread);
    receiver_thread.start();
    Client client(std::nullopt);
    if (relay) {
        QMetaObject::invokeMethod(&counter, [&] { ClientStateRelay::connect(&client, &counter, &ProgressCounter::on_state); },
                                  Qt::BlockingQueuedConnection);
    } else {
        QObject::connect(&client, &Client::update_state, &counter, &ProgressCounter::on_state, Qt::QueuedConnection);
    }
    QElapsedTimer t;
    t.start();
    for (qint64 i = 0; i < n; ++i) emit client.update_state(ClientState(ClientState::State::TRANSFERRING_BOOK, int(i % 100)));
    const double emit_s = double(t.nsecsElapsed()) / 1e9;
    qint64 seen = 0;
    while (seen < n) {
        QMetaObject::invokeMethod(&counter, [&] { seen = counter.records; }, Qt::BlockingQueuedConnection);
        if (seen < n) QThread::msleep(1);
    }
    const double total_s = double(t.nsecsElapsed()) / 1e9;
    // The relay is the counter's child and goes with it, on its thread.
    QMetaObject::invokeMethod(&counter, [&] { qDeleteAll(counter.children()); }, Qt::BlockingQueuedConnection);
    receiver_thread.quit();
    receiver_thread.wait();
    std::printf("progress records (%s): %lld emitted in %.3f s (%.2f us each), all received after %.3f s\n",
                relay ? "relay" : "queued connection", static_cast<long long>(n), emit_s, emit_s * 1e6 / double(n),
                total_s);
}

}  // namespace

// bench_transfer [unlimited] [--runs N]
//   unlimited: only the unlimited transfer, once (for profiling).
//   --runs N:  rounds of (raw 64-byte copy, unlimited transfer), interleaved so
//              that a change in the machine's load touches both; medians are
//              compared (default 5).
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QByteArray book = book_bytes();
    const double mb = double(kBookSize) / 1e6;
    const QStringList args = app.arguments();
    if (args.contains(QStringLiteral("unlimited"))) {
        const TransferResult r = run_transfer(book, 0);
        std::printf("transfer, unlimited link: %s in %.3f s, %.2f MB/s\n", r.ok ? "ok" : "FAILED", r.seconds,
                    mb / r.seconds);
        return r.ok ? 0 : 1;
    }
    int runs = 5;
    if (const qsizetype i = args.indexOf(QStringLiteral("--runs")); i >= 0 && i + 1 < args.size())
        runs = std::max(1, args[i + 1].toInt());

    const double raw_big = raw_copy(book, 65536);
    std::printf("raw pty copy, 65536-byte writes: %.3f s, %.2f MB/s\n", raw_big, mb / raw_big);

    bool all_ok = true;
    std::vector<double> raw_rates, transfer_rates;
    TransferResult unlimited;
    for (int run = 0; run < runs; ++run) {
        const double raw_s = raw_copy(book, 64);
        unlimited = run_transfer(book, 0);
        all_ok = all_ok && unlimited.ok;
        raw_rates.push_back(mb / raw_s);
        transfer_rates.push_back(mb / unlimited.seconds);
        std::printf("round %d: raw pty copy, 64-byte writes: %.2f MB/s; transfer, unlimited link: %s, %.2f MB/s; "
                    "%lld progress records, last handled %.3f s after the end\n",
                    run + 1, raw_rates.back(), unlimited.ok ? "ok" : "FAILED", transfer_rates.back(),
                    static_cast<long long>(unlimited.records), unlimited.drain_seconds);
    }
    const double raw64 = median(raw_rates);
    const double rate = median(transfer_rates);
    std::printf("medians of %d rounds: raw copy %.2f MB/s, transfer %.2f MB/s = %.0f%% of the raw copy\n", runs, raw64,
                rate, 100.0 * rate / raw64);

    const TransferResult limited = run_transfer(book, 1000000);
    std::printf("transfer, link 1000000 B/s: %s in %.3f s, %.3f MB/s (%.1f%% of the link rate); "
                "%lld progress records, last handled %.3f s after the end\n",
                limited.ok ? "ok" : "FAILED", limited.seconds, mb / limited.seconds,
                100.0 * (mb / limited.seconds) / 1.0, static_cast<long long>(limited.records),
                limited.drain_seconds);

    progress_cost(3 + (kBookSize + 63) / 64, false);
    progress_cost(3 + (kBookSize + 63) / 64, true);
    return all_ok && limited.ok ? 0 : 1;
}
