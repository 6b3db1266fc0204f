// What a screen reader finds of the status circles: both circles are painted
// on one widget, so the widget's accessible interface gives each of them as a
// child of its own whose name says its state in words ("Kiv Reader status:
// Detected", "Connection status: Connected").
#pragma once

class QAccessibleInterface;

namespace kiv {

class ConnectionCirclesWidget;

// Installs the factory that makes the circles' interfaces (once per process).
void install_circles_accessibility();

// Tells assistive technology that both circles' words changed.
void announce_circles_changed(ConnectionCirclesWidget *widget);

}  // namespace kiv
