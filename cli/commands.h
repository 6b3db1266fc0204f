// The sub-commands of kiv-book. Each lives in its own cmd_*.cpp file and
// registers itself there with a CommandRegistration, so adding a sub-command
// means adding one file.
#pragma once

#include <vector>

#include <QString>
#include <QStringList>

namespace kiv::cli {

// What a sub-command is given: its program name for usage lines
// ("kiv-book upload"), the words after the sub-command word, the log level
// chosen before the sub-command word (empty when none was), and whether
// --quiet or --verbose came before it.
struct CommandContext {
    QString prog;
    QStringList args;
    QString log_level;
    bool quiet = false;
    bool verbose = false;
};

// Runs a sub-command; returns the process's exit status.
using CommandRun = int (*)(const CommandContext &context);

struct Command {
    QString name;     // the word on the command line
    QString summary;  // one line for the tool's help
    int order = 0;    // position in the tool's help, smallest first
    CommandRun run = nullptr;
};

// Every registered sub-command, in help order.
std::vector<Command> registered_commands();

struct CommandRegistration {
    explicit CommandRegistration(Command command);
};

}  // namespace kiv::cli
