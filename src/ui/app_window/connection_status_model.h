// View model of the connection: maps each client state to what the two status
// circles and the file button show. After a restart it was told to expect,
// the reader's absence reads as "restarting" (a state of its own) until the
// reader is back or a bound passes; only then does it count as lost.
#pragma once

#include <QObject>
#include <QTimer>

#include "src/client/client.h"

namespace kiv {

class ConnectionStatusModel : public QObject {
    Q_OBJECT
public:
    enum State { NOT_AVAILABLE = 0, SEARCHING = 1, CONNECTED = 2, RESTARTING = 3 };
    Q_ENUM(State)

    // How long the reader may stay away after a restart before it counts as lost.
    static constexpr int kRestartBoundMs = 20000;

    explicit ConnectionStatusModel(Client *client, QObject *parent = nullptr);

    Client *client = nullptr;
    State usb_status = NOT_AVAILABLE;
    State connection_status = NOT_AVAILABLE;
    // The latest client state mapped.
    ClientState::State client_state = ClientState::State::DISCONNECTED;

    // What the circles show for one client state.
    static State usb_status_for(ClientState::State state);
    static State connection_status_for(ClientState::State state);

    // The reader is about to restart: until it is connected again after it
    // went away, or `bound_ms` passes, its absence reads as RESTARTING.
    void expect_restart(int bound_ms = kRestartBoundMs);
    // The restart did not happen after all (the request was refused).
    void restart_dropped();
    bool restarting() const { return restarting_; }

public slots:
    void update_based_on_state(kiv::ClientState::State state);
    // The same for a record of the client: a link that ends for a restart
    // the device was asked for starts the restart look by itself.
    void update_based_on_record(const kiv::ClientState &record);

signals:
    void updated(kiv::ConnectionStatusModel *model);

private:
    void end_restart();
    void map(ClientState::State state);

    bool restarting_ = false;
    bool gone_since_restart_ = false;  // the reader went away since the restart was announced
    QTimer restart_bound_;
};

}  // namespace kiv
