// The main window's account of the books' way and of the link, in words: the
// file button's text, the progress bar and the status line, kept true at
// every moment (a book on its way, waiting for the device, failed, cancelled,
// sent; the reader restarting, missing or connected).
#include <algorithm>

#include <QFileInfo>
#include <QLabel>

#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/app_window/shown_text.h"
#include "src/ui/app_window/window_widgets.h"
#include "src/ui/app_window/wrapped_text.h"
#include "src/base/control_escape.h"
#include "src/upload/book_paths.h"
#include "src/upload/upload_words.h"

namespace kiv {

namespace {

const QString kFileButtonBusyStyle = QStringLiteral("QPushButton { text-align: center; }");
const QString kFileButtonSuccessStyle = QStringLiteral("QPushButton { text-align: center; color: #9be29b; }");
const QString kFileButtonFailureStyle = QStringLiteral("QPushButton { text-align: center; color: #ff9d8f; }");
// Neither success nor failure: a cancel, a book sent before.
const QString kFileButtonNeutralStyle = QStringLiteral("QPushButton { text-align: center; color: #e6e6e6; }");

const QString kSelectAnother = QStringLiteral("Select Another File");
const QString kDot = QStringLiteral(" \u00b7 ");

// The one-line cause of a failure: its reason, else what failed.
QString cause_of(const UploadResult &result) {
    const QString reason = reason_text(result);
    return reason.isEmpty() ? failure_text(result.reason) : reason;
}

// The result's message names the book itself ("Sent before: River Tales, on ...").
bool message_names_book(const UploadResult &result) {
    return result.outcome == Outcome::Skipped && result.reason.sent_before &&
           !result.reason.sent_before->title.isEmpty();
}

bool all_finished(const QList<QueuedBook> &members) {
    return !members.isEmpty() &&
           std::all_of(members.begin(), members.end(), [](const QueuedBook &b) { return b.finished(); });
}

}  // namespace

// ---- books in -------------------------------------------------------------------------

void MainWindow::handle_file(const QString &file_path) { start_queue({file_path}); }

void MainWindow::handle_files(const QStringList &paths) {
    const QStringList books = expand_book_paths(paths);
    if (books.isEmpty()) {
        set_event_line(QStringLiteral("No EPUB files in ") + QFileInfo(paths.value(0)).fileName());
        return;
    }
    start_queue(books);
}

void MainWindow::start_queue(const QStringList &books) {
    const bool fresh = !app_model_->queue_busy();
    if (fresh) {
        // A new batch: fresh figures, an empty bar.
        batch_progress_ = BatchProgress();
        figures_ = BatchFigures();
        progress_bar_->setFormat(QStringLiteral("%p%"));
        progress_bar_->setValue(0);
        progress_bar_->setAccessibleDescription(QStringLiteral("0 %"));
    }
    const QList<int> ids = app_model_->queue()->add(books);
    if (fresh) {
        // The button names the batch's first book: by its file's name until
        // its title is known.
        uploading_id_ = ids.value(0);
        uploading_name_ = QFileInfo(books.first()).fileName();
        event_line_ = tr("Preparing %1").arg(uploading_name_);
        show_busy_button();
    }
    update_batch_figures();
}

void MainWindow::name_uploading_book() {
    const BookQueueModel *rows = app_model_->queue_model();
    for (const QueuedBook &b : rows->books()) {
        if (b.id == uploading_id_) {
            uploading_name_ = rows->shown_name(b);
            return;
        }
    }
}

// ---- the queue's events ----------------------------------------------------------------

void MainWindow::queue_book_changed(const QueuedBook &book) {
    update_batch_figures();
    const QList<QueuedBook> members = BatchProgress::batch_members(app_model_->queue_model()->books());
    const bool single = members.size() <= 1;
    // A title just known (or now shared with another book) renames the book
    // the button names.
    const QString named_before = uploading_name_;
    name_uploading_book();
    switch (book.state) {
    case BookState::Preparing:
        if (book.id == uploading_id_) set_event_line(tr("Preparing %1").arg(uploading_name_));
        if (button_busy_ && uploading_name_ != named_before) show_busy_button();
        return;
    case BookState::Sending:
        uploading_id_ = book.id;
        name_uploading_book();
        show_busy_button();
        return;
    case BookState::Waiting:
        if (button_busy_ && uploading_name_ != named_before) show_busy_button();
        return;
    case BookState::Done:
    case BookState::Failed:
    case BookState::Skipped:
    case BookState::Cancelled:
        break;
    }
    // One book: its own result, at once.
    if (single) return show_result(book);
    if (book.result.outcome == Outcome::Failed)
        set_event_line(QStringLiteral("Could not send %1: %2").arg(book.name(), cause_of(book.result)));
    // Several: the button moves on to the next book; once all are through,
    // the queue's count of them follows at once (batch_through), before the
    // restart after the batch, which may take a while.
    if (all_finished(members)) return;
    for (const QueuedBook &b : members) {
        if (!b.finished()) {
            uploading_id_ = b.id;
            name_uploading_book();
            break;
        }
    }
    show_busy_button();
}

void MainWindow::show_summary(const BatchSummary &summary) {
    const QList<QueuedBook> members = BatchProgress::batch_members(app_model_->queue_model()->books());
    if (summary.books <= 1 && members.size() <= 1) {
        if (!members.isEmpty() && members.first().finished()) show_result(members.first());
        return;
    }
    QStringList rest;
    if (summary.failed > 0) rest << QStringLiteral("%1 failed").arg(summary.failed);
    if (summary.skipped > 0) rest << QStringLiteral("%1 skipped").arg(summary.skipped);
    if (summary.cancelled > 0) rest << QStringLiteral("%1 cancelled").arg(summary.cancelled);
    QString text = QStringLiteral("%1 books: %2 sent\n").arg(summary.books).arg(summary.sent);
    if (!rest.isEmpty()) text += rest.join(QStringLiteral(", ")) + QLatin1Char('\n');
    // A cancel is told first, in the neutral colour; a failure in its own.
    QString style = kFileButtonSuccessStyle;
    if (summary.failed > 0) {
        style = kFileButtonFailureStyle;
    } else if (summary.cancelled > 0) {
        text = QStringLiteral("Cancelled\n") + text;
        style = kFileButtonNeutralStyle;
    } else if (summary.sent < summary.books) {
        style = kFileButtonNeutralStyle;
    }
    set_button_text(text + kSelectAnother, style, summary.text());
    // The bar: the share of the books that arrived.
    progress_bar_->setValue(summary.books > 0 ? summary.sent * 100 / summary.books : 0);
    progress_bar_->setFormat(QStringLiteral("%1 of %2 arrived").arg(summary.sent).arg(summary.books));
    progress_bar_->setAccessibleDescription(
        QStringLiteral("%1 of %2 books arrived").arg(summary.sent).arg(summary.books));
    set_event_line(summary.text());
}

// ---- the file button ---------------------------------------------------------------------

void MainWindow::set_button_text(const QString &text, const QString &style, const QString &tooltip) {
    button_busy_ = false;
    // Titles and names come from outside: their controls are shown escaped,
    // and the tooltip never reads them as markup.
    const QString shown = escape_control_characters_in_lines(text);
    const QString tip = plain_tooltip(tooltip.isEmpty() ? text : tooltip);
    if (file_button_->text() == shown && file_button_->styleSheet() == style && file_button_->toolTip() == tip) return;
    const int before = file_button_->height();
    file_button_->setStyleSheet(style);
    file_button_->set_wrapped_text(shown);
    // The whole text (and more) is in the tooltip and the accessible description.
    file_button_->setToolTip(tip);
    file_button_->setAccessibleDescription(escape_control_characters_in_lines(tooltip.isEmpty() ? text : tooltip));
    if (file_button_->height() != before) reload();
}

void MainWindow::show_busy_button() {
    // While a batch runs: the book on its way, or the wait for the device.
    const ConnectionStatusModel *m = app_model_->connection_status_model();
    const bool present = m->connection_status == ConnectionStatusModel::CONNECTED || m->restarting();
    set_button_text((present ? QStringLiteral("Uploading File") : kWaitingText) + QLatin1Char('\n') + uploading_name_,
                    kFileButtonBusyStyle);
    button_busy_ = true;
}

void MainWindow::show_result(const QueuedBook &book) {
    const UploadResult &result = book.result;
    const bool success = result.arrived();
    const QString message = message_text(result);
    const QString name = book.name();
    // The title, with the file's name beside it where titles repeat.
    const QString shown = app_model_->queue_model()->shown_name(book);
    uploading_name_ = shown;
    QString text;
    QString style;
    QString tooltip;
    QString line;
    if (success) {
        text = message + QLatin1Char('\n') + shown;
        style = kFileButtonSuccessStyle;
        tooltip = text + QLatin1Char('\n') + book.path;
        line = QStringLiteral("Sent %1").arg(shown);
    } else if (result.outcome == Outcome::Failed) {
        // The result's message first, then its cause (the file when the
        // message says the cause, or none is known).
        const QString reason = reason_after_message(result);
        text = message + QLatin1Char('\n') + (reason.isEmpty() ? name : reason);
        style = kFileButtonFailureStyle;
        tooltip = message_with_reason(result) + QLatin1Char('\n') + book.path;
        line = reason_text(result).isEmpty() ? QStringLiteral("Could not send %1").arg(name)
                                             : QStringLiteral("Could not send %1: %2").arg(name, reason_text(result));
    } else {
        // Cancelled, or sent before: the book named when the message does not.
        const bool named = message_names_book(result);
        text = named ? message : message + QLatin1Char('\n') + shown;
        style = kFileButtonNeutralStyle;
        tooltip = text + QLatin1Char('\n') + book.path;
        line = named ? message : QStringLiteral("%1: %2").arg(message, shown);
    }
    set_button_text(text + QLatin1Char('\n') + kSelectAnother, style, tooltip);
    // A book that arrived keeps its full bar; any other result empties it.
    progress_bar_->setFormat(QStringLiteral("%p%"));
    progress_bar_->setValue(success ? 100 : 0);
    progress_bar_->setAccessibleDescription(success ? QStringLiteral("100 %, the book arrived")
                                                   : QStringLiteral("0 %, the book did not arrive"));
    set_event_line(line);
}

// ---- progress ----------------------------------------------------------------------------

void MainWindow::update_batch_figures() {
    const QList<QueuedBook> books = app_model_->queue_model()->books();
    figures_ = batch_progress_.update(books);
    if (figures_.count == 0 || figures_.finished == figures_.count) return;  // the result shows its own bar
    if (figures_.count > 1) {
        progress_bar_->setValue(figures_.percent());
        progress_bar_->setFormat(figures_.book_text() + QStringLiteral(" \u00b7 %p%"));
        progress_bar_->setAccessibleDescription(
            QStringLiteral("%1: %2 % of the batch").arg(figures_.book_text()).arg(figures_.percent()));
    } else {
        for (const QueuedBook &b : BatchProgress::batch_members(books)) {
            if (b.state != BookState::Sending) continue;
            progress_bar_->setValue(b.percent);
            progress_bar_->setAccessibleDescription(QStringLiteral("%1 %").arg(b.percent));
        }
    }
    refresh_status();
}

void MainWindow::update_progress(const ClientState &state) {
    const bool changed = state.state != link_.state;
    link_ = state;
    if (state.state == ClientState::State::TRANSFERRING_BOOK && figures_.count <= 1) {
        progress_bar_->setValue(state.progress);
        progress_bar_->setAccessibleDescription(QStringLiteral("%1 %").arg(state.progress));
    }
    if (changed) event_line_.clear();
    refresh_status();
}

// ---- the status line ---------------------------------------------------------------------

void MainWindow::set_event_line(const QString &text) {
    event_line_ = text;
    refresh_status();
}

QString MainWindow::link_status_text() const {
    using S = ClientState::State;
    const ConnectionStatusModel *m = app_model_->connection_status_model();
    if (m->restarting()) return kRestartingText;
    // The state as the connection model last mapped it, so that the words
    // agree with the circles and the restart; the progress from the records.
    const S state = m->client_state;
    const int progress = link_.state == state ? link_.progress : 0;
    switch (state) {
    case S::DISCONNECTED:
    case S::SEARCHING:
    case S::NOT_FOUND: {
        // Another program holds the port: said until an attempt ends
        // otherwise, through the retries' searching too.
        if (link_.state != S::DISCONNECTED) {
            const QString in_use = app_model_->client()->port_in_use();
            if (!in_use.isEmpty()) return in_use;
        }
        // Why the last attempt failed, when there is more to say than that
        // no device was found; a port named on the command line that is not
        // there is said so while the search goes on.
        // Books that wait are said first, with that reason.
        const QString waiting = app_model_->queue_busy() ? kWaitingText + QStringLiteral(" \u2014 ") : QString();
        if (link_.state == S::NOT_FOUND && !link_.detail.isEmpty()) return waiting + link_.detail;
        const auto port = app_model_->client()->port_override();
        if (port && state != S::DISCONNECTED && !QFileInfo::exists(*port))
            return waiting + QStringLiteral("Port %1 does not exist").arg(*port);
        if (app_model_->queue_busy()) return kWaitingText;
        if (state == S::DISCONNECTED) return QStringLiteral("Kiv Reader disconnected");
        if (state == S::SEARCHING) return QStringLiteral("Looking for the Kiv Reader\u2026");
        return QStringLiteral("No Kiv Reader found yet, still looking");
    }
    case S::TRANSFERRING_BOOK: {
        if (figures_.count > 1) return figures_.line();
        QString text = QStringLiteral("Uploading %1 \u2014 %2 %").arg(uploading_name_).arg(progress);
        if (figures_.bytes_per_second > 0) text += kDot + speed_text(figures_.bytes_per_second);
        if (figures_.seconds_left >= 0 && progress < 100)
            text += kDot + time_left_text(figures_.seconds_left) + QStringLiteral(" left");
        return text;
    }
    case S::UPDATING_FIRMWARE: return QStringLiteral("Updating the firmware \u2014 %1 %").arg(progress);
    case S::GETTING_FILE: return QStringLiteral("Reading a file from the Kiv Reader");
    case S::CONNECTED: break;
    }
    return QString();
}

void MainWindow::refresh_status() {
    QString text = link_status_text();
    if (text.isEmpty()) text = event_line_;
    if (text.isEmpty()) {
        const auto port = app_model_->client()->connected_port();
        text = port ? QStringLiteral("Connected to ") + *port : QStringLiteral("Connected");
    }
    set_status(text);
}

void MainWindow::set_status(const QString &text) {
    if (text == status_text_) return;
    status_text_ = text;
    // Wrapped into the lines the label has; the whole text is in the tooltip
    // and is the label's accessible name.
    const QString shown = escape_control_characters_in_lines(text);
    status_label_->setText(wrap_text(shown, status_label_->font(), content_width, status_lines).join(QLatin1Char('\n')));
    status_label_->setToolTip(plain_tooltip(text));
    status_label_->setAccessibleName(text);
}

}  // namespace kiv
