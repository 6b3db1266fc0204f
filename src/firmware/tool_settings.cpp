/*
 * Chooses which program to run for each outside tool. A program set through set_tool_program, kept
 * per tool under one mutex, wins over the tool's environment variable. find_tool_program checks
 * that such a choice can run, or else searches the usual names on the PATH. tool_program never
 * refuses: it falls back to the first usual name and logs a warning.
 */
#include "src/firmware/tool_settings.h"

#include <mutex>

#include <QFileInfo>
#include <QStandardPaths>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

std::mutex settings_mutex;
QString esptool_program;
QString nvs_program;

// Gives a reference into the shared slots, so callers must hold settings_mutex while using it;
// every Tool other than Esptool maps to the NVS slot.
QString &program_slot(Tool tool) {
    return tool == Tool::Esptool ? esptool_program : nvs_program;
}

}  // namespace

QString tool_environment_variable(Tool tool) {
    return tool == Tool::Esptool ? QStringLiteral("KIV_ESPTOOL") : QStringLiteral("KIV_NVS_PARTITION_GEN");
}

QStringList tool_default_names(Tool tool) {
    if (tool == Tool::Esptool) return {QStringLiteral("esptool.py"), QStringLiteral("esptool")};
    return {QStringLiteral("nvs_partition_gen.py"), QStringLiteral("nvs_partition_gen")};
}

void set_tool_program(Tool tool, const QString &program) {
    std::lock_guard lock(settings_mutex);
    program_slot(tool) = program;
}

namespace {

// The program set for `tool`, else the one its environment variable names.
QString chosen_program(Tool tool) {
    {
        std::lock_guard lock(settings_mutex);
        // The copy is taken while the lock is held; an empty slot means nothing was set.
        if (!program_slot(tool).isEmpty()) return program_slot(tool);
    }
    return qEnvironmentVariable(tool_environment_variable(tool).toUtf8().constData());
}

}  // namespace

std::optional<QString> find_tool_program(Tool tool) {
    const QString chosen = chosen_program(tool);
    if (!chosen.isEmpty()) {
        const QFileInfo file(chosen);
        // A chosen program that cannot run yields nothing, and the default names are not tried.
        if ((file.isFile() && file.isExecutable()) || !QStandardPaths::findExecutable(chosen).isEmpty())
            return chosen;
        return std::nullopt;
    }
    for (const QString &name : tool_default_names(tool)) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) return found;
    }
    return std::nullopt;
}

QString tool_program(Tool tool) {
    const QString chosen = chosen_program(tool);
    // A chosen program is returned without checking that it exists.
    if (!chosen.isEmpty()) return chosen;
    if (const auto found = find_tool_program(tool)) return *found;
    const QStringList names = tool_default_names(tool);
    get_logger("src.firmware.tool_settings")
        ->warn("None of {} found on the PATH; install the tool or name its program in {}",
               names.join(QStringLiteral(", ")).toStdString(), tool_environment_variable(tool).toStdString());
    // For Esptool this is "esptool.py".
    return names.first();
}

}  // namespace kiv
