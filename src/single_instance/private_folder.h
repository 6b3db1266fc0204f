// Where the running window listens for later starts: a socket named for the
// user in a folder that only this user can reach (the session's runtime
// folder, or a private folder of our own in the temporary folder).
#pragma once

#include <QString>

namespace kiv {

struct FolderCheck {
    bool ok = false;
    QString problem;  // why the folder cannot be used, in words
};

// A folder is private to `uid` when it is a real folder (not a link), owned by
// `uid`, and neither its group nor others have any right on it.
FolderCheck check_private_folder(const QString &path, unsigned uid);

struct RuntimeFolder {
    QString path;     // empty: no private folder could be had
    QString problem;  // why not (or why the runtime folder was passed over)
};

// The runtime folder `xdg_runtime_dir` when it is private to `uid`; else the
// folder "kiv-uploader-<uid>" in `temp_dir`, made (mode 0700) when missing and
// used only when it is private to `uid`.
RuntimeFolder choose_runtime_folder(const QString &xdg_runtime_dir, const QString &temp_dir, unsigned uid);

// "<folder>/kiv-uploader-<uid>.socket"
QString instance_socket_path(const QString &folder, unsigned uid);

// The socket of this user's window, from the environment ($XDG_RUNTIME_DIR,
// the temporary folder) and the process's user; empty with the reason in
// `problem` when no private place exists. On Windows, a pipe named per user.
QString default_instance_socket(QString *problem = nullptr);

}  // namespace kiv
