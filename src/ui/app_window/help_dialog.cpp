/*
 * Builds the help dialog's text and window, and the modal question asked before quitting during an
 * upload. help_text assembles plain paragraphs that the dialog shows in a selectable, word-wrapped
 * label and also hands to assistive technology; ask_stop_upload_and_quit runs a dark message box
 * and reports whether its destructive button was the one clicked.
 */
#include "src/ui/app_window/help_dialog.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/ui/app_window/dark_dialogs.h"
#include "src/version/app_version.h"

namespace kiv {

namespace {
// Lighter than the shared dark style: it sets only the dialog's ground and the label's text, as
// this dialog holds just a label and a button box.
const QString kDialogStyle = QStringLiteral(
    "QDialog { background-color: #1b1b1b; }"
    "QLabel { color: #e6e6e6; background: transparent; }");
}  // namespace

QString help_text(const QString &version, const QString &log_file_path) {
    QStringList parts;
    parts << QStringLiteral("Kiv Reader EPUB Uploader, version %1").arg(version);
    parts << QStringLiteral(
        "Sending books: press the large button (or Space or Enter on it) and choose one or more EPUB files, "
        "or drop books or a folder on it. They wait for the Kiv Reader when it is not connected. Several "
        "books go through the list under the button; Cancel stops them, and a book that failed or was "
        "cancelled can be sent again from there.");
    parts << QStringLiteral(
        "The circles: the left one tells whether the Kiv Reader is seen on USB, the right one whether the "
        "connection to it is up. Green with a tick: ready. Yellow with dots: looking for it. Red with a "
        "cross: not found. Slate with a circular arrow: restarting after an upload.");
    parts << QStringLiteral("Log file: %1").arg(log_file_path);
    parts << QStringLiteral(
        "More: the command-line tool kiv-book sends, lists and fetches books without a window; "
        "see man kiv-book.");
    parts << QStringLiteral("Keys: F1 or ? this help; Tab moves between controls; Esc or Ctrl+Q quits.");
    return parts.join(QStringLiteral("\n\n"));
}

HelpDialog::HelpDialog(const QString &log_file_path, QWidget *parent) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Kiv Book Uploader Help"));
    setStyleSheet(kDialogStyle);
    text_label = new QLabel(help_text(application_version(), log_file_path), this);
    // Plain text, so a log path holding < or & shows literally instead of being read as markup.
    text_label->setTextFormat(Qt::PlainText);
    text_label->setWordWrap(true);
    text_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text_label->setAccessibleName(QStringLiteral("Help"));
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
    close_button = buttons->button(QDialogButtonBox::Close);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 16, 18, 14);
    layout->setSpacing(12);
    layout->addWidget(text_label);
    layout->addWidget(buttons);
    setAccessibleName(windowTitle());
    // The description is the whole help text, so a screen reader hears the same paragraphs the
    // label shows.
    setAccessibleDescription(text_label->text());
    setFixedWidth(420);
    // A wrapped label does not ask for the height its lines take at a fixed
    // width by itself: without this the last lines are cut off.
    const QMargins margins = layout->contentsMargins();
    // Example: the fixed 420 pixels less the 18 and 18 side margins leave 384, the width the label
    // is asked to wrap its lines at.
    text_label->setMinimumHeight(text_label->heightForWidth(420 - margins.left() - margins.right()));
    close_button->setFocus();
}

bool ask_stop_upload_and_quit(QWidget *parent) {
    // Created with no buttons, so that only the two added below exist, each with its own role.
    QMessageBox box(QMessageBox::Question, quit_question::kTitle, quit_question::kText, QMessageBox::NoButton,
                    parent);
    box.setTextFormat(Qt::PlainText);
    make_dialog_dark(&box);
    QPushButton *stop = box.addButton(quit_question::kStop, QMessageBox::DestructiveRole);
    QPushButton *keep = box.addButton(quit_question::kKeep, QMessageBox::RejectRole);
    // Keep is both the default and the escape button, so Enter and Esc leave the upload running.
    box.setDefaultButton(keep);
    box.setEscapeButton(keep);
    box.setAccessibleName(quit_question::kTitle);
    box.setAccessibleDescription(quit_question::kText);
    box.exec();
    // Any outcome but a click on Stop, a box closed from its title bar included, returns false.
    return box.clickedButton() == stop;
}

}  // namespace kiv
