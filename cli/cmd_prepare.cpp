// kiv-book prepare: the book preparation alone, without a device. Writes the
// rewritten EPUB and its record exactly as an upload would send them. Neither
// may be the book itself (nor each other); each is made in a temporary file
// beside its place and moved there only when both are made, so that the book
// and whatever was there before are never harmed.
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include "cli/commands.h"
#include "cli/common.h"
#include "src/epub/process.h"
#include "src/logging_config/logging_config.h"
#include "src/upload/upload_words.h"

namespace kiv::cli {
namespace {

// Where one output goes: the file its path names, through symbolic links,
// and what is there now.
struct OutputPlace {
    QString given;                     // as the command line says
    QString target;                    // the path written, links followed
    std::optional<struct stat> found;  // the file there now, if any
};

std::optional<struct stat> stat_of(const QString &path) {
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) return std::nullopt;
    return st;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

OutputPlace place_of(const QString &given) {
    const QFileInfo info(given);
    OutputPlace place{given, {}, stat_of(given)};
    if (place.found) {
        place.target = info.canonicalFilePath();
    } else {
        // Nothing there yet: the name in its folder, the folder's links followed.
        const QString folder = info.absoluteDir().canonicalPath();
        place.target = folder.isEmpty() ? info.absoluteFilePath() : folder + QLatin1Char('/') + info.fileName();
    }
    return place;
}

bool same_place(const OutputPlace &a, const OutputPlace &b) {
    if (a.found && b.found) return same_file(*a.found, *b.found);
    return a.target == b.target;
}

QString error_text(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// A new empty file beside `place` (in the temporary folder for a device or
// pipe) with a name of its own, made with the permissions a new file gets;
// removed again unless it was put in its place.
class TemporaryOutput {
public:
    explicit TemporaryOutput(const OutputPlace &place) {
        const QFileInfo target(place.target);
        const QString folder =
            place.found && !S_ISREG(place.found->st_mode) ? QDir::tempPath() : target.absolutePath();
        for (int attempt = 0; attempt < 100 && path_.isEmpty(); ++attempt) {
            const QString candidate =
                folder + QStringLiteral("/.%1.%2.part")
                                            .arg(target.fileName())
                                            .arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
            const int fd = ::open(QFile::encodeName(candidate).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd >= 0) {
                ::close(fd);
                path_ = candidate;
            } else if (errno != EEXIST) {
                error_ = errno;
                return;
            }
        }
        if (path_.isEmpty() && !error_) error_ = EEXIST;
    }
    ~TemporaryOutput() {
        if (!path_.isEmpty()) QFile::remove(path_);
    }
    TemporaryOutput(const TemporaryOutput &) = delete;
    TemporaryOutput &operator=(const TemporaryOutput &) = delete;

    const QString &path() const { return path_; }
    int error() const { return error_; }

    // Puts the file in its place: a regular file there is replaced in one
    // step (keeping its permissions); a device or pipe there is written to.
    // 0 or the error number.
    int install(const OutputPlace &place) {
        const QByteArray from = QFile::encodeName(path_);
        const QByteArray to = QFile::encodeName(place.target);
        if (place.found && !S_ISREG(place.found->st_mode)) return copy_to(to);
        if (place.found && ::chmod(from.constData(), place.found->st_mode & 07777) != 0) return errno;
        if (::rename(from.constData(), to.constData()) != 0) return errno;
        path_.clear();
        return 0;
    }

private:
    int copy_to(const QByteArray &device) const {
        QFile in(path_);
        if (!in.open(QIODevice::ReadOnly)) return EIO;
        const int fd = ::open(device.constData(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return errno;
        int error = 0;
        for (QByteArray chunk = in.read(1 << 20); !chunk.isEmpty() && !error; chunk = in.read(1 << 20)) {
            for (qsizetype done = 0; done < chunk.size() && !error;) {
                const ssize_t n = ::write(fd, chunk.constData() + done, std::size_t(chunk.size() - done));
                if (n > 0) done += n;
                else if (errno != EINTR) error = errno;
            }
        }
        ::close(fd);
        return error;
    }

    QString path_;
    int error_ = 0;
};

// The outputs checked against the book and each other, as a bad command line
// (status 2) when they would overwrite it or each other.
std::optional<int> refuse_outputs(const QString &book, const OutputPlace &epub, const OutputPlace &json) {
    const std::optional<struct stat> chosen = stat_of(book);
    for (const OutputPlace *out : {&epub, &json}) {
        if (out->found && chosen && same_file(*out->found, *chosen)) {
            print_line(QStringLiteral("Error: The output %1 is the book %2 itself; choose another file.")
                           .arg(out->given, book),
                       true);
            return 2;
        }
        if (out->found && S_ISDIR(out->found->st_mode)) {
            print_line(QStringLiteral("Error: The output %1 is a folder; choose a file.").arg(out->given), true);
            return 2;
        }
    }
    if (same_place(epub, json)) {
        print_line(QStringLiteral("Error: Both outputs are the same file %1; choose two files.").arg(json.given), true);
        return 2;
    }
    return std::nullopt;
}

int run_prepare(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Rewrite a book for the Kiv Reader and write its record, "
                                                  "without sending anything"));
    add_log_level_option(parser);
    add_verbosity_options(parser);
    parser.add_positional(QStringLiteral("BOOK"), QStringLiteral("the EPUB file to prepare"));
    parser.add_positional(QStringLiteral("OUT_EPUB"), QStringLiteral("where to write the rewritten EPUB"));
    parser.add_positional(QStringLiteral("OUT_JSON"), QStringLiteral("where to write the book record"));
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);

    const QString book = parsed->value(QStringLiteral("BOOK"));
    const OutputPlace epub = place_of(parsed->value(QStringLiteral("OUT_EPUB")));
    const OutputPlace json = place_of(parsed->value(QStringLiteral("OUT_JSON")));
    if (!QFileInfo(book).isFile()) {
        print_line(failure_message(UploadReason::at(Cause::FileMissing, book)), true);
        return 1;
    }
    if (const auto refused = refuse_outputs(book, epub, json)) return *refused;
    const qint64 size_before = QFileInfo(book).size();

    TemporaryOutput epub_file(epub), json_file(json);
    for (const auto &[out, file] : {std::pair{&epub, &epub_file}, std::pair{&json, &json_file}}) {
        if (file->error()) {
            print_line(QStringLiteral("Error: Cannot write %1: %2").arg(out->given, error_text(file->error())), true);
            return 1;
        }
    }
    QElapsedTimer timer;
    timer.start();
    const PrepareResult result = prepare_book(book, epub_file.path(), json_file.path());
    const double seconds = timer.elapsed() / 1000.0;
    if (!result.ok()) {
        // The temporary files go; whatever was at the outputs stays as it was.
        print_line(preparation_failure_message(result), true);
        return 1;
    }
    for (const auto &[out, file] : {std::pair{&epub, &epub_file}, std::pair{&json, &json_file}}) {
        if (const int error = file->install(*out)) {
            print_line(QStringLiteral("Error: Cannot write %1: %2").arg(out->given, error_text(error)), true);
            return 1;
        }
    }
    print_line(QStringLiteral("Prepared %1: %2 pictures converted, %3 bytes before, %4 bytes after, %5 s")
                   .arg(book)
                   .arg(result.pictures_converted)
                   .arg(size_before)
                   .arg(result.book_bytes)
                   .arg(seconds, 0, 'f', 2));
    return 0;
}

const CommandRegistration registration({QStringLiteral("prepare"),
                                        QStringLiteral("rewrite a book for the device without sending it"), 10,
                                        run_prepare});

}  // namespace
}  // namespace kiv::cli
