// Folders and files that only this user may reach (the app data folder, its
// log and history, the update downloads, the window socket's folder): made
// private from the start, and an existing one is used only when it is a real
// folder or plain file (never a link) of this user, its rights for others
// taken away. Off POSIX systems the checks pass.
#pragma once

#include <QString>

namespace kiv {

struct PrivateCheck {
    bool ok = false;
    QString problem;  // why the folder or file cannot be used, in words
};

// The user this process runs as.
unsigned current_user_id();

// A real folder (not a link) of `uid` on which neither its group nor others
// have any right.
PrivateCheck check_private_folder(const QString &path, unsigned uid);

// Makes the folder (mode 0700, missing parents as usual) when it is missing.
// An existing one must be a real folder of this user; its group's and others'
// rights are taken away.
PrivateCheck make_private_folder(const QString &path);

// Opens the file with `flags` (open(2) flags; O_CREAT makes it with mode
// 0600), never through a symbolic link. The file must be a plain file of this
// user; its group's and others' rights are taken away. The descriptor, or -1
// with the reason in `problem`.
int open_private_file(const QString &path, int flags, QString *problem);

// Takes the group's and others' rights from an existing plain file of this
// user (a missing file is fine). Refuses a link or another user's file.
PrivateCheck tighten_private_file(const QString &path);

}  // namespace kiv
