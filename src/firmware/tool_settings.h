// Where the outside tools of the firmware flashing are found: a program set by
// the application (or a test), else an environment variable, else the first of
// the tool's usual names on the PATH.
#pragma once

#include <optional>

#include <QString>
#include <QStringList>

namespace kiv {

enum class Tool {
    Esptool,          // the ESP flashing tool: KIV_ESPTOOL, else esptool.py or esptool on the PATH
    NvsPartitionGen,  // the NVS partition generator: KIV_NVS_PARTITION_GEN, else nvs_partition_gen.py or
                      // nvs_partition_gen on the PATH
};

// The environment variable that names the tool's program, and the names tried on the PATH.
QString tool_environment_variable(Tool tool);
QStringList tool_default_names(Tool tool);

// Sets the program to run for `tool` (a path or a name); empty text goes back
// to the environment variable and the PATH. Thread-safe.
void set_tool_program(Tool tool, const QString &program);

// The program to run for `tool` when it is there to be run: the one set or
// named in the environment variable, if it is an executable file or a program
// on the PATH, else the first of the usual names found on the PATH. Nothing
// when none is.
std::optional<QString> find_tool_program(Tool tool);

// The program to run for `tool`. When none is set and none of the usual names
// is on the PATH, logs a warning naming what was tried and gives the first
// usual name, whose start then fails with the tool runner's error line.
QString tool_program(Tool tool);

}  // namespace kiv
