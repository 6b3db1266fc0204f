/*
 * Collects sub-commands as each file's static CommandRegistration is built, and returns them in
 * help order.
 */
#include "cli/commands.h"

#include <algorithm>

namespace kiv::cli {
namespace {

std::vector<Command> &registry() {
    // Made on first use, so it is ready for any file's static registration.
    static std::vector<Command> commands;
    return commands;
}

}  // namespace

CommandRegistration::CommandRegistration(Command command) {
    registry().push_back(std::move(command));
}

std::vector<Command> registered_commands() {
    auto commands = registry();
    std::stable_sort(commands.begin(), commands.end(),
                     [](const Command &a, const Command &b) { return a.order < b.order; });
    return commands;
}

}  // namespace kiv::cli
