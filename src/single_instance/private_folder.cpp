/*
 * Chooses the folder for the window socket. The session runtime folder is used when it passes the
 * private check for the user. Otherwise the fallback folder is made and then checked. The reason
 * the runtime folder was passed over is kept in problem even when the fallback succeeds.
 */
#include "src/single_instance/private_folder.h"

#include <QDir>

namespace kiv {

RuntimeFolder choose_runtime_folder(const QString &xdg_runtime_dir, const QString &private_fallback, unsigned uid) {
    QString passed_over;
    if (!xdg_runtime_dir.isEmpty()) {
        const PrivateCheck check = check_private_folder(xdg_runtime_dir, uid);
        if (check.ok) return {xdg_runtime_dir, {}};
        // This text is prefixed to every later outcome, so the caller learns why the runtime
        // folder was skipped.
        passed_over = QStringLiteral("the runtime folder %1 is not private: %2; ").arg(xdg_runtime_dir, check.problem);
    }
    if (private_fallback.isEmpty()) return {QString(), passed_over + QStringLiteral("no folder of ours to use instead")};
    // Made private from the start; an existing one is checked like any other.
    PrivateCheck check = make_private_folder(private_fallback);
    // The folder is checked after it is made as well, so a folder that already existed is held to
    // the same test.
    if (check.ok) check = check_private_folder(private_fallback, uid);
    if (check.ok) return {private_fallback, passed_over};
    return {QString(), passed_over + QStringLiteral("%1 cannot be used: %2").arg(private_fallback, check.problem)};
}

QString instance_socket_path(const QString &folder, unsigned uid) {
    return QDir(folder).filePath(QStringLiteral("kiv-uploader-%1.socket").arg(uid));
}

QString default_instance_socket(const QString &private_fallback, QString *problem) {
#ifdef Q_OS_UNIX
    const unsigned uid = current_user_id();
    const RuntimeFolder folder = choose_runtime_folder(qEnvironmentVariable("XDG_RUNTIME_DIR"), private_fallback, uid);
    // problem can be non-empty even when a socket path is returned, as when the fallback replaced
    // the runtime folder.
    if (problem) *problem = folder.problem;
    return folder.path.isEmpty() ? QString() : instance_socket_path(folder.path, uid);
#else
    // A named pipe, made for this user only (the server's user access option).
    Q_UNUSED(private_fallback);
    if (problem) problem->clear();
    // This is a pipe name, not a path, and it is told apart per user only by the USERNAME
    // variable.
    return QStringLiteral("kiv-uploader-") + qEnvironmentVariable("USERNAME");
#endif
}

}  // namespace kiv
