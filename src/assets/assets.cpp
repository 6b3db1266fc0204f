/*
 * Finds the folder holding shipped resources and builds absolute paths inside it. It tries the
 * environment override first, then a resource folder beside the executable, then the source tree
 * compiled in.
 */
#include "src/assets/assets.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kiv {
namespace {

QString executable_dir() {
    // With no application object, Linux reads the running binary from /proc/self/exe and drops its
    // last part; other systems use the current folder.
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
#ifdef Q_OS_LINUX
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(QLatin1Char('/'), 0, -2);
#else
    return QDir::currentPath();
#endif
}

}  // namespace

QString resource_base() {
    const QString env = qEnvironmentVariable("KIV_RESOURCE_DIR");
    if (!env.isEmpty()) return QDir(env).absolutePath();
    // bin/../share/kiv-uploader, as laid out by the build and by an install.
    const QString beside = QDir(executable_dir() + QStringLiteral("/../") + QStringLiteral(KIV_RESOURCE_SUBDIR)).absolutePath();
    // The folder beside the executable counts only if it holds an assets folder.
    if (QFileInfo(beside + QStringLiteral("/assets")).isDir()) return QDir::cleanPath(beside);
    return QStringLiteral(KIV_SOURCE_DIR);
}

QString resource_path(const QString &relative_path) {
    return QDir::cleanPath(resource_base() + QLatin1Char('/') + relative_path);
}

QString resource_path(const QStringList &pieces) {
    // cleanPath turns native separators into "/", so the joined pieces come out alike on every
    // platform.
    return resource_path(pieces.join(QDir::separator()));
}

}  // namespace kiv
