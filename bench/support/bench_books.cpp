/*
 * Generates benchmark EPUB books and runs preparation timings in a child process. make_book writes
 * each chapter as XHTML, writes each picture as a JPEG from make_photo, and adds the package files
 * through libzip. make_png and the timing helpers (median, seconds_since, cpu_seconds,
 * peak_rss_mb) serve the benchmarks. The parent calls prepare_in_child or floor_in_child, which
 * runs a program with --prepare or --floor. That child runs prepare_child_main or floor_child_main
 * and ends its output with one figures line: ok flag, wall seconds, CPU seconds, peak MB, output
 * bytes, "threads=N", message. The printf formats in the children and the parser in
 * prepare_in_child must keep that field order in step.
 */
#include "bench/support/bench_books.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <png.h>
#include <turbojpeg.h>
#include <zip.h>

#include "src/base/parallel.h"
#include "src/epub/epub_reader.h"
#include "src/epub/process.h"
#include "src/upload/upload_words.h"

namespace kiv::bench {

// Same seed, same bytes. Smooth sine and cosine gradients with per-pixel noise give data that
// compresses like a photograph. Returns an empty array if compression fails.
QByteArray make_photo(int w, int h, quint32 seed) {
    std::vector<unsigned char> rgb(std::size_t(w) * std::size_t(h) * 3);
    QRandomGenerator rng(seed);
    const double phase = seed * 0.7;
    for (int y = 0; y < h; ++y) {
        unsigned char *line = rgb.data() + std::size_t(y) * std::size_t(w) * 3;
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            // bounded(26) yields 0..25, so the noise lies in -13..12 and is shared by all three
            // channels of a pixel.
            const int noise = int(rng.bounded(26)) - 13;
            const int r = int(128 + 90 * std::sin(fx * 13 + phase + fy * 5)) + noise;
            const int g = int(120 + 80 * std::cos(fy * 11 - fx * 3 + phase)) + noise;
            const int b = int(200 * fx * fy + 30 * std::sin((fx + fy) * 40)) + noise;
            line[3 * x] = static_cast<unsigned char>(std::clamp(r, 0, 255));
            line[3 * x + 1] = static_cast<unsigned char>(std::clamp(g, 0, 255));
            line[3 * x + 2] = static_cast<unsigned char>(std::clamp(b, 0, 255));
        }
    }
    // Baseline, 4:2:0, quality 90: what common cameras and producers write.
    tjhandle handle = tjInitCompress();
    unsigned char *jpeg = nullptr;
    unsigned long size = 0;
    QByteArray bytes;
    // A pitch of 0 tells turbojpeg the rows are packed at w × 3 bytes, which matches the rgb
    // buffer.
    if (handle && tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0) == 0)
        bytes = QByteArray(reinterpret_cast<const char *>(jpeg), qsizetype(size));
    // The compressed buffer belongs to turbojpeg; its bytes were copied into the QByteArray before
    // it is freed.
    tjFree(jpeg);
    if (handle) tjDestroy(handle);
    return bytes;
}

namespace {

// libpng write callback: appends each chunk to the QByteArray that make_png registered as the io
// pointer.
extern "C" void append_png_bytes(png_structp png, png_bytep data, size_t length) {
    static_cast<QByteArray *>(png_get_io_ptr(png))->append(reinterpret_cast<const char *>(data), qsizetype(length));
}

// Output goes straight into memory, so there is nothing to flush.
extern "C" void flush_png_bytes(png_structp) {}

// libpng reports errors by longjmp: this holds nothing that needs destroying.
bool write_png_rows(png_structp png, png_infop info, int w, int h, quint32 seed, png_byte *row) {
    // On a libpng error, control returns here from the longjmp and the function reports false; the
    // row buffer belongs to the caller.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Lowest zlib level, for speed.
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Red ramps across the width, green down the height, and blue steps every 64 pixels,
            // offset by the seed. At x = 400 and w = 800, red is 400 × 255 / 800 = 127.
            row[3 * std::size_t(x)] = png_byte(x * 255 / w);
            row[3 * std::size_t(x) + 1] = png_byte(y * 255 / h);
            row[3 * std::size_t(x) + 2] = png_byte((x / 64 + y / 64 + seed * 37) % 256);
        }
        png_write_row(png, row);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

// Returns an empty array if either libpng struct cannot be created or a write fails.
// png_destroy_write_struct releases whichever structs were created.
QByteArray make_png(int w, int h, quint32 seed) {
    QByteArray bytes;
    std::vector<png_byte> row(std::size_t(w) * 3);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    bool written = false;
    if (info) {
        png_set_write_fn(png, &bytes, append_png_bytes, flush_png_bytes);
        written = write_png_rows(png, info, w, h, seed, row.data());
    }
    png_destroy_write_struct(&png, &info);
    return written ? bytes : QByteArray();
}

namespace {

// Paragraphs 0, 17, 34 and so on get the class "note hidden", the rest "text". Each picture is
// appended as an img pointing into ../images/.
QByteArray chapter(int index, int paragraphs, const QStringList &pictures) {
    QByteArray body;
    for (int p = 0; p < paragraphs; ++p)
        body += "<p class=\"" + QByteArray(p % 17 == 0 ? "note hidden" : "text") + "\">Paragraph " +
                QByteArray::number(p) +
                " of a long chapter with some \xEF\xAC\x81ne ligatures, <em>emphasis</em> and "
                "<a href=\"#x\">links</a> to make the parser work for its living.</p>\n";
    for (const QString &pic : pictures) body += "<p><img src=\"../images/" + pic.toUtf8() + "\" alt=\"photo\"/></p>\n";
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
           "<head><title>Chapter " + QByteArray::number(index) + "</title></head><body><h1>Chapter " +
           QByteArray::number(index) + "</h1>\n" + body + "</body></html>";
}

}  // namespace

// libzip reads buffer and file sources only at zip_close, so every buffer stays alive in keep
// until then. The photo files are left in the scratch folder, which must exist.
bool make_book(const QString &path, const QString &scratch, int chapters, int paragraphs, int pictures, int w,
               int h) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return false;
    std::vector<QByteArray> keep;
    // Exactly the number of add calls: two before the chapters, one per chapter, and two after.
    keep.reserve(chapters + 4);
    auto add = [&](const char *name, QByteArray data) {
        keep.push_back(std::move(data));
        zip_source_t *src = zip_source_buffer(zip, keep.back().constData(), keep.back().size(), 0);
        const zip_int64_t i = zip_file_add(zip, name, src, ZIP_FL_ENC_UTF_8);
        // The mimetype entry is stored uncompressed, as EPUB readers expect of it.
        if (std::string(name) == "mimetype") zip_set_file_compression(zip, i, ZIP_CM_STORE, 0);
    };
    add("mimetype", "application/epub+zip");
    add("META-INF/container.xml",
        "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
        "</rootfiles></container>");
    QByteArray manifest, spine, nav;
    for (int c = 0; c < chapters; ++c) {
        QStringList pics;
        // Pictures are dealt round-robin: picture p goes to chapter p % chapters, so with 24
        // pictures and 6 chapters, chapter 0 gets photos 0, 6, 12 and 18.
        for (int p = c; p < pictures; p += chapters) pics << QStringLiteral("photo%1.jpg").arg(p);
        const QByteArray name = "text/ch" + QByteArray::number(c) + ".xhtml";
        add(("OEBPS/" + name).constData(), chapter(c, paragraphs, pics));
        manifest += "<item id=\"ch" + QByteArray::number(c) + "\" href=\"" + name +
                    "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"ch" + QByteArray::number(c) + "\"/>";
        nav += "<li><a href=\"" + name + "\">Chapter " + QByteArray::number(c) + "</a></li>";
    }
    for (int p = 0; p < pictures; ++p) {
        const QString file = scratch + QStringLiteral("/photo%1.jpg").arg(p);
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly)) return false;
        // Seeds start at 1, so each photo differs; the same count and size always give the same
        // files.
        f.write(make_photo(w, h, quint32(p + 1)));
        f.close();
        zip_source_t *src = zip_source_file(zip, QFile::encodeName(file).constData(), 0, -1);
        zip_file_add(zip, QStringLiteral("OEBPS/images/photo%1.jpg").arg(p).toUtf8().constData(), src, 0);
        manifest += "<item id=\"photo" + QByteArray::number(p) + "\" href=\"images/photo" + QByteArray::number(p) +
                    ".jpg\" media-type=\"image/jpeg\"/>";
    }
    add("OEBPS/nav.xhtml",
        "<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
        "<head><title>nav</title></head><body><nav epub:type=\"toc\"><ol>" + nav + "</ol></nav></body></html>");
    add("OEBPS/content.opf",
        "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"id\">bench</dc:identifier>"
        "<dc:title>Bench</dc:title><dc:language>en</dc:language></metadata><manifest>"
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>" + manifest +
        "</manifest><spine>" + spine + "</spine></package>");
    // The archive is written here; any source that cannot be read makes this fail.
    return zip_close(zip) == 0;
}

// Takes a copy, so the caller's order is kept. An even count gives the upper middle, so {1, 2, 3,
// 4} gives 3; an empty vector gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// User plus system CPU time of this process, combining whole seconds and microseconds separately.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double peak_rss_mb() {
    // VmHWM belongs to this program's own memory; getrusage's figure would
    // carry over the parent's size from before the child was started.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            // The value after "VmHWM:" is in kB, so 204800 gives 200.0 MB.
            if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Fallback when /proc cannot be read; on Linux ru_maxrss is in kB as well.
    return usage.ru_maxrss / 1024.0;
}

int prepare_child_main(const QStringList &args) {
    // <book> [<out.epub> <out.json> <memory limit MB>] [--threads N]
    QStringList positional;
    PrepareOptions options;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // --threads takes the next argument wherever it appears; every other argument is
        // positional.
        if (args[i] == QLatin1String("--threads") && i + 1 < args.size()) options.threads = args[++i].toInt();
        else positional << args[i];
    }
    // Exit 2, without a figures line, when no book is given.
    if (positional.isEmpty()) return 2;
    if (positional.size() >= 4 && positional[3].toInt() > 0) {
        // The limit is in MB and caps the address space: 512 gives 536870912 bytes.
        const rlim_t bytes = rlim_t(positional[3].toLongLong()) * 1024 * 1024;
        const rlimit limit{bytes, bytes};
        setrlimit(RLIMIT_AS, &limit);
    }
    QTemporaryDir out;
    // An empty placeholder, as prepare_in_child passes when only a memory limit is given, falls
    // back to the temporary folder.
    const QString out_epub = !positional.value(1).isEmpty() ? positional[1] : out.filePath("out.epub");
    const QString out_json = !positional.value(2).isEmpty() ? positional[2] : out.filePath("out.json");
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const PrepareResult result = prepare_book(positional[0], out_epub, out_json, options);
    const double seconds = seconds_since(start);
    // One last line for the parent: ok, wall, cpu, peak MB, output bytes, "threads=N", message.
    std::printf("\n%d %.6f %.6f %.1f %lld threads=%d %s\n", result.ok() ? 1 : 0, seconds, cpu_seconds() - cpu,
                peak_rss_mb(), static_cast<long long>(QFileInfo(out_epub).size()), worker_threads(options),
                result.ok() ? "" : qPrintable(preparation_failure_message(result)));
    return result.ok() ? 0 : 1;
}

// Lower bound for preparation: it only decodes each JPEG in the book to grey at one eighth of its
// size, in parallel, and writes no output, so its output-bytes field is 0.
int floor_child_main(const QStringList &args) {
    // <book> [--threads N]
    int threads = 0;
    QString book;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--threads") && i + 1 < args.size()) threads = args[++i].toInt();
        else book = args[i];
    }
    const double cpu = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::atomic<int> failed{0};
    int workers = worker_count(threads);
    try {
        const EpubBook epub = read_epub(book);
        std::vector<const EpubItem *> jpegs;
        for (const EpubItem &item : epub.items())
            if (item.media_type == QLatin1String("image/jpeg")) jpegs.push_back(&item);
        parallel_for(jpegs.size(), threads, [&](std::size_t i) {
            // Read from the archive as the preparation reads it: once, where the bytes lie.
            jpegs[i]->with_content([&](const std::uint8_t *bytes, std::size_t length) {
                tjhandle handle = tjInitDecompress();
                int w = 0, h = 0, subsampling = 0, colour = 0;
                const auto size = static_cast<unsigned long>(length);
                if (tjDecompressHeader3(handle, bytes, size, &w, &h, &subsampling, &colour) == 0) {
                    // Example: an 800 × 600 picture decodes to 100 × 75, and 801 wide rounds up to
                    // 101.
                    const int sw = (w + 7) / 8, sh = (h + 7) / 8;
                    std::vector<unsigned char> grey(std::size_t(sw) * std::size_t(sh));
                    // Grey is one byte per pixel, so the row pitch equals sw.
                    if (tjDecompress2(handle, bytes, size, grey.data(), sw, sw, sh, TJPF_GRAY, 0) != 0) ++failed;
                } else {
                    ++failed;
                }
                tjDestroy(handle);
            });
        });
    } catch (const std::exception &e) {
        // Still prints a well-formed figures line, so the parent reads the exception text as the
        // reason.
        std::printf("\n0 0 0 0 0 threads=%d %s\n", workers, e.what());
        return 1;
    }
    const double seconds = seconds_since(start);
    std::printf("\n%d %.6f %.6f %.1f 0 threads=%d %s\n", failed == 0 ? 1 : 0, seconds, cpu_seconds() - cpu,
                peak_rss_mb(), workers, failed == 0 ? "" : "a picture did not decode");
    return failed == 0 ? 0 : 1;
}

PrepareFigures floor_in_child(const QString &book, const ChildOptions &options) {
    ChildOptions floor = options;
    // Same run as a preparation, except the child is started with --floor.
    floor.floor = true;
    return prepare_in_child(book, floor);
}

PrepareFigures prepare_in_child(const QString &book, const ChildOptions &options) {
    PrepareFigures figures;
    QProcess p;
    p.setProcessChannelMode(QProcess::SeparateChannels);
    p.setReadChannel(QProcess::StandardOutput);
    // Argument layout: mode, book, optionally out.epub, out.json and a memory limit, then
    // --threads N.
    QStringList args{options.floor ? QStringLiteral("--floor") : QStringLiteral("--prepare"), book};
    if (!options.out_epub.isEmpty())
        args << options.out_epub << options.out_json << QString::number(options.memory_limit_mb);
    else if (options.memory_limit_mb > 0)
        args << QString() << QString() << QString::number(options.memory_limit_mb);
    if (options.threads > 0) args << QStringLiteral("--threads") << QString::number(options.threads);
    const auto start = std::chrono::steady_clock::now();
    p.start(options.program.isEmpty() ? QCoreApplication::applicationFilePath() : options.program, args);
    // A negative timeout waits without limit.
    const int timeout_ms = options.timeout_seconds < 0 ? -1 : options.timeout_seconds * 1000;
    if (!p.waitForFinished(timeout_ms)) {
        p.kill();
        p.waitForFinished(-1);
        // A start failure or a timeout leaves ended false; the child is killed and reaped before
        // returning.
        figures.reason = p.error() == QProcess::FailedToStart
                             ? QStringLiteral("the child did not run: ") + p.errorString()
                             : QStringLiteral("did not end within %1 s").arg(options.timeout_seconds);
        return figures;
    }
    figures.process_seconds = seconds_since(start);
    if (p.exitStatus() != QProcess::NormalExit) {
        figures.reason = QStringLiteral("crashed");
        return figures;
    }
    // Lines the preparation printed come first; the figures are the last line.
    const QStringList lines = QString::fromUtf8(p.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
    QStringList fields = lines.value(lines.size() - 1).split(QLatin1Char(' '));
    // Fewer than five fields means the child ended without printing figures.
    if (fields.size() < 5) {
        figures.reason = QStringLiteral("no figures from the child");
        return figures;
    }
    figures.ended = true;
    figures.ok = fields[0] == QLatin1String("1");
    figures.seconds = fields[1].toDouble();
    figures.cpu_seconds = fields[2].toDouble();
    figures.peak_mb = fields[3].toDouble();
    figures.output_bytes = fields[4].toLongLong();
    fields = fields.mid(5);
    // Older builds print no thread count.
    if (!fields.isEmpty() && fields.front().startsWith(QLatin1String("threads="))) {
        figures.threads = fields.front().mid(8).toInt();
        fields.removeFirst();
    }
    // Whatever follows is the child's message, empty on success.
    figures.reason = fields.join(QLatin1Char(' '));
    return figures;
}

}  // namespace kiv::bench
