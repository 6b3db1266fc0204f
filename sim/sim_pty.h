// A pseudo-terminal that stands for one of the device's USB serial ports:
// raw mode, a non-blocking master for the simulator, and a symlink under a
// fixed path that appears and vanishes with the port.
#pragma once

#include <QString>

namespace kiv::sim {

class SimPty {
public:
    SimPty() = default;
    ~SimPty() { close(); }
    SimPty(const SimPty &) = delete;
    SimPty &operator=(const SimPty &) = delete;

    // Opens a new pty and points `link` at its slave. False with `error` set on failure.
    bool open(const QString &link, QString *error);
    // Closes both sides (a user of the slave sees a hang-up) and removes the link.
    void close();
    bool is_open() const { return master_ >= 0; }
    int master() const { return master_; }
    // Bytes written by the simulator that the port's user has not read yet.
    int unread_by_user() const;
    QString slave_name() const { return slave_name_; }

private:
    int master_ = -1;
    int slave_ = -1;  // held open so the master never sees a hang-up while no user is attached
    QString slave_name_;
    QString link_;
};

}  // namespace kiv::sim
