// Picture conversion benchmark. For a book of large JPEG photos it measures
// (a) decoding every picture once at full size on one thread, (b) decoding
// every picture at the reduced JPEG scale on all cores, and (c) the whole
// picture conversion of the book (decode, resample, greyscale, dither, BMPs).
// Usage: bench_images [pictures=120] [width=3000] [height=2000]
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <QBuffer>
#include <QCoreApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QThread>
#include <QThreadPool>
#include <QtConcurrent>

#include "src/epub/images.h"

using namespace kiv;

namespace {

// Photo-like content: smooth colour fields, edges and sensor-like noise.
QByteArray make_photo(int w, int h, quint32 seed) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    const double phase = seed * 0.7;
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            const int noise = int(rng.bounded(26)) - 13;
            const int r = int(128 + 90 * std::sin(fx * 13 + phase + fy * 5)) + noise;
            const int g = int(120 + 80 * std::cos(fy * 11 - fx * 3 + phase)) + noise;
            const int b = int(200 * fx * fy + 30 * std::sin((fx + fy) * 40)) + noise;
            line[x] = qRgb(std::clamp(r, 0, 255), std::clamp(g, 0, 255), std::clamp(b, 0, 255));
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(90);
    writer.write(image);
    return bytes;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// CPU seconds used by the whole process so far (all threads).
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

// In-memory archive: content is handed out on demand, like the EPUB reader's.
class MemorySource : public ContentSource {
public:
    std::vector<QByteArray> pictures;
    QByteArray read(const QString &entry_name) const override {
        const int index = entry_name.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0).mid(3).toInt();
        return QByteArray(pictures[std::size_t(index) % pictures.size()].constData(),
                          pictures[std::size_t(index) % pictures.size()].size());  // a fresh copy
    }
};

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 120;
    const int width = argc > 2 ? std::atoi(argv[2]) : 3000;
    const int height = argc > 3 ? std::atoi(argv[3]) : 2000;
    const int distinct = std::min(count, 8);  // distinct photos, reused in turn

    auto source = std::make_shared<MemorySource>();
    for (int i = 0; i < distinct; ++i) source->pictures.push_back(make_photo(width, height, quint32(i + 1)));
    double average = 0;
    for (const auto &p : source->pictures) average += p.size();
    average /= distinct;
    std::printf("book: %d JPEG pictures of %dx%d, %.2f MB each on average; %d cores\n", count, width, height,
                average / 1e6, QThread::idealThreadCount());

    EpubBook book;
    for (int i = 0; i < count; ++i) {
        EpubItem item(QStringLiteral("img%1").arg(i), QStringLiteral("images/img%1.jpg").arg(i), "image/jpeg",
                      ItemKind::Image);
        item.set_lazy_content(source, QStringLiteral("OEBPS/images/img%1.jpg").arg(i));
        book.add_item(std::move(item));
    }
    const long rss_before = peak_rss_mb();

    // (a) full-size decoding, one thread.
    double cpu = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (const EpubItem &item : book.items()) {
        const QImage image = QImage::fromData(item.content());
        if (image.isNull()) return 1;
    }
    const double full_decode = seconds_since(start);
    const double full_decode_cpu = cpu_seconds() - cpu;

    // (b) reduced-scale decoding on all cores.
    const QSize target = fitted_image_size(QSize(width, height));
    QSize reduced(width, height);
    for (int m = 1; m <= 8; ++m) {
        reduced = QSize((width * m + 7) / 8, (height * m + 7) / 8);
        if (reduced.width() >= target.width() && reduced.height() >= target.height()) break;
    }
    cpu = cpu_seconds();
    start = std::chrono::steady_clock::now();
    QThreadPool pool;
    pool.setMaxThreadCount(QThread::idealThreadCount());
    QtConcurrent::blockingMap(&pool, book.items(), [reduced](const EpubItem &item) {
        const QByteArray bytes = item.content();
        QBuffer buffer;
        buffer.setData(bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        reader.setScaledSize(reduced);
        if (reader.read().isNull()) std::abort();
    });
    const double reduced_decode = seconds_since(start);
    const double reduced_decode_cpu = cpu_seconds() - cpu;

    // (c) the picture conversion of the whole book.
    cpu = cpu_seconds();
    start = std::chrono::steady_clock::now();
    const ProcessedImages out = process_epub_images(book);
    const double conversion = seconds_since(start);
    const double conversion_cpu = cpu_seconds() - cpu;
    if (out.items.size() != std::size_t(2 * count)) return 1;

    std::printf("                                        wall s    cpu s\n");
    std::printf("(a) full-size decode, 1 thread:      %8.3f %8.3f\n", full_decode, full_decode_cpu);
    std::printf("(b) reduced decode (%dx%d), all cores: %8.3f %8.3f\n", reduced.width(), reduced.height(),
                reduced_decode, reduced_decode_cpu);
    std::printf("(c) picture conversion of the book:  %8.3f %8.3f\n", conversion, conversion_cpu);
    std::printf("(c)/(b) = %.2f (target <= 1.5), (c)/(a) = %.2f (target <= 0.5)\n", conversion / reduced_decode,
                conversion / full_decode);
    std::printf("peak memory: %ld MB (%ld MB of it the generated pictures and set-up)\n", peak_rss_mb(), rss_before);
    return 0;
}
