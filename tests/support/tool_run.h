// Running kiv-book as a child process, and reading what it wrote as a
// terminal would.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace kiv::testsupport {

struct ToolRun {
    int status = -1;  // -1: it crashed or did not end in time
    QByteArray out;
    QByteArray err;
};

// Runs the built kiv-book with `args`, HOME and TMPDIR set, in
// `working_dir` (empty: this process's), for at most `timeout_ms`.
ToolRun run_kiv_book(const QStringList &args, const QString &home, const QString &tmpdir, const QString &working_dir,
                     int timeout_ms);

// Everything in `bytes` that would act on a terminal: C0 controls but the
// line feed, DEL, C1 controls, the bidirectional embeddings, overrides and
// isolates, and bytes that are not UTF-8 (a terminal may take a lone byte
// 0x9b for a C1 control).
QStringList terminal_controls(const QByteArray &bytes);

}  // namespace kiv::testsupport
