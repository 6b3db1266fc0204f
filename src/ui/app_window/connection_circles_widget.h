// The two status circles under the progress bar: the left one tells whether the
// device is seen on USB, the right one whether the command link is up. Each has a
// caption beneath it, a symbol for its state inside it, and a tooltip and an
// accessible name that say its state in words.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

namespace kiv {

class ConnectionStatusModel;

// Every length of the drawing, computed from the widget's size and truncated
// toward zero.
struct CirclesGeometry {
    int radius = 0;
    int left_x = 0;
    int right_x = 0;
    int center_y = 0;
    int font_size = 0;
    int caption_half_width = 0;
    int caption_top = 0;
    int caption_width = 0;
    int caption_height = 0;

    static CirclesGeometry for_size(int width, int height);
    QRect left_caption_rect() const;
    QRect right_caption_rect() const;
    // Bounding squares of the circles; the tooltip hit test uses them, edges included.
    bool in_left_square(double x, double y) const;
    bool in_right_square(double x, double y) const;
};

// Colours and tooltip words by status number (0 not available, 1 searching,
// 2 connected, 3 restarting).
QColor circle_color(int status);
QColor circle_rim_color(int status);
// "Detected", "Not detected", ...; "Connected", "Disconnected", ...
QString left_state_word(int status);
QString right_state_word(int status);
QString left_tooltip_text(int status);
QString right_tooltip_text(int status);
// The captions under the circles, which say what the circles show:
// "Kiv Reader\nDetected", "Connection\nDisconnected", ...
QString left_caption(int status);
QString right_caption(int status);
// The captions' font: the geometry's size, made smaller where a line of any
// of `captions` would not fit its rectangle's width (never cut); given every
// state's captions, the size stays the same from state to state.
QFont caption_font(const CirclesGeometry &geometry, const QStringList &captions);

class ConnectionCirclesWidget : public QWidget {
    Q_OBJECT
public:
    explicit ConnectionCirclesWidget(ConnectionStatusModel *model, QWidget *parent = nullptr);

    ConnectionStatusModel *model = nullptr;

    // "Kiv Reader: Detected. Connection: Connected." (the accessible description).
    QString state_in_words() const;

public slots:
    void update_model(kiv::ConnectionStatusModel *model);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
};

}  // namespace kiv
