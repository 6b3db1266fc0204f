// Breaking the window's texts into lines instead of cutting them: each line
// break of the text is kept, and each paragraph is broken at word boundaries
// (inside a word only when the word alone is wider than the room).
#pragma once

#include <QFont>
#include <QString>
#include <QStringList>

namespace kiv {

// The lines of `text` as drawn with `font` in `width` pixels.
QStringList wrap_text(const QString &text, const QFont &font, int width);

// At most `max_lines` of those lines; when there are more, the last one kept
// ends with an ellipsis (the full text belongs in the tooltip then).
QStringList wrap_text(const QString &text, const QFont &font, int width, int max_lines);

}  // namespace kiv
