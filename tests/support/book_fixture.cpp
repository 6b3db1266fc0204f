/*
 * Writes EPUB books to disk for tests: small, long, size-matched, picture-heavy and pandoc-made
 * ones, and one whose directory records share data. The libzip-built books follow one pattern. The
 * archive is opened with ZIP_CREATE | ZIP_TRUNCATE, every entry is added from a heap copy through
 * add_entry, and zip_close is called, which is when libzip reads the copies and writes the file;
 * if any add fails, the archive is discarded instead. The mimetype entry is added first and
 * stored, as EPUB readers expect. Fixed generator seeds and a fixed entry time make entry contents
 * repeat from run to run. Failures come back as false or an empty path.
 */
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

#include "bench/support/hostile_books.h"

namespace kiv::testsupport {
namespace {

// A gradient PNG with red rising across, green rising down and blue at 128, whose left quarter is
// fully transparent: for width 300, columns 0 to 74 have alpha 0.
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

// Escaped so that a title or author holding characters such as < or & keeps the package document
// well-formed.
QByteArray escaped(const QString &text) {
    return text.toHtmlEscaped().toUtf8();
}

// Returns false when libzip refuses the source or the entry; ZIP_FL_OVERWRITE replaces an entry
// already of that name instead of failing.
bool add_entry(zip_t *archive, const char *name, const QByteArray &bytes, bool store) {
    // libzip reads the data when the archive is closed; keep a copy alive with it.
    auto *copy = static_cast<char *>(std::malloc(std::max<qsizetype>(bytes.size(), 1)));
    std::memcpy(copy, bytes.constData(), bytes.size());
    // The final 1 hands `copy` to libzip, which frees it along with the source; allocating at
    // least one byte keeps an empty entry's pointer non-null.
    zip_source_t *source = zip_source_buffer(archive, copy, bytes.size(), 1);
    if (!source) {
        std::free(copy);
        return false;
    }
    const zip_int64_t index = zip_file_add(archive, name, source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // The archive did not take the source, so it and its copy are freed here.
        zip_source_free(source);
        return false;
    }
    // Stored entries are written as given; the others keep libzip's default method, which
    // deflates.
    if (store) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
    zip_file_set_mtime(archive, index, 1700000000, 0);
    return true;
}

// Pseudo-random bytes from a xorshift generator with a fixed seed, so the same size gives the same
// bytes. They hardly compress, so a stored filler entry adds its full size to the file.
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
    // Whole paragraphs are added until the size is reached, so the text may run past `size` by up
    // to one paragraph; a size of 0 gives empty text.
    while (text.size() < size) {
        text += "<p>";
        for (int w = 0; w < 40; ++w) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            // Word lengths run from 2 to 10 letters, and letters come from successive 3-bit shifts
            // of the same state.
            const int length = 2 + int(x % 9);
            for (int i = 0; i < length; ++i) text += char('a' + (x >> (i * 3)) % 26);
            text += ' ';
        }
        text += "</p>\n";
    }
    return text;
}

// Always the same eight entries: mimetype (first and stored), container, package, navigation, two
// chapters, a stored picture and a stylesheet, then a stored filler when `padding` is positive.
// `text_bytes` of prose go into the second chapter, and `broken_picture` swaps the PNG for plain
// text under the same name and media type.
bool write_book(const QString &path, const QString &title, const QString &author, qint64 padding,
                bool broken_picture, qint64 text_bytes) {
    // Removed first, so a failed build leaves no earlier book at `path`.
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
    // The filler is stored and not listed in the manifest, so it only adds bytes to the file.
    if (ok && padding > 0) ok = add_entry(archive, "EPUB/filler.bin", filler(padding), true);
    if (!ok) {
        // zip_discard drops the archive unwritten, together with the copies handed over so far.
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

}  // namespace

// A book whose second chapter's central directory record names the first chapter's data, so two
// entries share one stream: the layout check_entries_apart refuses.
bool write_epub_sharing_data(const QString &path) {
    using bench::Chapter;
    using bench::Run;
    bench::BookParts parts;
    parts.title = "Shared Data";
    parts.chapters = {Chapter{"c1.xhtml", bench::chapter_runs({Run{"<p>Words of the first chapter.</p>"}}), {}, true},
                      Chapter{"c2.xhtml", {}, "-", true}};
    // The first chapter's entry is the last one written; the second names its data.
    parts.extra = [](bench::RawZip &zip) { zip.add_alias("OEBPS/c2.xhtml", zip.entry_count() - 1); };
    return bench::write_book(path, parts);
}

// A book of `pictures` stored PNG entries, each listed in the manifest and shown on the one
// chapter page.
bool write_growing_epub(const QString &path, int pictures) {
    QFile::remove(path);
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    QByteArray items, images;
    std::vector<std::pair<QByteArray, QByteArray>> files;
    for (int i = 0; i < pictures; ++i) {
        const QByteArray name = "g" + QByteArray::number(i) + ".png";
        // A smooth gradient: a few hundred bytes as PNG, but its dithered
        // one-bit picture hardly compresses.
        QImage image(200, 200, QImage::Format_Grayscale8);
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) image.scanLine(y)[x] = uchar((x + y + i) % 256);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG", 0);
        files.emplace_back("EPUB/images/" + name, png);
        items += "<item id=\"p" + QByteArray::number(i) + "\" href=\"images/" + name + "\" media-type=\"image/png\"/>";
        images += "<p><img src=\"images/" + name + "\" alt=\"\"/></p>";
    }
    const QByteArray opf =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"bookid\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"bookid\">urn:uuid:"
        "5d2f7a10-3c1b-4e0a-9f55-0a1b2c3d4e5f</dc:identifier><dc:title>Growing Pictures</dc:title>"
        "<dc:creator>Ann Author</dc:creator><dc:language>en</dc:language>"
        "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>"
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>"
        "<item id=\"ch\" href=\"ch.xhtml\" media-type=\"application/xhtml+xml\"/>" +
        items + "</manifest><spine><itemref idref=\"ch\"/></spine></package>";
    const QByteArray nav =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
        "<nav epub:type=\"toc\"><ol><li><a href=\"ch.xhtml\">Pictures</a></li></ol></nav></body></html>";
    const QByteArray chapter =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\">"
        "<head><title>Pictures</title></head><body><h1>Pictures</h1>" + images + "</body></html>";
    bool ok = add_entry(archive, "mimetype", "application/epub+zip", true) &&
              add_entry(archive, "META-INF/container.xml",
                        "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:"
                        "xmlns:container\"><rootfiles><rootfile full-path=\"EPUB/content.opf\" "
                        "media-type=\"application/oebps-package+xml\"/></rootfiles></container>",
                        false) &&
              add_entry(archive, "EPUB/content.opf", opf, false) && add_entry(archive, "EPUB/nav.xhtml", nav, false) &&
              add_entry(archive, "EPUB/ch.xhtml", chapter, false);
    // `ok &&` keeps later entries from being added once one has failed.
    for (const auto &[name, png] : files) ok = ok && add_entry(archive, name.constData(), png, true);
    if (!ok) {
        zip_discard(archive);
        return false;
    }
    return zip_close(archive) == 0;
}

bool write_small_epub(const QString &path, const QString &title, const QString &author, qint64 padding,
                      bool broken_picture) {
    return write_book(path, title, author, padding, broken_picture, 0);
}

// The same book as write_book builds, with no filler and `text_bytes` of prose in the second
// chapter.
bool write_long_epub(const QString &path, const QString &title, const QString &author, qint64 text_bytes) {
    return write_book(path, title, author, 0, false, text_bytes);
}

// Writes the book twice: first with 1000 bytes of stored filler to learn the size of everything
// else, then with the filler sized to make up the difference. For a 5000-byte probe file the
// overhead is 4000, so a target of 12000 takes 8000 filler bytes.
bool write_epub_of_size(const QString &path, qint64 size) {
    constexpr qint64 kProbe = 1000;
    if (!write_small_epub(path, QStringLiteral("Sized Book"), QStringLiteral("Ann Author"), kProbe)) return false;
    const qint64 overhead = QFileInfo(path).size() - kProbe;
    // A target that the other entries alone reach or exceed cannot be met.
    if (size - overhead < 1) return false;
    if (!write_small_epub(path, QStringLiteral("Sized Book"), QStringLiteral("Ann Author"), size - overhead))
        return false;
    // Catches any case where a change in the filler's size does not carry straight through to the
    // file's size.
    return QFileInfo(path).size() == size;
}

// Builds a book with pandoc from a markdown file and a PNG figure written into `dir`. Returns an
// empty string when pandoc is not on PATH, a file cannot be written, or the run fails.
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
    // Waits at most 60 seconds; a timeout, crash or non-zero exit gives an empty result.
    if (!proc.waitForFinished(60000) || proc.exitStatus() != QProcess::NormalExit || proc.exitCode() != 0) return {};
    return QFileInfo::exists(out) ? out : QString();
}

}  // namespace kiv::testsupport
