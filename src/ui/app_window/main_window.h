// The application's main window: a frameless dark window with its own title
// bar, the logo, the file button, the queue of several books (shown when it
// has something to offer), the batch's progress bar, the status circles with
// the status line under them, and the hidden debug area (restart, device
// information, live mirror). main_window.cpp builds it; main_window_upload.cpp
// shows the books' way and the link in words.
#pragma once

#include <optional>

#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QString>

#include "src/client/client.h"
#include "src/ui/app_window/batch_progress.h"
#include "src/upload/book_queue.h"

class QGraphicsView;
class QGraphicsScene;
class QLabel;
class QScrollArea;

namespace kiv {

class AppModel;
class ClickableLogoLabel;
class ConnectionCirclesWidget;
class CustomTitleBar;
class DeviceInfoLabelWidget;
class DeviceInfoMirrorModel;
class DragDropButton;
class MirrorLabelWidget;
class QueueWidget;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // Tall enough for the logo, the file button, the bar, the circles and the
    // two lines of the status line without squeezing any of them. A file
    // button whose text needs more lines makes the window taller by as much.
    // On a screen shorter than the window, the debug view shown gives up
    // height and scrolls.
    static constexpr int default_width = 300;
    static constexpr int default_height = 490;
    static constexpr int debug_buttons_height = 60;   // one row of three buttons, two lines tall
    static constexpr int debug_mirror_height = 270;  // the 256 rows of the mirror and a gap
    static constexpr int queue_extra_height = 130;   // the queue widget and a gap, when shown
    static constexpr int content_width = default_width - 40;  // the window less the content's margins
    static constexpr int status_lines = 2;          // lines the status line shows; the rest is in its tooltip
    // The debug view's least height on a screen too short for all of it.
    static constexpr int kLeastDebugViewHeight = 64;
    static constexpr QSize size_without_debug{default_width, default_height};
    static constexpr QSize size_with_debug{default_width, default_height + debug_buttons_height};
    static constexpr QSize size_with_debug_and_mirror{default_width,
                                                      default_height + debug_buttons_height + debug_mirror_height};

    static inline const QString kSelectFileText = QStringLiteral("Select File\nor Drag and Drop");
    static inline const QString kRestartingText = QStringLiteral("Restarting the Kiv Reader\u2026");
    static inline const QString kWaitingText = QStringLiteral("Waiting for the Kiv Reader");

    MainWindow(AppModel *app_model, const QString &log_file_path, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The status line's whole text (the label may show it in fewer lines).
    QString status_text() const { return status_text_; }

public slots:
    // One book, or several files and folders: their books go to the queue,
    // joining the batch that runs, if one does.
    void handle_file(const QString &file_path);
    void handle_files(const QStringList &paths);
    // A record of the client's state: the bar and the status line follow it.
    void update_progress(const kiv::ClientState &state);
    // The result of one finished book: its message first, then the book or
    // the failure's cause; success, failure and cancel in their own colours.
    void show_result(const kiv::QueuedBook &book);
    // The short help with the version (F1, "?").
    void show_help();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void build_interface();
    void build_shortcuts();
    void apply_connection_to_controls();
    void reload();
    void device_info_mirror_model_changed(kiv::DeviceInfoMirrorModel *model);
    // The macOS relocation, the last step of construction (returns at once
    // elsewhere), and its "move it by hand" warning.
    void move_app_to_applications_folder_on_mac();
    void show_application_location_dialog();

    // ---- main_window_upload.cpp --------------------------------------------
    void start_queue(const QStringList &books);
    void queue_book_changed(const kiv::QueuedBook &book);
    // The batch's count once its books are through: a single book's result,
    // or the counts of several.
    void show_summary(const kiv::BatchSummary &summary);
    void show_busy_button();
    void update_batch_figures();
    void set_button_text(const QString &text, const QString &style, const QString &tooltip = QString());
    void set_event_line(const QString &text);
    void refresh_status();
    QString link_status_text() const;
    void set_status(const QString &text);

    AppModel *app_model_ = nullptr;
    QString log_file_path_;
    // The widgets, found by these object names: "title_bar", "logo",
    // "file_button", "queue", "progress_bar", "circles", "status_line",
    // "restart_button", "device_info_button", "mirror_button", "debug_view",
    // "device_info_view", "mirror_view".
    CustomTitleBar *title_bar_ = nullptr;
    QGraphicsView *content_view_ = nullptr;
    QGraphicsScene *content_scene_ = nullptr;
    ClickableLogoLabel *logo_label_ = nullptr;
    DragDropButton *file_button_ = nullptr;
    QueueWidget *queue_widget_ = nullptr;  // under the file button
    QProgressBar *progress_bar_ = nullptr;
    ConnectionCirclesWidget *circle_widget_ = nullptr;
    QLabel *status_label_ = nullptr;  // what is going on, in words
    QPushButton *restart_button_ = nullptr;
    QPushButton *get_device_info_button_ = nullptr;
    QPushButton *mirror_button_ = nullptr;
    QStackedWidget *stacked_widget_ = nullptr;
    QScrollArea *debug_scroll_ = nullptr;  // holds the debug view; it scrolls on a short screen
    DeviceInfoLabelWidget *device_info_entry_ = nullptr;
    MirrorLabelWidget *mirror_label_ = nullptr;
    QWidget *debug_area_ = nullptr;  // holds the debug view's scroll; shown in debug mode only
    bool watching_screen_ = false;   // the window's screen changes are followed

    // The book the file button names (on its way, or next), and its name.
    void name_uploading_book();
    int uploading_id_ = 0;
    QString uploading_name_;
    bool button_busy_ = false;  // the file button tells of a batch that runs
    ClientState link_;        // the latest client record seen
    QString event_line_;      // what the queue said last; cleared by a change of the link
    QString status_text_;
    BatchProgress batch_progress_;
    BatchFigures figures_;
};

}  // namespace kiv
