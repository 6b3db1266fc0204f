// The update dialog: a small frameless dark window that offers a newer
// version, downloads it through the update model with a thin progress bar and
// a status text on its button, and hands the download to the executable swap.
#pragma once

#include <functional>

#include <QDialog>
#include <QPoint>
#include <QString>

class QLabel;
class QProgressBar;
class QPushButton;
class QGraphicsView;
class QGraphicsScene;

namespace kiv {

class AppUpdateModel;

namespace app_update_dialog {

// The dialog's own title bar: the title "App Update", a close button, and
// dragging of the dialog.
class CustomTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit CustomTitleBar(QWidget *parent);

    QLabel *title_label = nullptr;
    QPushButton *close_button = nullptr;

public slots:
    void close_window();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    QPoint old_position_;
};

}  // namespace app_update_dialog

class AppUpdateDialog : public QDialog {
    Q_OBJECT
public:
    // app_model is handed to the swap, which stops it through
    // shutdown_app_model; the dialog does not use it otherwise.
    AppUpdateDialog(AppUpdateModel *app_update_model, QObject *app_model, std::function<void()> shutdown_app_model,
                    const QString &log_file_path, QWidget *parent = nullptr);

    QSize sizeHint() const override;

    AppUpdateModel *const app_update_model;
    QObject *const app_model;
    const QString log_file_path;

    app_update_dialog::CustomTitleBar *title_bar = nullptr;
    QGraphicsView *view = nullptr;
    QGraphicsScene *scene = nullptr;
    QLabel *heading_label = nullptr;
    QLabel *current_version_label = nullptr;
    QLabel *new_version_label = nullptr;
    QProgressBar *progress_bar = nullptr;
    QPushButton *download_button = nullptr;

    // The executable swap; it ends the process on success and throws when it
    // cannot do its work. Replaceable so the dialog can be exercised alone.
    std::function<void(const QString &executable_file_path)> switch_executable;

public slots:
    void on_download_clicked();
    void update_progress(int value);
    void on_download_complete(const QString &executable_file_path);
    void install_update(const QString &executable_file_path);
};

}  // namespace kiv
