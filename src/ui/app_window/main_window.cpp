#include "src/ui/app_window/main_window.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QDir>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLinearGradient>
#include <QMessageBox>
#include <QProcess>
#include <QPixmap>
#include <QScreen>
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "src/assets/assets.h"
#include "src/base/platform.h"
#include "src/client/state_relay.h"
#include "src/logging_config/logging_config.h"
#include "src/ui/app_update_offer.h"
#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/dark_dialogs.h"
#include "src/ui/app_window/help_dialog.h"
#include "src/ui/app_window/mac_relocation.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/shown_text.h"
#include "src/ui/app_window/window_widgets.h"

namespace kiv {

namespace {
const QString kWindowTitle = QStringLiteral("Kiv Book Uploader");

const QString kButtonStyle = QStringLiteral(
    "QPushButton { background-color: #444444; padding: 10px; border: 2px solid transparent; border-radius: 10px;"
    " font-family: 'Beausite Classic'; color: #ffffff; }"
    "QPushButton:hover { background-color: #555555; }"
    "QPushButton:disabled { color: #8a8a8a; }"
    // Keyboard focus shows as a ring, on every control.
    "QPushButton:focus { border: 2px solid #5fb3c6; }"
    "QProgressBar { background-color: #2a2a2a; color: #ffffff; border: none; border-radius: 5px;"
    " text-align: center; min-height: 18px; max-height: 18px; }"
    "QProgressBar::chunk { background-color: #1d7f94; border-radius: 5px; }");

const QString kFileButtonStyle = QStringLiteral(
    "QPushButton { color: white; }"
    "QPushButton:disabled { color: grey; }");

const QString kDebugScrollStyle = QStringLiteral(
    "QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"
    "QScrollBar:vertical { width: 4px; background: transparent; margin: 0; }"
    "QScrollBar::handle:vertical { background: #5a5a5a; border-radius: 2px; min-height: 24px; }"
    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }");

const QString kDebugButtonStyle = QStringLiteral(
    "QPushButton { padding: 3px 4px; }"
    "QPushButton:focus { border: 2px solid #5fb3c6; }");
}  // namespace

MainWindow::MainWindow(AppModel *model, const QString &log_path, QWidget *parent)
    : QMainWindow(parent), app_model_(model), log_file_path_(log_path) {
    connect(app_model_, &AppModel::updated, this, &MainWindow::reload);
    setFixedSize(size_without_debug);
    build_interface();
    // The update offer joins here, before the relocation check, unless the
    // user turned the check off.
    if (app_model_->check_for_updates())
        start_update_offer(this, app_model_, [model = app_model_] { model->shutdown(); }, log_file_path_);
    else
        get_logger("src.ui.app_window")->info("Not checking for updates: turned off");
    move_app_to_applications_folder_on_mac();
}

MainWindow::~MainWindow() = default;

void MainWindow::build_interface() {
    // 1. Frameless, translucent.
    setWindowFlags(Qt::FramelessWindowHint);
    setAttribute(Qt::WA_TranslucentBackground);

    auto *central = new QWidget(this);
    auto *window_layout = new QVBoxLayout(central);
    window_layout->setContentsMargins(0, 0, 0, 0);
    window_layout->setSpacing(0);
    setCentralWidget(central);

    // 2. Title bar.
    title_bar_ = new CustomTitleBar(this);
    title_bar_->setObjectName(QStringLiteral("title_bar"));
    window_layout->addWidget(title_bar_);

    // 3. Content area: a graphics view whose scene paints the dark gradient.
    // The content lies on the view's viewport, where assistive technology
    // finds it (a scroll area offers only its viewport and scroll bars); the
    // view itself takes no keyboard focus, so that Tab has no invisible stop.
    content_scene_ = new QGraphicsScene(this);
    content_scene_->setSceneRect(0, 0, default_width - 50, default_height - 50);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, default_height - 50));
    gradient.setColorAt(0, QColor(23, 23, 23));
    gradient.setColorAt(1, QColor(0, 0, 0));
    content_scene_->setBackgroundBrush(gradient);
    content_view_ = new QGraphicsView(content_scene_, central);
    content_view_->setFrameShape(QFrame::NoFrame);
    content_view_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_view_->setFocusPolicy(Qt::NoFocus);
    // Books are dropped on the file button only (a graphics view takes drops
    // for its scene, also when they were meant for a widget on it).
    content_view_->setAcceptDrops(false);
    content_view_->viewport()->setAcceptDrops(false);
    window_layout->addWidget(content_view_);
    setWindowTitle(kWindowTitle);
    auto *content_layout = new QVBoxLayout();
    content_layout->setContentsMargins(20, 16, 20, 16);
    content_layout->setSpacing(12);
    content_view_->viewport()->setLayout(content_layout);

    // 4. Logo.
    logo_label_ = new ClickableLogoLabel([this] { app_model_->toggle_debug_mode(); });
    const QPixmap logo(resource_path(QStringList{QStringLiteral("assets"), QStringLiteral("images"),
                                                 QStringLiteral("kiv-logo.png")}));
    if (logo.isNull()) {
        std::fputs("Failed to load image\n", stdout);
        std::fflush(stdout);
    } else {
        logo_label_->setPixmap(logo.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    logo_label_->setObjectName(QStringLiteral("logo"));
    logo_label_->setAlignment(Qt::AlignHCenter);
    logo_label_->setFixedHeight(100);  // never squeezed (and clipped) by the layout
    logo_label_->setAccessibleName(QStringLiteral("Kiv Reader logo"));

    // 5. File button. It takes books with or without a device: they wait for
    // the device in the queue.
    // A cancelled dialog hands on an empty path: nothing to do.
    file_button_ = new DragDropButton(
        [this](const QString &path) {
            if (!path.isEmpty()) handle_file(path);
        },
        kSelectFileText);
    file_button_->setObjectName(QStringLiteral("file_button"));
    file_button_->setStyleSheet(kFileButtonStyle);
    file_button_->set_planned_width(content_width);
    file_button_->setFocusPolicy(Qt::StrongFocus);
    file_button_->setAccessibleDescription(QStringLiteral("Choose EPUB books to send to the Kiv Reader, or drop them here"));
    file_button_->set_settings_file(QDir(QFileInfo(log_file_path_).absolutePath()).filePath(QStringLiteral("settings.ini")));

    // 5b. The queue that every book goes through, with its history beside the
    // log; its list is shown when it has something to offer.
    app_model_->enable_queue(UploadHistory::path_in(QFileInfo(log_file_path_).absolutePath()));
    file_button_->set_files_dropped([this](const QStringList &paths) { handle_files(paths); });
    queue_widget_ = new QueueWidget(app_model_->queue_model());
    queue_widget_->setObjectName(QStringLiteral("queue"));
    queue_widget_->hide();
    connect(queue_widget_, &QueueWidget::wanted_changed, this, [this](bool wanted) {
        queue_widget_->setVisible(wanted);
        reload();
    });
    connect(app_model_->queue(), &BookQueue::book_changed, this, &MainWindow::queue_book_changed);
    connect(app_model_->queue(), &BookQueue::batch_through, this, &MainWindow::show_summary);
    connect(app_model_->queue(), &BookQueue::batch_finished, this, [this](const BatchSummary &summary) {
        // The restart the queue announced was not made after all.
        if (!summary.restarted) app_model_->connection_status_model()->restart_dropped();
        show_summary(summary);
    });
    connect(app_model_->queue(), &BookQueue::notice, this, &MainWindow::set_event_line);
    connect(app_model_->queue(), &BookQueue::device_restarting, app_model_->connection_status_model(),
            [this] { app_model_->connection_status_model()->expect_restart(); });

    // 6. Progress bar: the batch's bytes, and at the end the share of books
    // that arrived.
    progress_bar_ = new QProgressBar();
    progress_bar_->setObjectName(QStringLiteral("progress_bar"));
    progress_bar_->setRange(0, 100);
    progress_bar_->setValue(0);
    progress_bar_->setOrientation(Qt::Horizontal);
    progress_bar_->setAlignment(Qt::AlignCenter);
    progress_bar_->setAccessibleName(QStringLiteral("Upload progress"));
    progress_bar_->setAccessibleDescription(QStringLiteral("No upload yet"));
    ClientStateRelay::connect(app_model_->client(), this, &MainWindow::update_progress);

    // 7. Debug buttons, usable while the device is connected.
    // Three buttons share the content's width: the restart's words take two
    // lines rather than being cut, and are read as one phrase.
    restart_button_ = new QPushButton(tr("Restart\nKiv Reader"));
    restart_button_->setAccessibleName(tr("Restart Kiv Reader"));
    connect(restart_button_, &QPushButton::clicked, app_model_, &AppModel::restart_device);
    get_device_info_button_ = new QPushButton(QStringLiteral("Device Info"));
    connect(get_device_info_button_, &QPushButton::clicked, app_model_->device_info_mirror_model(),
            &DeviceInfoMirrorModel::get_device_info);
    mirror_button_ = new QPushButton(QStringLiteral("Mirror"));
    connect(mirror_button_, &QPushButton::clicked, app_model_->device_info_mirror_model(),
            &DeviceInfoMirrorModel::toggle_mirror);
    restart_button_->setObjectName(QStringLiteral("restart_button"));
    get_device_info_button_->setObjectName(QStringLiteral("device_info_button"));
    mirror_button_->setObjectName(QStringLiteral("mirror_button"));
    restart_button_->setAccessibleDescription(QStringLiteral("Restarts the Kiv Reader"));
    get_device_info_button_->setAccessibleDescription(QStringLiteral("Shows what the Kiv Reader tells about itself"));
    mirror_button_->setAccessibleDescription(QStringLiteral("Shows the Kiv Reader's screen here, or stops showing it"));
    for (QPushButton *button : {restart_button_, get_device_info_button_, mirror_button_}) {
        button->setVisible(app_model_->debug_mode());
        button->setStyleSheet(kDebugButtonStyle);
        button->setFocusPolicy(Qt::StrongFocus);
        // All three as tall as the two lines of the first.
        button->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Preferred);
    }

    // 8. Debug view: page 0 device information, page 1 the mirror.
    mirror_label_ = new MirrorLabelWidget(app_model_->device_info_mirror_model());
    mirror_label_->setObjectName(QStringLiteral("mirror_view"));
    mirror_label_->setAccessibleName(QStringLiteral("The Kiv Reader's screen"));
    connect(app_model_->device_info_mirror_model(), &DeviceInfoMirrorModel::updated, this,
            &MainWindow::device_info_mirror_model_changed);
    device_info_entry_ = new DeviceInfoLabelWidget(app_model_->device_info_mirror_model());
    device_info_entry_->setObjectName(QStringLiteral("device_info_view"));
    // Long device information scrolls instead of pushing the window past the screen.
    auto *info_scroll = new QScrollArea();
    info_scroll->setWidget(device_info_entry_);
    info_scroll->setWidgetResizable(true);
    info_scroll->setFrameShape(QFrame::NoFrame);
    info_scroll->setFocusPolicy(Qt::NoFocus);
    info_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    stacked_widget_ = new QStackedWidget();
    stacked_widget_->setObjectName(QStringLiteral("debug_view"));
    stacked_widget_->addWidget(info_scroll);
    stacked_widget_->addWidget(mirror_label_);
    stacked_widget_->setFixedHeight(MirrorLabelWidget::kSide);
    // On a screen shorter than the window, the debug view gives up height and
    // scrolls (see reload). Its scroll bar is thin enough to leave all 256
    // columns of the mirror beside it.
    debug_scroll_ = new QScrollArea();
    debug_scroll_->setObjectName(QStringLiteral("debug_scroll"));
    debug_scroll_->setWidget(stacked_widget_);
    debug_scroll_->setWidgetResizable(true);
    debug_scroll_->setFrameShape(QFrame::NoFrame);
    debug_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    debug_scroll_->setFocusPolicy(Qt::NoFocus);
    debug_scroll_->setStyleSheet(kDebugScrollStyle);
    debug_scroll_->setFixedHeight(MirrorLabelWidget::kSide);
    debug_scroll_->hide();
    stacked_widget_->hide();  // after setWidget, which shows it

    // 9. Content order, top to bottom; the status line right under the circles,
    // the three debug buttons in one row.
    circle_widget_ = new ConnectionCirclesWidget(app_model_->connection_status_model());
    circle_widget_->setObjectName(QStringLiteral("circles"));
    status_label_ = new QLabel();
    status_label_->setObjectName(QStringLiteral("status_line"));
    status_label_->setTextFormat(Qt::PlainText);  // it quotes titles and names
    status_label_->setAlignment(Qt::AlignCenter);
    status_label_->setFixedHeight(status_label_->fontMetrics().lineSpacing() * status_lines + 2);
    status_label_->setStyleSheet(QStringLiteral("color: #d0d0d0; background: transparent;"));
    status_label_->setAccessibleDescription(QStringLiteral("Status"));
    auto *circles_and_status = new QVBoxLayout();
    circles_and_status->setSpacing(2);
    circles_and_status->addWidget(circle_widget_);
    circles_and_status->addWidget(status_label_);
    auto *debug_row = new QHBoxLayout();
    debug_row->setSpacing(6);
    debug_row->addWidget(restart_button_);
    debug_row->addWidget(get_device_info_button_);
    debug_row->addWidget(mirror_button_);
    content_layout->addWidget(logo_label_);
    content_layout->addWidget(file_button_);
    content_layout->addWidget(queue_widget_);
    content_layout->addWidget(progress_bar_);
    content_layout->addLayout(circles_and_status);
    content_layout->addLayout(debug_row);
    // The debug view keeps its own shown/hidden state; outside debug mode its
    // area is put away so that it squeezes nothing in the smaller window.
    debug_area_ = new QWidget();
    auto *debug_area_layout = new QVBoxLayout(debug_area_);
    debug_area_layout->setContentsMargins(0, 0, 0, 0);
    debug_area_layout->addWidget(debug_scroll_);
    content_layout->addWidget(debug_area_);
    content_layout->addStretch();

    link_ = ClientState{app_model_->client()->state(), 0};
    apply_connection_to_controls();
    connect(app_model_->connection_status_model(), &ConnectionStatusModel::updated, this, [this] {
        apply_connection_to_controls();
        if (button_busy_) show_busy_button();
        refresh_status();
    });
    refresh_status();
    build_shortcuts();

    // 10-11. Window-wide button style, focus on the file button from the
    // start, first layout.
    setStyleSheet(kButtonStyle);
    file_button_->setFocus();
    reload();
}

void MainWindow::build_shortcuts() {
    // Esc and Ctrl+Q close the window (asking first while an upload runs); F1
    // and "?" show the help.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_Q)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
    // "?" comes with Shift on most keyboards, and is matched with it.
    for (const QKeySequence &keys :
         {QKeySequence(Qt::Key_F1), QKeySequence(Qt::Key_Question), QKeySequence(Qt::SHIFT | Qt::Key_Question)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &MainWindow::show_help);
    connect(title_bar_, &CustomTitleBar::help_requested, this, &MainWindow::show_help);
}

void MainWindow::apply_connection_to_controls() {
    const bool connected = app_model_->connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED;
    for (QPushButton *button : {restart_button_, get_device_info_button_, mirror_button_}) {
        // A button about to lose the keyboard hands it to the file button.
        if (!connected && button->hasFocus()) file_button_->setFocus();
        button->setEnabled(connected);
    }
}

void MainWindow::reload() {
    for (QPushButton *button : {restart_button_, get_device_info_button_, mirror_button_})
        button->setVisible(app_model_->debug_mode());
    debug_area_->setVisible(app_model_->debug_mode());
    QSize size = size_without_debug;
    if (app_model_->debug_mode()) size = stacked_widget_->isHidden() ? size_with_debug : size_with_debug_and_mirror;
    if (queue_widget_->isVisibleTo(this)) size.rheight() += queue_extra_height;
    // A file button with more lines than its least height holds.
    size.rheight() += file_button_->height() - DragDropButton::kMinHeight;
    // A screen shorter than that: the debug view shown gives up what is
    // missing (down to its least height) and scrolls; the rest keeps its size.
    int view_height = MirrorLabelWidget::kSide;
    if (QScreen *shown_on = screen()) {
        connect(shown_on, &QScreen::availableGeometryChanged, this, &MainWindow::reload, Qt::UniqueConnection);
        const int missing = size.height() - shown_on->availableGeometry().height();
        if (app_model_->debug_mode() && !stacked_widget_->isHidden() && missing > 0) {
            view_height = std::max(kLeastDebugViewHeight, view_height - missing);
            size.rheight() -= MirrorLabelWidget::kSide - view_height;
        }
    }
    debug_scroll_->setFixedHeight(view_height);
    setFixedSize(size);
    update();
}

void MainWindow::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    // Moved to another screen: fitted to that one.
    if (!watching_screen_ && windowHandle()) {
        watching_screen_ = true;
        connect(windowHandle(), &QWindow::screenChanged, this, &MainWindow::reload);
    }
    reload();
}

void MainWindow::device_info_mirror_model_changed(DeviceInfoMirrorModel *model) {
    switch (model->which_widget) {
    case DeviceInfoMirrorModel::MIRROR:
        stacked_widget_->setCurrentIndex(1);
        stacked_widget_->show();
        break;
    case DeviceInfoMirrorModel::DEVICE_INFO:
        stacked_widget_->setCurrentIndex(0);
        stacked_widget_->show();
        break;
    case DeviceInfoMirrorModel::NONE:
        stacked_widget_->hide();
        break;
    }
    debug_scroll_->setVisible(!stacked_widget_->isHidden());
    reload();
}

void MainWindow::show_help() {
    HelpDialog dialog(log_file_path_, this);
    dialog.exec();
}

void MainWindow::closeEvent(QCloseEvent *event) {
    // Nothing that runs stops without a question; Esc or "Keep Uploading"
    // keeps it going.
    if (app_model_->queue_busy() && !ask_stop_upload_and_quit(this)) {
        event->ignore();
        return;
    }
    app_model_->shutdown();
    QMainWindow::closeEvent(event);
}

void MainWindow::move_app_to_applications_folder_on_mac() {
    if (!is_platform_mac()) return;
    RelocationActions actions;
    actions.launch = [](const QString &target) {
        return QProcess::startDetached(QStringLiteral("open"), {target});
    };
    actions.shutdown = [this] { app_model_->shutdown(); };
    actions.exit_process = [] {
        flush_logging();
        std::_Exit(0);
    };
    actions.show_dialog = [this] { show_application_location_dialog(); };
    relocate_app_bundle(QCoreApplication::applicationDirPath(), QStringLiteral("/Applications"), is_development_run(),
                        actions);
}

void MainWindow::show_application_location_dialog() {
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Application Location"),
                    QStringLiteral("This application should be in the Applications folder for best performance.\n\n"
                                   "Please move it manually:\n"
                                   "1. Quit this application\n"
                                   "2. Find 'Kiv Reader EPUB Uploader' in Finder\n"
                                   "3. Drag and drop it into the Applications folder\n"
                                   "4. Restart the app from the Applications folder"),
                    QMessageBox::Ok, this);
    make_dialog_dark(&box);
    box.exec();
}

}  // namespace kiv
