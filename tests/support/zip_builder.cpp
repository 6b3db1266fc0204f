/*
 * Writes a zip archive at a path from a list of entries, added through libzip in the given order.
 * libzip writes the file only at zip_close, so any add that fails discards the whole archive and
 * the function returns false.
 */
#include "tests/support/zip_builder.h"

#include <memory>
#include <vector>

#include <QFile>
#include <QtGlobal>
#include <zip.h>

namespace kiv::testsupport {

bool write_zip(const QString &path, const QList<ZipEntry> &entries) {
    int error = 0;
    zip_t *archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) return false;
    std::vector<std::unique_ptr<QByteArray>> keep;
    for (const ZipEntry &entry : entries) {
        const QByteArray name = entry.name.toUtf8();
        zip_int64_t index;
        unsigned type;
        if (entry.name.endsWith(QLatin1Char('/'))) {
            index = zip_dir_add(archive, name.constData(), ZIP_FL_ENC_UTF_8);
            // The Unix file-type bits for a directory; 0100000 and 0120000 below mark a regular
            // file and a symbolic link.
            type = 0040000;
        } else {
            // The source copies nothing: the data must live until zip_close.
            QByteArray *data = keep.emplace_back(std::make_unique<QByteArray>(entry.content)).get();
            zip_source_t *source = zip_source_buffer(archive, data->constData(), data->size(), 0);
            index = zip_file_add(archive, name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index >= 0) zip_set_file_compression(archive, index, ZIP_CM_STORE, 0);
            type = entry.link ? 0120000 : 0100000;
        }
        if (index < 0) {
            zip_discard(archive);
            return false;
        }
        // The Unix mode goes in the top 16 bits: a file with mode 0644 gets (0100000 | 0644) << 16
        // = 0x81A40000. With no mode and no link, nothing is stored.
        const zip_uint32_t attributes = (entry.mode || entry.link) ? ((type | entry.mode) << 16) : 0;
        zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, attributes);
    }
    return zip_close(archive) == 0;
}

}  // namespace kiv::testsupport
