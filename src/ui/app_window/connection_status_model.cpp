#include "src/ui/app_window/connection_status_model.h"

#include "src/client/state_relay.h"

namespace kiv {

ConnectionStatusModel::ConnectionStatusModel(Client *client_, QObject *parent) : QObject(parent), client(client_) {
    restart_bound_.setSingleShot(true);
    connect(&restart_bound_, &QTimer::timeout, this, [this] {
        end_restart();
        emit updated(this);
    });
    // Subscribe first, then read the current state, so that no change made by
    // the client thread in between is lost.
    ClientStateRelay::connect(client, this, [this](const ClientState &record) { update_based_on_record(record); });
    update_based_on_state(client->state());
}

ConnectionStatusModel::State ConnectionStatusModel::usb_status_for(ClientState::State state) {
    switch (state) {
    case ClientState::State::SEARCHING:
        return SEARCHING;
    case ClientState::State::CONNECTED:
    case ClientState::State::UPDATING_FIRMWARE:
    case ClientState::State::TRANSFERRING_BOOK:
    case ClientState::State::GETTING_FILE:
        return CONNECTED;
    case ClientState::State::DISCONNECTED:
    case ClientState::State::NOT_FOUND:
        break;
    }
    return NOT_AVAILABLE;
}

ConnectionStatusModel::State ConnectionStatusModel::connection_status_for(ClientState::State state) {
    switch (state) {
    case ClientState::State::CONNECTED:
    case ClientState::State::UPDATING_FIRMWARE:
    case ClientState::State::TRANSFERRING_BOOK:
    case ClientState::State::GETTING_FILE:
        return CONNECTED;
    case ClientState::State::DISCONNECTED:
    case ClientState::State::SEARCHING:
    case ClientState::State::NOT_FOUND:
        break;
    }
    return NOT_AVAILABLE;
}

void ConnectionStatusModel::map(ClientState::State state) {
    client_state = state;
    if (restarting_ && !ClientState::connected(state)) gone_since_restart_ = true;
    // Back after the restart: a connected record from before the reader went
    // away (still on its way when the restart was announced) does not count.
    if (restarting_ && ClientState::connected(state) && gone_since_restart_) end_restart();
    if (restarting_ && !ClientState::connected(state)) {
        usb_status = RESTARTING;
        connection_status = RESTARTING;
        return;
    }
    usb_status = usb_status_for(state);
    connection_status = connection_status_for(state);
}

void ConnectionStatusModel::update_based_on_state(ClientState::State state) {
    map(state);
    emit updated(this);
}

void ConnectionStatusModel::update_based_on_record(const ClientState &record) {
    if (record.state == ClientState::State::DISCONNECTED && record.detail == ClientState::kRestartDetail &&
        !restarting_)
        expect_restart();
    update_based_on_state(record.state);
}

void ConnectionStatusModel::expect_restart(int bound_ms) {
    // Already told (by the record that ended the link, or by the queue):
    // the restart under way goes on as it is.
    if (restarting_) return;
    restarting_ = true;
    gone_since_restart_ = false;
    restart_bound_.start(bound_ms);
    update_based_on_state(client_state);
}

void ConnectionStatusModel::restart_dropped() {
    if (!restarting_ || gone_since_restart_) return;
    end_restart();
    emit updated(this);
}

void ConnectionStatusModel::end_restart() {
    restarting_ = false;
    gone_since_restart_ = false;
    restart_bound_.stop();
    map(client_state);
}

}  // namespace kiv
