// The main window's widgets as a test reaches them: by their object names,
// the way assistive technology and a person see them, not through fields.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/window_widgets.h"

namespace kiv::testsupport {

// The window's child of type T named `name`; aborts the test run when there is none.
template <class T>
T *window_part(const QWidget *window, const char *name) {
    T *part = window->findChild<T *>(QString::fromLatin1(name));
    if (!part) qFatal("The window has no %s", name);
    return part;
}

inline CustomTitleBar *title_bar(const QWidget *w) { return window_part<CustomTitleBar>(w, "title_bar"); }
inline ClickableLogoLabel *logo_label(const QWidget *w) { return window_part<ClickableLogoLabel>(w, "logo"); }
inline DragDropButton *file_button(const QWidget *w) { return window_part<DragDropButton>(w, "file_button"); }
inline QueueWidget *queue_widget(const QWidget *w) { return window_part<QueueWidget>(w, "queue"); }
inline QProgressBar *progress_bar(const QWidget *w) { return window_part<QProgressBar>(w, "progress_bar"); }
inline ConnectionCirclesWidget *circle_widget(const QWidget *w) {
    return window_part<ConnectionCirclesWidget>(w, "circles");
}
inline QLabel *status_label(const QWidget *w) { return window_part<QLabel>(w, "status_line"); }
inline QPushButton *restart_button(const QWidget *w) { return window_part<QPushButton>(w, "restart_button"); }
inline QPushButton *get_device_info_button(const QWidget *w) {
    return window_part<QPushButton>(w, "device_info_button");
}
inline QPushButton *mirror_button(const QWidget *w) { return window_part<QPushButton>(w, "mirror_button"); }
inline QStackedWidget *stacked_widget(const QWidget *w) { return window_part<QStackedWidget>(w, "debug_view"); }
inline DeviceInfoLabelWidget *device_info_entry(const QWidget *w) {
    return window_part<DeviceInfoLabelWidget>(w, "device_info_view");
}
inline MirrorLabelWidget *mirror_label(const QWidget *w) { return window_part<MirrorLabelWidget>(w, "mirror_view"); }

}  // namespace kiv::testsupport
