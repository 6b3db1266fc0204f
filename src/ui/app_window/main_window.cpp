#include "src/ui/app_window/main_window.h"

#include <cstdio>
#include <cstdlib>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGraphicsScene>
#include <QGraphicsView>
#include <QLinearGradient>
#include <QMessageBox>
#include <QProcess>
#include <QPixmap>
#include <QVBoxLayout>

#include "src/assets/assets.h"
#include "src/client/state_relay.h"
#include "src/logging_config/logging_config.h"
#include "src/ui/app_window/app_model.h"
#include "src/app_restart/platform.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/mac_relocation.h"
#include "src/ui/app_window/window_widgets.h"
#include "src/ui/app_update_offer.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.main_window");
    return logger;
}

const QString kWindowTitle = QStringLiteral("Kiv Book Uploader");

const QString kButtonStyle = QStringLiteral(
    "QPushButton { background-color: #444444; padding: 10px; border: none; border-radius: 10px;"
    " font-family: 'Beausite Classic'; color: #ffffff; }"
    "QPushButton:hover { background-color: #555555; }");

const QString kFileButtonStyle = QStringLiteral(
    "QPushButton { color: white; }"
    "QPushButton:disabled { color: grey; }");

const QString kFileButtonUploadStyle = QStringLiteral("QPushButton { text-align: center; }");
}  // namespace

MainWindow::MainWindow(AppModel *model, const QString &log_path, QWidget *parent)
    : QMainWindow(parent), app_model(model), log_file_path(log_path), relay_(std::make_shared<MessageRelay>()) {
    relay_->window = this;
    connect(app_model, &AppModel::updated, this, &MainWindow::reload);
    setFixedSize(size_without_debug);
    build_interface();
    // The update offer joins here, before the relocation check.
    start_update_offer(this, app_model, [model = app_model] { model->shutdown(); }, log_file_path);
    move_app_to_applications_folder_on_mac();
}

MainWindow::~MainWindow() {
    std::lock_guard lock(relay_->mutex);
    relay_->window = nullptr;
}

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
    title_bar = new CustomTitleBar(this);
    window_layout->addWidget(title_bar);

    // 3. Content area: a graphics view whose scene paints the dark gradient.
    content_scene = new QGraphicsScene(this);
    content_scene->setSceneRect(0, 0, default_width - 50, default_height - 50);
    QLinearGradient gradient(QPointF(0, 0), QPointF(0, default_height - 50));
    gradient.setColorAt(0, QColor(23, 23, 23));
    gradient.setColorAt(1, QColor(0, 0, 0));
    content_scene->setBackgroundBrush(gradient);
    content_view = new QGraphicsView(content_scene, central);
    content_view->setFrameShape(QFrame::NoFrame);
    content_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    content_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    window_layout->addWidget(content_view);
    setWindowTitle(kWindowTitle);
    auto *content_layout = new QVBoxLayout();
    content_layout->setContentsMargins(20, 20, 20, 20);
    content_layout->setSpacing(20);
    content_view->setLayout(content_layout);

    // 4. Logo.
    logo_label = new ClickableLogoLabel([this] { app_model->toggle_debug_mode(); });
    const QPixmap logo(resource_path(QStringList{QStringLiteral("assets"), QStringLiteral("images"),
                                                 QStringLiteral("kiv-logo.png")}));
    if (logo.isNull()) {
        std::fputs("Failed to load image\n", stdout);
        std::fflush(stdout);
    } else {
        logo_label->setPixmap(logo.scaled(100, 100, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    }
    logo_label->setAlignment(Qt::AlignHCenter);

    // 5. File button, enabled only while the command link is up.
    file_button = new DragDropButton([this](const QString &path) { emit app_model->file_dropped(path); },
                                     kSelectFileText);
    file_button->setStyleSheet(kFileButtonStyle);
    connect(app_model, &AppModel::file_dropped, this, &MainWindow::select_file);
    file_button->setFixedHeight(75);
    apply_file_button_enabled();
    connect(app_model->connection_status_model, &ConnectionStatusModel::updated, this,
            [this] { apply_file_button_enabled(); });

    // 6. Progress bar following the book transfer.
    progress_bar = new QProgressBar();
    progress_bar->setRange(0, 100);
    progress_bar->setValue(0);
    progress_bar->setOrientation(Qt::Horizontal);
    progress_bar->setAlignment(Qt::AlignCenter);
    ClientStateRelay::connect(app_model->client, this, &MainWindow::update_progress);

    // 7. Debug buttons.
    restart_button = new QPushButton(QStringLiteral("Restart Kiv Reader"));
    connect(restart_button, &QPushButton::clicked, app_model, &AppModel::restart_device);
    get_device_info_button = new QPushButton(QStringLiteral("Device Info"));
    connect(get_device_info_button, &QPushButton::clicked, app_model->device_info_mirror_model,
            &DeviceInfoMirrorModel::get_device_info);
    mirror_button = new QPushButton(QStringLiteral("Mirror"));
    connect(mirror_button, &QPushButton::clicked, app_model->device_info_mirror_model,
            &DeviceInfoMirrorModel::toggle_mirror);
    for (QPushButton *button : {restart_button, get_device_info_button, mirror_button})
        button->setVisible(app_model->debug_mode);

    // 8. Debug view: page 0 device information, page 1 the mirror.
    mirror_label = new MirrorLabelWidget(app_model->device_info_mirror_model);
    connect(app_model->device_info_mirror_model, &DeviceInfoMirrorModel::updated, this,
            &MainWindow::device_info_mirror_model_changed);
    device_info_entry = new DeviceInfoLabelWidget(app_model->device_info_mirror_model);
    stacked_widget = new QStackedWidget();
    stacked_widget->addWidget(device_info_entry);
    stacked_widget->addWidget(mirror_label);
    stacked_widget->hide();

    // 9. Content order, top to bottom.
    circle_widget = new ConnectionCirclesWidget(app_model->connection_status_model);
    content_layout->addWidget(logo_label);
    content_layout->addWidget(file_button);
    content_layout->addWidget(progress_bar);
    content_layout->addWidget(circle_widget);
    content_layout->addWidget(restart_button);
    content_layout->addWidget(get_device_info_button);
    content_layout->addWidget(mirror_button);
    content_layout->addWidget(stacked_widget);

    // 10-11. Window-wide button style, focus, first layout.
    setStyleSheet(kButtonStyle);
    setFocus();
    reload();
}

void MainWindow::apply_file_button_enabled() {
    file_button->setEnabled(app_model->connection_status_model->connection_status ==
                            ConnectionStatusModel::CONNECTED);
}

void MainWindow::reload() {
    for (QPushButton *button : {restart_button, get_device_info_button, mirror_button})
        button->setVisible(app_model->debug_mode);
    if (app_model->debug_mode) {
        setFixedSize(stacked_widget->isHidden() ? size_with_debug : size_with_debug_and_mirror);
    } else {
        setFixedSize(size_without_debug);
    }
    update();
}

void MainWindow::device_info_mirror_model_changed(DeviceInfoMirrorModel *model) {
    switch (model->which_widget) {
    case DeviceInfoMirrorModel::MIRROR:
        stacked_widget->setCurrentIndex(1);
        stacked_widget->show();
        break;
    case DeviceInfoMirrorModel::DEVICE_INFO:
        stacked_widget->setCurrentIndex(0);
        stacked_widget->show();
        break;
    case DeviceInfoMirrorModel::NONE:
        stacked_widget->hide();
        break;
    }
    reload();
}

void MainWindow::select_file(const QString &file_path) {
    if (!file_path.isEmpty()) handle_file(file_path);
}

void MainWindow::handle_file(const QString &file_path) {
    if (app_model->upload_running()) {
        // One upload at a time: the button keeps showing the one that runs.
        log()->warn("Upload already running; ignoring {}", file_path.toStdString());
        return;
    }
    file_button->setText(QStringLiteral("Uploading File\n") + QFileInfo(file_path).fileName());
    file_button->setStyleSheet(kFileButtonUploadStyle);
    std::shared_ptr<MessageRelay> relay = relay_;
    app_model->transfer_file(file_path, [relay](const QString &message) {
        std::lock_guard lock(relay->mutex);
        if (relay->window)
            QMetaObject::invokeMethod(relay->window, "show_message", Qt::QueuedConnection, Q_ARG(QString, message));
    });
}

void MainWindow::update_progress(const ClientState &state) {
    if (state.state == ClientState::State::TRANSFERRING_BOOK) progress_bar->setValue(state.progress);
}

void MainWindow::show_message(const QString &message) {
    file_button->setText(message + QStringLiteral("\n\nSelect Another File"));
    progress_bar->setValue(0);
}

void MainWindow::closeEvent(QCloseEvent *event) {
    app_model->shutdown();
    QMainWindow::closeEvent(event);
}

void MainWindow::move_app_to_applications_folder_on_mac() {
    if (!is_platform_mac()) return;
    RelocationActions actions;
    actions.launch = [](const QString &target) {
        return QProcess::startDetached(QStringLiteral("open"), {target});
    };
    actions.shutdown = [this] { app_model->shutdown(); };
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
    box.exec();
}

}  // namespace kiv
