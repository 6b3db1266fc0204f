/*
 * Runs a Client on its own thread and turns its state updates into numbered changes that the
 * command's thread waits on. state_changed runs on the client thread and stamps each update with a
 * rising count. It records when the link last connected, when it was last lost, and when a book
 * transfer ended. Waiters compare these stamps under mutex_ and wake on changed_. require_device
 * waits for the first connection and explains a failure; wait_back_after_restart needs a loss
 * after the last transfer's end and a connection after that loss.
 */
#include "cli/device_session.h"

#include <chrono>

#include "cli/common.h"
#include "src/logging_config/logging_config.h"

namespace kiv::cli {

DeviceSession::DeviceSession(std::optional<QString> port) : client_(std::make_unique<Client>(port)), port_(port) {
    thread_.setObjectName(QStringLiteral("client"));
    // Every record is seen as it is made, on the thread that makes it.
    QObject::connect(client_.get(), &Client::update_state, client_.get(),
                     [this](const ClientState &state) { state_changed(state); }, Qt::DirectConnection);
    // Moved before the thread starts, so start runs on the client thread.
    client_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::started, client_.get(), &Client::start);
    thread_.start();
}

DeviceSession::~DeviceSession() {
    // A shutdown stop closes the link in any state and ends the reconnection.
    wait_for_future(client_->stop(true), 3000);
    thread_.quit();
    if (!thread_.wait(10000)) get_logger("cli.device_session")->warn("The client thread did not end in time");
    // The client belongs to the ended thread; delete it here.
    client_.reset();
}

void DeviceSession::state_changed(const ClientState &state) {
    // Copied under the lock and called after it is released, so a callback never runs while mutex_
    // is held.
    std::function<void(int)> progress;
    {
        std::lock_guard lock(mutex_);
        ++changes_;
        if (state.state == ClientState::State::CONNECTED) {
            // A connected state straight after a transfer stamps the transfer's end.
            if (last_state_ == ClientState::State::TRANSFERRING_BOOK) transfer_done_ = changes_;
            last_connected_ = changes_;
        } else if (!state.connected()) {
            last_lost_ = changes_;
            if (last_connected_ < 0 && state.state == ClientState::State::NOT_FOUND) {
                // Set by the client before it publishes the failed attempt.
                port_in_use_ = client_->port_in_use();
                if (port_) port_failed_ = true;
            }
        }
        last_state_ = state.state;
        if (state.state == ClientState::State::TRANSFERRING_BOOK ||
            state.state == ClientState::State::UPDATING_FIRMWARE)
            progress = progress_;
    }
    changed_.notify_all();
    if (progress) progress(state.progress);
}

bool DeviceSession::wait_connected(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                             [this] {
                                 // Waiting stops early when the port is in use or a given port
                                 // failed; only a connection counts as success.
                                 return port_failed_ || !port_in_use_.isEmpty() ||
                                        client_->state() == ClientState::State::CONNECTED;
                             }) &&
           client_->state() == ClientState::State::CONNECTED;
}

bool DeviceSession::wait_back_after_restart(int timeout_ms) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [this] {
        // For example, a transfer ends at change 5, the link is lost at 7 and comes back at 9: 7 >
        // 5 and 9 > 7, so this is true while the client still reports connected.
        return last_lost_ > transfer_done_ && last_connected_ > last_lost_ &&
               client_->state() == ClientState::State::CONNECTED;
    });
}

void DeviceSession::on_progress(std::function<void(int)> callback) {
    std::lock_guard lock(mutex_);
    progress_ = std::move(callback);
}

bool DeviceSession::require_device() {
    if (wait_connected()) return true;
    bool port_failed = false;
    QString in_use;
    {
        std::lock_guard lock(mutex_);
        port_failed = port_failed_;
        in_use = port_in_use_;
    }
    if (!in_use.isEmpty()) {
        print_text(QStringLiteral("Error: ") + in_use + QLatin1Char('\n'), true);
        return false;
    }
    if (port_failed) {
        print_line(QStringLiteral("Error: Could not open port %1.").arg(*port_), true);
        return false;
    }
    print_line(QStringLiteral("Error: No Kiv Reader found within %1 seconds.").arg(kDeviceWaitMs / 1000), true);
    return false;
}

}  // namespace kiv::cli
