#include "src/ui/app_window/shown_text.h"

#include <QFontMetrics>
#include <QTextDocument>

#include "src/base/control_escape.h"

namespace kiv {

QString shown_text(const QString &outside) { return escape_control_characters(outside); }

QString elided_text(const QString &outside, const QFontMetrics &metrics, int width) {
    return metrics.elidedText(shown_text(outside), Qt::ElideMiddle, width);
}

QString button_text(const QString &text) {
    QString doubled = text;
    return doubled.replace(QLatin1Char('&'), QLatin1String("&&"));
}

QString plain_tooltip(const QString &text_with_lines) {
    const QString text = escape_control_characters_in_lines(text_with_lines);
    // Plain text stays plain; text Qt would take for markup is turned into
    // markup that shows it literally.
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

}  // namespace kiv
