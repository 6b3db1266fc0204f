// The firmware update: checks the firmware package and esptool, puts the
// device into programming mode, checks and flashes the package through esptool
// on the USB JTAG/serial port, then lets the client find the device again.
#include "src/client/firmware_update.h"

#include "src/client/client.h"
#include "src/firmware/firmware.h"
#include "src/firmware/tool_settings.h"
#include "src/serial/ports.h"

namespace kiv {

FirmwareUpdate::FirmwareUpdate(Client &link) : link_(link), log_(get_logger("src.client.client")) {}

ClientFuture<bool> FirmwareUpdate::update_firmware() {
    return link_.call<bool>("update_firmware", [this] { return run(); }, false);
}

std::optional<bool> FirmwareUpdate::run() {
    using State = ClientState::State;
    log_->info("Updating Firmware");
    // Everything that can be known beforehand is checked before PROGRAM: a
    // failure here leaves the device as it was, connected.
    const auto package = firmware_package();
    if (!package) {
        log_->error("No firmware package to flash");
        return false;
    }
    const QString problem = firmware_package_problem(*package);
    if (!problem.isEmpty()) {
        log_->error("Firmware package {} cannot be used: {}", package->toStdString(), problem.toStdString());
        return false;
    }
    if (!find_tool_program(Tool::Esptool)) {
        log_->error("esptool was not found; install it or name its program in {}",
                    tool_environment_variable(Tool::Esptool).toStdString());
        return false;
    }

    link_._set_state(State::UPDATING_FIRMWARE);
    link_.commands().program_now();
    // The device drops the control port as soon as it has read PROGRAM; a
    // reader that noticed that before the channel stopped has reported the
    // port lost. The update owns the client until it ends, so its state is
    // put back (that stale loss then starts no reconnection).
    link_._set_state(State::UPDATING_FIRMWARE);
    link_.close_port();

    const auto port = wait_for_usb_jtag_port(link_.timings().jtag_wait_s);
    if (!port) {
        log_->error("Tester JTAG not found during firmware update");
        link_._set_state(State::NOT_FOUND);
        return std::nullopt;
    }

    const bool updated = flash_firmware(
        *port, *package, QString::fromLatin1(kFirmwareApplicationName),
        [this](const QString &version) { log_->debug("Updating firmware version to {}", version.toStdString()); },
        [this](int percent) {
            log_->debug("Updating firmware progress to {}%", percent);
            link_.publish_progress(State::UPDATING_FIRMWARE, percent);
        },
        true);
    // Flashed, skipped or failed: the device leaves programming mode on its
    // own, so the client goes back to finding it (DISCONNECTED starts the
    // usual reconnection) instead of staying in UPDATING_FIRMWARE for good.
    link_._set_state(State::DISCONNECTED);
    return updated;
}

}  // namespace kiv
