// Whole book preparation benchmark: a text-heavy book (about 3 MB of XHTML in
// 200 chapters) and a photo book (large JPEGs spread over 40 chapters), each
// prepared once in a child process of its own so that its peak memory is
// measured alone.
// Usage: bench_prepare [pictures=120] [width=3000] [height=2000]
//        bench_prepare --prepare <book.epub>   (the measured child run)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <zip.h>

#include "src/epub/process.h"

using namespace kiv;

namespace {

QByteArray make_photo(int w, int h, quint32 seed) {
    QImage image(w, h, QImage::Format_RGB32);
    QRandomGenerator rng(seed);
    for (int y = 0; y < h; ++y) {
        QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const double fx = double(x) / w, fy = double(y) / h;
            const int noise = int(rng.bounded(40)) - 20;
            line[x] = qRgb(std::clamp(int(128 + 90 * std::sin(fx * 13 + seed + fy * 5)) + noise, 0, 255),
                           std::clamp(int(120 + 80 * std::cos(fy * 11 - fx * 3 + seed)) + noise, 0, 255),
                           std::clamp(int(200 * fx * fy) + noise, 0, 255));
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

// Writes an EPUB with `chapters` chapters and `pictures` photos, adding the
// photos from temporary files so that generating stays small in memory.
bool make_book(const QString &path, const QString &scratch, int chapters, int paragraphs, int pictures, int w,
               int h) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return false;
    std::vector<QByteArray> keep;
    keep.reserve(chapters + 4);
    auto add = [&](const char *name, QByteArray data) {
        keep.push_back(std::move(data));
        zip_source_t *src = zip_source_buffer(zip, keep.back().constData(), keep.back().size(), 0);
        const zip_int64_t i = zip_file_add(zip, name, src, ZIP_FL_ENC_UTF_8);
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
        f.write(make_photo(w, h, p + 1));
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
    return zip_close(zip) == 0;
}

int prepare_child(const QString &book) {
    QTemporaryDir out;
    const auto start = std::chrono::steady_clock::now();
    const PrepareResult result = prepare_book(book, out.filePath("out.epub"), out.filePath("out.json"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s in %.3f s, peak memory %.1f MB, output %lld bytes%s%s\n", result.ok() ? "prepared" : "FAILED",
                seconds, usage.ru_maxrss / 1024.0, static_cast<long long>(QFileInfo(out.filePath("out.epub")).size()),
                result.ok() ? "" : ": ", qPrintable(result.reason));
    return result.ok() ? 0 : 1;
}

void run_child(const QString &book, const char *label) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedChannels);
    std::printf("%s: ", label);
    std::fflush(stdout);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--prepare"), book});
    p.waitForFinished(-1);
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 3 && args[1] == QLatin1String("--prepare")) return prepare_child(args[2]);

    const int pictures = args.size() > 1 ? args[1].toInt() : 120;
    const int width = args.size() > 2 ? args[2].toInt() : 3000;
    const int height = args.size() > 3 ? args[3].toInt() : 2000;
    QTemporaryDir dir;

    const QString text_book = dir.filePath("text.epub");
    if (!make_book(text_book, dir.path(), 200, 80, 0, 0, 0)) return 1;
    std::printf("text book: %.1f MB file\n", QFileInfo(text_book).size() / 1e6);
    run_child(text_book, "text book (200 chapters)");

    if (pictures > 0) {
        const QString photo_book = dir.filePath("photos.epub");
        if (!make_book(photo_book, dir.path(), 40, 10, pictures, width, height)) return 1;
        std::printf("photo book: %d JPEGs of %dx%d, %.1f MB file\n", pictures, width, height,
                    QFileInfo(photo_book).size() / 1e6);
        run_child(photo_book, "photo book");
    }
    return 0;
}
