/*
 * On POSIX systems each function looks at the entry itself with lstat or fstat and refuses, in
 * words, a symbolic link, another user's entry or the wrong kind of entry. Group and other
 * permission bits make check_private_folder refuse, while the other functions clear them.
 * tighten_private_file narrows a file by opening it through open_private_file. Elsewhere folders
 * are only made or looked up, and files are opened in binary mode without checks.
 */
#include "src/base/private_files.h"

#include <cerrno>
#include <cstring>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef Q_OS_UNIX
#include <unistd.h>
#else
#include <io.h>
#endif

namespace kiv {

namespace {

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

#ifdef Q_OS_UNIX
// Only the permission bits, as three octal digits: st_mode 0100644 gives "644".
QString mode_text(mode_t mode) { return QStringLiteral("%1").arg(mode & 0777, 3, 8, QLatin1Char('0')); }

// What makes a file or folder of `st` unusable as this user's own; empty when
// it is usable.
QString ownership_problem(const struct stat &st, unsigned uid) {
    if (S_ISLNK(st.st_mode)) return QStringLiteral("it is a symbolic link");
    if (st.st_uid != uid) return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    return {};
}
#endif

}  // namespace

unsigned current_user_id() {
#ifdef Q_OS_UNIX
    return unsigned(::getuid());
#else
    return 0;
#endif
}

PrivateCheck check_private_folder(const QString &path, unsigned uid) {
#ifdef Q_OS_UNIX
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return {false, QStringLiteral("not an absolute path")};
    struct stat st {};
    // lstat, not stat, so a link is seen as itself rather than as the folder it points to.
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {false, error_text(errno)};
    if (S_ISLNK(st.st_mode)) return {false, QStringLiteral("it is a symbolic link")};
    if (!S_ISDIR(st.st_mode)) return {false, QStringLiteral("it is not a folder")};
    if (st.st_uid != uid) return {false, QStringLiteral("it belongs to user %1").arg(st.st_uid)};
    // Any group or other bit fails, so mode 0750 is refused with "mode 750".
    if ((st.st_mode & 077) != 0)
        return {false, QStringLiteral("others have rights on it (mode %1)").arg(mode_text(st.st_mode))};
    return {true, {}};
#else
    Q_UNUSED(uid);
    return {QDir(path).exists(), QStringLiteral("no such folder")};
#endif
}

PrivateCheck make_private_folder(const QString &path) {
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(QDir::cleanPath(path));
    // Parents get default rights and only the last folder is made with 0700; if the parents cannot
    // be made, the mkdir below reports the failure.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // Private from its first moment: nobody else can open it in between.
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST) return {false, error_text(errno)};
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0) return {false, error_text(errno)};
    // Ownership is checked first so that a link is reported as a link even when it points to a
    // folder.
    QString problem = ownership_problem(st, current_user_id());
    if (problem.isEmpty() && !S_ISDIR(st.st_mode)) problem = QStringLiteral("it is not a folder");
    if (!problem.isEmpty()) return {false, problem};
    // (Not a link, checked just now; only this user could swap it, since
    // only they may write in their home.)
    if ((st.st_mode & 077) != 0 && ::chmod(name.constData(), st.st_mode & 07700) != 0)
        return {false, QStringLiteral("its rights (mode %1) cannot be narrowed: %2").arg(mode_text(st.st_mode), error_text(errno))};
    return {true, {}};
#else
    if (!QDir().mkpath(path)) return {false, QStringLiteral("it cannot be made")};
    return {true, {}};
#endif
}

int open_private_file(const QString &path, int flags, QString *problem) {
#ifdef Q_OS_UNIX
    // O_NOFOLLOW makes open fail with ELOOP on a link in the last component, O_CLOEXEC keeps the
    // descriptor from child processes, and 0600 applies only when O_CREAT makes the file.
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        const int error = errno;
        if (problem) *problem = error == ELOOP ? QStringLiteral("it is a symbolic link") : error_text(error);
        return -1;
    }
    struct stat st {};
    QString why;
    // The checks run on the opened descriptor, so they describe the very file that will be used
    // even if its name is replaced in the meantime.
    if (::fstat(fd, &st) != 0) why = error_text(errno);
    else if (!S_ISREG(st.st_mode)) why = QStringLiteral("it is not a plain file");
    else why = ownership_problem(st, current_user_id());
    // Masking with 07700 keeps the owner's rights and the setuid, setgid and sticky bits, so 0664
    // becomes 0600.
    if (why.isEmpty() && (st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
        why = QStringLiteral("its rights (mode %1) cannot be narrowed: %2").arg(mode_text(st.st_mode), error_text(errno));
    if (!why.isEmpty()) {
        ::close(fd);
        if (problem) *problem = why;
        return -1;
    }
    return fd;
#else
    const int fd = ::_wopen(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), flags | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
    if (fd < 0 && problem) *problem = error_text(errno);
    return fd;
#endif
}

PrivateCheck tighten_private_file(const QString &path) {
#ifdef Q_OS_UNIX
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT) return {true, {}};
        return {false, error_text(errno)};
    }
    QString problem;
    // O_NONBLOCK keeps the open from waiting (on a FIFO, for example) before fstat can refuse
    // anything that is not a plain file; without O_CREAT nothing is made.
    const int fd = open_private_file(path, O_RDONLY | O_NONBLOCK, &problem);
    if (fd < 0) return {false, problem};
    ::close(fd);
    return {true, {}};
#else
    Q_UNUSED(path);
    return {true, {}};
#endif
}

}  // namespace kiv
