/*
 * Tells the platform from Qt's kernel type name, and tells a build run from KIV_DEVELOPMENT_RUN or
 * else from a CMakeCache.txt in the parent of the executable's folder.
 */
#include "src/base/platform.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSysInfo>

namespace kiv {

bool is_platform_mac() {
    return QSysInfo::kernelType() == QLatin1String("darwin");
}

bool is_platform_windows() {
    return QSysInfo::kernelType() == QLatin1String("winnt");
}

bool is_development_run() {
    const QByteArray env = qgetenv("KIV_DEVELOPMENT_RUN");
    // Any non-empty value other than "0" counts as true.
    if (!env.isEmpty()) return env != "0";
    QString dir;
    if (QCoreApplication::instance()) {
        dir = QCoreApplication::applicationDirPath();
    } else {
        dir = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalPath();
    }
    return QFileInfo::exists(dir + QStringLiteral("/../CMakeCache.txt"));
}

}  // namespace kiv
