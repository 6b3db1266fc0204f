// Picture benchmark on a generated photo book (JPEGs of 3000x2000, quality 90,
// in 40 chapters, deflated in the archive as common producers write them).
// In one run it measures
//   (a) decoding every picture once at full size on one thread,
//   (b) decoding every picture at the reduced JPEG (DCT) scale on all cores,
//   (c) the whole preparation of the book (read, convert, clean, write),
// and, for reference, (c') the picture conversion alone on pictures in memory.
// (a) and (b) decode the pictures' bytes from memory; (c) runs in a child
// process, so that its peak memory is its own.
// Usage: bench_images [pictures=120] [width=3000] [height=2000] [--runs N=3]
//        bench_images --prepare <book.epub>   (the measured child run)
#include <algorithm>
#include <cstdio>
#include <vector>
#include <map>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include "bench/support/bench_books.h"
#include "src/epub/epub_reader.h"
#include "src/epub/image_ops.h"
#include "src/epub/images.h"

using namespace kiv;
using namespace kiv::bench;

namespace {

// Picture bytes held in memory, handed out like the archive's content.
class MemorySource : public ContentSource {
public:
    std::map<QString, QByteArray> pictures;
    QByteArray read(const QString &entry_name) const override { return pictures.at(entry_name); }
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--prepare")) return prepare_child_main(args.mid(2));
    int rounds = 3;
    QStringList positional;
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--runs") && i + 1 < args.size()) rounds = std::max(1, args[++i].toInt());
        else positional << args[i];
    }
    const int count = positional.size() > 0 ? positional[0].toInt() : 120;
    const int width = positional.size() > 1 ? positional[1].toInt() : 3000;
    const int height = positional.size() > 2 ? positional[2].toInt() : 2000;

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("photos.epub"));
    if (!make_book(path, dir.path(), 40, 10, count, width, height)) return 1;

    // The pictures' bytes, read once through the project's own reader.
    auto source = std::make_shared<MemorySource>();
    EpubBook pictures;
    qint64 total = 0;
    const double read_cpu_start = cpu_seconds();
    const auto read_start = std::chrono::steady_clock::now();
    {
        const EpubBook book = read_epub(path);
        for (const EpubItem &item : book.items()) {
            if (item.kind != ItemKind::Image) continue;
            const QByteArray bytes = item.content();
            total += bytes.size();
            const QString key = item.file_name;
            source->pictures[key] = bytes;
            EpubItem copy(item.id, item.file_name, item.media_type, ItemKind::Image);
            copy.set_lazy_content(source, key);
            pictures.add_item(std::move(copy));
        }
    }
    const double read_seconds = seconds_since(read_start);
    const double read_cpu = cpu_seconds() - read_cpu_start;
    const int n = int(pictures.items().size());
    if (n != count) return 1;
    std::printf("book: %d JPEG pictures of %dx%d, %.2f MB each on average, %.1f MB file; %d cores\n", n, width, height,
                double(total) / n / 1e6, QFileInfo(path).size() / 1e6, QThread::idealThreadCount());

    // (a) full-size decoding, one thread.
    double cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (const EpubItem &item : pictures.items()) {
        if (decode_over_white(item.content()).image.is_null()) return 1;
    }
    const double full_decode = seconds_since(start);
    const double full_decode_cpu = cpu_seconds() - cpu;

    // (b) reduced-scale decoding on all cores, as the conversion decodes: at the
    // smallest M/8 scale that keeps twice the fitted size.
    const PixelImage first = decode_over_white(pictures.items().front().content(), MAX_EPUB_IMAGE_SIZE).image;
    const QSize reduced(first.width(), first.height());
    // (b), (c') and (c) in interleaved rounds, so that a change in the
    // machine's load touches all three; the medians are compared.
    std::vector<double> reduced_runs, reduced_cpu_runs, conversion_runs, conversion_cpu_runs, whole_runs, whole_cpu_runs;
    double whole_peak = 0;
    for (int round = 0; round < rounds; ++round) {
        cpu = cpu_seconds();
        start = std::chrono::steady_clock::now();
        QThreadPool pool;
        pool.setMaxThreadCount(QThread::idealThreadCount());
        QtConcurrent::blockingMap(&pool, pictures.items(), [](const EpubItem &item) {
            if (decode_over_white(item.content(), MAX_EPUB_IMAGE_SIZE).image.is_null()) std::abort();
        });
        reduced_runs.push_back(seconds_since(start));
        reduced_cpu_runs.push_back(cpu_seconds() - cpu);

        cpu = cpu_seconds();
        start = std::chrono::steady_clock::now();
        const ProcessedImages out = process_epub_images(pictures);
        conversion_runs.push_back(seconds_since(start));
        conversion_cpu_runs.push_back(cpu_seconds() - cpu);
        if (out.items.size() != std::size_t(2 * n)) return 1;

        const PrepareFigures whole = prepare_in_child(path);
        if (!whole.ok) {
            std::printf("preparation FAILED: %s\n", qPrintable(whole.reason));
            return 1;
        }
        whole_runs.push_back(whole.seconds);
        whole_cpu_runs.push_back(whole.cpu_seconds);
        whole_peak = std::max(whole_peak, whole.peak_mb);
        std::printf("round %d: (b) %.3f s, (c') %.3f s, (c) %.3f s, (c)/(b) = %.2f\n", round + 1, reduced_runs.back(),
                    conversion_runs.back(), whole_runs.back(), whole_runs.back() / reduced_runs.back());
    }
    const double reduced_decode = median(reduced_runs), conversion = median(conversion_runs),
                 whole_seconds = median(whole_runs);

    std::printf("medians of %d rounds (a: one run)       wall s    cpu s\n", rounds);
    std::printf("(a) full-size decode, 1 thread:        %8.3f %8.3f\n", full_decode, full_decode_cpu);
    std::printf("(b) reduced decode (%dx%d), all cores:%8.3f %8.3f\n", reduced.width(), reduced.height(),
                reduced_decode, median(reduced_cpu_runs));
    std::printf("(c) whole preparation of the book:     %8.3f %8.3f  peak memory %.0f MB\n", whole_seconds,
                median(whole_cpu_runs), whole_peak);
    std::printf("reading the pictures from the archive, 1 thread: %.3f s (%.3f s CPU)\n", read_seconds, read_cpu);
    std::printf("(c') picture conversion alone:         %8.3f %8.3f\n", conversion, median(conversion_cpu_runs));
    std::printf("(c)/(b) = %.2f (target <= 1.5), (c)/(a) = %.2f (target <= 0.5)\n", whole_seconds / reduced_decode,
                whole_seconds / full_decode);
    std::printf("(c')/(b) = %.2f, (c')/(a) = %.2f\n", conversion / reduced_decode, conversion / full_decode);
    return 0;
}
