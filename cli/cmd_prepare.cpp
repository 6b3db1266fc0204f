// kiv-book prepare: the book preparation alone, without a device. Writes the
// rewritten EPUB and its record exactly as an upload would send them.
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include "cli/commands.h"
#include "cli/common.h"
#include "src/epub/process.h"
#include "src/logging_config/logging_config.h"
#include "src/upload/upload_words.h"

namespace kiv::cli {
namespace {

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
    const QString out_epub = parsed->value(QStringLiteral("OUT_EPUB"));
    const QString out_json = parsed->value(QStringLiteral("OUT_JSON"));
    if (!QFileInfo(book).isFile()) {
        print_line(failure_message(UploadReason::at(Cause::FileMissing, book)), true);
        return 1;
    }

    QElapsedTimer timer;
    timer.start();
    const PrepareResult result = prepare_book(book, out_epub, out_json);
    const double seconds = timer.elapsed() / 1000.0;
    if (!result.ok()) {
        // What was written so far is of no use.
        if (result.status != PrepareResult::Status::NotEpub) {
            QFile::remove(out_epub);
            QFile::remove(out_json);
        }
        print_line(preparation_failure_message(result), true);
        return 1;
    }
    print_line(QStringLiteral("Prepared %1: %2 pictures converted, %3 bytes before, %4 bytes after, %5 s")
                   .arg(book)
                   .arg(result.pictures_converted)
                   .arg(QFileInfo(book).size())
                   .arg(QFileInfo(out_epub).size())
                   .arg(seconds, 0, 'f', 2));
    return 0;
}

const CommandRegistration registration({QStringLiteral("prepare"),
                                        QStringLiteral("rewrite a book for the device without sending it"), 10,
                                        run_prepare});

}  // namespace
}  // namespace kiv::cli
