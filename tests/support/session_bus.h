// A private session bus for a test (a dbus-daemon child process), and a
// stand-in for the desktop's notification service on it that records what
// it was sent.
#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

namespace kiv::testsupport {

class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus();  // ends the daemon
    // Starts dbus-daemon; false (with a warning) when it is not installed or
    // did not come up.
    bool start(int timeout_ms = 10000);
    QString address() const { return address_; }
    // A connection of this process to the bus, under its own name.
    QDBusConnection connect(const QString &name) const;

private:
    QProcess daemon_;
    QString address_;
};

struct ReceivedNotification {
    QString app_name, app_icon, summary, body;
    QVariantMap hints;
};

// org.freedesktop.Notifications at /org/freedesktop/Notifications.
class NotificationService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    explicit NotificationService(QStringList capabilities = {QStringLiteral("body")}) : capabilities_(std::move(capabilities)) {}
    // Registers the service on `bus`; false when the name or path is taken.
    bool serve(QDBusConnection bus);

    QList<ReceivedNotification> received;

public slots:
    QStringList GetCapabilities() { return capabilities_; }
    uint Notify(const QString &app_name, uint replaces_id, const QString &app_icon, const QString &summary,
                const QString &body, const QStringList &actions, const QVariantMap &hints, int expire_timeout);
    QString GetServerInformation(QString &vendor, QString &version, QString &spec_version);

signals:
    void notified();

private:
    QStringList capabilities_;
};

}  // namespace kiv::testsupport
