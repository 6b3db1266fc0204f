#include "src/ui/app_window/window_widgets.h"

#include <cstring>

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QMimeData>
#include <QMouseEvent>
#include <QPixmap>
#include <QUrl>

#include "src/client/client.h"
#include "src/ui/app_window/device_info_mirror_model.h"

namespace kiv {

// ---- DragDropButton -----------------------------------------------------------

DragDropButton::DragDropButton(std::function<void(const QString &)> file_dropped_signal, const QString &text,
                               QWidget *parent)
    : QPushButton(text, parent), file_dropped_(std::move(file_dropped_signal)) {
    setAcceptDrops(true);
}

void DragDropButton::choose_file() {
    QFileDialog dialog(this, QStringLiteral("Select File"), QString(), QStringLiteral("All Files (*)"));
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    QString chosen;
    if (dialog.exec() == QDialog::Accepted) chosen = dialog.selectedFiles().value(0);
    // The release went to the dialog; don't leave the button looking pressed.
    setDown(false);
    file_dropped_(chosen);
}

void DragDropButton::dragEnterEvent(QDragEnterEvent *event) {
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
    const auto urls = event->mimeData()->urls();
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty()) continue;
        event->acceptProposedAction();
        file_dropped_(path);
        return;
    }
}

void DragDropButton::mousePressEvent(QMouseEvent *event) {
    if (!isEnabled()) {
        event->ignore();
        return;
    }
    QPushButton::mousePressEvent(event);
    choose_file();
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
    setFixedHeight(30);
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
        "QPushButton { background-color: #222; color: white; font-weight: bold;"
        " border-top-left-radius: 5px; border-top-right-radius: 5px;"
        " border-bottom-left-radius: 0px; border-bottom-right-radius: 0px; }"
        "QPushButton:hover { background-color: #FF0000; }"));
    connect(close_button, &QPushButton::clicked, this, &CustomTitleBar::close_window);

    layout->addWidget(tab);
    layout->addStretch();
    layout->addWidget(close_button);
}

QSize CustomTitleBar::sizeHint() const { return QSize(300, 30); }

void CustomTitleBar::close_window() { window()->close(); }

void CustomTitleBar::mousePressEvent(QMouseEvent *event) {
    oldPos = event->globalPosition().toPoint();
    event->accept();
}

void CustomTitleBar::mouseMoveEvent(QMouseEvent *event) {
    const QPoint now = event->globalPosition().toPoint();
    const QPoint delta = now - oldPos;
    window()->move(window()->pos() + delta);
    oldPos = now;
}

// ---- ClickableLogoLabel -------------------------------------------------------

ClickableLogoLabel::ClickableLogoLabel(std::function<void()> toggle, QWidget *parent)
    : QLabel(parent), toggle_debug(std::move(toggle)) {
    click_timer = new QTimer(this);
    click_timer->setSingleShot(true);
    connect(click_timer, &QTimer::timeout, this, [this] { click_count = 0; });
}

void ClickableLogoLabel::mousePressEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) {
        const qint64 t = static_cast<qint64>(event->timestamp());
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
    QLabel::mousePressEvent(event);
}

// ---- MirrorLabelWidget --------------------------------------------------------

MirrorLabelWidget::MirrorLabelWidget(DeviceInfoMirrorModel *device_info_mirror_model, QWidget *parent)
    : QLabel(parent), model(device_info_mirror_model) {
    setFixedSize(kSide, kSide);
    setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    connect(model->client, &Client::update_mirror_bytes, this, &MirrorLabelWidget::update_mirror,
            Qt::QueuedConnection);
}

QImage MirrorLabelWidget::frame_to_image(const QByteArray &data) {
    if (data.size() < kFrameBytes) return {};
    // Rows of 32 bytes, most significant bit first: exactly Qt's one-bit layout.
    QImage mono(kSide, kSide, QImage::Format_Mono);
    for (int row = 0; row < kSide; ++row)
        std::memcpy(mono.scanLine(row), data.constData() + row * (kSide / 8), kSide / 8);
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
    connect(model, &DeviceInfoMirrorModel::updated, this, &DeviceInfoLabelWidget::update_model);
}

void DeviceInfoLabelWidget::update_model(DeviceInfoMirrorModel *model_) {
    model = model_;
    setText(model->device_info);
}

}  // namespace kiv
