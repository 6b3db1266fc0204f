/*
 * Draws the two status circles from ConnectionStatusModel: the left one for the reader on USB, the
 * right one for the connection, each a shaded disc in its status colour with a white symbol inside
 * and a two-line caption below, plus a tooltip while the pointer is over a circle's square. Every
 * position comes from CirclesGeometry::for_size, scaled from the widget's current size, so
 * painting, tooltips and the accessible circles agree. The model's updated signal triggers a
 * repaint and, when the words change, a new accessible description and a name-change announcement.
 * Status numbers outside 0 to 3 are clamped before any table lookup.
 */
#include "src/ui/app_window/connection_circles_widget.h"

#include <algorithm>
#include <cmath>

#include <QFont>
#include <QFontMetrics>
#include <QPen>
#include <QtMath>
#include <QHelpEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QToolTip>

#include "src/ui/app_window/connection_circles_accessible.h"
#include "src/ui/app_window/connection_status_model.h"

namespace kiv {

namespace {

// Truncates toward zero; for the non-negative sizes used here that is rounding down.
int trunc(double value) { return static_cast<int>(value); }

// By status number: not available, searching, connected, restarting (a
// neutral slate, neither the red of a lost reader nor the green of a ready one).
const QColor kCircleColors[] = {QColor(Qt::darkRed), QColor(Qt::darkYellow), QColor(Qt::darkGreen),
                                QColor(72, 96, 128)};
const char *const kLeftWords[] = {"Not detected", "Detecting", "Detected", "Restarting"};
const char *const kRightWords[] = {"Disconnected", "Connecting", "Connected", "Reconnecting"};

// Keeps every table lookup in range: -1 reads as 0, 7 as 3.
int clamp_status(int status) { return std::clamp(status, 0, 3); }

// The state's symbol inside a circle, so that it is never told by colour
// alone: a cross (not available), three dots (searching), a tick (connected),
// a circular arrow (restarting). It stays within 0.45 of the radius.
void draw_symbol(QPainter &painter, int cx, int cy, int r, int status) {
    // Every length is a fraction of the radius; the pen is at least 2 px wide, so a radius of 20
    // gives 2.6 px.
    const double s = r;
    QPen pen(QColor(255, 255, 255, 235));
    pen.setWidthF(std::max(2.0, s * 0.13));
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QPointF c(cx, cy);
    switch (clamp_status(status)) {
    case 0:
        painter.drawLine(c + QPointF(-0.3 * s, -0.3 * s), c + QPointF(0.3 * s, 0.3 * s));
        painter.drawLine(c + QPointF(-0.3 * s, 0.3 * s), c + QPointF(0.3 * s, -0.3 * s));
        break;
    case 1:
        // The dots are filled in the pen's colour, with no outline.
        painter.setPen(Qt::NoPen);
        painter.setBrush(pen.color());
        for (double dx : {-0.36, 0.0, 0.36}) painter.drawEllipse(c + QPointF(dx * s, 0), 0.09 * s, 0.09 * s);
        break;
    case 2: {
        const QPointF tick[] = {c + QPointF(-0.36 * s, 0.08 * s), c + QPointF(-0.1 * s, 0.34 * s),
                                c + QPointF(0.38 * s, -0.22 * s)};
        painter.drawPolyline(tick, 3);
        break;
    }
    case 3: {
        const double a = 0.36 * s;
        // Qt gives arc angles in sixteenths of a degree, counterclockwise from three o'clock:
        // starting at 100 degrees and sweeping 290 leaves a 70-degree gap near the top.
        painter.drawArc(QRectF(c.x() - a, c.y() - a, 2 * a, 2 * a), 100 * 16, 290 * 16);
        // The arrowhead at the arc's open end, pointing along it.
        const QPointF tip = c + QPointF(a * std::cos(qDegreesToRadians(100.0)), -a * std::sin(qDegreesToRadians(100.0)));
        // The y term is negated because screen y grows downward while the arc's angles run
        // counterclockwise.
        painter.drawLine(tip, tip + QPointF(0.2 * s, -0.06 * s));
        painter.drawLine(tip, tip + QPointF(0.08 * s, 0.19 * s));
        break;
    }
    }
}

void draw_circle(QPainter &painter, int cx, int cy, int r, int status) {
    const QColor color = circle_color(status);
    // The colour stays flat out to 70 % of the radius, then blends into the lighter rim at the
    // edge.
    QRadialGradient gradient(QPointF(cx, cy), r);
    gradient.setColorAt(0.0, color);
    gradient.setColorAt(0.7, color);
    gradient.setColorAt(1.0, circle_rim_color(status));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QRect(cx - r, cy - r, 2 * r, 2 * r));
}

}  // namespace

// For a 200 by 150 widget: radius 22 (22.5 truncated), circles at x 60 and 140 and y 45, font size
// 9, captions 100 wide and 45 high from y 67.
CirclesGeometry CirclesGeometry::for_size(int width, int height) {
    const double w = width;
    const double h = height;
    const double m = std::min(w, h);
    CirclesGeometry g;
    g.radius = trunc(m * 0.15);
    g.left_x = trunc(w * 0.3);
    g.right_x = trunc(w * 0.7);
    g.center_y = trunc(h * 0.3);
    g.font_size = trunc(m * 0.06);
    g.caption_half_width = trunc(w * 0.5 / 2);
    g.caption_top = trunc(h * 0.45);
    g.caption_width = trunc(w * 0.5);
    g.caption_height = trunc(h * 0.3);
    return g;
}

QRect CirclesGeometry::left_caption_rect() const {
    // The caption box is centred under its circle: for the example above, x 10 to 110 on the left
    // and 90 to 190 on the right, so the two boxes overlap in the middle.
    return QRect(left_x - caption_half_width, caption_top, caption_width, caption_height);
}

QRect CirclesGeometry::right_caption_rect() const {
    return QRect(right_x - caption_half_width, caption_top, caption_width, caption_height);
}

bool CirclesGeometry::in_left_square(double x, double y) const {
    // The bounds are inclusive and form a square, so the corners outside the disc count too.
    return x >= left_x - radius && x <= left_x + radius && y >= center_y - radius && y <= center_y + radius;
}

bool CirclesGeometry::in_right_square(double x, double y) const {
    return x >= right_x - radius && x <= right_x + radius && y >= center_y - radius && y <= center_y + radius;
}

QColor circle_color(int status) { return kCircleColors[clamp_status(status)]; }

// The rim is the status colour lightened by a factor of 2.
QColor circle_rim_color(int status) { return circle_color(status).lighter(200); }

QString left_state_word(int status) { return QString::fromLatin1(kLeftWords[clamp_status(status)]); }

QString right_state_word(int status) { return QString::fromLatin1(kRightWords[clamp_status(status)]); }

QString left_tooltip_text(int status) { return QStringLiteral("Kiv Reader Status: ") + left_state_word(status); }

QString right_tooltip_text(int status) { return QStringLiteral("Connection Status: ") + right_state_word(status); }

// Captions go through tr; the tooltips' and accessible names' words are fixed English strings.
QString left_caption(int status) {
    switch (clamp_status(status)) {
    case 0: return ConnectionCirclesWidget::tr("Kiv Reader\nNot detected");
    case 1: return ConnectionCirclesWidget::tr("Kiv Reader\nDetecting");
    case 2: return ConnectionCirclesWidget::tr("Kiv Reader\nDetected");
    default: return ConnectionCirclesWidget::tr("Kiv Reader\nRestarting");
    }
}

QString right_caption(int status) {
    switch (clamp_status(status)) {
    case 0: return ConnectionCirclesWidget::tr("Connection\nDisconnected");
    case 1: return ConnectionCirclesWidget::tr("Connection\nConnecting");
    case 2: return ConnectionCirclesWidget::tr("Connection\nConnected");
    default: return ConnectionCirclesWidget::tr("Connection\nReconnecting");
    }
}

QFont caption_font(const CirclesGeometry &geometry, const QStringList &captions) {
    QFont font(QStringLiteral("Beausite Classic"));
    // Shrinks from the geometry's size one point at a time until every line of every caption fits
    // the caption width; if none fits, it ends at 1 point, and a geometry size of 0 starts at 1.
    for (int size = std::max(1, geometry.font_size); size >= 1; --size) {
        font.setPointSize(size);
        const QFontMetrics metrics(font);
        bool fits = true;
        for (const QString &caption : captions)
            for (const QString &line : caption.split(QLatin1Char('\n')))
                fits = fits && metrics.horizontalAdvance(line) <= geometry.caption_width;
        if (fits) break;
    }
    return font;
}

ConnectionCirclesWidget::ConnectionCirclesWidget(ConnectionStatusModel *model_, QWidget *parent)
    : QWidget(parent), model(model_) {
    // The factory must be in place before Qt asks for this widget's accessible interface.
    install_circles_accessibility();
    connect(model, &ConnectionStatusModel::updated, this, &ConnectionCirclesWidget::update_model);
    // At 150 by 150 the circles still have a radius of 22.
    setMinimumSize(150, 150);
    setMouseTracking(true);
    // QToolTip::setFont sets the font of every tooltip in the application, not just this widget's.
    QToolTip::setFont(QFont(QStringLiteral("Beausite Classic"), 10, QFont::Light));
    setAccessibleName(QStringLiteral("Connection status"));
    setAccessibleDescription(state_in_words());
}

QString ConnectionCirclesWidget::state_in_words() const {
    return QStringLiteral("Kiv Reader: %1. Connection: %2.")
        .arg(left_state_word(model->usb_status), right_state_word(model->connection_status));
}

// The model pointer is replaced by the one the signal carries; the announcement goes out only when
// the words actually differ, so repeated updates with no change are not spoken again.
void ConnectionCirclesWidget::update_model(ConnectionStatusModel *model_) {
    model = model_;
    const QString words = state_in_words();
    if (words != accessibleDescription()) {
        setAccessibleDescription(words);
        announce_circles_changed(this);
    }
    update();
}

void ConnectionCirclesWidget::paintEvent(QPaintEvent *) {
    const CirclesGeometry g = CirclesGeometry::for_size(width(), height());
    QPainter painter(this);
    painter.setClipRect(rect());
    painter.setRenderHint(QPainter::Antialiasing);

    // Discs first, then symbols, so each symbol sits on top of its disc.
    draw_circle(painter, g.left_x, g.center_y, g.radius, model->usb_status);
    draw_circle(painter, g.right_x, g.center_y, g.radius, model->connection_status);
    draw_symbol(painter, g.left_x, g.center_y, g.radius, model->usb_status);
    draw_symbol(painter, g.right_x, g.center_y, g.radius, model->connection_status);

    // The captions say what the circles show, in the same words as the tooltips.
    const QString left = left_caption(model->usb_status);
    const QString right = right_caption(model->connection_status);
    QStringList every_caption;
    // The font is chosen to fit all eight captions, so the text size does not jump when a status
    // changes.
    for (int status = 0; status < 4; ++status) every_caption << left_caption(status) << right_caption(status);
    painter.setFont(caption_font(g, every_caption));
    painter.setPen(Qt::white);
    painter.drawText(g.left_caption_rect(), Qt::AlignCenter, left);
    painter.drawText(g.right_caption_rect(), Qt::AlignCenter, right);
}

bool ConnectionCirclesWidget::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        const CirclesGeometry g = CirclesGeometry::for_size(width(), height());
        const QPointF pos(help->pos());
        // The squares match the circles' accessible rects; outside both squares any tooltip
        // showing is hidden, so it does not linger between the circles.
        if (g.in_left_square(pos.x(), pos.y())) {
            QToolTip::showText(help->globalPos(), left_tooltip_text(model->usb_status), this);
        } else if (g.in_right_square(pos.x(), pos.y())) {
            QToolTip::showText(help->globalPos(), right_tooltip_text(model->connection_status), this);
        } else {
            QToolTip::hideText();
        }
    }
    return QWidget::event(event);
}

}  // namespace kiv
