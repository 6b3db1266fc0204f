/*
 * Breaks text into the lines it will be drawn in. Each newline-separated paragraph is laid out by
 * QTextLayout at the given width. The capped variant keeps only the first lines and shortens the
 * last one it keeps until that line fits with an ellipsis.
 */
#include "src/ui/app_window/wrapped_text.h"

#include <QFontMetrics>
#include <QTextLayout>
#include <QTextOption>

namespace kiv {

QStringList wrap_text(const QString &text, const QFont &font, int width) {
    QStringList lines;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        // An empty paragraph, as between two newlines in a row, still gives one empty line, so a
        // blank line keeps its place.
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(width);
            // The blank a line was broken at stays behind on it; drop it.
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return lines;
}

QStringList wrap_text(const QString &text, const QFont &font, int width, int max_lines) {
    QStringList lines = wrap_text(text, font, width);
    if (max_lines <= 0 || lines.size() <= max_lines) return lines;
    lines = lines.mid(0, max_lines);
    const QFontMetrics metrics(font);
    const QString ellipsis(QChar(0x2026));
    QString &last = lines.last();
    while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width) last.chop(1);
    last = last.trimmed() + ellipsis;
    return lines;
}

}  // namespace kiv
