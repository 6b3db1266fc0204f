#include "tests/support/book_fixture.h"

#include <cstdlib>
#include <cstring>

#include <zip.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>

namespace kiv::testsupport {
namespace {

QByteArray picture_png(int width, int height) {
    QImage image(width, height, QImage::Format_ARGB32);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.setPixel(x, y, qRgba(x * 255 / width, y * 255 / height, 128, x < width / 4 ? 0 : 255));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray escaped(const QString &text) {
    return text.toHtmlEscaped().toUtf8();
}

bool add_entry(zip_t *archive, const char *name, const QByteArray &bytes, bool store) {
    // libzip reads the data when the archive is closed; keep a copy alive with it.
    auto *copy = static_cast<char *>(std::malloc(std::max<qsizetype>(bytes.size(), 1)));
    std::memcpy(copy, bytes.constData(), bytes.size());
    zip_source_t *source = zip_source_buffer(archive, copy, bytes.size(), 1);
    if (!source) {
        std::free(copy);
        return false;
    }
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        zip_source_free(source);
        return false;
    }
    if (store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    zip_file_set_mtime(archive, index, 1700000000, 0);
    return true;
}

QByteArray filler(qint64 size) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u;
    for (qint64 i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x & 0xff);
    }
    return bytes;
}

// Paragraphs of made-up words, about `size` bytes, that compress little.
QByteArray prose(qint64 size) {
    QByteArray text;
    text.reserve(size + 200);
    quint32 x = 2463534242u;
    while (text.size() < size) {
        text += "<p>";
        for (int w = 0; w < 40; ++w) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            const int length = 2 + int(x % 9);
            for (int i = 0; i < length; ++i) text += char('a' + (x >> (i * 3)) % 26);
            text += ' ';
        }
        text += "</p>\n";
    }
    return text;
}

bool write_book(const QString &path, const QString &title, const QString &author, qint64 padding,
                bool broken_picture, qint64 text_bytes) {
    QFile::remove(path);
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;

    const QByteArray container =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
        "  <rootfiles><rootfile full-path=\"EPUB/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles>\n"
        "</container>\n";
    const QByteArray opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\">\n"
        "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
        "    <dc:identifier id=\"bookid\">urn:uuid:0b7c4a52-6a1e-4d6f-9a43-3f2f0d1c5e11</dc:identifier>\n"
        "    <dc:title>" + escaped(title) + "</dc:title>\n"
        "    <dc:creator>" + escaped(author) + "</dc:creator>\n"
        "    <dc:language>en</dc:language>\n"
        "    <meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta>\n"
        "  </metadata>\n"
        "  <manifest>\n"
        "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
        "    <item id=\"ch1\" href=\"text/ch1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
        "    <item id=\"ch2\" href=\"text/ch2.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
        "    <item id=\"pic\" href=\"images/pic.png\" media-type=\"image/png\"/>\n"
        "    <item id=\"css\" href=\"style.css\" media-type=\"text/css\"/>\n"
        "  </manifest>\n"
        "  <spine><itemref idref=\"ch1\"/><itemref idref=\"ch2\"/></spine>\n"
        "</package>\n";
    const QByteArray nav =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">\n"
        "<head><title>Contents</title></head><body>\n"
        "<nav epub:type=\"toc\"><ol>\n"
        "  <li><a href=\"text/ch1.xhtml\">First chapter</a></li>\n"
        "  <li><a href=\"text/ch2.xhtml#start\">Second chapter</a></li>\n"
        "</ol></nav></body></html>\n";
    auto chapter = [](const QByteArray &heading, const QByteArray &body) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
               "<head><title>" + heading + "</title><link rel=\"stylesheet\" href=\"../style.css\"/></head>\n"
               "<body><h1 id=\"start\">" + heading + "</h1>\n" + body + "</body></html>\n";
    };
    const QByteArray ch1 = chapter("First chapter",
                                   "<p>A \xef\xac\x81ne day begins.</p>\n"
                                   "<p><img src=\"../images/pic.png\" alt=\"A picture\"/></p>\n");
    const QByteArray ch2 = chapter("Second chapter", prose(text_bytes) + "<p>It ends well.</p>\n");

    bool ok = add_entry(archive, "mimetype", "application/epub+zip", true) &&
              add_entry(archive, "META-INF/container.xml", container, false) &&
              add_entry(archive, "EPUB/content.opf", opf, false) && add_entry(archive, "EPUB/nav.xhtml", nav, false) &&
              add_entry(archive, "EPUB/text/ch1.xhtml", ch1, false) &&
              add_entry(archive, "EPUB/text/ch2.xhtml", ch2, false) &&
              add_entry(archive, "EPUB/images/pic.png",
                        broken_picture ? QByteArray("this is not a picture") : picture_png(300, 200), true) &&
              add_entry(archive, "EPUB/style.css", "p { margin: 0; }\n", false);
    if (ok && padding > 0) ok = add_entry(archive, "EPUB/filler.bin", filler(padding), true);
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

}  // namespace

bool write_small_epub(const QString &path, const QString &title, const QString &author, qint64 padding,
                      bool broken_picture) {
    return write_book(path, title, author, padding, broken_picture, 0);
}

bool write_long_epub(const QString &path, const QString &title, const QString &author, qint64 text_bytes) {
    return write_book(path, title, author, 0, false, text_bytes);
}

bool write_epub_of_size(const QString &path, qint64 size) {
    constexpr qint64 kProbe = 1000;
    if (!write_small_epub(path, QStringLiteral("Sized Book"), QStringLiteral("Ann Author"), kProbe)) return false;
    const qint64 overhead = QFileInfo(path).size() - kProbe;
    if (size - overhead < 1) return false;
    if (!write_small_epub(path, QStringLiteral("Sized Book"), QStringLiteral("Ann Author"), size - overhead))
        return false;
    return QFileInfo(path).size() == size;
}

QString make_pandoc_epub(const QString &dir, const QString &title) {
    const QString pandoc = QStandardPaths::findExecutable(QStringLiteral("pandoc"));
    if (pandoc.isEmpty()) return {};
    const QDir d(dir);
    QFile picture(d.filePath(QStringLiteral("figure.png")));
    if (!picture.open(QIODevice::WriteOnly) || picture.write(picture_png(400, 300)) < 0) return {};
    picture.close();
    QFile markdown(d.filePath(QStringLiteral("book.md")));
    if (!markdown.open(QIODevice::WriteOnly)) return {};
    markdown.write("---\ntitle: " + title.toUtf8() + "\nauthor: Pat Writer\nlang: en\n---\n\n"
                   "# Beginning\n\nThe \xef\xac\x82ow of a river, told in \xc5\x93uvres.\n\n"
                   "![A figure](figure.png)\n\n"
                   "## A section\n\nMore words here.\n\n"
                   "# Ending\n\nThe last page.\n");
    markdown.close();
    const QString out = d.filePath(QStringLiteral("book.epub"));
    QProcess proc;
    proc.setWorkingDirectory(dir);
    proc.start(pandoc, {QStringLiteral("book.md"), QStringLiteral("-o"), out});
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) return {};
    return QFileInfo::exists(out) ? out : QString();
}

}  // namespace kiv::testsupport
