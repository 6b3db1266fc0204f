// kiv-book upload: sends books (and the EPUB files of folders) to the device
// through the same queue as the window: the next book is prepared while one
// is on the wire, books the history says were sent before are skipped (unless --again),
// and the device restarts once at the end. One result line per book on
// standard output and a summary for several books (or one JSON document with
// --json).
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>

#include "cli/book_upload.h"
#include "cli/commands.h"
#include "cli/common.h"
#include "cli/device_session.h"
#include "cli/json_output.h"
#include "src/app_main/startup.h"
#include "src/logging_config/logging_config.h"
#include "src/upload/book_paths.h"
#include "src/upload/book_queue.h"

namespace kiv::cli {
namespace {

// Ctrl-C (or SIGTERM) while the books go: the handler only writes a byte to
// a pipe (all it may do); a watcher thread reads it and cancels the queue,
// so the book on the wire ends at its next block and its temporary files are
// removed.
std::atomic<bool> interrupted{false};
std::atomic<int> interrupt_pipe_in{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

extern "C" void on_interrupt(int) {
    const int saved = errno;
    interrupted.store(true);
    const int fd = interrupt_pipe_in.load();
    if (fd >= 0) {
        const char byte = 'i';
        (void)!::write(fd, &byte, 1);
    }
    errno = saved;
}

class InterruptWatch {
public:
    explicit InterruptWatch(BookQueue &queue) {
        if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
            pipe_[0] = pipe_[1] = -1;
            get_logger("cli.cmd_upload")->warn("No interrupt pipe: {}", std::strerror(errno));
        }
        interrupt_pipe_in.store(pipe_[1]);
        previous_int_ = std::signal(SIGINT, on_interrupt);
        previous_term_ = std::signal(SIGTERM, on_interrupt);
        if (pipe_[0] < 0) return;
        watcher_ = std::thread([this, &queue] {
            for (;;) {
                pollfd p{pipe_[0], POLLIN, 0};
                if (::poll(&p, 1, -1) < 0 && errno != EINTR) return;
                char byte = 0;
                while (::read(pipe_[0], &byte, 1) == 1) {
                    if (byte == 'q') return;  // the watch ends
                    get_logger("cli.cmd_upload")->warn("Interrupted: cancelling the upload");
                    queue.cancel();
                }
            }
        });
    }
    ~InterruptWatch() {
        std::signal(SIGINT, previous_int_);
        std::signal(SIGTERM, previous_term_);
        interrupt_pipe_in.store(-1);
        if (watcher_.joinable()) {
            const char quit = 'q';
            (void)!::write(pipe_[1], &quit, 1);
            watcher_.join();
        }
        for (int fd : pipe_)
            if (fd >= 0) ::close(fd);
    }
    bool interrupted_run() const { return interrupted.load(); }

private:
    int pipe_[2] = {-1, -1};
    void (*previous_int_)(int) = nullptr;
    void (*previous_term_)(int) = nullptr;
    std::thread watcher_;
};

int run_upload(const CommandContext &context) {
    ArgParser parser(context.prog, QStringLiteral("Upload EPUB books to the Kiv Reader, one after another"));
    add_device_options(parser);
    add_json_option(parser);
    parser.add_flag(QStringLiteral("--again"),
                    QStringLiteral("Send books even when the same file was sent to the device before"));
    parser.add_positional(QStringLiteral("BOOK"),
                          QStringLiteral("EPUB files to upload, or folders whose EPUB files to upload"), true);
    int status = 0;
    const auto parsed = parse_command(parser, context, status);
    if (!parsed) return status;
    start_cli_logging(*parsed, context);
    auto log = get_logger("cli.cmd_upload");

    QStringList books;
    for (const QString &named : parsed->lists.at(QStringLiteral("BOOK"))) {
        const QStringList found = expand_book_paths({named});
        if (found.isEmpty()) log->warn("No EPUB files in the folder {}", named.toStdString());
        books << found;
    }
    if (books.isEmpty()) {
        print_text(QStringLiteral("Error: No books to upload.\n"), true);
        return 1;
    }
    const bool json = parsed->flag(QStringLiteral("json"));
    const auto port = port_option(*parsed);
    if (report_missing_port(port)) return 1;
    ProgressDisplay progress(ProgressDisplay::mode_for(quiet_option(*parsed, context)));
    DeviceSession session(port);
    if (!session.require_device()) return 1;

    QueueSettings settings;
    settings.history_path = UploadHistory::path_in(app_data_dir(QDir::homePath()));
    settings.device_wait_ms = kDeviceWaitMs;
    BookQueue queue(session.client(), settings);
    QueueReporter reporter(progress, json ? std::function<void(const QString &)>()
                                           : [](const QString &line) { print_line(line); });
    QObject::connect(&queue, &BookQueue::book_changed, &queue,
                     [&reporter](const QueuedBook &book) { reporter.changed(book); }, Qt::DirectConnection);
    QObject::connect(&queue, &BookQueue::batch_finished, &queue,
                     [&reporter](const BatchSummary &summary) { reporter.finished(summary); }, Qt::DirectConnection);
    bool was_interrupted = false;
    {
        InterruptWatch watch(queue);
        queue.add(books, parsed->flag(QStringLiteral("again")));
        queue.wait_idle();
        was_interrupted = watch.interrupted_run();
    }

    const BatchSummary summary = reporter.summary();
    if (json) print_text(QString::fromLatin1(upload_results_json(reporter.results(), summary)));
    else if (books.size() > 1) print_line(summary.text());
    if (summary.restarted && !was_interrupted) {
        if (session.wait_back_after_restart())
            log->info("Kiv Reader reconnected after its restart");
        else
            log->warn("The Kiv Reader did not come back within {} seconds of its restart", kDeviceWaitMs / 1000);
    }
    if (was_interrupted) return 130;  // as a shell reports a run ended by Ctrl-C
    return summary.failed > 0 ? 1 : 0;
}

const CommandRegistration registration({QStringLiteral("upload"),
                                        QStringLiteral("prepare books and send them to the device"), 20,
                                        run_upload});

}  // namespace
}  // namespace kiv::cli
