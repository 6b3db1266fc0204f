// Whole book preparation benchmark: a text-heavy book (about 3 MB of XHTML in
// 200 chapters) and a photo book (large JPEGs spread over 40 chapters). Every
// preparation runs in a child process of its own, so that its peak memory is
// measured alone; the parent also times the whole child process, start-up
// and exit included. With --against, the same books are prepared in
// interleaved rounds by another build's bench_prepare (any build whose
// bench_prepare answers "--prepare <book>"), so that a change in the
// machine's load touches both alike; medians are compared. For the photo
// book the decode floor runs in the same rounds: every JPEG read from the
// archive and decoded to grey at 1/8 on all cores, nothing else; the whole
// preparation process is compared with it. With --reference, the same rounds
// also run a script that does the same rewrite with the common Python stack
// (bench/reference_pipeline.py), timed as a whole process, and our whole
// process is set against it.
//
// Usage: bench_prepare [--runs N=3] [--threads N] [--against OTHER_BENCH_PREPARE]
//                      [--reference SCRIPT] [--text-only | --photo-only]
//                      [pictures=120] [width=3000] [height=2000]
//        bench_prepare --prepare <book.epub> [<out.epub> <out.json> [<memory limit MB>]] [--threads N]
//                                              (the measured child run)
//        bench_prepare --floor <book.epub> [--threads N]   (the decode floor's child run)
//        bench_prepare --make-photo-book <book.epub> [pictures] [width] [height]
//        bench_prepare --make-text-book <book.epub>
//                                              (only write a book, for profiling)
#include <algorithm>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include "bench/support/bench_books.h"
#include "bench/support/reference_run.h"

using namespace kiv::bench;

namespace {

struct Contender {
    QString label;
    QString program;
    std::vector<PrepareFigures> runs;
    bool floor = false;      // the decode floor, not a preparation
    bool reference = false;  // the reference script; `program` is the script
};

struct BenchBook {
    QString label;
    QString path;
    std::vector<Contender> contenders;
};

void print_summary(const BenchBook &book) {
    std::printf("\n%s (medians of %zu rounds; peak memory is the largest seen)\n", qPrintable(book.label),
                book.contenders.front().runs.size());
    std::printf("  %-28s %9s %9s %9s %9s %8s %12s\n", "build", "wall s", "CPU s", "process s", "peak MB", "threads",
                "output B");
    std::vector<double> walls, peaks;
    for (const Contender &c : book.contenders) {
        std::vector<double> wall, cpu, process;
        double peak = 0;
        int threads = 0;
        qint64 bytes = 0;
        int failed = 0;
        for (const PrepareFigures &f : c.runs) {
            if (!f.ok) {
                ++failed;
                continue;
            }
            wall.push_back(f.seconds);
            cpu.push_back(f.cpu_seconds);
            process.push_back(f.process_seconds);
            peak = std::max(peak, f.peak_mb);
            threads = f.threads;
            bytes = f.output_bytes;
        }
        walls.push_back(median(wall));
        peaks.push_back(peak);
        std::printf("  %-28s %9.3f %9.3f %9.3f %9s %8s %12lld%s\n", qPrintable(c.label), median(wall), median(cpu),
                    median(process), peak > 0 ? qPrintable(QString::number(peak, 'f', 1)) : "-",
                    threads > 0 ? qPrintable(QString::number(threads)) : "-", static_cast<long long>(bytes),
                    failed ? qPrintable(QStringLiteral("  (%1 runs FAILED)").arg(failed)) : "");
    }
    const auto process_of = [&](std::size_t i) {
        std::vector<double> process;
        for (const PrepareFigures &f : book.contenders[i].runs)
            if (f.ok) process.push_back(f.process_seconds);
        return median(process);
    };
    std::vector<std::size_t> builds;
    std::size_t floor = book.contenders.size(), reference = book.contenders.size();
    for (std::size_t i = 0; i < book.contenders.size(); ++i) {
        if (book.contenders[i].floor) floor = i;
        else if (book.contenders[i].reference) reference = i;
        else builds.push_back(i);
    }
    if (builds.size() == 2 && walls[builds[1]] > 0 && peaks[builds[1]] > 0)
        std::printf("  this build / other: wall %.0f %%, whole process %.0f %%, peak memory %+.0f %%\n",
                    100 * walls[builds[0]] / walls[builds[1]], 100 * process_of(builds[0]) / process_of(builds[1]),
                    100 * (peaks[builds[0]] / peaks[builds[1]] - 1));
    if (floor < book.contenders.size() && walls[floor] > 0) {
        for (const std::size_t i : builds)
            std::printf("  %s, whole process / decode floor: %.3f (floor's decoding alone), %.3f (floor's whole "
                        "process)\n",
                        qPrintable(book.contenders[i].label), process_of(i) / walls[floor],
                        process_of(i) / process_of(floor));
    }
    if (reference < book.contenders.size()) {
        const double theirs = process_of(reference);
        for (const std::size_t i : builds) {
            const double ours = process_of(i);
            if (theirs > 0 && ours > 0)
                std::printf("  %s, whole process: reference / ours = %.1fx\n", qPrintable(book.contenders[i].label),
                            theirs / ours);
            else
                std::printf("  %s, whole process: reference / ours not known (no run succeeded)\n",
                            qPrintable(book.contenders[i].label));
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--prepare")) return prepare_child_main(args.mid(2));
    if (args.size() >= 3 && args[1] == QLatin1String("--floor")) return floor_child_main(args.mid(2));
    if (args.size() >= 3 && args[1] == QLatin1String("--make-photo-book")) {
        QTemporaryDir scratch;
        return make_book(args[2], scratch.path(), 40, 10, args.size() > 3 ? args[3].toInt() : 120,
                         args.size() > 4 ? args[4].toInt() : 3000, args.size() > 5 ? args[5].toInt() : 2000)
                   ? 0
                   : 1;
    }
    if (args.size() >= 3 && args[1] == QLatin1String("--make-text-book")) {
        QTemporaryDir scratch;
        return make_book(args[2], scratch.path(), 200, 80, 0, 0, 0) ? 0 : 1;
    }

    int rounds = 3;
    int threads = 0;
    QString against, reference;
    bool text = true, photos = true;
    QStringList positional;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) rounds = std::max(1, args[++i].toInt());
        else if (args[i] == QLatin1String("--threads") && i + 1 < args.size()) threads = args[++i].toInt();
        else if (args[i] == QLatin1String("--against") && i + 1 < args.size()) against = args[++i];
        else if (args[i] == QLatin1String("--reference") && i + 1 < args.size()) reference = args[++i];
        else if (args[i] == QLatin1String("--text-only")) photos = false;
        else if (args[i] == QLatin1String("--photo-only")) text = false;
        else positional << args[i];
    }
    if (!against.isEmpty() && !QFileInfo(against).isExecutable()) {
        std::fprintf(stderr, "bench_prepare: %s is not an executable\n", qPrintable(against));
        return 2;
    }
    if (!reference.isEmpty()) {
        const QString why = reference_unavailable(reference);
        if (!why.isEmpty()) {
            std::printf("reference pipeline left out: %s (%s)\n", qPrintable(why), kReferenceModulesHint);
            reference.clear();
        }
    }
    const int pictures = positional.size() > 0 ? positional[0].toInt() : 120;
    const int width = positional.size() > 1 ? positional[1].toInt() : 3000;
    const int height = positional.size() > 2 ? positional[2].toInt() : 2000;

    QTemporaryDir dir;
    std::vector<BenchBook> books;
    if (text) {
        BenchBook b{QStringLiteral("text book (200 chapters)"), dir.filePath("text.epub"), {}};
        if (!make_book(b.path, dir.path(), 200, 80, 0, 0, 0)) return 1;
        std::printf("text book: %.1f MB file\n", QFileInfo(b.path).size() / 1e6);
        books.push_back(b);
    }
    if (photos && pictures > 0) {
        BenchBook b{QStringLiteral("photo book"), dir.filePath("photos.epub"), {}};
        if (!make_book(b.path, dir.path(), 40, 10, pictures, width, height)) return 1;
        std::printf("photo book: %d JPEGs of %dx%d, %.1f MB file\n", pictures, width, height,
                    QFileInfo(b.path).size() / 1e6);
        books.push_back(b);
    }
    std::printf("%d cores; threads asked for: %s; %d rounds%s%s%s%s\n", QThread::idealThreadCount(),
                threads > 0 ? qPrintable(QString::number(threads)) : "all cores", rounds,
                against.isEmpty() ? "" : ", interleaved with ", qPrintable(against),
                reference.isEmpty() ? "" : ", with the reference pipeline ", qPrintable(reference));
    for (BenchBook &b : books) {
        b.contenders.push_back({QStringLiteral("this build"), QCoreApplication::applicationFilePath(), {}});
        if (!against.isEmpty()) b.contenders.push_back({QStringLiteral("other build (--against)"), against, {}});
        if (!reference.isEmpty())
            b.contenders.push_back({QStringLiteral("reference (Python, 1 thread)"), reference, {}, false, true});
        if (b.label == QLatin1String("photo book"))
            b.contenders.push_back({QStringLiteral("decode floor (1/8, grey)"), QCoreApplication::applicationFilePath(), {}, true});
    }

    bool ok = true;
    for (int round = 0; round < rounds; ++round) {
        for (BenchBook &b : books) {
            // Alternate who goes first, so that neither always runs on a warmer machine.
            const std::size_t n = b.contenders.size();
            for (std::size_t k = 0; k < n; ++k) {
                Contender &c = b.contenders[(k + std::size_t(round)) % n];
                ChildOptions options;
                options.program = c.program;
                options.threads = threads;
                options.floor = c.floor;
                const PrepareFigures f = c.reference ? reference_in_child(b.path, c.program)
                                                     : prepare_in_child(b.path, options);
                c.runs.push_back(f);
                ok = ok && f.ok;
                std::printf("round %d, %s, %s: %s %.3f s wall, %.3f s CPU, %.3f s process, %.1f MB%s%s\n", round + 1,
                            qPrintable(b.label), qPrintable(c.label), f.ok ? "prepared in" : "FAILED", f.seconds,
                            f.cpu_seconds, f.process_seconds, f.peak_mb, f.ok ? "" : ": ", qPrintable(f.reason));
                std::fflush(stdout);
            }
        }
    }
    for (const BenchBook &b : books) print_summary(b);
    return ok ? 0 : 1;
}
