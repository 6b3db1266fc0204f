// Where the running window listens for later starts: a socket named for the
// user in a folder that only this user can reach (the session's runtime
// folder, or else a private folder of ours in the user's home, never the
// shared temporary folder).
#pragma once

#include <QString>

#include "src/base/private_files.h"

namespace kiv {

struct RuntimeFolder {
    QString path;     // empty: no private folder could be had
    QString problem;  // why not (or why the runtime folder was passed over)
};

// The runtime folder `xdg_runtime_dir` when it is private to `uid`; else
// `private_fallback` (a folder of ours in the user's home), made (mode 0700)
// when missing and used only when it is private to `uid`.
RuntimeFolder choose_runtime_folder(const QString &xdg_runtime_dir, const QString &private_fallback, unsigned uid);

// "<folder>/kiv-uploader-<uid>.socket"
QString instance_socket_path(const QString &folder, unsigned uid);

// The socket of this user's window, from $XDG_RUNTIME_DIR or else
// `private_fallback`, and the process's user; empty with the reason in
// `problem` when no private place exists. On Windows, a pipe named per user.
QString default_instance_socket(const QString &private_fallback, QString *problem = nullptr);

}  // namespace kiv
