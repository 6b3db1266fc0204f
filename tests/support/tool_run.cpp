/*
 * Starts kiv-book with its own HOME and TMPDIR, waits for it and collects its exit code and both
 * outputs. terminal_controls walks the bytes as UTF-8 sequences and reports each terminal control
 * found, or each byte that is not UTF-8, with its byte offset.
 */
#include "tests/support/tool_run.h"

#include <QProcess>
#include <QProcessEnvironment>

#include "tests/support/sim_process.h"

namespace kiv::testsupport {

ToolRun run_kiv_book(const QStringList &args, const QString &home, const QString &tmpdir, const QString &working_dir,
                     int timeout_ms) {
    QProcess proc;
    auto env = QProcessEnvironment::systemEnvironment();
    // The rest of the environment is inherited from this process.
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("TMPDIR"), tmpdir);
    proc.setProcessEnvironment(env);
    if (!working_dir.isEmpty()) proc.setWorkingDirectory(working_dir);
    proc.start(bin_executable(QStringLiteral("kiv-book")), args);
    ToolRun r;
    // On timeout the child is killed, and the result keeps status -1 and empty outputs.
    if (!proc.waitForFinished(timeout_ms)) {
        proc.kill();
        proc.waitForFinished();
        return r;
    }
    // A crash gives -1; a normal exit gives its exit code.
    r.status = proc.exitStatus() == QProcess::NormalExit ? proc.exitCode() : -1;
    r.out = proc.readAllStandardOutput();
    r.err = proc.readAllStandardError();
    return r;
}

QStringList terminal_controls(const QByteArray &bytes) {
    QStringList found;
    for (qsizetype i = 0; i < bytes.size();) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        const QString at = QStringLiteral(" at %1").arg(i);
        // The sequence length comes from the lead byte: 0x41 gives 1, 0xc3 gives 2, 0xe2 gives 3
        // and 0xf0 gives 4; continuation bytes, 0xc0, 0xc1 and 0xf5 up give 0.
        const int length = b < 0x80 ? 1 : (b >= 0xc2 && b <= 0xdf) ? 2 : (b >= 0xe0 && b <= 0xef) ? 3 : (b >= 0xf0 && b <= 0xf4) ? 4 : 0;
        const QString decoded = length ? QString::fromUtf8(bytes.mid(i, length)) : QString();
        // A bad or cut sequence is reported for its first byte, then the walk moves one byte on,
        // so a lone 0x9b at offset 5 gives "not UTF-8 at 5".
        if (length == 0 || i + length > bytes.size() || decoded.contains(QChar::ReplacementCharacter)) {
            found << QStringLiteral("not UTF-8") + at;
            ++i;
            continue;
        }
        const char32_t c = decoded.toUcs4().value(0);
        // C0 controls but the line feed, DEL and C1 controls, zero-padded to four hex digits: a
        // tab at offset 3 gives "U+0009 at 3".
        if ((c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f)) found << QStringLiteral("U+%1").arg(int(c), 4, 16, QLatin1Char('0')) + at;
        if ((c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069)) found << QStringLiteral("U+%1").arg(int(c), 4, 16) + at;
        i += length;
    }
    return found;
}

}  // namespace kiv::testsupport
