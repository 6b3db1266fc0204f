#include "src/ui/app_window/book_queue_model.h"

#include "src/ui/app_window/shown_text.h"
#include "src/upload/upload_words.h"

namespace kiv {

BookQueueModel::BookQueueModel(BookQueue *queue, QObject *parent) : QAbstractListModel(parent), queue_(queue) {
    // Events from the queue's threads arrive queued, in the order they were
    // made; those of the UI thread (adding, clearing) at once.
    connect(queue_, &BookQueue::book_added, this, &BookQueueModel::on_added);
    connect(queue_, &BookQueue::book_changed, this, &BookQueueModel::on_changed);
    connect(queue_, &BookQueue::cleared, this, &BookQueueModel::on_cleared);
    books_ = queue_->books();
}

int BookQueueModel::rowCount(const QModelIndex &parent) const { return parent.isValid() ? 0 : int(books_.size()); }

QString BookQueueModel::state_text(const QueuedBook &book) {
    switch (book.state) {
    case BookState::Sending: return QStringLiteral("sending %1 %").arg(book.percent);
    // A failure shows its cause: the reason, else what failed.
    case BookState::Failed: {
        const QString reason = reason_text(book.result);
        return QStringLiteral("failed \u2014 %1").arg(reason.isEmpty() ? failure_text(book.result.reason) : reason);
    }
    case BookState::Skipped:
        // The title is on the row already; the date of the earlier upload is in the tooltip.
        if (book.result.reason.cause == Cause::SentBefore) return QStringLiteral("skipped \u2014 sent before");
        return to_string(book.state);
    default: return to_string(book.state);
    }
}

QString BookQueueModel::action_text(const QueuedBook &book) {
    switch (book.state) {
    case BookState::Failed: return QStringLiteral("Try again");
    case BookState::Skipped:
    case BookState::Cancelled: return QStringLiteral("Send again");
    default: return QString();
    }
}

QString BookQueueModel::shown_name(const QueuedBook &book) const {
    if (book.title.isEmpty()) return book.name();
    for (const QueuedBook &other : books_) {
        if (other.id != book.id && other.title == book.title)
            return tr("%1 (%2)", "a book's title and, beside it, its file's name").arg(book.title, book.name());
    }
    return book.title;
}

QString BookQueueModel::details(const QueuedBook &book) {
    QString text = book.path + QLatin1Char('\n') + state_text(book);
    const QString message = message_text(book.result);
    const QString reason = reason_text(book.result);
    if (!message.isEmpty()) text += QLatin1Char('\n') + message;
    if (!reason.isEmpty()) text += QStringLiteral(" (%1)").arg(reason);
    return text;
}

QVariant BookQueueModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= books_.size()) return {};
    const QueuedBook &b = books_.at(index.row());
    switch (role) {
    // Two lines, so that neither the book nor its state is cut short.
    case Qt::DisplayRole: return shown_text(shown_name(b)) + QStringLiteral("\n   ") + shown_text(state_text(b));
    case Qt::ToolTipRole: return plain_tooltip(details(b));
    case Qt::AccessibleDescriptionRole: return details(b);
    case Qt::AccessibleTextRole: return shown_text(shown_name(b)) + QStringLiteral(": ") + shown_text(state_text(b));
    case IdRole: return b.id;
    case StateRole: return int(b.state);
    case StateTextRole: return state_text(b);
    case CanSendAgainRole: return !action_text(b).isEmpty();
    case ActionTextRole: return action_text(b);
    default: return {};
    }
}

void BookQueueModel::on_added(const QueuedBook &book) {
    for (const QueuedBook &b : books_)
        if (b.id == book.id) return;
    beginInsertRows(QModelIndex(), int(books_.size()), int(books_.size()));
    books_.append(book);
    endInsertRows();
}

void BookQueueModel::on_changed(const QueuedBook &book) {
    for (int row = 0; row < books_.size(); ++row) {
        if (books_[row].id != book.id) continue;
        const bool title_changed = books_[row].title != book.title;
        books_[row] = book;
        // A new title may repeat (or no longer repeat) another row's: every
        // row's name may change with it.
        if (title_changed) emit dataChanged(index(0), index(int(books_.size()) - 1));
        else emit dataChanged(index(row), index(row));
        return;
    }
    // A change of a book cleared meanwhile: nothing to show.
}

void BookQueueModel::on_cleared() {
    beginResetModel();
    books_ = queue_->books();
    endResetModel();
}

}  // namespace kiv
