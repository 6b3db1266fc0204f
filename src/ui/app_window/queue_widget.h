// The compact queue under the file button: one row per book with its state,
// "Try again" for a failed book, "Send again" for a skipped or cancelled one,
// and "Cancel" while a batch runs. It shows itself while books are on their
// way (one book too, for its Cancel), when there is more than one book, or
// one to offer again; one book sent leaves the window as it was.
#pragma once

#include <QListView>
#include <QPushButton>
#include <QWidget>

#include "src/ui/app_window/book_queue_model.h"

namespace kiv {

class QueueWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 118;

    explicit QueueWidget(BookQueueModel *model, QWidget *parent = nullptr);

    // True when the queue has something to show (see above).
    bool wanted() const;

    QListView *list = nullptr;
    QPushButton *send_again_button = nullptr;
    QPushButton *cancel_button = nullptr;

signals:
    // The widget's wish to be shown or hidden changed.
    void wanted_changed(bool wanted);

public slots:
    void send_again_selected();

private:
    void refresh();

    BookQueueModel *model_;
    bool wanted_ = false;
};

}  // namespace kiv
