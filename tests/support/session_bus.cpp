/*
 * Runs a dbus-daemon child process that prints its address as its first output line; connections
 * are then made to that address. NotificationService exports its slots at the notifications path,
 * appends each Notify call to `received` and emits notified().
 */
#include "tests/support/session_bus.h"

#include <QDeadlineTimer>
#include <QStandardPaths>
#include <QtDebug>

namespace kiv::testsupport {

SessionBus::~SessionBus() {
    // Nothing to do when the daemon was never started or has already ended.
    if (daemon_.state() == QProcess::NotRunning) return;
    daemon_.terminate();
    // SIGTERM first; if it has not ended within 3 s, it is killed.
    if (!daemon_.waitForFinished(3000)) daemon_.kill();
    daemon_.waitForFinished(3000);
}

bool SessionBus::start(int timeout_ms) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        qWarning("dbus-daemon is not installed");
        return false;
    }
    // --nofork keeps the daemon as this QProcess's own child, so terminate and kill reach it;
    // --print-address=1 writes the address to standard output.
    daemon_.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    const QDeadlineTimer deadline(timeout_ms);
    QByteArray out;
    // Reads until a whole line has arrived, the deadline passes or the daemon exits.
    while (!out.contains('\n') && !deadline.hasExpired() && daemon_.state() != QProcess::NotRunning) {
        daemon_.waitForReadyRead(100);
        out += daemon_.readAllStandardOutput();
    }
    // trimmed() drops the line feed; a daemon that exited without printing leaves the address
    // empty, so start() fails.
    address_ = QString::fromUtf8(out).trimmed();
    if (address_.isEmpty()) qWarning("dbus-daemon did not give its address");
    return !address_.isEmpty();
}

QDBusConnection SessionBus::connect(const QString &name) const { return QDBusConnection::connectToBus(address_, name); }

bool NotificationService::serve(QDBusConnection bus) {
    return bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), this, QDBusConnection::ExportAllSlots) &&
           bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
}

uint NotificationService::Notify(const QString &app_name, uint, const QString &app_icon, const QString &summary,
                                 const QString &body, const QStringList &, const QVariantMap &hints, int) {
    received.append({app_name, app_icon, summary, body, hints});
    emit notified();
    // The count serves as the id: the first notification gets 1 and the second 2.
    return uint(received.size());
}

QString NotificationService::GetServerInformation(QString &vendor, QString &version, QString &spec_version) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("stand-in");
}

}  // namespace kiv::testsupport
