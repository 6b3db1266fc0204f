/*
 * Connects the window to later starts and to finished batches. It restores, raises and activates
 * the window, then hands on any books. It passes a batch summary to the notifier only while the
 * window is visible but not active. The window is held by a QPointer, so a destroyed window turns
 * both calls into no-ops for it.
 */
#include "src/ui/desktop_session.h"

#include "src/ui/desktop_notifier.h"

namespace kiv {

DesktopSession::DesktopSession(QWidget *window, DesktopNotifier *notifier, QObject *parent)
    : QObject(parent), window_(window), notifier_(notifier) {}

void DesktopSession::take_books(const QStringList &books) {
    if (window_) {
        if (window_->isMinimized()) window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
        window_->show();
        window_->raise();
        window_->activateWindow();
    }
    if (!books.isEmpty()) emit books_to_queue(books);
}

void DesktopSession::batch_finished(const BatchSummary &summary) {
    if (!notifier_ || !window_ || !window_->isVisible() || window_->isActiveWindow()) return;
    notifier_->notify_batch(summary);
}

}  // namespace kiv
