#include "src/ui/app_window/connection_status_model.h"

#include "src/client/state_relay.h"

namespace kiv {

ConnectionStatusModel::ConnectionStatusModel(Client *client_, QObject *parent) : QObject(parent), client(client_) {
    // Subscribe first, then read the current state, so that no change made by
    // the client thread in between is lost.
    ClientStateRelay::connect(client, this, [this](const ClientState &record) { update_based_on_state(record.state); });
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

void ConnectionStatusModel::update_based_on_state(ClientState::State state) {
    usb_status = usb_status_for(state);
    connection_status = connection_status_for(state);
    emit updated(this);
}

}  // namespace kiv
