// View model of the debug area: which debug view the window shows (device
// information or the live mirror) and the device-information text. A mirror
// shown when the link comes back after a loss (a restart, an unplug) is asked
// for again.
#pragma once

#include <QObject>
#include <QString>

#include "src/client/client.h"

namespace kiv {

class DeviceInfoMirrorModel : public QObject {
    Q_OBJECT
public:
    enum Widget { NONE = 0, DEVICE_INFO = 1, MIRROR = 2 };
    Q_ENUM(Widget)

    explicit DeviceInfoMirrorModel(Client *client, QObject *parent = nullptr);

    Client *client = nullptr;
    QString device_info;
    Widget which_widget = NONE;

    // The device-information view's text: four line breaks, then "key: value"
    // entries in the device's order, joined by two line breaks.
    static QString format_device_info(const DeviceInfo &info);

public slots:
    void get_device_info();
    void toggle_mirror();

signals:
    void updated(kiv::DeviceInfoMirrorModel *model);

private:
    void link_changed(ClientState::State state);
    bool link_lost_ = false;  // the link was down since it was last up
};

}  // namespace kiv
