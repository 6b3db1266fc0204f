/*
 * Gives screen readers the two circles painted on ConnectionCirclesWidget as separate accessible
 * children. A factory, installed once, makes a group interface for each such widget; the group
 * registers one circle interface per side with QAccessible and deletes them when it is destroyed.
 * Each circle reads its name from the widget's model and its bounds from the same CirclesGeometry
 * the painting uses. A circle holds the widget through a QPointer, so it turns invalid, with empty
 * text and rect, once the widget is destroyed. announce_circles_changed sends a name change for
 * each child.
 */
#include "src/ui/app_window/connection_circles_accessible.h"

#include <array>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/connection_status_model.h"

namespace kiv {

namespace {

// The values double as child indexes and as indexes into the group's id array.
enum Side { kLeft = 0, kRight = 1 };

// One circle: no object of its own; its parent is the widget's interface.
class CircleAccessible : public QAccessibleInterface {
public:
    CircleAccessible(ConnectionCirclesWidget *widget, Side side) : widget_(widget), side_(side) {}

    // QPointer turns null when the widget is destroyed, which is what marks the circle invalid.
    bool isValid() const override { return !widget_.isNull(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override {
        return widget_ ? widget_->window()->windowHandle() : nullptr;
    }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    // Looked up each time instead of being stored, so the circle keeps no pointer of its own to
    // its parent interface.
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(widget_.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text t) const override {
        if (!widget_) return {};
        const ConnectionStatusModel *model = widget_->model;
        switch (t) {
        case QAccessible::Name:
            // The words come from the widget's current model, so each query tells the latest
            // status.
            return side_ == kLeft ? QStringLiteral("Kiv Reader status: ") + left_state_word(model->usb_status)
                                  : QStringLiteral("Connection status: ") + right_state_word(model->connection_status);
        case QAccessible::Description:
            return side_ == kLeft ? QStringLiteral("Left circle: whether the Kiv Reader is seen on USB")
                                  : QStringLiteral("Right circle: whether the connection to the Kiv Reader is up");
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override {
        if (!widget_) return {};
        const CirclesGeometry g = CirclesGeometry::for_size(widget_->width(), widget_->height());
        const int x = side_ == kLeft ? g.left_x : g.right_x;
        // The circle's bounding square in global coordinates: for a 200 by 150 widget the radius
        // is 22 and the left circle's local square starts at (38, 23) with size 45 by 45.
        const QRect local(x - g.radius, g.center_y - g.radius, 2 * g.radius + 1, 2 * g.radius + 1);
        return QRect(widget_->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::StaticText; }
    QAccessible::State state() const override {
        QAccessible::State s;
        s.readOnly = true;
        // Read-only static text; hidden when the widget is hidden or gone.
        if (!widget_ || !widget_->isVisible()) s.invisible = true;
        return s;
    }

private:
    QPointer<ConnectionCirclesWidget> widget_;
    Side side_;
};

// The widget: its name and description come from the widget; its children
// are the two circles.
class CirclesAccessible : public QAccessibleWidget {
public:
    // The circles are handed to QAccessible, which keeps them by id; this group keeps only the ids
    // and deletes them in its destructor.
    explicit CirclesAccessible(ConnectionCirclesWidget *widget) : QAccessibleWidget(widget, QAccessible::Grouping) {
        for (int side : {kLeft, kRight}) {
            auto *circle = new CircleAccessible(widget, Side(side));
            ids_[side] = QAccessible::registerAccessibleInterface(circle);
        }
    }
    ~CirclesAccessible() override {
        for (QAccessible::Id id : ids_) QAccessible::deleteAccessibleInterface(id);
    }

    int childCount() const override { return 2; }
    QAccessibleInterface *child(int index) const override {
        // Only indexes 0 (left) and 1 (right) exist.
        if (index < 0 || index > 1) return nullptr;
        return QAccessible::accessibleInterface(ids_[index]);
    }
    int indexOfChild(const QAccessibleInterface *child) const override {
        for (int side : {kLeft, kRight})
            if (QAccessible::accessibleInterface(ids_[side]) == child) return side;
        return -1;
    }
    // The point is tested against each circle's global rect, left first.
    QAccessibleInterface *childAt(int x, int y) const override {
        for (int side : {kLeft, kRight}) {
            QAccessibleInterface *circle = child(side);
            if (circle && circle->rect().contains(x, y)) return circle;
        }
        return nullptr;
    }

private:
    std::array<QAccessible::Id, 2> ids_{};
};

QAccessibleInterface *circles_factory(const QString &class_name, QObject *object) {
    // Answers only for this widget class, by its meta-object class name; for anything else it
    // gives null so that Qt uses its other factories.
    if (class_name == QLatin1String("kiv::ConnectionCirclesWidget") && object && object->isWidgetType())
        return new CirclesAccessible(static_cast<ConnectionCirclesWidget *>(object));
    return nullptr;
}

}  // namespace

void install_circles_accessibility() {
    // A static local is initialised once, so building several widgets installs the factory only
    // once.
    static const bool installed = [] {
        QAccessible::installFactory(circles_factory);
        return true;
    }();
    (void)installed;
}

void announce_circles_changed(ConnectionCirclesWidget *widget) {
    // Nothing is sent while no assistive technology listens, which also spares creating the
    // interfaces.
    if (!QAccessible::isActive()) return;
    QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(widget);
    if (!iface) return;
    // One name change per circle, since either or both words may have changed.
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleEvent event(iface->child(i), QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

}  // namespace kiv
