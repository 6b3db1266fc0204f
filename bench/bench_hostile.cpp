// Hostile books at the sizes of the reports that found their faults
// (decompression bombs, archive tricks, exploding XML, deep and long
// documents, very many chapters and entries, large pictures), each prepared
// once in a child process of its own: time, CPU time and peak memory per
// case, the outcome (refused with its message, or prepared with every text
// checked), and whether the case stayed within 10 s and 500 MB. --threads
// gives the preparation that many workers, as a machine with that many cores
// would.
// Usage: bench_hostile [--small] [--threads N] [--timeout S] [--memory-limit MB] [name filter]
//        bench_hostile [--small] --write <name filter> <book.epub>
//                                      (only writes the first matching book, for profiling)
//        bench_hostile --prepare ...   (the measured child run)
#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include "bench/support/bench_books.h"
#include "bench/support/hostile_books.h"

using namespace kiv::bench;

namespace {

constexpr double kTimeBound = 10.0;   // seconds per book
constexpr double kMemoryBound = 500;  // MB peak per book

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--prepare")) return prepare_child_main(args.mid(2));

    bool full_size = true;
    ChildOptions options;
    options.timeout_seconds = 120;
    options.memory_limit_mb = 4096;
    QString filter;
    QString write_to;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--small")) full_size = false;
        else if (args[i] == QLatin1String("--write") && i + 2 < args.size()) {
            filter = args[++i];
            write_to = args[++i];
        }
        else if (args[i] == QLatin1String("--threads") && i + 1 < args.size()) options.threads = args[++i].toInt();
        else if (args[i] == QLatin1String("--timeout") && i + 1 < args.size()) options.timeout_seconds = args[++i].toInt();
        else if (args[i] == QLatin1String("--memory-limit") && i + 1 < args.size()) options.memory_limit_mb = args[++i].toInt();
        else filter = args[i];
    }

    QTemporaryDir dir;
    if (!write_to.isEmpty()) {
        for (const HostileCase &c : hostile_cases(full_size, dir.path()))
            if (c.name.contains(filter, Qt::CaseInsensitive)) return c.write(write_to) ? 0 : 1;
        return 1;
    }
    int wrong = 0;
    int outside = 0;
    std::printf("%-56s %9s %8s %8s %9s  %s\n", "case", "book MB", "wall s", "cpu s", "peak MB", "outcome");
    for (const HostileCase &c : hostile_cases(full_size, dir.path())) {
        if (!filter.isEmpty() && !c.name.contains(filter, Qt::CaseInsensitive)) continue;
        const QString book = dir.filePath(QStringLiteral("book.epub"));
        if (!c.write(book)) {
            std::printf("%-56s could not be written\n", qPrintable(c.name));
            ++wrong;
            continue;
        }
        options.out_epub = dir.filePath(QStringLiteral("out.epub"));
        options.out_json = dir.filePath(QStringLiteral("out.json"));
        QFile::remove(options.out_epub);
        QFile::remove(options.out_json);
        const PrepareFigures f = prepare_in_child(book, options);

        QString outcome;
        bool right = false;
        if (!f.ended) {
            outcome = f.reason;
        } else if (f.ok) {
            const QStringList faults = prepared_book_faults(book, options.out_epub, options.out_json, c.must_not_leak);
            outcome = faults.isEmpty() ? QStringLiteral("prepared, every text present")
                                       : QStringLiteral("prepared with faults: ") + faults.join(QStringLiteral("; "));
            right = c.outcome == Outcome::Prepared && faults.isEmpty();
        } else {
            outcome = QStringLiteral("refused: ") + f.reason;
            right = c.outcome == Outcome::Refused && f.reason.startsWith(QLatin1String("Error:")) &&
                    f.reason.contains(c.message_mentions);
        }
        const bool within = f.ended && f.seconds <= kTimeBound && f.peak_mb <= kMemoryBound;
        wrong += right ? 0 : 1;
        outside += within ? 0 : 1;
        std::printf("%-56s %9.1f %8.2f %8.2f %9.1f  %s%s%s\n", qPrintable(c.name), QFileInfo(book).size() / 1e6,
                    f.seconds, f.cpu_seconds, f.peak_mb, right ? "" : "UNEXPECTED ", within ? "" : "OUT OF BOUNDS ",
                    qPrintable(outcome.left(300)));
        std::fflush(stdout);
        QFile::remove(book);
    }
    std::printf("%d case(s) with an unexpected outcome, %d outside %.0f s / %.0f MB\n", wrong, outside, kTimeBound,
                kMemoryBound);
    return wrong == 0 ? 0 : 1;
}
