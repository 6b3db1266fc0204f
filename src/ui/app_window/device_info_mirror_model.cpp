#include "src/ui/app_window/device_info_mirror_model.h"

#include <sstream>
#include <thread>

#include <QStringList>

#include "src/base/control_escape.h"
#include "src/client/state_relay.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.device_info_mirror_model");
    return logger;
}
}  // namespace

DeviceInfoMirrorModel::DeviceInfoMirrorModel(Client *client_, QObject *parent) : QObject(parent), client(client_) {
    ClientStateRelay::connect(client, this, [this](const ClientState &record) { link_changed(record.state); });
}

void DeviceInfoMirrorModel::link_changed(ClientState::State state) {
    if (!ClientState::connected(state)) {
        link_lost_ = true;
        return;
    }
    if (state != ClientState::State::CONNECTED || !link_lost_) return;
    link_lost_ = false;
    // A reader that restarted or was plugged in again has forgotten that it
    // mirrored its screen: the view that still shows the mirror asks again.
    if (which_widget != MIRROR) return;
    log()->info("Mirroring the Kiv Reader's screen again after the reconnection");
    (void)client->commands().set_mirror(true);
}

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
    client->commands().get_device_info().then(this, [this](ClientFuture<DeviceInfo> future) {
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
    client->commands().get_mirror().then(this, [this](ClientFuture<bool> future) {
        const bool mirroring = future_value(future).value_or(false);
        // Nobody waits for the device's answer to the switch.
        (void)client->commands().set_mirror(!mirroring);
        which_widget = mirroring ? NONE : MIRROR;
        emit updated(this);
    });
}

}  // namespace kiv
