// The window's view of the upload queue: one row per book with its name and
// its state in words ("waiting", "sending 42 %", "failed — <reason>", ...),
// also for assistive technology, kept on the UI thread from the queue's events.
#pragma once

#include <QAbstractListModel>
#include <QList>

#include "src/upload/book_queue.h"

namespace kiv {

class BookQueueModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        IdRole = Qt::UserRole + 1,
        StateRole,       // BookState as an int
        StateTextRole,   // the state in words
        CanSendAgainRole,
        ActionTextRole,  // "Try again" for a failed book, "Send again" for a skipped or cancelled one
    };

    explicit BookQueueModel(BookQueue *queue, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    const QList<QueuedBook> &books() const { return books_; }
    BookQueue *queue() const { return queue_; }

    // "waiting", "preparing", "sending 42 %", "done", "failed — <cause>"
    // (the reason, else what failed: "Could not read EPUB file"),
    // "cancelled", "skipped — sent before" (a book the history says was sent
    // before; its date is in the details).
    static QString state_text(const QueuedBook &book);
    // What the row offers: "Try again", "Send again", or nothing.
    static QString action_text(const QueuedBook &book);
    // The whole story of a book (tooltip, accessible description): its path,
    // its state, its message and reason.
    static QString details(const QueuedBook &book);
    // How the window names a book: its title once known, with the file's name
    // beside it while another row has the same title (translations of one
    // guide); the file's name before the title is known.
    QString shown_name(const QueuedBook &book) const;

private:
    void on_added(const QueuedBook &book);
    void on_changed(const QueuedBook &book);
    void on_cleared();

    BookQueue *queue_;
    QList<QueuedBook> books_;
};

}  // namespace kiv
