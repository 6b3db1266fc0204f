// The device client's published state: the connection state and the progress
// of a long operation, as one plain value record.
#pragma once

#include <QMetaType>
#include <QString>

namespace kiv {

struct ClientState {
    enum class State {
        DISCONNECTED = 0,
        SEARCHING = 1,
        NOT_FOUND = 2,
        CONNECTED = 3,
        UPDATING_FIRMWARE = 4,
        TRANSFERRING_BOOK = 5,
        GETTING_FILE = 6,
    };

    State state = State::DISCONNECTED;
    int progress = 0;  // percent; meaningful with TRANSFERRING_BOOK and UPDATING_FIRMWARE
    // NOT_FOUND: why the last attempt failed, in words for the user, when
    // there is more to say than that no device was found ("Port /dev/ttyACM9
    // does not exist"); DISCONNECTED: kRestartDetail when the link ends
    // because the device was asked to restart; empty otherwise.
    QString detail;
    static inline const QString kRestartDetail = QStringLiteral("restart");

    ClientState() = default;
    ClientState(State s, int p = 0, QString d = {}) : state(s), progress(p), detail(std::move(d)) {}

    // True for CONNECTED, UPDATING_FIRMWARE, TRANSFERRING_BOOK and GETTING_FILE.
    static bool connected(State s);
    bool connected() const { return connected(state); }

    bool operator==(const ClientState &o) const {
        return state == o.state && progress == o.progress && detail == o.detail;
    }
};

// "State." followed by the state's name, e.g. "State.CONNECTED".
QString to_string(ClientState::State state);

}  // namespace kiv

Q_DECLARE_METATYPE(kiv::ClientState)
