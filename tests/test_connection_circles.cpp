// The status circles: geometry, colours, captions' place and words, the tooltips.
#include <QFontMetrics>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>

#include "src/client/client.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/connection_status_model.h"

using namespace kiv;

namespace {
// A colour read from the painted widget matches when each channel is within 2.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) <= 2 && std::abs(a.green() - b.green()) <= 2 &&
           std::abs(a.blue() - b.blue()) <= 2;
}
}  // namespace

class TestConnectionCircles : public QObject {
    Q_OBJECT
    Client *client = nullptr;
    ConnectionStatusModel *model = nullptr;

    QString tooltip_at(QWidget &widget, QPoint pos) {
        QHelpEvent event(QEvent::ToolTip, pos, widget.mapToGlobal(pos));
        QApplication::sendEvent(&widget, &event);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    }

private slots:
    void init() {
        client = new Client(QStringLiteral("/dev/null"));  // never started
        model = new ConnectionStatusModel(client);
    }
    void cleanup() {
        QToolTip::hideText();
        delete model;
        delete client;
    }

    void geometry_data() {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("radius");
        QTest::addColumn<QPoint>("left_center");
        QTest::addColumn<QPoint>("right_center");
        QTest::addColumn<int>("font_size");
        QTest::addColumn<QRect>("left_caption");
        QTest::addColumn<QRect>("right_caption");
        QTest::newRow("minimum 150x150") << QSize(150, 150) << 22 << QPoint(45, 45) << QPoint(105, 45) << 9
                                         << QRect(8, 67, 75, 45) << QRect(68, 67, 75, 45);
        QTest::newRow("wide 260x150") << QSize(260, 150) << 22 << QPoint(78, 45) << QPoint(182, 45) << 9
                                      << QRect(13, 67, 130, 45) << QRect(117, 67, 130, 45);
    }
    void geometry() {
        QFETCH(QSize, size);
        QFETCH(int, radius);
        QFETCH(QPoint, left_center);
        QFETCH(QPoint, right_center);
        QFETCH(int, font_size);
        QFETCH(QRect, left_caption);
        QFETCH(QRect, right_caption);
        const auto g = CirclesGeometry::for_size(size.width(), size.height());
        QCOMPARE(g.radius, radius);
        QCOMPARE(QPoint(g.left_x, g.center_y), left_center);
        QCOMPARE(QPoint(g.right_x, g.center_y), right_center);
        QCOMPARE(g.font_size, font_size);
        QCOMPARE(g.left_caption_rect(), left_caption);
        QCOMPARE(g.right_caption_rect(), right_caption);
    }

    void colours_by_status() {
        QCOMPARE(circle_color(0), QColor(128, 0, 0));
        QCOMPARE(circle_color(1), QColor(128, 128, 0));
        QCOMPARE(circle_color(2), QColor(0, 128, 0));
        QCOMPARE(circle_rim_color(0), QColor(255, 1, 1));
        QCOMPARE(circle_rim_color(1), QColor(255, 255, 1));
        QCOMPARE(circle_rim_color(2), QColor(1, 255, 1));
        // Restarting: a neutral slate, neither red nor green.
        QCOMPARE(circle_color(3), QColor(72, 96, 128));
        QCOMPARE(circle_rim_color(3), QColor(72, 96, 128).lighter(200));
    }

    // The painted widget: solid colour per status (read above the symbol, at
    // 0.6 of the radius), the rim brighter, a white symbol in the middle,
    // white caption text.
    void paints_circles_in_state_colours() {
        ConnectionCirclesWidget widget(model);
        widget.resize(150, 150);
        model->update_based_on_state(ClientState::State::SEARCHING);  // yellow, red
        QImage image = widget.grab().toImage();
        QVERIFY(near(image.pixelColor(45, 45 - 13), QColor(128, 128, 0)));
        QVERIFY(near(image.pixelColor(105, 45 - 13), QColor(128, 0, 0)));
        // The symbols: the searching dots and the cross both cover the centre.
        QVERIFY(image.pixelColor(45, 45).lightness() > 200);
        QVERIFY(image.pixelColor(105, 45).lightness() > 200);
        // Just inside the rim the colour is brighter than the centre.
        QVERIFY(image.pixelColor(45 + 20, 45).red() > 160);
        QVERIFY(image.pixelColor(105 + 20, 45).red() > 160);
        // The captions are white text somewhere within their rectangles.
        bool white = false;
        const QRect caption = CirclesGeometry::for_size(150, 150).left_caption_rect();
        for (int y = caption.top(); y <= caption.bottom() && !white; ++y)
            for (int x = caption.left(); x <= caption.right() && !white; ++x)
                white = image.pixelColor(x, y).lightness() > 200;
        QVERIFY(white);

        model->update_based_on_state(ClientState::State::CONNECTED);
        image = widget.grab().toImage();
        QVERIFY(near(image.pixelColor(45, 45 - 13), QColor(0, 128, 0)));
        QVERIFY(near(image.pixelColor(105, 45 - 13), QColor(0, 128, 0)));
        // The tick passes below the centre, through (cx - 0.1 r, cy + 0.34 r).
        QVERIFY(image.pixelColor(45 - 2, 45 + 7).lightness() > 180);

        model->update_based_on_state(ClientState::State::CONNECTED);
        model->expect_restart();
        model->update_based_on_state(ClientState::State::DISCONNECTED);
        image = widget.grab().toImage();
        QVERIFY(near(image.pixelColor(45, 45 - 13), QColor(72, 96, 128)));
        QVERIFY(near(image.pixelColor(105, 45 - 13), QColor(72, 96, 128)));
    }

    // The captions say what the circles show, in the tooltips' words; each
    // line fits its rectangle, at the least size and at the window's width.
    void captions_follow_the_circles_data() {
        QTest::addColumn<int>("client_state");
        QTest::addColumn<bool>("restart");
        QTest::addColumn<QString>("left");
        QTest::addColumn<QString>("right");
        using S = ClientState::State;
        QTest::newRow("not found") << int(S::NOT_FOUND) << false << "Kiv Reader\nNot detected"
                                   << "Connection\nDisconnected";
        QTest::newRow("searching") << int(S::SEARCHING) << false << "Kiv Reader\nDetecting"
                                   << "Connection\nDisconnected";
        QTest::newRow("connected") << int(S::CONNECTED) << false << "Kiv Reader\nDetected"
                                   << "Connection\nConnected";
        QTest::newRow("restarting") << int(S::DISCONNECTED) << true << "Kiv Reader\nRestarting"
                                    << "Connection\nReconnecting";
    }
    void captions_follow_the_circles() {
        QFETCH(int, client_state);
        QFETCH(bool, restart);
        QFETCH(QString, left);
        QFETCH(QString, right);
        if (restart) {
            model->update_based_on_state(ClientState::State::CONNECTED);
            model->expect_restart();
        }
        model->update_based_on_state(ClientState::State(client_state));
        QCOMPARE(left_caption(model->usb_status), left);
        QCOMPARE(right_caption(model->connection_status), right);

        QStringList every;
        for (int status = 0; status < 4; ++status) every << left_caption(status) << right_caption(status);
        for (const QSize size : {QSize(150, 150), QSize(260, 150)}) {
            const CirclesGeometry g = CirclesGeometry::for_size(size.width(), size.height());
            const QFontMetrics metrics(caption_font(g, every));
            for (const QString &caption : every)
                for (const QString &line : caption.split(QLatin1Char('\n')))
                    QVERIFY2(metrics.horizontalAdvance(line) <= g.caption_width, qPrintable(line));
            QVERIFY(metrics.lineSpacing() * 2 <= g.caption_height);
        }

        // What is painted changes with the state: the caption of another
        // state paints other pixels.
        ConnectionCirclesWidget widget(model);
        widget.resize(260, 150);
        const QRect area = CirclesGeometry::for_size(260, 150).left_caption_rect();
        const QImage now = widget.grab().toImage().copy(area);
        model->update_based_on_state(client_state == int(ClientState::State::CONNECTED) ? ClientState::State::NOT_FOUND
                                                                                       : ClientState::State::CONNECTED);
        QVERIFY(widget.grab().toImage().copy(area) != now);
    }

    void tooltips_data() {
        QTest::addColumn<int>("client_state");
        QTest::addColumn<QPoint>("pos");
        QTest::addColumn<QString>("text");
        const auto searching = int(ClientState::State::SEARCHING);
        const auto connected = int(ClientState::State::CONNECTED);
        const auto not_found = int(ClientState::State::NOT_FOUND);
        // Square corners (outside the circle itself) at 150x150: left square
        // 23..67, right square 83..127, both 23..67 vertically.
        QTest::newRow("left centre") << searching << QPoint(45, 45) << "Kiv Reader Status: Detecting";
        QTest::newRow("left top-left corner") << searching << QPoint(23, 23) << "Kiv Reader Status: Detecting";
        QTest::newRow("left bottom-right corner") << searching << QPoint(67, 67) << "Kiv Reader Status: Detecting";
        QTest::newRow("right top-right corner") << searching << QPoint(127, 23) << "Connection Status: Disconnected";
        QTest::newRow("right bottom-left corner") << connected << QPoint(83, 67) << "Connection Status: Connected";
        QTest::newRow("left connected") << connected << QPoint(30, 60) << "Kiv Reader Status: Detected";
        QTest::newRow("left not found") << not_found << QPoint(45, 45) << "Kiv Reader Status: Not detected";
        QTest::newRow("left restarting") << -1 << QPoint(45, 45) << "Kiv Reader Status: Restarting";
        QTest::newRow("right restarting") << -1 << QPoint(105, 45) << "Connection Status: Reconnecting";
        QTest::newRow("between squares") << connected << QPoint(75, 45) << QString();
        QTest::newRow("just outside left") << connected << QPoint(22, 45) << QString();
        QTest::newRow("below squares") << connected << QPoint(45, 68) << QString();
    }
    void tooltips() {
        QFETCH(int, client_state);
        QFETCH(QPoint, pos);
        QFETCH(QString, text);
        ConnectionCirclesWidget widget(model);
        widget.resize(150, 150);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        if (client_state < 0) {  // the reader away after a restart
            model->update_based_on_state(ClientState::State::CONNECTED);
            model->expect_restart();
            model->update_based_on_state(ClientState::State::SEARCHING);
        } else {
            model->update_based_on_state(ClientState::State(client_state));
        }
        // A tooltip showing from before is hidden by a miss (after the
        // toolkit's short fade-out delay).
        tooltip_at(widget, QPoint(45, 45));
        if (text.isEmpty()) {
            tooltip_at(widget, pos);
            QTRY_VERIFY(!QToolTip::isVisible());
        } else {
            QCOMPARE(tooltip_at(widget, pos), text);
        }
    }

    // Every update of the model schedules a repaint; several merge into one.
    // Each paint records the link state it drew, so a late extra paint of the
    // three updates would show up before the paint of the marker update.
    void repaints_on_model_updates() {
        struct CountingCircles : ConnectionCirclesWidget {
            using ConnectionCirclesWidget::ConnectionCirclesWidget;
            QList<int> painted;  // the connection state at each paint
            ConnectionStatusModel *watched = nullptr;
            void paintEvent(QPaintEvent *e) override {
                painted << int(watched->connection_status);
                ConnectionCirclesWidget::paintEvent(e);
            }
        } widget(model);
        widget.watched = model;
        widget.resize(150, 150);
        widget.show();
        QVERIFY(QTest::qWaitForWindowExposed(&widget));
        QTRY_VERIFY(!widget.painted.isEmpty());
        const qsizetype before = widget.painted.size();
        model->update_based_on_state(ClientState::State::CONNECTED);
        model->update_based_on_state(ClientState::State::SEARCHING);
        model->update_based_on_state(ClientState::State::NOT_FOUND);
        QTRY_COMPARE(widget.painted.size(), before + 1);
        // The marker: one more update, painted after anything still due.
        model->update_based_on_state(ClientState::State::CONNECTED);
        QTRY_COMPARE(widget.painted.value(widget.painted.size() - 1), int(ConnectionStatusModel::CONNECTED));
        QCOMPARE(widget.painted.mid(before),
                 (QList<int>{int(ConnectionStatusModel::NOT_AVAILABLE), int(ConnectionStatusModel::CONNECTED)}));
    }
};

QTEST_MAIN(TestConnectionCircles)
#include "test_connection_circles.moc"
