/*
 * Turns the user's paths into a list of books. A path that is not a folder passes through
 * unchanged. A folder is replaced by its EPUB files, sorted by name_less, an order that is numeric
 * for digits and ignores case.
 */
#include "src/upload/book_paths.h"

#include <algorithm>

#include <QDir>
#include <QFileInfo>

namespace kiv {

namespace {

// Names compared piece by piece: runs of digits by their value, the rest
// without regard to letter case; the same in every locale.
bool name_less(const QString &a, const QString &b) {
    qsizetype i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (a[i].isDigit() && b[j].isDigit()) {
            qsizetype ei = i, ej = j;
            while (ei < a.size() && a[ei].isDigit()) ++ei;
            while (ej < b.size() && b[ej].isDigit()) ++ej;
            QStringView da = QStringView(a).mid(i, ei - i), db = QStringView(b).mid(j, ej - j);
            while (da.size() > 1 && da.front() == QLatin1Char('0')) da = da.mid(1);
            while (db.size() > 1 && db.front() == QLatin1Char('0')) db = db.mid(1);
            // A run with more significant digits is the larger number: "2" has one digit against
            // two for "10", so it sorts first. Runs of equal length compare digit by digit.
            if (da.size() != db.size()) return da.size() < db.size();
            if (const int c = da.compare(db); c != 0) return c < 0;
            i = ei;
            j = ej;
            continue;
        }
        const QChar ca = a[i].toCaseFolded(), cb = b[j].toCaseFolded();
        if (ca != cb) return ca < cb;
        ++i;
        ++j;
    }
    // When one name runs out first under these rules, the one with less left over sorts first. A
    // full tie such as "a1" and "A01" falls back to the plain comparison, so the order stays
    // strict.
    if ((a.size() - i) != (b.size() - j)) return (a.size() - i) < (b.size() - j);
    return a < b;
}

}  // namespace

QStringList expand_book_paths(const QStringList &paths) {
    QStringList books;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            books << path;
            continue;
        }
        QStringList names;
        const QDir dir(path);
        // QDir::Files lists files only, no subfolders; without QDir::Hidden, hidden files are left
        // out too.
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files)) {
            if (entry.suffix().compare(QLatin1String("epub"), Qt::CaseInsensitive) == 0) names << entry.fileName();
        }
        std::sort(names.begin(), names.end(), name_less);
        for (const QString &name : names) books << dir.filePath(name);
    }
    return books;
}

}  // namespace kiv
