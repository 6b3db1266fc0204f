// EPUB fixture helpers on libzip.
#include "tests/support/epub_fixture.h"

#include <list>

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <zip.h>

namespace kiv::testsupport {

// ZIP_TRUNCATE replaces any existing file. The buffers are borrowed from entries, which stay alive
// until zip_close reads them. If an add fails, for example on a duplicate name, the source is
// freed and the archive is discarded, so nothing is written.
bool write_zip(const QString &path, const std::vector<ZipEntry> &entries) {
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return false;
    for (const auto &entry : entries) {
        zip_source_t *source = zip_source_buffer(zip, entry.data.constData(), entry.data.size(), 0);
        const zip_int64_t index = zip_file_add(zip, entry.name.toUtf8().constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
            zip_discard(zip);
            return false;
        }
        // EPUB readers expect the mimetype entry to be stored uncompressed.
        if (entry.name == QLatin1String("mimetype")) zip_set_file_compression(zip, index, ZIP_CM_STORE, 0);
    }
    return zip_close(zip) == 0;
}

std::vector<ZipEntry> read_zip(const QString &path) {
    std::vector<ZipEntry> out;
    int error = 0;
    zip_t *zip = zip_open(QFile::encodeName(path).constData(), ZIP_RDONLY, &error);
    if (!zip) return out;
    const zip_int64_t count = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        // An entry that cannot be stat'ed is left out of the result.
        if (zip_stat_index(zip, i, 0, &st) != 0) continue;
        QByteArray data(static_cast<qsizetype>(st.size), Qt::Uninitialized);
        zip_file_t *f = zip_fopen_index(zip, i, 0);
        if (f) {
            zip_fread(f, data.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(ZipEntry{QString::fromUtf8(st.name), data});
    }
    // The archive was opened read-only, so discarding it just closes it.
    zip_discard(zip);
    return out;
}

QByteArray container_xml(const QString &opf_path) {
    return QStringLiteral(
               "<?xml version=\"1.0\"?>\n"
               "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
               "<rootfiles><rootfile full-path=\"%1\" media-type=\"application/oebps-package+xml\"/></rootfiles>"
               "</container>")
        .arg(opf_path)
        .toUtf8();
}

QByteArray xhtml_document(const QString &body, const QString &title) {
    // arg(title, body) fills both in one pass, so a body that holds "%1" is not replaced by the
    // title.
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE html>\n"
                          "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
                          "<head><title>%1</title></head><body>%2</body></html>")
        .arg(title, body)
        .toUtf8();
}

QByteArray png_bytes(int width, int height, unsigned argb) {
    // Every pixel gets the 32-bit value as ARGB32, and the PNG is encoded into memory rather than
    // a file.
    QImage image(width, height, QImage::Format_ARGB32);
    image.fill(argb);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

}  // namespace kiv::testsupport
