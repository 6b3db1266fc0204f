#include "src/ui/app_window/main_window.h"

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
#include <QScrollArea>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "src/assets/assets.h"
#include "src/base/platform.h"
#include "src/client/state_relay.h"
#include "src/logging_config/logging_config.h"
#include "src/ui/app_update_offer.h"
#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/mac_relocation.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/shown_text.h"
#include "src/ui/app_window/window_widgets.h"
#include "src/upload/book_paths.h"
#include "src/version/app_version.h"

namespace kiv {

namespace {
const QString kWindowTitle = QStringLiteral("Kiv Book Uploader");

const QString kButtonStyle = QStringLiteral(
    "QPushButton { background-color: #444444; padding: 10px; border: none; border-radius: 10px;"
    " font-family: 'Beausite Classic'; color: #ffffff; }"
    "QPushButton:hover { background-color: #555555; }"
    // Keyboard focus shows as a ring.
    "QPushButton:focus { border: 2px solid #5fb3c6; }"
    "QProgressBar { background-color: #2a2a2a; color: #ffffff; border: none; border-radius: 5px;"
    " text-align: center; min-height: 18px; max-height: 18px; }"
    "QProgressBar::chunk { background-color: #1d7f94; border-radius: 5px; }");

const QString kFileButtonStyle = QStringLiteral(
    "QPushButton { color: white; }"
    "QPushButton:disabled { color: grey; }");

const QString kFileButtonUploadStyle = QStringLiteral("QPushButton { text-align: center; }");
const QString kFileButtonSuccessStyle = QStringLiteral("QPushButton { text-align: center; color: #9be29b; }");
const QString kFileButtonFailureStyle = QStringLiteral("QPushButton { text-align: center; color: #ff9d8f; }");

// Room the file button's padding and border take from a line of its text.
constexpr int kButtonTextInset = 28;
}  // namespace

MainWindow::MainWindow(AppModel *model, const QString &log_path, QWidget *parent)
    : QMainWindow(parent), app_model(model), log_file_path(log_path) {
    connect(app_model, &AppModel::updated, this, &MainWindow::reload);
    setFixedSize(size_without_debug);
    build_interface();
    // The update offer joins here, before the relocation check, unless the
    // user turned the check off.
    if (app_model->check_for_updates)
        start_update_offer(this, app_model, [model = app_model] { model->shutdown(); }, log_file_path);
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
    content_layout->setContentsMargins(20, 16, 20, 16);
    content_layout->setSpacing(12);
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
    logo_label->setFixedHeight(100);  // never squeezed (and clipped) by the layout

    // 5. File button, enabled only while the command link is up.
    file_button = new DragDropButton([this](const QString &path) { emit app_model->file_dropped(path); },
                                     kSelectFileText);
    file_button->setStyleSheet(kFileButtonStyle);
    connect(app_model, &AppModel::file_dropped, this, &MainWindow::select_file);
    file_button->setFixedHeight(75);
    file_button->setFocusPolicy(Qt::StrongFocus);
    file_button->set_settings_file(QDir(QFileInfo(log_file_path).absolutePath()).filePath(QStringLiteral("settings.ini")));
    apply_file_button_enabled();
    connect(app_model->connection_status_model, &ConnectionStatusModel::updated, this,
            [this] { apply_file_button_enabled(); });

    // 5b. The queue that every book goes through, with its history beside the
    // log; its list is shown for several books.
    app_model->enable_queue(UploadHistory::path_in(QFileInfo(log_file_path).absolutePath()));
    file_button->set_files_dropped([this](const QStringList &paths) { emit app_model->files_dropped(paths); });
    connect(app_model, &AppModel::files_dropped, this, &MainWindow::handle_files);
    queue_widget = new QueueWidget(app_model->queue_model);
    queue_widget->hide();
    connect(queue_widget, &QueueWidget::wanted_changed, this, [this](bool wanted) {
        queue_widget->setVisible(wanted);
        reload();
    });
    connect(app_model->queue, &BookQueue::book_changed, this, &MainWindow::queue_book_changed);
    connect(app_model->queue, &BookQueue::batch_finished, this, &MainWindow::batch_finished);
    connect(app_model->queue, &BookQueue::notice, this, &MainWindow::set_status);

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
    for (QPushButton *button : {restart_button, get_device_info_button, mirror_button}) {
        button->setVisible(app_model->debug_mode);
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 8px 4px; }"));
    }

    // 8. Debug view: page 0 device information, page 1 the mirror.
    mirror_label = new MirrorLabelWidget(app_model->device_info_mirror_model);
    connect(app_model->device_info_mirror_model, &DeviceInfoMirrorModel::updated, this,
            &MainWindow::device_info_mirror_model_changed);
    device_info_entry = new DeviceInfoLabelWidget(app_model->device_info_mirror_model);
    // Long device information scrolls instead of pushing the window past the screen.
    auto *info_scroll = new QScrollArea();
    info_scroll->setWidget(device_info_entry);
    info_scroll->setWidgetResizable(true);
    info_scroll->setFrameShape(QFrame::NoFrame);
    info_scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    stacked_widget = new QStackedWidget();
    stacked_widget->addWidget(info_scroll);
    stacked_widget->addWidget(mirror_label);
    stacked_widget->setFixedHeight(MirrorLabelWidget::kSide);
    stacked_widget->hide();

    // 9. Content order, top to bottom; the status line right under the circles,
    // the three debug buttons in one row.
    circle_widget = new ConnectionCirclesWidget(app_model->connection_status_model);
    status_label = new QLabel();
    status_label->setTextFormat(Qt::PlainText);  // it quotes titles and names
    status_label->setAlignment(Qt::AlignCenter);
    status_label->setFixedHeight(18);
    status_label->setStyleSheet(QStringLiteral("color: #d0d0d0; background: transparent;"));
    auto *circles_and_status = new QVBoxLayout();
    circles_and_status->setSpacing(2);
    circles_and_status->addWidget(circle_widget);
    circles_and_status->addWidget(status_label);
    auto *debug_row = new QHBoxLayout();
    debug_row->setSpacing(6);
    debug_row->addWidget(restart_button);
    debug_row->addWidget(get_device_info_button);
    debug_row->addWidget(mirror_button);
    content_layout->addWidget(logo_label);
    content_layout->addWidget(file_button);
    content_layout->addWidget(queue_widget);
    content_layout->addWidget(progress_bar);
    content_layout->addLayout(circles_and_status);
    content_layout->addLayout(debug_row);
    // The debug view keeps its own shown/hidden state; outside debug mode its
    // area is put away so that it squeezes nothing in the smaller window.
    debug_area_ = new QWidget();
    auto *debug_area_layout = new QVBoxLayout(debug_area_);
    debug_area_layout->setContentsMargins(0, 0, 0, 0);
    debug_area_layout->addWidget(stacked_widget);
    content_layout->addWidget(debug_area_);
    content_layout->addStretch();
    update_status(ClientState{app_model->client->state(), 0});

    // The keyboard: Esc and Ctrl+Q close the window, F1 shows About.
    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_Q)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
    connect(new QShortcut(QKeySequence(Qt::Key_F1), this), &QShortcut::activated, this, &MainWindow::show_about);
    connect(title_bar, &CustomTitleBar::about_requested, this, &MainWindow::show_about);

    // 10-11. Window-wide button style, focus, first layout.
    setStyleSheet(kButtonStyle);
    setFocus();
    if (file_button->isEnabled()) file_button->setFocus();
    reload();
}

void MainWindow::apply_file_button_enabled() {
    const bool enable = app_model->connection_status_model->connection_status == ConnectionStatusModel::CONNECTED;
    const bool was_enabled = file_button->isEnabled();
    file_button->setEnabled(enable);
    // A button that comes alive takes the keyboard unless something else has it.
    if (enable && !was_enabled && (!focusWidget() || focusWidget() == this)) file_button->setFocus();
}

void MainWindow::reload() {
    for (QPushButton *button : {restart_button, get_device_info_button, mirror_button})
        button->setVisible(app_model->debug_mode);
    debug_area_->setVisible(app_model->debug_mode);
    QSize size = size_without_debug;
    if (app_model->debug_mode) size = stacked_widget->isHidden() ? size_with_debug : size_with_debug_and_mirror;
    if (queue_widget->isVisibleTo(this)) size.rheight() += queue_extra_height;
    setFixedSize(size);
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

QString MainWindow::elided_for_button(const QString &text) const {
    return button_text(elided_text(text, file_button->fontMetrics(), file_button->width() - kButtonTextInset));
}

void MainWindow::handle_file(const QString &file_path) { start_queue({file_path}); }

void MainWindow::handle_files(const QStringList &paths) {
    const QStringList books = expand_book_paths(paths);
    if (books.isEmpty()) {
        set_status(QStringLiteral("No EPUB files in ") + QFileInfo(paths.value(0)).fileName());
        return;
    }
    start_queue(books);
}

void MainWindow::start_queue(const QStringList &books) {
    if (!app_model->queue_busy()) {
        uploading_name_ = QFileInfo(books.first()).fileName();
        file_button->setText(QStringLiteral("Uploading File\n") + elided_for_button(uploading_name_));
        file_button->setStyleSheet(kFileButtonUploadStyle);
        file_button->setToolTip(QString());
        progress_bar->setValue(0);
        set_status(QStringLiteral("Preparing ") + uploading_name_);
    }
    app_model->queue->add(books);
}

void MainWindow::queue_book_changed(const QueuedBook &book) {
    if (book.state != BookState::Sending) return;
    const QString name = book.name();
    if (name != uploading_name_ || !file_button->text().startsWith(QLatin1String("Uploading"))) {
        uploading_name_ = name;
        file_button->setText(QStringLiteral("Uploading File\n") + elided_for_button(name));
        file_button->setStyleSheet(kFileButtonUploadStyle);
        progress_bar->setValue(0);
    }
}

void MainWindow::batch_finished(const BatchSummary &summary) {
    if (summary.books == 1) {
        // One book: its own result.
        std::optional<QueuedBook> last;
        for (const QueuedBook &b : app_model->queue_model->books())
            if (b.finished() && (!last || b.batch >= last->batch)) last = b;
        if (!last) return;
        UploadReport report;
        report.file_path = last->path;
        report.title = last->title;
        report.message = last->message;
        report.reason = last->reason;
        uploading_name_ = last->name();
        return show_report(report);
    }
    QStringList rest;
    if (summary.failed > 0) rest << QStringLiteral("%1 failed").arg(summary.failed);
    if (summary.skipped > 0) rest << QStringLiteral("%1 skipped").arg(summary.skipped);
    file_button->setText(QStringLiteral("%1 books: %2 sent\n").arg(summary.books).arg(summary.sent) +
                         rest.join(QStringLiteral(", ")) + QStringLiteral("\nSelect Another File"));
    file_button->setStyleSheet(summary.failed > 0 ? kFileButtonFailureStyle : kFileButtonSuccessStyle);
    file_button->setToolTip(plain_tooltip(summary.text()));
    progress_bar->setValue(summary.failed == 0 && summary.sent > 0 ? 100 : 0);
    set_status(summary.text());
}

void MainWindow::update_progress(const ClientState &state) {
    if (state.state == ClientState::State::TRANSFERRING_BOOK) progress_bar->setValue(state.progress);
    update_status(state);
}

void MainWindow::set_status(const QString &text) {
    status_label->setToolTip(plain_tooltip(text));
    // The content's width (the window less its margins), known before the
    // first layout: long port and file names are cut in the middle.
    status_label->setText(elided_text(text, status_label->fontMetrics(), default_width - 44));
}

void MainWindow::update_status(const ClientState &state) {
    using S = ClientState::State;
    // Another program holds the port: said until an attempt ends otherwise,
    // through the retries' searching too.
    if (state.state == S::SEARCHING || state.state == S::NOT_FOUND) {
        const QString in_use = app_model->client->port_in_use();
        if (!in_use.isEmpty()) return set_status(in_use);
    }
    switch (state.state) {
    case S::DISCONNECTED: set_status(QStringLiteral("Kiv Reader disconnected")); break;
    case S::SEARCHING: set_status(QStringLiteral("Looking for the Kiv Reader\u2026")); break;
    case S::NOT_FOUND: set_status(QStringLiteral("No Kiv Reader found yet, still looking")); break;
    case S::CONNECTED: {
        const auto port = app_model->client->connected_port();
        set_status(port ? QStringLiteral("Connected to ") + *port : QStringLiteral("Connected"));
        break;
    }
    case S::UPDATING_FIRMWARE:
        set_status(QStringLiteral("Updating the firmware \u2014 %1 %").arg(state.progress));
        break;
    case S::TRANSFERRING_BOOK:
        set_status(QStringLiteral("Uploading %1 \u2014 %2 %").arg(uploading_name_).arg(state.progress));
        break;
    case S::GETTING_FILE: set_status(QStringLiteral("Reading a file from the Kiv Reader")); break;
    }
}

void MainWindow::show_message(const QString &message) {
    file_button->setText(button_text(shown_text(message)) + QStringLiteral("\n\nSelect Another File"));
    progress_bar->setValue(0);
}

void MainWindow::show_report(const UploadReport &report) {
    const bool success = report.success();
    if (report.message.startsWith(queue_message::kSentBefore)) {
        // Nothing went wrong: the book was sent before (the queue offers to send it again).
        file_button->setText(queue_message::kSentBefore + QLatin1Char('\n') +
                             elided_for_button(report.title.isEmpty() ? QFileInfo(report.file_path).fileName()
                                                                      : report.title) +
                             QStringLiteral("\nSelect Another File"));
        file_button->setStyleSheet(kFileButtonUploadStyle);
        file_button->setToolTip(plain_tooltip(report.message));
        progress_bar->setValue(0);
        set_status(QStringLiteral("Sent before, on ") + report.message.section(QStringLiteral(", on "), -1));
        return;
    }
    // The book by its title after a success; after a failure the reason when
    // the message does not give it, else the file.
    QString detail = success && !report.title.isEmpty() ? report.title : QFileInfo(report.file_path).fileName();
    if (!success && report.message_with_reason() != report.message) detail = report.reason;
    file_button->setText(elided_for_button(report.message) + QLatin1Char('\n') + elided_for_button(detail) +
                         QStringLiteral("\nSelect Another File"));
    file_button->setStyleSheet(success ? kFileButtonSuccessStyle : kFileButtonFailureStyle);
    file_button->setToolTip(plain_tooltip(report.message_with_reason()));
    // A finished transfer keeps its full bar beside the success.
    progress_bar->setValue(success ? 100 : 0);
    set_status(success ? QStringLiteral("Sent ") + (report.title.isEmpty() ? uploading_name_ : report.title)
                       : QStringLiteral("Could not send ") + uploading_name_);
}

void MainWindow::show_about() {
    QMessageBox box(QMessageBox::Information, QStringLiteral("About Kiv Reader EPUB Uploader"),
                    QStringLiteral("<b>Kiv Reader EPUB Uploader</b><p>Version %1</p>"
                                   "<p>Puts EPUB books on the Kiv Reader.</p>")
                        .arg(application_version()),
                    QMessageBox::Ok, this);
    box.setIconPixmap(logo_label->pixmap().scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    box.exec();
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
