/*
 * Builds the dark look for dialogs in two layers: a palette of dark grounds and light text, and a
 * style sheet that repeats the same colours for the widget kinds it names. make_dialog_dark
 * applies both to one dialog, palette first, so widgets the style sheet does not name still take
 * the palette's colours.
 */
#include "src/ui/app_window/dark_dialogs.h"

#include <QColor>
#include <QWidget>

namespace kiv {

namespace {

// The grounds and borders the style sheet sets itself (a style sheet on the
// window would otherwise leave them to the platform's light defaults); the
// buttons keep the window's own style.
const QString kDialogStyle = QStringLiteral(
    "QDialog { background-color: #1b1b1b; color: #e6e6e6; }"
    "QLabel { color: #e6e6e6; background: transparent; }"
    "QLineEdit, QComboBox, QListView, QTreeView { background-color: #262626; color: #e6e6e6;"
    " border: 1px solid #3c3c3c; selection-background-color: #1d7f94; selection-color: #ffffff; }"
    "QLineEdit:focus, QComboBox:focus, QListView:focus, QTreeView:focus { border: 1px solid #5fb3c6; }"
    "QHeaderView::section { background-color: #2e2e2e; color: #e6e6e6; border: none; padding: 2px 6px; }"
    "QToolButton { background-color: #333333; color: #e6e6e6; border: 1px solid #444444; border-radius: 4px; }"
    "QToolButton:hover { background-color: #444444; }");

}  // namespace

// Starts from a default palette and overrides the roles dialogs draw with; the hex values match
// those in kDialogStyle, so the parts drawn from the palette and those drawn from the style sheet
// agree.
QPalette dark_dialog_palette() {
    QPalette p;
    const QColor ground(0x1b, 0x1b, 0x1b);
    const QColor field(0x26, 0x26, 0x26);
    const QColor text(0xe6, 0xe6, 0xe6);
    const QColor dim(0x8a, 0x8a, 0x8a);
    p.setColor(QPalette::Window, ground);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, field);
    p.setColor(QPalette::AlternateBase, QColor(0x2e, 0x2e, 0x2e));
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::PlaceholderText, dim);
    p.setColor(QPalette::Button, QColor(0x44, 0x44, 0x44));
    p.setColor(QPalette::ButtonText, Qt::white);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, QColor(0x1d, 0x7f, 0x94));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, field);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::Link, QColor(0x5f, 0xb3, 0xc6));
    // Only the Disabled group is dimmed; active and inactive text keep the light colour set above.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, dim);
    return p;
}

void make_dialog_dark(QWidget *dialog) {
    // For the widgets the style sheet names, its rules win over the palette.
    dialog->setPalette(dark_dialog_palette());
    dialog->setStyleSheet(kDialogStyle);
}

}  // namespace kiv
