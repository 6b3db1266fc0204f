// The dark look of the dialogs the main window opens (the file dialog, the
// message boxes): the window's palette and colours, so that no light box
// appears beside the dark window.
#pragma once

#include <QPalette>

class QWidget;

namespace kiv {

// Dark grounds, light text, the window's teal for selections; disabled text
// dimmed but readable.
QPalette dark_dialog_palette();

// Gives `dialog` the dark palette and the style that keeps its grounds and
// labels dark, whatever the platform's light defaults.
void make_dialog_dark(QWidget *dialog);

}  // namespace kiv
