// Whole book preparation benchmark: a text-heavy book (about 3 MB of XHTML in
// 200 chapters) and a photo book (large JPEGs spread over 40 chapters), each
// prepared once in a child process of its own so that its peak memory is
// measured alone.
// Usage: bench_prepare [pictures=120] [width=3000] [height=2000]
//        bench_prepare --prepare <book.epub>   (the measured child run)
//        bench_prepare --make-photo-book <book.epub> [pictures] [width] [height]
//                                              (only writes the photo book, for profiling)
#include <cstdio>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include "bench/support/bench_books.h"

using namespace kiv::bench;

namespace {

void report(const char *label, const PrepareFigures &f) {
    std::printf("%s: %s in %.3f s (%.3f s CPU), peak memory %.1f MB, output %lld bytes%s%s\n", label,
                f.ok ? "prepared" : "FAILED", f.seconds, f.cpu_seconds, f.peak_mb,
                static_cast<long long>(f.output_bytes), f.ok ? "" : ": ", qPrintable(f.reason));
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--prepare")) return prepare_child_main(args.mid(2));
    if (args.size() >= 3 && args[1] == QLatin1String("--make-photo-book")) {
        QTemporaryDir scratch;
        return make_book(args[2], scratch.path(), 40, 10, args.size() > 3 ? args[3].toInt() : 120,
                         args.size() > 4 ? args[4].toInt() : 3000, args.size() > 5 ? args[5].toInt() : 2000)
                   ? 0
                   : 1;
    }

    const int pictures = args.size() > 1 ? args[1].toInt() : 120;
    const int width = args.size() > 2 ? args[2].toInt() : 3000;
    const int height = args.size() > 3 ? args[3].toInt() : 2000;
    QTemporaryDir dir;
    bool ok = true;

    const QString text_book = dir.filePath("text.epub");
    if (!make_book(text_book, dir.path(), 200, 80, 0, 0, 0)) return 1;
    std::printf("text book: %.1f MB file\n", QFileInfo(text_book).size() / 1e6);
    const PrepareFigures text = prepare_in_child(text_book);
    report("text book (200 chapters)", text);
    ok = ok && text.ok;

    if (pictures > 0) {
        const QString photo_book = dir.filePath("photos.epub");
        if (!make_book(photo_book, dir.path(), 40, 10, pictures, width, height)) return 1;
        std::printf("photo book: %d JPEGs of %dx%d, %.1f MB file\n", pictures, width, height,
                    QFileInfo(photo_book).size() / 1e6);
        const PrepareFigures photos = prepare_in_child(photo_book);
        report("photo book", photos);
        ok = ok && photos.ok;
    }
    return ok ? 0 : 1;
}
