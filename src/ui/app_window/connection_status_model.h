// View model of the connection: maps each client state to what the two status
// circles and the file button show.
#pragma once

#include <QObject>

#include "src/client/client.h"

namespace kiv {

class ConnectionStatusModel : public QObject {
    Q_OBJECT
public:
    enum State { NOT_AVAILABLE = 0, SEARCHING = 1, CONNECTED = 2 };
    Q_ENUM(State)

    explicit ConnectionStatusModel(Client *client, QObject *parent = nullptr);

    Client *client = nullptr;
    State usb_status = NOT_AVAILABLE;
    State connection_status = NOT_AVAILABLE;

    // What the circles show for one client state.
    static State usb_status_for(ClientState::State state);
    static State connection_status_for(ClientState::State state);

public slots:
    void update_based_on_state(kiv::ClientState::State state);

signals:
    void updated(kiv::ConnectionStatusModel *model);
};

}  // namespace kiv
