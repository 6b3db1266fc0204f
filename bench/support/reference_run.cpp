/*
 * Runs the reference Python rewrite as a child process, measures it from outside and checks what
 * it wrote. reference_unavailable checks the script, the interpreter, and whether the interpreter
 * can import the four modules. reference_in_child sends the child's standard output to /dev/null
 * and its standard error to a file in a temporary directory, then spawns it and waits for it with
 * wait4 to get its resource usage as PrepareFigures. Before spawning, it resets this process's
 * peak and notes its current resident size, so a child peak no higher than that is reported as
 * unknown. A run that exits with status 0 is then judged by check_output, which reopens both books
 * and compares the JSON record with the output file.
 */
#include "bench/support/reference_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <set>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include "src/base/sha256.h"
#include "src/epub/epub_reader.h"
#include "src/epub/images.h"

// posix_spawn is given this process's environment, so the child sees the same variables.
extern char **environ;

namespace kiv::bench {

namespace {

// What a faithful rewrite of a book holds: its documents, and two BMPs for
// each PNG or JPEG file it had.
struct BookCounts {
    int documents = 0;
    int pictures = 0;  // PNG and JPEG files
    // Counted per item with media type image/bmp, not per file name.
    int bmps = 0;
};

// read_epub can throw; check_output catches it. Pictures are gathered in a set by file_name, so
// two items naming one file count once, while documents and BMPs are counted per item.
BookCounts count_items(const QString &path) {
    BookCounts counts;
    std::set<QString> pictures;
    const EpubBook book = read_epub(path);
    for (const EpubItem &item : book.items()) {
        if (item.kind == ItemKind::Document) ++counts.documents;
        if (is_convertible_picture(item)) pictures.insert(item.file_name);
        if (item.media_type == QLatin1String("image/bmp")) ++counts.bmps;
    }
    counts.pictures = int(pictures.size());
    return counts;
}

// Resident memory of this process now, in MB, from /proc/self/status.
double resident_mb() {
    // A line such as "VmRSS:   204800 kB" loses its six-character label, and its first field in kB
    // is divided by 1024, giving 200 MB. The result is 0 when the file cannot be read or has no
    // such line.
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// A spawned child's peak (wait4's ru_maxrss) includes the peak of the memory
// it was started from, which is this process's; bring that down to what this
// process holds now.
void reset_peak_of_this_process() {
    // On Linux, writing "5" to clear_refs resets the process's peak resident size. If the file
    // cannot be opened, the old peak stays.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly)) clear.write("5");
}

QString last_line(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    // The whole text is trimmed first, so trailing blank lines are skipped; for a Python traceback
    // this last line is usually the exception itself.
    const QStringList lines = QString::fromUtf8(f.readAll()).trimmed().split(QLatin1Char('\n'));
    return lines.value(lines.size() - 1).trimmed();
}

// Empty when the rewritten book and its record are what the rewrite must give.
QString check_output(const QString &book, const QString &out_epub, const QString &out_json) {
    // Example: an input with 3 documents and 2 distinct PNG files must give an output with 3
    // documents, no PNG or JPEG files, and 4 BMPs. The counts are checked before the record.
    try {
        const BookCounts in = count_items(book);
        const BookCounts out = count_items(out_epub);
        if (out.documents != in.documents)
            return QStringLiteral("the output holds %1 documents, the book %2").arg(out.documents).arg(in.documents);
        if (out.pictures != 0) return QStringLiteral("the output still holds %1 PNG or JPEG files").arg(out.pictures);
        if (out.bmps != 2 * in.pictures)
            return QStringLiteral("the output holds %1 BMPs for %2 pictures").arg(out.bmps).arg(in.pictures);
    } catch (const NotZipArchiveError &) {
        return QStringLiteral("the output EPUB does not open: not a ZIP archive");
    } catch (const std::exception &e) {
        return QStringLiteral("the output EPUB does not open: ") + QString::fromStdString(e.what());
    }
    QFile json(out_json);
    if (!json.open(QIODevice::ReadOnly)) return QStringLiteral("no book record");
    const QJsonObject record = QJsonDocument::fromJson(json.readAll()).object();
    // Only the first entry of "files" is used. A missing array or entry gives an empty object,
    // whose size reads as -1 and so never matches.
    const QJsonObject file = record.value(QStringLiteral("files")).toArray().at(0).toObject();
    QFile epub(out_epub);
    if (!epub.open(QIODevice::ReadOnly)) return QStringLiteral("the output EPUB cannot be read");
    // The digest is taken over the whole output file and compared as a string, so its letter case
    // must match too.
    if (file.value(QStringLiteral("size")).toInteger(-1) != epub.size() ||
        file.value(QStringLiteral("sha_hash")).toString() != Sha256::hex_digest_of(epub.readAll()))
        return QStringLiteral("the book record does not describe the output EPUB");
    return {};
}

}  // namespace

QString reference_unavailable(const QString &script) {
    // The checks stop at the first one that fails, so the message names only one problem.
    if (!QFileInfo(script).isFile()) return script + QStringLiteral(" not found");
    if (!QFileInfo(QString::fromLatin1(kReferencePython)).isExecutable())
        return QString::fromLatin1(kReferencePython) + QStringLiteral(" not found");
    QProcess check;
    check.start(QString::fromLatin1(kReferencePython),
                {QStringLiteral("-c"), QStringLiteral("from PIL import Image; from lxml import etree; "
                                                      "from bs4 import BeautifulSoup; from ebooklib import epub")});
    // The last line of standard error, typically the import error, goes into the reason. If the
    // interpreter did not start at all, that text is empty.
    if (!check.waitForFinished(60000) || check.exitStatus() != QProcess::NormalExit || check.exitCode() != 0) {
        const QStringList lines = QString::fromUtf8(check.readAllStandardError()).trimmed().split(QLatin1Char('\n'));
        return QStringLiteral("its modules are missing (%1)").arg(lines.value(lines.size() - 1));
    }
    return {};
}

PrepareFigures reference_in_child(const QString &book, const QString &script) {
    PrepareFigures figures;
    // The directory and everything the child wrote into it are removed when this function returns.
    QTemporaryDir out;
    const QString out_epub = out.filePath(QStringLiteral("out.epub"));
    const QString out_json = out.filePath(QStringLiteral("out.json"));
    const QString errors = out.filePath(QStringLiteral("stderr.txt"));

    // These arrays own the encoded bytes that argv points into, so they must outlive the spawn.
    // argv ends with nullptr as posix_spawn requires.
    const QByteArray python = kReferencePython, script_path = QFile::encodeName(script),
                     book_path = QFile::encodeName(book), epub_path = QFile::encodeName(out_epub),
                     json_path = QFile::encodeName(out_json), errors_path = QFile::encodeName(errors);
    char *argv[] = {const_cast<char *>(python.constData()),    const_cast<char *>(script_path.constData()),
                    const_cast<char *>(book_path.constData()), const_cast<char *>(epub_path.constData()),
                    const_cast<char *>(json_path.constData()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors_path.constData(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);

    // Both steps come before the spawn, because the child's peak counts from this process's memory
    // at that moment.
    reset_peak_of_this_process();
    const double parent_mb = resident_mb();
    pid_t pid = 0;
    // The clock starts just before the spawn, so the wall time includes the interpreter's start
    // and its module imports.
    const auto start = std::chrono::steady_clock::now();
    // posix_spawn returns an error number instead of setting errno. The file actions can be
    // destroyed straight away.
    const int spawned = posix_spawn(&pid, python.constData(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        figures.reason = QStringLiteral("the reference did not start: ") + QString::fromLocal8Bit(strerror(spawned));
        return figures;
    }
    int status = 0;
    rusage usage{};
    pid_t ended;
    // wait4 is retried when a signal interrupts it; any other failure leaves ended different from
    // pid.
    do {
        ended = wait4(pid, &status, 0, &usage);
    } while (ended < 0 && errno == EINTR);
    figures.process_seconds = seconds_since(start);
    figures.seconds = figures.process_seconds;
    if (ended != pid) {
        figures.reason = QStringLiteral("lost the reference's process");
        return figures;
    }
    figures.ended = WIFEXITED(status);
    // User time plus system time: for example, 2.5 s of user time and 0.3 s of system time give
    // 2.8 s.
    figures.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    // At or below what this process held when it started the child, the
    // figure is this process's, not the child's: unknown (0).
    const double peak = usage.ru_maxrss / 1024.0;
    // ru_maxrss is in kB on Linux. With 150 MB held here, a child peak of 400 MB is kept, while
    // one of 120 MB becomes 0.
    figures.peak_mb = peak > parent_mb ? peak : 0;
    figures.threads = 1;  // the script works on one thread
    // Read before the status check, so a failed run still reports the bytes it wrote; it is 0 when
    // no file was made.
    figures.output_bytes = QFileInfo(out_epub).size();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        const QString why = last_line(errors);
        // Gives, for example, "status 1: ModuleNotFoundError: ..." or "killed by signal 9".
        figures.reason = (WIFEXITED(status) ? QStringLiteral("status %1").arg(WEXITSTATUS(status))
                                            : QStringLiteral("killed by signal %1").arg(WTERMSIG(status))) +
                         (why.isEmpty() ? QString() : QStringLiteral(": ") + why);
        return figures;
    }
    figures.reason = check_output(book, out_epub, out_json);
    figures.ok = figures.reason.isEmpty();
    return figures;
}

}  // namespace kiv::bench
