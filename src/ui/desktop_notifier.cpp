/*
 * Turns a batch summary into a notification body and sends it to the desktop notification service
 * over D-Bus, without blocking. The first notify asks the service's capabilities and queues bodies
 * until the answer comes. Later calls send at once, using the remembered markup answer. Any
 * failure forgets that answer, so the next notify asks again, and logs one debug line over the
 * notifier's whole life.
 */
#include "src/ui/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

#include "src/base/control_escape.h"
#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {

auto log() {
    static auto logger = get_logger("src.ui.desktop_notifier");
    return logger;
}

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
constexpr int kCallTimeoutMs = 5000;
// How many failed books are named before the rest are only counted.
constexpr int kNamedFailures = 3;

QDBusMessage call(const QString &method) {
    return QDBusMessage::createMethodCall(kService, kPath, kService, method);
}

}  // namespace

QString batch_notification_body(const BatchSummary &summary) {
    // With nothing failed, skipped or cancelled, the body is only the count, in the singular for
    // one book.
    if (summary.failed == 0 && summary.skipped == 0 && summary.cancelled == 0)
        return summary.sent == 1 ? QStringLiteral("1 book sent") : QStringLiteral("%1 books sent").arg(summary.sent);
    QStringList parts{QStringLiteral("%1 sent").arg(summary.sent)};
    if (summary.skipped > 0) parts << QStringLiteral("%1 skipped").arg(summary.skipped);
    if (summary.cancelled > 0) parts << QStringLiteral("%1 cancelled").arg(summary.cancelled);
    if (summary.failed > 0) {
        // Example: five failures a.epub to e.epub give "a.epub, b.epub, c.epub, and 2 more".
        QStringList names = summary.failed_names.mid(0, kNamedFailures);
        if (summary.failed_names.size() > kNamedFailures)
            names << QStringLiteral("and %1 more").arg(summary.failed_names.size() - kNamedFailures);
        parts << QStringLiteral("%1 failed: %2").arg(summary.failed).arg(names.join(QStringLiteral(", ")));
    }
    return parts.join(QStringLiteral(", "));
}

DesktopNotifier::DesktopNotifier(std::optional<QDBusConnection> bus, QObject *parent)
    : QObject(parent), bus_(bus ? *bus : QDBusConnection::sessionBus()) {}

void DesktopNotifier::notify_batch(const BatchSummary &summary) {
    // An empty batch shows nothing.
    if (summary.books == 0) return;
    notify(batch_notification_body(summary), summary.failed > 0);
}

void DesktopNotifier::notify(const QString &body, bool failure) {
    // Without a connected bus nothing is queued; unavailable() only logs, and only the first time.
    if (!bus_.isConnected()) return unavailable(QStringLiteral("no session bus"));
    // The markup answer is already known: no question is needed.
    if (markup_) return send(body, failure);
    waiting_.append({body, failure});
    // A question already on its way sends this body too when it is answered.
    if (asking_) return;
    // Whether the body is read as markup decides how names are written.
    asking_ = true;
    // The answer, or a failure after 5 s, arrives through the watcher. The watcher is a child of
    // this object, so it is destroyed with the notifier.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call(QStringLiteral("GetCapabilities")), kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        asking_ = false;
        const QDBusPendingReply<QStringList> reply = *w;
        // The queue is emptied before the error check, so a failed question drops the waiting
        // bodies rather than keeping them for a later answer.
        const auto waiting = std::exchange(waiting_, {});
        if (reply.isError()) return unavailable(reply.error().message());
        markup_ = reply.value().contains(QStringLiteral("body-markup"));
        for (const auto &[body, failure] : waiting) send(body, failure);
    });
}

void DesktopNotifier::send(const QString &body, bool failure) {
    // Names come from outside: control characters and the marks that reorder
    // or break lines are shown escaped, as on the terminal, and the text is
    // plain also where the service reads markup.
    const QString plain = escape_control_characters(body);
    // markup_ always holds a value here: send is called only after notify's check or right after
    // the answer has set it.
    const QString text = *markup_ ? plain.toHtmlEscaped() : plain;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopEntry);
    hints.insert(QStringLiteral("category"), failure ? QStringLiteral("transfer.error") : QStringLiteral("transfer.complete"));
    QDBusMessage message = call(QStringLiteral("Notify"));
    // Notify's arguments in order: app name, replaced id 0 (a new notification), icon, summary,
    // body, no actions, hints, and timeout -1 (the server's default).
    message << kAppName << uint(0) << kDesktopEntry << kSummary << text << QStringList() << hints << int(-1);
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError()) return unavailable(reply.error().message());
        // The reply carries the id the service gave the notification.
        emit delivered(reply.value());
    });
}

void DesktopNotifier::unavailable(const QString &why) {
    // Forgetting the answer makes the next notify ask the service again.
    markup_.reset();
    // std::exchange returns the old flag, so only the first failure is logged.
    if (std::exchange(said_unavailable_, true)) return;
    log()->debug("Desktop notifications are not shown: {}", why.toStdString());
}

}  // namespace kiv
