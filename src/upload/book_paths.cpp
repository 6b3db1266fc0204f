#include "src/upload/book_paths.h"

#include <algorithm>

#include <QCollator>
#include <QDir>
#include <QFileInfo>

namespace kiv {

QStringList expand_book_paths(const QStringList &paths) {
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    QStringList books;
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if (!info.isDir()) {
            books << path;
            continue;
        }
        QStringList names;
        const QDir dir(path);
        for (const QFileInfo &entry : dir.entryInfoList(QDir::Files)) {
            if (entry.suffix().compare(QLatin1String("epub"), Qt::CaseInsensitive) == 0) names << entry.fileName();
        }
        std::sort(names.begin(), names.end(),
                  [&collator](const QString &a, const QString &b) { return collator.compare(a, b) < 0; });
        for (const QString &name : names) books << dir.filePath(name);
    }
    return books;
}

}  // namespace kiv
