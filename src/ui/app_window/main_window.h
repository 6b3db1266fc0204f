// The application's main window: a frameless dark window with its own title
// bar, the logo, the file button, the queue of several books (shown only for
// them), the transfer's progress bar, the status circles and the hidden debug
// area (restart, device information, live mirror).
#pragma once

#include <QMainWindow>
#include <QProgressBar>
#include <QPushButton>
#include <QSize>
#include <QStackedWidget>
#include <QString>

#include "src/client/client.h"
#include "src/upload/book_queue.h"
#include "src/upload/transfer.h"

class QGraphicsView;
class QGraphicsScene;
class QLabel;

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
    // status line without squeezing any of them; with the debug view shown
    // the window still fits a screen 900 pixels high.
    static constexpr int default_width = 300;
    static constexpr int default_height = 470;
    static constexpr int debug_buttons_height = 50;   // one row of three buttons
    static constexpr int debug_mirror_height = 270;  // the 256 rows of the mirror and a gap
    static constexpr int queue_extra_height = 130;   // the queue widget and a gap, when shown
    static constexpr QSize size_without_debug{default_width, default_height};
    static constexpr QSize size_with_debug{default_width, default_height + debug_buttons_height};
    static constexpr QSize size_with_debug_and_mirror{default_width,
                                                      default_height + debug_buttons_height + debug_mirror_height};

    static inline const QString kSelectFileText = QStringLiteral("Select File\nor Drag and Drop");

    MainWindow(AppModel *app_model, const QString &log_file_path, QWidget *parent = nullptr);
    ~MainWindow() override;

    AppModel *app_model = nullptr;
    QString log_file_path;
    CustomTitleBar *title_bar = nullptr;
    QGraphicsView *content_view = nullptr;
    QGraphicsScene *content_scene = nullptr;
    ClickableLogoLabel *logo_label = nullptr;
    DragDropButton *file_button = nullptr;
    QueueWidget *queue_widget = nullptr;  // under the file button, for several books
    QProgressBar *progress_bar = nullptr;
    ConnectionCirclesWidget *circle_widget = nullptr;
    QLabel *status_label = nullptr;  // what is going on, in words
    QPushButton *restart_button = nullptr;
    QPushButton *get_device_info_button = nullptr;
    QPushButton *mirror_button = nullptr;
    QStackedWidget *stacked_widget = nullptr;
    DeviceInfoLabelWidget *device_info_entry = nullptr;
    MirrorLabelWidget *mirror_label = nullptr;

    // The macOS relocation, the last step of construction (returns at once
    // elsewhere), and its "move it by hand" warning.
    void move_app_to_applications_folder_on_mac();
    void show_application_location_dialog();

public slots:
    void reload();
    void device_info_mirror_model_changed(kiv::DeviceInfoMirrorModel *model);
    void handle_file(const QString &file_path);
    // Several files or folders: their books go to the queue, joining the batch
    // that runs, if one does.
    void handle_files(const QStringList &paths);
    void select_file(const QString &file_path);
    void update_progress(const kiv::ClientState &state);
    void show_message(const QString &message);
    // The result of an upload: its message, the book (or the reason of a
    // failure), success and failure in different colours.
    void show_report(const kiv::UploadReport &report);
    void show_about();

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void build_interface();
    void apply_file_button_enabled();
    void set_status(const QString &text);
    void start_queue(const QStringList &books);
    void queue_book_changed(const kiv::QueuedBook &book);
    void batch_finished(const kiv::BatchSummary &summary);
    void update_status(const ClientState &state);
    QString elided_for_button(const QString &text) const;

    QString uploading_name_;  // the file of the running upload
    QWidget *debug_area_ = nullptr;  // holds the debug view; shown in debug mode only
};

}  // namespace kiv
