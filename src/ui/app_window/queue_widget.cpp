#include "src/ui/app_window/queue_widget.h"

#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QVBoxLayout>

namespace kiv {

namespace {
const QString kListStyle = QStringLiteral(
    "QListView { background: transparent; border: 1px solid #333333; border-radius: 6px; color: #dddddd;"
    " font-size: 11px; }"
    "QListView::item { padding: 1px 4px; }"
    "QListView::item:selected { background: #444444; color: #ffffff; }"
    "QListView:focus { border: 2px solid #5fb3c6; }");
// The window's focus ring, repeated here so that these buttons' own rules
// cannot hide it.
const QString kSmallButtonStyle = QStringLiteral(
    "QPushButton { padding: 3px 10px; border-radius: 6px; font-size: 11px; border: 2px solid transparent; }"
    "QPushButton:focus { border: 2px solid #5fb3c6; }"
    "QPushButton:disabled { color: #777777; }");
}  // namespace

QueueWidget::QueueWidget(BookQueueModel *model, QWidget *parent) : QWidget(parent), model_(model) {
    list = new QListView(this);
    list->setModel(model_);
    list->setStyleSheet(kListStyle);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Long titles and causes wrap instead of being cut; a word longer than
    // the row is cut in the middle, as everywhere in the window.
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideMiddle);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setFocusPolicy(Qt::StrongFocus);
    list->setAccessibleName(QStringLiteral("Books to send"));
    list->setAccessibleDescription(QStringLiteral("One row per book with its state"));

    send_again_button = new QPushButton(QStringLiteral("Send again"), this);
    cancel_button = new QPushButton(QStringLiteral("Cancel"), this);
    for (QPushButton *b : {send_again_button, cancel_button}) {
        b->setStyleSheet(kSmallButtonStyle);
        b->setFocusPolicy(Qt::StrongFocus);
    }
    cancel_button->setAccessibleDescription(QStringLiteral("Stops the books being sent and those waiting"));
    connect(send_again_button, &QPushButton::clicked, this, &QueueWidget::send_again_selected);
    connect(cancel_button, &QPushButton::clicked, this, [this] { model_->queue()->cancel(); });
    connect(list, &QListView::doubleClicked, this, &QueueWidget::send_again_selected);

    auto *buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    buttons->addWidget(send_again_button);
    buttons->addWidget(cancel_button);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    layout->addWidget(list);
    layout->addLayout(buttons);
    setFixedHeight(kHeight);

    connect(model_, &QAbstractItemModel::rowsInserted, this, &QueueWidget::refresh);
    connect(model_, &QAbstractItemModel::modelReset, this, &QueueWidget::refresh);
    connect(model_, &QAbstractItemModel::dataChanged, this, &QueueWidget::refresh);
    connect(list->selectionModel(), &QItemSelectionModel::currentChanged, this, &QueueWidget::refresh);
    connect(model_->queue(), &BookQueue::batch_finished, this, &QueueWidget::refresh);
    refresh();
}

bool QueueWidget::wanted() const {
    const auto &books = model_->books();
    // Several books, or one on its way: its Cancel is here as for a batch.
    if (books.size() > 1 || (!books.isEmpty() && model_->queue()->busy())) return true;
    for (const QueuedBook &b : books)
        if (!BookQueueModel::action_text(b).isEmpty()) return true;
    return false;
}

void QueueWidget::send_again_selected() {
    const QModelIndex current = list->currentIndex();
    if (!current.isValid() || !current.data(BookQueueModel::CanSendAgainRole).toBool()) return;
    model_->queue()->send_again(current.data(BookQueueModel::IdRole).toInt());
}

void QueueWidget::refresh() {
    // The book on the wire stays in sight.
    for (int row = 0; row < model_->rowCount(); ++row) {
        if (model_->books().at(row).state == BookState::Sending) {
            list->scrollTo(model_->index(row));
            break;
        }
    }
    // Once the batch is over, the first book that can be sent again is ready
    // for its button (a single one too).
    if (!list->currentIndex().isValid() && !model_->queue()->busy()) {
        for (int row = 0; row < model_->rowCount(); ++row) {
            if (model_->index(row).data(BookQueueModel::CanSendAgainRole).toBool()) {
                list->setCurrentIndex(model_->index(row));
                break;
            }
        }
    }
    const QModelIndex current = list->currentIndex();
    const QString action = current.isValid() ? current.data(BookQueueModel::ActionTextRole).toString() : QString();
    // "Try again" for a failed book, "Send again" for a skipped or cancelled one.
    send_again_button->setText(action.isEmpty() ? QStringLiteral("Send again") : action);
    send_again_button->setEnabled(!action.isEmpty());
    send_again_button->setAccessibleDescription(
        current.isValid() ? tr("Sends the selected book again: %1").arg(model_->shown_name(model_->books().at(current.row())))
                          : QStringLiteral("Sends the selected book again"));
    cancel_button->setEnabled(model_->queue()->busy());
    const bool now = wanted();
    if (now != wanted_) {
        wanted_ = now;
        emit wanted_changed(now);
    }
}

}  // namespace kiv
