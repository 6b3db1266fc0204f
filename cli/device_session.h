// The device connection of one kiv-book run: a client on its own thread that
// searches for the device (or opens --port), with waits for it to connect and
// to come back after a restart, and a clean shutdown at the end.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <QDeadlineTimer>
#include <QFuture>
#include <QString>
#include <QThread>

#include "src/client/client.h"

namespace kiv::cli {

// How long the tool waits for the device to show up (and to come back).
inline constexpr int kDeviceWaitMs = 30000;

class DeviceSession {
public:
    explicit DeviceSession(std::optional<QString> port);
    ~DeviceSession();
    DeviceSession(const DeviceSession &) = delete;
    DeviceSession &operator=(const DeviceSession &) = delete;

    Client &client() { return *client_; }

    // Waits until the client is CONNECTED, at most `timeout_ms`. True when it
    // is. A --port that could not be opened at the first attempt, or a port
    // that another program holds, ends the wait at once.
    bool wait_connected(int timeout_ms = kDeviceWaitMs);
    // Waits until, after the latest book transfer ended, the client has left
    // CONNECTED and come back to it (the device returned after its restart),
    // at most `timeout_ms`. True when it is CONNECTED again.
    bool wait_back_after_restart(int timeout_ms = kDeviceWaitMs);

    // Called (on the client's threads) with every progress step of a book
    // transfer or firmware update.
    void on_progress(std::function<void(int)> callback);

    // Waits for the device as wait_connected does and prints the tool's
    // message on standard error when it did not come (naming the --port that
    // could not be opened, or the program that holds the port).
    bool require_device();

private:
    void state_changed(const ClientState &state);

    std::unique_ptr<Client> client_;
    QThread thread_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    long changes_ = 0;          // state records seen
    ClientState::State last_state_ = ClientState::State::DISCONNECTED;
    long transfer_done_ = -1;   // number of the latest record that ended a book transfer
    long last_lost_ = -1;       // number of the latest record that left CONNECTED
    long last_connected_ = -1;  // number of the latest CONNECTED record
    std::function<void(int)> progress_;
    std::optional<QString> port_;
    bool port_failed_ = false;  // the --port could not be opened before any connection
    QString port_in_use_;       // another program held the port before any connection
};

}  // namespace kiv::cli
