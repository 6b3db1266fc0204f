#include "src/ui/app_window/device_info_mirror_model.h"

#include <sstream>
#include <thread>

#include <QStringList>

#include "src/base/control_escape.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.device_info_mirror_model");
    return logger;
}
}  // namespace

DeviceInfoMirrorModel::DeviceInfoMirrorModel(Client *client_, QObject *parent) : QObject(parent), client(client_) {}

QString DeviceInfoMirrorModel::format_device_info(const DeviceInfo &info) {
    QStringList entries;
    // Device text: its control characters are shown escaped, not obeyed.
    for (const auto &[key, value] : info.items())
        entries << escape_control_characters(key + QStringLiteral(": ") + value);
    return QStringLiteral("\n\n\n\n") + entries.join(QStringLiteral("\n\n"));
}

void DeviceInfoMirrorModel::get_device_info() {
    std::ostringstream thread_id;
    thread_id << std::this_thread::get_id();
    log()->debug("ui thread is {}", thread_id.str());
    // The completion is posted back to this model's (the UI) thread.
    client->get_device_info().then(this, [this](ClientFuture<DeviceInfo> future) {
        const std::optional<DeviceInfo> info = future_value(future);
        if (!info) {
            log()->error("Failed to get device info");
            return;
        }
        device_info = format_device_info(*info);
        which_widget = DEVICE_INFO;
        emit updated(this);
    });
}

void DeviceInfoMirrorModel::toggle_mirror() {
    client->get_mirror().then(this, [this](ClientFuture<bool> future) {
        const bool mirroring = future_value(future).value_or(false);
        // Nobody waits for the device's answer to the switch.
        (void)client->set_mirror(!mirroring);
        which_widget = mirroring ? NONE : MIRROR;
        emit updated(this);
    });
}

}  // namespace kiv
