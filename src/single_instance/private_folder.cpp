#include "src/single_instance/private_folder.h"

#include <QDir>
#include <QFile>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kiv {

FolderCheck check_private_folder(const QString &path, unsigned uid) {
#ifdef Q_OS_UNIX
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return {false, QStringLiteral("not an absolute path")};
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return {false, QString::fromLocal8Bit(std::strerror(errno))};
    if (S_ISLNK(st.st_mode)) return {false, QStringLiteral("it is a symbolic link")};
    if (!S_ISDIR(st.st_mode)) return {false, QStringLiteral("it is not a folder")};
    if (st.st_uid != uid) return {false, QStringLiteral("it belongs to user %1").arg(st.st_uid)};
    if ((st.st_mode & 077) != 0)
        return {false, QStringLiteral("others have rights on it (mode %1)").arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'))};
    return {true, {}};
#else
    Q_UNUSED(uid);
    return {QDir(path).exists(), QStringLiteral("no such folder")};
#endif
}

RuntimeFolder choose_runtime_folder(const QString &xdg_runtime_dir, const QString &temp_dir, unsigned uid) {
    QString passed_over;
    if (!xdg_runtime_dir.isEmpty()) {
        const FolderCheck check = check_private_folder(xdg_runtime_dir, uid);
        if (check.ok) return {xdg_runtime_dir, {}};
        passed_over = QStringLiteral("the runtime folder %1 is not private: %2; ").arg(xdg_runtime_dir, check.problem);
    }
    const QString own = QDir(temp_dir).filePath(QStringLiteral("kiv-uploader-%1").arg(uid));
#ifdef Q_OS_UNIX
    // Made private from the start; an existing one is checked like any other.
    ::mkdir(QFile::encodeName(own).constData(), 0700);
#else
    QDir().mkpath(own);
#endif
    const FolderCheck check = check_private_folder(own, uid);
    if (check.ok) return {own, passed_over};
    return {QString(), passed_over + QStringLiteral("%1 cannot be used: %2").arg(own, check.problem)};
}

QString instance_socket_path(const QString &folder, unsigned uid) {
    return QDir(folder).filePath(QStringLiteral("kiv-uploader-%1.socket").arg(uid));
}

QString default_instance_socket(QString *problem) {
#ifdef Q_OS_UNIX
    const unsigned uid = ::getuid();
    const RuntimeFolder folder =
        choose_runtime_folder(qEnvironmentVariable("XDG_RUNTIME_DIR"), QDir::tempPath(), uid);
    if (problem) *problem = folder.problem;
    return folder.path.isEmpty() ? QString() : instance_socket_path(folder.path, uid);
#else
    // A named pipe, made for this user only (the server's user access option).
    if (problem) problem->clear();
    return QStringLiteral("kiv-uploader-") + qEnvironmentVariable("USERNAME");
#endif
}

}  // namespace kiv
