// How the window shows text that came from outside (book titles and authors,
// file and entry names, messages that quote them): as plain text with its
// controls escaped, never as markup, and cut to fit by one rule everywhere.
#pragma once

#include <QString>

class QFontMetrics;

namespace kiv {

// One piece of outside text (a title, a name) on one line: its control
// characters, line feeds included, and the marks that reorder text shown
// escaped (\x1b, \u202e), as on a terminal.
QString shown_text(const QString &outside);

// The one rule for text too long for its place: cut in the middle (the start
// and the end of a name say the most), after escaping.
QString elided_text(const QString &outside, const QFontMetrics &metrics, int width);

// Text for a button's label: "&" stands for itself, not for a shortcut mark.
QString button_text(const QString &text);

// Text for a tooltip (which Qt reads as markup when it looks like markup):
// shown as it is, its lines kept and every other control escaped.
QString plain_tooltip(const QString &text);

}  // namespace kiv
