// Waiting for the system's serial ports to change without polling: on Linux
// an inotify watch on the device folder (and on the device manager's
// database, which it writes once it has set a device up); elsewhere no watch,
// and the caller polls.
#pragma once

#include <QString>

namespace kiv {

struct SerialDeviceFolders;

class PortWatch {
public:
    // Starts watching at once: a change after the construction is not missed.
    explicit PortWatch(const SerialDeviceFolders &folders);
    ~PortWatch();
    PortWatch(const PortWatch &) = delete;
    PortWatch &operator=(const PortWatch &) = delete;

    // False where the system offers no watch (the caller then polls).
    bool armed() const { return fd_ >= 0; }
    // Waits until a USB serial port's node came, went or changed (or the
    // device manager finished setting a device up), or `ms` passed. True on
    // such a change; events about other nodes are read and passed over.
    bool wait(int ms);

private:
    int fd_ = -1;
    int dev_watch_ = -1;
    int udev_watch_ = -1;
};

}  // namespace kiv
