// Crafting zip archives for tests: entries with chosen Unix modes, symbolic
// links (stored as link entries with their target as content) and directory
// entries, in the order added. Content is stored uncompressed.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

namespace kiv::testsupport {

struct ZipEntry {
    QString name;          // directories end in "/"
    QByteArray content;    // a link's target for links
    unsigned mode = 0;     // Unix mode bits (without the file type); 0: none stored
    bool link = false;
};

// Writes the archive; returns false (after a QWARN) on failure.
bool write_zip(const QString &path, const QList<ZipEntry> &entries);

}  // namespace kiv::testsupport
