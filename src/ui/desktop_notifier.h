// Tells the end of a batch through the desktop's notification service
// (org.freedesktop.Notifications on the session bus). Where no bus or no
// service runs, nothing is shown and nothing fails: one DEBUG line, once.
#pragma once

#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include "src/upload/upload_result.h"

namespace kiv {

// "3 books sent", "2 sent, 1 failed: b.epub", "1 sent, 2 cancelled"; failed
// books are named (the first three, then how many more).
QString batch_notification_body(const BatchSummary &summary);

class DesktopNotifier : public QObject {
    Q_OBJECT
public:
    static inline const QString kSummary = QStringLiteral("Kiv Reader");
    static inline const QString kAppName = QStringLiteral("Kiv Book Uploader");
    static inline const QString kDesktopEntry = QStringLiteral("org.kivreader.Uploader");

    // `bus` empty: the session bus.
    explicit DesktopNotifier(std::optional<QDBusConnection> bus = std::nullopt, QObject *parent = nullptr);

    // Sends one notification (no waiting: the answer comes later, or never).
    void notify(const QString &body, bool failure);
    void notify_batch(const BatchSummary &summary);

signals:
    // The service took a notification (its id), for those who watch.
    void delivered(uint id);

private:
    void send(const QString &body, bool failure);
    void unavailable(const QString &why);

    QDBusConnection bus_;
    std::optional<bool> markup_;  // whether the service reads the body as markup; asked once
    bool asking_ = false;
    QList<std::pair<QString, bool>> waiting_;  // notifications while the question runs
    bool said_unavailable_ = false;
};

}  // namespace kiv
