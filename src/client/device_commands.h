// The device's command set over the client's link: one operation per device
// command, each a single exchange on the command channel with its own answer
// parsing. Reached as client.commands().
#pragma once

#include <memory>
#include <utility>

#include <QByteArray>
#include <QFuture>
#include <QString>
#include <QStringList>

#include "src/client/client_future.h"
#include "src/client/client_timings.h"
#include "src/client/device_info.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

class Client;

class DeviceCommands {
public:
    explicit DeviceCommands(Client &link);
    DeviceCommands(const DeviceCommands &) = delete;
    DeviceCommands &operator=(const DeviceCommands &) = delete;

    // Any thread; refused with the empty result unless the client is CONNECTED.
    ClientFuture<std::pair<double, double>> get_battery();
    ClientFuture<QString> get_bootreason();
    ClientFuture<bool> get_connect();  // the keep-alive
    ClientFuture<bool> set_mirror(bool enable);
    ClientFuture<bool> get_mirror();
    ClientFuture<QByteArray> get_screenshot();
    ClientFuture<bool> remote_up();
    ClientFuture<bool> remote_down();
    ClientFuture<bool> remote_left();
    ClientFuture<bool> remote_right();
    ClientFuture<bool> remote_enter();
    ClientFuture<bool> remote_back();
    ClientFuture<bool> remote_unpair();
    ClientFuture<bool> allow_off();
    ClientFuture<bool> sleep_off();
    // Writes PROGRAM and stops the command channel; the state is the caller's.
    QFuture<void> program();
    // RESTART, then the link ends whatever the answer; the value is the ack.
    ClientFuture<bool> restart();
    ClientFuture<DeviceInfo> get_device_info();
    ClientFuture<QString> get_version();
    ClientFuture<bool> enable_logging();
    ClientFuture<bool> disable_logging();
    ClientFuture<QString> get_serial_number();
    ClientFuture<bool> get_usb_power();
    ClientFuture<QStringList> file_list(const QString &dir = QStringLiteral("/"));

    // The body of program(), at once and without the gate, for an operation
    // on the client thread that has already left CONNECTED (a firmware update).
    void program_now();

private:
    // A command answered by its bare echo, waiting as long as `wait` in the
    // client's timings.
    ClientFuture<bool> ack_operation(const char *name, const char *command, double ClientTimings::*wait);

    Client &link_;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kiv
