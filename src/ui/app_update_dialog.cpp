/*
 * Builds the update dialog and carries it from offer to restart. Clicking the button asks the
 * update model to download. The model's progress signal drives the bar and the button text. Its
 * completion signal either reports a failure or hands the file to switch_executable. The
 * constructor binds the swap to the shutdown function and the log path, so later calls need only
 * the file path. The dialog draws its own frame and title bar, and the title bar moves the window
 * when dragged with the mouse.
 */
#include "src/ui/app_update_dialog.h"

#include <stdexcept>

#include <QFileInfo>
#include <QFrame>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/app_restart/app_restart.h"
#include "src/logging_config/logging_config.h"
#include "src/version/app_update_model.h"
#include "src/ui/app_window/shown_text.h"
#include "src/version/version.h"

namespace kiv {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("src.ui.app_update_dialog"); }

// Plain text: a version comes from the update service.
QLabel *make_label(const QString &text, const char *colour, int pixel_size) {
    // The text passes through shown_text, and the plain-text format shows any markup in it as
    // characters instead of rendering it.
    auto *label = new QLabel(shown_text(text));
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(QStringLiteral("color: %1; background: transparent; font-size: %2px;")
                             .arg(QLatin1String(colour))
                             .arg(pixel_size));
    return label;
}

QString object_text(const QObject *object) {
    // The result reads like "<ClassName object at 0x1a2b>", with the address in hex, or "None" for
    // a null object; it is used only in a log line.
    if (!object) return QStringLiteral("None");
    return QStringLiteral("<%1 object at 0x%2>")
        .arg(QLatin1String(object->metaObject()->className()))
        .arg(reinterpret_cast<quintptr>(object), 0, 16);
}

}  // namespace

namespace app_update_dialog {

CustomTitleBar::CustomTitleBar(QWidget *parent) : QWidget(parent) {
    // Thirty pixels matches the 30×30 close button, so the bar is exactly one button tall.
    setFixedHeight(30);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    auto *panel = new QWidget;
    panel->setAttribute(Qt::WA_StyledBackground, true);
    panel->setStyleSheet(QStringLiteral(
        "background-color: #222; border-top-left-radius: 5px; border-top-right-radius: 5px; "
        "padding-left: 10px; padding-right: 0px;"));
    auto *panel_layout = new QHBoxLayout(panel);
    panel_layout->setContentsMargins(0, 0, 0, 0);
    title_label = new QLabel(QStringLiteral("App Update"));
    title_label->setStyleSheet(QStringLiteral("color: white; background: transparent;"));
    panel_layout->addWidget(title_label);
    layout->addWidget(panel);

    // The stretch pushes the close button to the right edge, away from the title panel.
    layout->addStretch();

    close_button = new QPushButton(QStringLiteral("X"));
    close_button->setFixedSize(30, 30);
    close_button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #222; color: white; font-weight: bold; "
        "border-top-left-radius: 5px; border-top-right-radius: 5px; "
        "border-bottom-left-radius: 0px; border-bottom-right-radius: 0px; }"
        "QPushButton:hover { background-color: #FF0000; }"));
    layout->addWidget(close_button);
    // window() is the top-level widget holding the bar, here the dialog, so the button closes the
    // whole dialog.
    connect(close_button, &QPushButton::clicked, this, &CustomTitleBar::close_window);
}

void CustomTitleBar::close_window() { window()->close(); }

// The press point is stored in global coordinates. Each move then shifts the window by the
// distance since the last event and makes the new point the reference. For example, a press at
// (100,50) followed by a move to (110,55) moves the window by (10,5). Without mouse tracking, Qt
// delivers move events only while a button is held.
void CustomTitleBar::mousePressEvent(QMouseEvent *event) { old_position_ = event->globalPosition().toPoint(); }

void CustomTitleBar::mouseMoveEvent(QMouseEvent *event) {
    const QPoint position = event->globalPosition().toPoint();
    window()->move(window()->pos() + (position - old_position_));
    old_position_ = position;
}

}  // namespace app_update_dialog

AppUpdateDialog::AppUpdateDialog(AppUpdateModel *app_update_model_, QObject *app_model_,
                                 std::function<void()> shutdown_app_model, const QString &log_file_path_,
                                 QWidget *parent)
    : QDialog(parent), app_update_model(app_update_model_), app_model(app_model_), log_file_path(log_file_path_) {
    // The shutdown function and the log path are captured by value, so the closure holds its own
    // copies of both.
    switch_executable = [shutdown = std::move(shutdown_app_model), log_path = log_file_path](const QString &path) {
        switch_to_new_executable(path, shutdown, log_path);
    };

    setWindowTitle(tr("App Update Available"));
    // With no system frame, the custom title bar is the only way to close or drag the dialog. The
    // translucent background lets the rounded corners of the inner frame show through the outer
    // margin.
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);
    // The fixed size matches sizeHint.
    setFixedSize(320, 220);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);
    auto *frame = new QFrame;
    frame->setStyleSheet(QStringLiteral("background-color: #222; border: 1px solid #444; border-radius: 10px;"));
    outer->addWidget(frame);
    auto *frame_layout = new QVBoxLayout(frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);
    frame_layout->setSpacing(0);

    title_bar = new app_update_dialog::CustomTitleBar(this);
    frame_layout->addWidget(title_bar);

    view = new QGraphicsView;
    view->setStyleSheet(QStringLiteral("background: transparent; border: none;"));
    // The scene is parented to the view, so it is deleted with the view.
    scene = new QGraphicsScene(view);
    scene->setSceneRect(0, 0, 250, 150);
    // The gradient runs from the top to the bottom of the 150-pixel scene, from dark grey to
    // black.
    QLinearGradient gradient(0, 0, 0, scene->height());
    gradient.setColorAt(0, QColor(23, 23, 23));
    gradient.setColorAt(1, QColor(0, 0, 0));
    scene->setBackgroundBrush(gradient);
    view->setScene(scene);
    frame_layout->addWidget(view);

    auto *content = new QVBoxLayout;
    content->setContentsMargins(15, 15, 15, 15);
    content->setSpacing(10);
    // Labels, bar and button sit on top of the view through a layout set on it; they are widgets,
    // not scene items.
    view->setLayout(content);

    heading_label = make_label(tr("New version available:"), "white", 12);
    content->addWidget(heading_label);

    auto *versions = new QHBoxLayout;
    versions->setSpacing(5);
    versions->addWidget(make_label(tr("Current:"), "#888", 11));
    current_version_label = make_label(git_release(), "white", 11);
    versions->addWidget(current_version_label);
    versions->addStretch();
    versions->addWidget(make_label(tr("New:"), "#888", 11));
    // The latest version is read once, here; a later change in the model does not update this
    // label.
    new_version_label = make_label(app_update_model->latest_version, "white", 11);
    versions->addWidget(new_version_label);
    content->addLayout(versions);

    progress_bar = new QProgressBar;
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setFixedHeight(6);
    progress_bar->setTextVisible(false);
    progress_bar->setStyleSheet(QStringLiteral(
        "QProgressBar { background-color: #3b3b3b; border: none; border-radius: 3px; }"
        "QProgressBar::chunk { background-color: #4444C4; border-radius: 3px; }"));
    content->addWidget(progress_bar);

    download_button = new QPushButton(tr("Download Update"));
    download_button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #444444; padding: 8px; border: none; border-radius: 5px; "
        "font-family: 'Beausite Classic'; color: #ffffff; font-size: 12px; }"
        "QPushButton:hover { background-color: #555555; }"
        "QPushButton:disabled { background-color: #2a2a2a; color: #888888; }"));
    content->addWidget(download_button);

    connect(download_button, &QPushButton::clicked, this, &AppUpdateDialog::on_download_clicked);
    connect(app_update_model, &AppUpdateModel::download_progress, this, &AppUpdateDialog::update_progress);
    connect(app_update_model, &AppUpdateModel::download_complete, this, &AppUpdateDialog::on_download_complete);
}

QSize AppUpdateDialog::sizeHint() const { return QSize(320, 220); }

void AppUpdateDialog::on_download_clicked() {
    // The button is disabled so a second click cannot start a second download.
    download_button->setEnabled(false);
    download_button->setText(tr("Downloading..."));
    app_update_model->download_update();
}

void AppUpdateDialog::update_progress(int value) {
    // The bar takes only values from 0 to 100, but the text is set for any value, so a value of
    // 100 or more reads "Installing...".
    if (value >= 0 && value <= 100) progress_bar->setValue(value);
    if (value < 100)
        download_button->setText(QStringLiteral("Downloading... %1%").arg(value));
    else
        download_button->setText(tr("Installing..."));
}

void AppUpdateDialog::on_download_complete(const QString &executable_file_path) {
    // An empty path, or one with no file behind it, counts as a failed download, and the dialog
    // still closes through accept.
    if (executable_file_path.isEmpty() || !QFileInfo::exists(executable_file_path)) {
        logger()->error("Download failed, path=\"{}\" doesn't exist", executable_file_path.toStdString());
        download_button->setText(tr("Download Failed"));
        accept();
        return;
    }
    // app_model is written through object_text, as its class name and address or as "None".
    logger()->info("Download completed: {} {}", executable_file_path.toStdString(), object_text(app_model).toStdString());
    install_update(executable_file_path);
}

void AppUpdateDialog::install_update(const QString &executable_file_path) {
    try {
        // Shown while the swap holds the window still before the process ends.
        download_button->setText(tr("Restarting..."));
        // repaint draws the new text at once, because the swap may end the process before the
        // event loop would paint it.
        download_button->repaint();
        // On success this call does not return; if it throws, the button is left reading
        // "Installation Failed".
        switch_executable(executable_file_path);
    } catch (const std::exception &e) {
        logger()->error("Error during installation: {}", e.what());
        download_button->setText(tr("Installation Failed"));
    }
    // accept is reached only when the swap returned or threw, so a failure still closes the
    // dialog.
    accept();
}

}  // namespace kiv
