// How the window meets the rest of the desktop: a later start brings it to
// the front and hands it books for the queue, and the end of a batch is told
// through a desktop notification while the user works in another window.
#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include "src/upload/upload_result.h"

namespace kiv {

class DesktopNotifier;

class DesktopSession : public QObject {
    Q_OBJECT
public:
    // `notifier` may be null (no notifications).
    DesktopSession(QWidget *window, DesktopNotifier *notifier, QObject *parent = nullptr);

public slots:
    // Brings the window to the front (from the task bar too) and, when there
    // are books, hands them on through `books_to_queue`.
    void take_books(const QStringList &books);
    // Notifies unless the window is the active one (the user sees it then).
    void batch_finished(const kiv::BatchSummary &summary);

signals:
    void books_to_queue(const QStringList &books);

private:
    QPointer<QWidget> window_;
    DesktopNotifier *notifier_;
};

}  // namespace kiv
