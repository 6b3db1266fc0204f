// The command-line tool as a function: the program's start (cli/start) calls
// it with the process's arguments. The tool's own help texts are also given
// out here, so that the start can answer "--help" without loading this code.
#pragma once

#include <QString>

namespace kiv::cli {

// Runs kiv-book on a command line; returns the process's exit status.
int kiv_book_main(int argc, char *argv[]);

struct ToolTexts {
    QString help;   // "kiv-book --help" (standard output, status 0)
    QString usage;  // "kiv-book" alone (standard error, status 2)
};
ToolTexts tool_texts(const QString &prog);

}  // namespace kiv::cli
