// Pipelined batches: five generated books with pictures sent through the
// upload queue to the simulator on a link limited to 1 000 000 bytes/s, next
// to the same books' transfers alone (prepared beforehand, sent one after
// another) and the first book's preparation alone. With the next book
// prepared while one is on the wire, the batch should take about the first
// preparation plus the transfers: the goal is at most 1.1 times the sum of
// the transfers plus the first preparation.
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include "bench/support/bench_books.h"
#include "src/upload/book_queue.h"
#include "src/upload/upload_words.h"

using namespace kiv;

namespace {

// Number of generated books; main exits with 0 only when the batch summary reports this many sent.
constexpr int kBooks = 5;
// Link cap in bytes per second, passed to the simulator as --rate and echoed in the report.
constexpr qint64 kRate = 1000000;

// Polls every 5 ms and pumps the main thread's event loop between polls; returns false once more
// than timeout_ms has passed without CONNECTED, so 15000 allows roughly 3000 polls.
bool wait_connected(const Client &client, int timeout_ms) {
    QElapsedTimer t;
    t.start();
    while (client.state() != ClientState::State::CONNECTED) {
        if (t.elapsed() > timeout_ms) return false;
        QCoreApplication::processEvents();
        QThread::msleep(5);
    }
    return true;
}

}  // namespace

// bench_queue [pictures per book] [width] [height]
int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // toInt gives 0 for a non-numeric argument, so only a missing argument falls back to the
    // default.
    const int pictures = args.size() > 1 ? args[1].toInt() : 24;
    const int width = args.size() > 2 ? args[2].toInt() : 800;
    const int height = args.size() > 3 ? args[3].toInt() : 600;

    QTemporaryDir dir;
    QStringList books;
    for (int i = 0; i < kBooks; ++i) {
        const QString path = dir.filePath(QStringLiteral("book%1.epub").arg(i + 1));
        // Books differ so the transfers are not identical: 6 chapters each, with 60, 70, 80, 90
        // and 100 paragraphs, and picture widths 800, 808, 816, 824 and 832 at the default width.
        // The photos are written into dir as scratch files.
        if (!bench::make_book(path, dir.path(), 6, 60 + 10 * i, pictures, width + 8 * i, height)) {
            std::fprintf(stderr, "could not generate %s\n", qPrintable(path));
            return 1;
        }
        books << path;
    }

    // Path the simulator serves and the client opens; it lives in the temporary folder, so nothing
    // outlives the run.
    const QString link = dir.filePath(QStringLiteral("kiv-reader"));
    QProcess sim;
    sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    sim.start(QCoreApplication::applicationDirPath() + QStringLiteral("/kiv-device-sim"),
              {QStringLiteral("--link"), link, QStringLiteral("--store"), dir.filePath(QStringLiteral("store")),
               QStringLiteral("--rate"), QString::number(kRate), QStringLiteral("--restart-ms"), QStringLiteral("300")});
    QDir().mkpath(dir.filePath(QStringLiteral("store")));
    QThread thread;
    // Heap-allocated because it is moved to the worker thread; it is released by deleteLater only
    // after stop has finished.
    auto *owned = new Client(link);
    Client &client = *owned;
    client.moveToThread(&thread);
    // start runs on the worker thread, once that thread's event loop begins.
    QObject::connect(&thread, &QThread::started, &client, &Client::start);
    thread.start();
    if (!wait_connected(client, 15000)) {
        std::fprintf(stderr, "the simulator did not connect\n");
        return 1;
    }

    // Each book prepared alone, then each transfer alone.
    std::vector<std::unique_ptr<PreparedBook>> prepared;
    // first_prep keeps only the first book's preparation time, because the goal assumes every
    // later preparation overlaps a transfer already on the wire.
    double first_prep = 0, prep_sum = 0, transfer_sum = 0;
    qint64 bytes = 0;
    for (const QString &path : books) {
        QElapsedTimer t;
        t.start();
        // All preparation is done here, before any transfer, so the transfer timings below contain
        // no preparation work.
        prepared.push_back(prepare_chosen_book(check_chosen_book(path)));
        const double s = double(t.nsecsElapsed()) / 1e9;
        if (prepared.back()->failure) {
            std::fprintf(stderr, "preparing %s failed\n", qPrintable(path));
            return 1;
        }
        if (prepared.size() == 1) first_prep = s;
        prep_sum += s;
        // Total bytes of the five prepared books, printed as the amount sent in each round.
        bytes += prepared.back()->result.book_bytes;
    }
    for (auto &book : prepared) {
        QElapsedTimer t;
        t.start();
        // Each prepared book is sent and timed on its own, one after another; transfer_sum is the
        // sequential baseline.
        const auto failure = send_prepared_book(*book, client);
        transfer_sum += double(t.nsecsElapsed()) / 1e9;
        if (failure) {
            std::fprintf(stderr, "a transfer alone failed: %s\n", qPrintable(cause_text(*failure)));
            return 1;
        }
    }

    // The batch.
    bool finished = false;
    BatchSummary summary;
    double batch = 0;
    {
        // Scoped, so the queue is destroyed before the client is stopped at the end.
        BookQueue queue(client, QueueSettings{});
        // The lambda captures summary and finished by reference, with app as its context, so it
        // runs on the main thread inside the wait loop below.
        QObject::connect(&queue, &BookQueue::batch_finished, &app, [&](const BatchSummary &s) {
            summary = s;
            finished = true;
        });
        QElapsedTimer t;
        t.start();
        queue.add(books);
        while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        batch = double(t.nsecsElapsed()) / 1e9;
    }
    // Example: transfers of 10 s in all and a first preparation of 2 s give a goal of 1.1 × 10 + 2
    // = 13 s.
    const double goal = 1.1 * transfer_sum + first_prep;

    std::printf("%d books, %lld bytes sent per round, link %lld B/s\n", kBooks, static_cast<long long>(bytes),
                static_cast<long long>(kRate));
    std::printf("preparation alone: first %.2f s, all %.2f s; transfers alone: %.2f s in all\n", first_prep, prep_sum,
                transfer_sum);
    std::printf("batch through the queue: %.2f s (%s) = %.3f x (transfers + first preparation); "
                "without pipelining it would be about %.2f s\n",
                batch, qPrintable(summary.text()), batch / (transfer_sum + first_prep), prep_sum + transfer_sum);
    std::printf("goal: at most 1.1 x transfers + first preparation = %.2f s: %s\n", goal,
                batch <= goal ? "met" : "MISSED");

    // Shutdown order: stop the client and wait for it, schedule its deletion, end its thread, then
    // stop the simulator.
    client.stop(true).waitForFinished();
    owned->deleteLater();
    thread.quit();
    thread.wait();
    sim.terminate();
    sim.waitForFinished(3000);
    // The exit code depends only on every book being sent; a missed time goal is reported but does
    // not fail the run.
    return summary.sent == kBooks ? 0 : 1;
}
