// Small EPUB fixtures built inside the tests: a zip writer for hand-made
// archives and a minimal EPUB 3 package around given documents and pictures.
#pragma once

#include <utility>
#include <vector>

#include <QByteArray>
#include <QString>

namespace kiv::testsupport {

struct ZipEntry {
    QString name;
    QByteArray data;
};

// Writes a zip archive with the entries in order ("mimetype" stored when it
// is among them). Returns false on failure.
bool write_zip(const QString &path, const std::vector<ZipEntry> &entries);

// The entries of the archive in order, as (name, data). Empty when unreadable.
std::vector<ZipEntry> read_zip(const QString &path);

// The standard container.xml pointing at `opf_path`.
QByteArray container_xml(const QString &opf_path = QStringLiteral("OEBPS/content.opf"));

// A small XHTML document with the given body markup.
QByteArray xhtml_document(const QString &body, const QString &title = QStringLiteral("Doc"));

// A PNG of the given size filled with one colour (ARGB).
QByteArray png_bytes(int width, int height, unsigned argb = 0xff808080u);

}  // namespace kiv::testsupport
