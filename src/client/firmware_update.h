// The firmware update over the client's link: puts the device into
// programming mode and brings its flash up to the shipped firmware package
// through esptool. Reached as client.firmware().
#pragma once

#include <memory>
#include <optional>

#include "src/client/client_future.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

class Client;

class FirmwareUpdate {
public:
    explicit FirmwareUpdate(Client &link);
    FirmwareUpdate(const FirmwareUpdate &) = delete;
    FirmwareUpdate &operator=(const FirmwareUpdate &) = delete;

    // Any thread; refused with the empty result unless the client is
    // CONNECTED. True when the device holds the package at the end, false
    // when flashing failed or no package was found, absent when the
    // programming port did not appear.
    ClientFuture<bool> update_firmware();

private:
    std::optional<bool> run();

    Client &link_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kiv
