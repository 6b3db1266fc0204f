/*
 * Holds the main window's smaller widgets. DragDropButton is the file button: a click, Space,
 * Return or Enter opens a file dialog that starts in the last folder saved in an INI file, a drop
 * takes local files, and both hand their paths to a one-file callback or, when one is set, to a
 * several-files callback. It wraps its own text over several lines and grows to fit them.
 * CustomTitleBar, with its TitleWidget tab, stands in for a system frame with help, minimise and
 * close buttons and moves the window by dragging. The remaining labels count quick clicks on the
 * logo, draw the device's one-bit mirror frames, and show its info text.
 */
#include "src/ui/app_window/window_widgets.h"

#include <algorithm>
#include <cstring>

#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QSettings>
#include <QStyleOptionButton>
#include <QStylePainter>
#include <QUrl>
#include <QWindow>

#include "src/client/client.h"
#include "src/ui/app_window/dark_dialogs.h"
#include "src/ui/app_window/device_info_mirror_model.h"
#include "src/ui/app_window/wrapped_text.h"

namespace kiv {

namespace {

// choose_file saves the folder of the first chosen file under this key, and last_folder reads it
// back, both in the INI file named by settings_file_.
const QString kLastFolderKey = QStringLiteral("file_dialog/last_folder");

}  // namespace

// ---- DragDropButton -----------------------------------------------------------

DragDropButton::DragDropButton(std::function<void(const QString &)> file_dropped_signal, const QString &text,
                               QWidget *parent)
    : QPushButton(text, parent), file_dropped_(std::move(file_dropped_signal)) {
    // Without this, dragEnterEvent and dropEvent are never called.
    setAcceptDrops(true);
    // This is only the starting height; set_wrapped_text grows the button to fit its lines.
    setFixedHeight(kMinHeight);
}

// Lets the text be wrapped to the width the button will get before it has been laid out, and
// resizes it for that width at once.
void DragDropButton::set_planned_width(int width) {
    planned_width_ = width;
    set_wrapped_text(text());
}

QStringList DragDropButton::shown_lines() const {
    // A planned width of zero or less falls back to the current width. Sizing and painting both
    // use this list, so the height always fits the drawn lines.
    const int width = planned_width_ > 0 ? planned_width_ : this->width();
    return wrap_text(text(), font(), width - kTextInset, kMaxLines);
}

void DragDropButton::set_wrapped_text(const QString &text) {
    setText(text);
    setShortcut(QKeySequence());  // "&" in a title stands for itself, not for a shortcut mark
    const QFontMetrics metrics(font());
    // For example, 3 lines at a line spacing of 16 need 48 plus kTextInset; the height never goes
    // below kMinHeight.
    const int needed = int(shown_lines().size()) * metrics.lineSpacing() + kTextInset;
    setFixedHeight(std::max(kMinHeight, needed));
    update();
}

void DragDropButton::paintEvent(QPaintEvent *) {
    // The button's own drawing without its text, then the text in its lines.
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    // The style draws only the button's frame; its own single-line text would otherwise be drawn
    // under the wrapped lines.
    option.text.clear();
    painter.drawControl(QStyle::CE_PushButton, option);
    painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    const QStringList lines = shown_lines();
    const QFontMetrics metrics(font());
    const int line_height = metrics.lineSpacing();
    // Centres the block of lines: a height of 80 with 3 lines of 16 starts at y = 16. Lines taller
    // than the button give a negative start, and the top line is cut.
    int y = (height() - int(lines.size()) * line_height) / 2;
    for (const QString &line : lines) {
        painter.drawText(QRect(0, y, width(), line_height), Qt::AlignHCenter | Qt::AlignVCenter, line);
        y += line_height;
    }
}

QString DragDropButton::last_folder() const {
    // No settings file means no remembered folder, so the dialog opens at its own default.
    if (settings_file_.isEmpty()) return QString();
    const QString folder = QSettings(settings_file_, QSettings::IniFormat).value(kLastFolderKey).toString();
    // A saved folder that no longer exists is ignored rather than passed to the dialog.
    return QFileInfo(folder).isDir() ? folder : QString();
}

void DragDropButton::choose_file() {
    QFileDialog dialog(this, kDialogTitle, last_folder());
    dialog.setNameFilters(kNameFilters);
    // Several files can be picked only when there is a callback to take them.
    dialog.setFileMode(files_dropped_ ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    make_dialog_dark(&dialog);  // as dark as the window that opened it
    QStringList chosen;
    // A cancelled dialog leaves the list empty.
    if (dialog.exec() == QDialog::Accepted) chosen = dialog.selectedFiles();
    if (!chosen.isEmpty() && !settings_file_.isEmpty()) {
        QSettings settings(settings_file_, QSettings::IniFormat);
        settings.setValue(kLastFolderKey, QFileInfo(chosen.first()).absolutePath());
    }
    // The release went to the dialog; don't leave the button looking pressed.
    setDown(false);
    // A cancelled dialog is reported to the one-file callback as an empty path.
    if (chosen.isEmpty()) file_dropped_(QString());
    else hand_on(chosen);
}

void DragDropButton::hand_on(const QStringList &paths) {
    // Needs at least one path. Several paths, or a single folder, go to the several-files callback
    // when one is set; otherwise only the first path goes to the one-file callback.
    if (files_dropped_ && (paths.size() > 1 || QFileInfo(paths.first()).isDir())) files_dropped_(paths);
    else file_dropped_(paths.first());
}

void DragDropButton::dragEnterEvent(QDragEnterEvent *event) {
    // Any URL offer is accepted here; non-local URLs are sorted out on the drop.
    if (isEnabled() && event->mimeData()->hasUrls()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void DragDropButton::dropEvent(QDropEvent *event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QStringList paths;
    for (const QUrl &url : event->mimeData()->urls()) {
        // URLs that are not local files become empty and are skipped.
        const QString path = url.isLocalFile() ? url.toLocalFile() : QString();
        if (!path.isEmpty()) paths << path;
    }
    // A drop with no local file is left unaccepted and nothing is handed on.
    if (paths.isEmpty()) return;
    event->acceptProposedAction();
    // Without a taker for several, the first one goes alone.
    hand_on(files_dropped_ ? paths : paths.mid(0, 1));
}

void DragDropButton::mousePressEvent(QMouseEvent *event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    // The base handler runs first so the button looks pressed while the modal dialog is open;
    // choose_file clears that afterwards.
    QPushButton::mousePressEvent(event);
    choose_file();
}

void DragDropButton::keyPressEvent(QKeyEvent *event) {
    const int key = event->key();
    const bool opens = key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter;
    // Only a bare key or a keypad key opens the dialog: Ctrl+Return goes to QPushButton, while
    // Enter on the keypad opens it.
    if (!opens || event->modifiers() & ~Qt::KeypadModifier) {
        QPushButton::keyPressEvent(event);
        return;
    }
    event->accept();
    // The key is taken even when the button is disabled. Repeats are ignored, so holding the key
    // does not reopen the dialog once it closes.
    if (isEnabled() && !event->isAutoRepeat()) choose_file();
}

void DragDropButton::keyReleaseEvent(QKeyEvent *event) {
    // A button would click on the release of Space; this one has opened its
    // dialog on the press already.
    if (event->key() == Qt::Key_Space) {
        event->accept();
        return;
    }
    QPushButton::keyReleaseEvent(event);
}

// ---- TitleWidget --------------------------------------------------------------

TitleWidget::TitleWidget(const QString &text, QWidget *parent) : QWidget(parent) {
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(10, 0, 20, 0);
    label = new QLabel(text, this);
    label->setFont(QFont(QStringLiteral("Beausite Classic"), 14));
    label->setStyleSheet(QStringLiteral("color: white; background-color: transparent;"));
    layout->addWidget(label);
    setStyleSheet(QStringLiteral("background-color: #222;"));
}

// ---- CustomTitleBar -----------------------------------------------------------

CustomTitleBar::CustomTitleBar(QWidget *parent) : QWidget(parent) {
    // The same height as the 30 by 30 buttons on the bar.
    setFixedHeight(30);
    // The gap beside the title tab takes the colour of the window's top, so
    // that no block of black (or white) shows where no compositor draws the
    // translucent background.
    setObjectName(QStringLiteral("title_bar"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("#title_bar { background-color: #171717; }"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *tab = new QWidget(this);
    tab->setObjectName(QStringLiteral("title_tab"));
    tab->setAttribute(Qt::WA_StyledBackground, true);
    tab->setStyleSheet(QStringLiteral(
        "#title_tab { background-color: #222; border-top-left-radius: 5px; border-top-right-radius: 5px;"
        " padding-left: 10px; padding-right: 0px; }"));
    auto *tab_layout = new QHBoxLayout(tab);
    tab_layout->setContentsMargins(0, 0, 0, 0);
    tab_layout->addWidget(new TitleWidget(QStringLiteral("Kiv Book Uploader"), tab));

    close_button = new QPushButton(QStringLiteral("X"), this);
    close_button->setFixedSize(30, 30);
    close_button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #222; color: white; font-weight: bold; padding: 0px;"
        " border-top-left-radius: 5px; border-top-right-radius: 5px;"
        " border-bottom-left-radius: 0px; border-bottom-right-radius: 0px; }"
        "QPushButton:hover { background-color: #FF0000; }"));
    // Closes the top-level window that holds the bar, not just the bar.
    connect(close_button, &QPushButton::clicked, this, &CustomTitleBar::close_window);
    close_button->setToolTip(QStringLiteral("Close (Esc)"));

    help_button = new QPushButton(QStringLiteral("?"), this);
    help_button->setFixedSize(30, 30);
    help_button->setToolTip(QStringLiteral("Help (F1)"));
    help_button->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: #222; color: white; font-weight: bold; padding: 0px;"
        " border-top-left-radius: 5px; border-top-right-radius: 5px;"
        " border-bottom-left-radius: 0px; border-bottom-right-radius: 0px; }"
        "QPushButton:hover { background-color: #555555; }"));
    connect(help_button, &QPushButton::clicked, this, &CustomTitleBar::help_requested);

    // The frameless window has no frame of the system's to minimise it from.
    minimise_button = new QPushButton(QStringLiteral("\u2013"), this);
    minimise_button->setFixedSize(30, 30);
    minimise_button->setToolTip(tr("Minimise"));
    // The same look as the help button, with a grey hover instead of the close button's red.
    minimise_button->setStyleSheet(help_button->styleSheet());
    connect(minimise_button, &QPushButton::clicked, this, [this] { window()->showMinimized(); });

    // The keyboard has F1 and Esc for help and close; a screen reader finds
    // the three by name.
    help_button->setAccessibleName(tr("Help"));
    minimise_button->setAccessibleName(tr("Minimise"));
    close_button->setAccessibleName(tr("Close"));
    // Tab never lands on these buttons.
    for (QPushButton *b : {help_button, minimise_button, close_button}) b->setFocusPolicy(Qt::NoFocus);

    layout->addWidget(tab);
    layout->addStretch();
    layout->addWidget(help_button);
    layout->addSpacing(2);
    layout->addWidget(minimise_button);
    layout->addSpacing(2);
    layout->addWidget(close_button);
}

QSize CustomTitleBar::sizeHint() const { return QSize(300, 30); }

void CustomTitleBar::close_window() { window()->close(); }

void CustomTitleBar::mousePressEvent(QMouseEvent *event) {
    // Saved on every press, so a drag done by hand measures its moves from the point of the press.
    oldPos = event->globalPosition().toPoint();
    // The platform's move where it offers one; otherwise the window follows
    // the mouse itself.
    QWindow *handle = window()->windowHandle();
    // True only for a left press on a window that has a native handle and whose platform starts
    // the move itself; mouseMoveEvent then does nothing.
    system_move_ = event->button() == Qt::LeftButton && handle && handle->startSystemMove();
    event->accept();
}

void CustomTitleBar::mouseMoveEvent(QMouseEvent *event) {
    if (system_move_) return;
    const QPoint now = event->globalPosition().toPoint();
    // A press at (100, 50) and a move to (110, 55) shift the window by (10, 5); oldPos then moves
    // on, so each step adds only the new movement.
    const QPoint delta = now - oldPos;
    window()->move(window()->pos() + delta);
    oldPos = now;
}

// ---- ClickableLogoLabel -------------------------------------------------------

ClickableLogoLabel::ClickableLogoLabel(std::function<void()> toggle, QWidget *parent)
    : QLabel(parent), toggle_debug(std::move(toggle)) {
    click_timer = new QTimer(this);
    click_timer->setSingleShot(true);
    // When no click comes within kClickWindowMs, the count starts again from nothing.
    connect(click_timer, &QTimer::timeout, this, [this] { click_count = 0; });
}

void ClickableLogoLabel::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        const qint64 t = static_cast<qint64>(event->timestamp());
        // The event timestamps are in milliseconds. A click within kClickWindowMs of the one
        // before adds to the count; a later click starts a new count at 1. Reaching
        // kClicksToToggle resets the count and calls the toggle once.
        if (t - last_click_time <= kClickWindowMs) {
            ++click_count;
            if (click_count >= kClicksToToggle) {
                click_count = 0;
                if (toggle_debug) toggle_debug();
            }
        } else {
            click_count = 1;
        }
        last_click_time = t;
        click_timer->start(kClickWindowMs);
    }
    // The press still goes to QLabel.
    QLabel::mousePressEvent(event);
}

// ---- MirrorLabelWidget --------------------------------------------------------

MirrorLabelWidget::MirrorLabelWidget(DeviceInfoMirrorModel *device_info_mirror_model, QWidget *parent)
    : QLabel(parent), model(device_info_mirror_model) {
    setFixedSize(kSide, kSide);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // Queued, so the slot runs from the event loop of the label's thread after the signal has
    // returned.
    connect(model->client, &Client::update_mirror_bytes, this, &MirrorLabelWidget::update_mirror,
            Qt::QueuedConnection);
}

QImage MirrorLabelWidget::frame_to_image(const QByteArray &data) {
    // A short frame gives a null image; bytes after the first kFrameBytes are not read.
    if (data.size() < kFrameBytes) return {};
    // Rows of 32 bytes, most significant bit first: exactly Qt's one-bit layout.
    QImage mono(kSide, kSide, QImage::Format_Mono);
    for (int row = 0; row < kSide; ++row)
        std::memcpy(mono.scanLine(row), data.constData() + row * (kSide / 8), kSide / 8);
    // A clear bit draws as dark grey and a set bit as light grey.
    mono.setColorTable({qRgb(40, 40, 40), qRgb(230, 230, 230)});
    return mono.convertToFormat(QImage::Format_RGB888);
}

void MirrorLabelWidget::update_mirror(const QByteArray &data) {
    const QImage image = frame_to_image(data);
    if (image.isNull()) return;  // an incomplete frame; the last picture stays
    setPixmap(QPixmap::fromImage(image));
    update();
}

// ---- DeviceInfoLabelWidget ----------------------------------------------------

DeviceInfoLabelWidget::DeviceInfoLabelWidget(DeviceInfoMirrorModel *device_info_mirror_model, QWidget *parent)
    : QLabel(parent), model(device_info_mirror_model) {
    setStyleSheet(QStringLiteral("color: white; background-color: transparent;"));
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    // The device's text is shown as it is, never read as markup.
    setTextFormat(Qt::PlainText);
    connect(model, &DeviceInfoMirrorModel::updated, this, &DeviceInfoLabelWidget::update_model);
}

void DeviceInfoLabelWidget::update_model(DeviceInfoMirrorModel *model_) {
    // The pointer is replaced by the model that the signal carries before its text is shown.
    model = model_;
    setText(model->device_info);
}

}  // namespace kiv
