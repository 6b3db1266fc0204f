#include "src/firmware/tool_settings.h"

#include <mutex>

#include <QStandardPaths>

#include "src/logging_config/logging_config.h"

namespace kiv {
namespace {

std::mutex settings_mutex;
QString esptool_program;
QString nvs_program;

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

QString tool_program(Tool tool) {
    {
        std::lock_guard lock(settings_mutex);
        if (!program_slot(tool).isEmpty()) return program_slot(tool);
    }
    const QString variable = tool_environment_variable(tool);
    const QString from_environment = qEnvironmentVariable(variable.toUtf8().constData());
    if (!from_environment.isEmpty()) return from_environment;

    const QStringList names = tool_default_names(tool);
    for (const QString &name : names) {
        const QString found = QStandardPaths::findExecutable(name);
        if (!found.isEmpty()) return found;
    }
    get_logger("src.firmware.tool_settings")
        ->warn("None of {} found on the PATH; install the tool or name its program in {}",
               names.join(QStringLiteral(", ")).toStdString(), variable.toStdString());
    return names.first();
}

}  // namespace kiv
