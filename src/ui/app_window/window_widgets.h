// The small widgets of the main window: the file button that takes a book by
// dialog or drop, the title bar that drags the frameless window, the logo that
// counts clicks to open debug mode, and the two debug views.
#pragma once

#include <functional>

#include <QByteArray>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <QWidget>

namespace kiv {

class DeviceInfoMirrorModel;

// The large button that takes books: a press opens a file dialog that takes
// one or several files, a drop takes local files and folders. One file goes
// to file_dropped (an empty path for a cancelled dialog); several, or a
// folder, go to files_dropped when it is set. Its text is drawn wrapped into
// lines, never cut: the button grows (from its least height) to hold them.
class DragDropButton : public QPushButton {
    Q_OBJECT
public:
    static constexpr int kMinHeight = 75;
    // Lines drawn at most; a longer text ends with an ellipsis (and is whole
    // in the tooltip and the accessible name).
    static constexpr int kMaxLines = 7;
    // Room the padding and border take from the button's width.
    static constexpr int kTextInset = 28;

    DragDropButton(std::function<void(const QString &)> file_dropped_signal, const QString &text,
                   QWidget *parent = nullptr);

    // The width the button will have once laid out (its text is wrapped to it
    // before the first layout too).
    void set_planned_width(int width);
    // Sets the text and fits the height to its lines.
    void set_wrapped_text(const QString &text);
    // The lines as drawn.
    QStringList shown_lines() const;

    static inline const QString kDialogTitle = QStringLiteral("Select File");
    static inline const QStringList kNameFilters{QStringLiteral("EPUB books (*.epub)"), QStringLiteral("All Files (*)")};

    // Opens the modal "Select File" dialog and hands on the choice, or an
    // empty text when the dialog was cancelled.
    void choose_file();

    // Takes the choices of several files or of folders.
    void set_files_dropped(std::function<void(const QStringList &)> files_dropped) {
        files_dropped_ = std::move(files_dropped);
    }

    // Where the dialog keeps the folder it was last left in (an INI file);
    // empty: nothing is remembered.
    void set_settings_file(const QString &path) { settings_file_ = path; }
    QString last_folder() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    // Space, Enter and Return open the dialog as a press does.
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void hand_on(const QStringList &paths);

    std::function<void(const QString &)> file_dropped_;
    std::function<void(const QStringList &)> files_dropped_;
    QString settings_file_;
    int planned_width_ = 0;
};

class TitleWidget : public QWidget {
    Q_OBJECT
public:
    TitleWidget(const QString &text, QWidget *parent = nullptr);
    QLabel *label = nullptr;
};

// The frameless window's own title bar: title tab, a gap, the help, minimise
// and close buttons. Dragging it moves the window, through the platform's own window
// move where there is one (Wayland moves a window no other way).
class CustomTitleBar : public QWidget {
    Q_OBJECT
public:
    explicit CustomTitleBar(QWidget *parent = nullptr);
    QSize sizeHint() const override;

    QPoint oldPos;
    QPushButton *help_button = nullptr;
    QPushButton *minimise_button = nullptr;
    QPushButton *close_button = nullptr;

signals:
    void help_requested();

public slots:
    void close_window();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;

private:
    bool system_move_ = false;  // the platform moves the window for this press
};

// The logo: four left presses, each within 3 s of the one before, call
// toggle_debug; a 3 s pause starts the count afresh.
class ClickableLogoLabel : public QLabel {
    Q_OBJECT
public:
    static constexpr int kClickWindowMs = 3000;
    static constexpr int kClicksToToggle = 4;

    ClickableLogoLabel(std::function<void()> toggle_debug, QWidget *parent = nullptr);

    int click_count = 0;
    qint64 last_click_time = 0;
    QTimer *click_timer = nullptr;
    std::function<void()> toggle_debug;

protected:
    void mousePressEvent(QMouseEvent *event) override;
};

// Draws the device's 256 by 256 one-bit screen frames.
class MirrorLabelWidget : public QLabel {
    Q_OBJECT
public:
    static constexpr int kSide = 256;
    static constexpr int kFrameBytes = kSide * kSide / 8;

    explicit MirrorLabelWidget(DeviceInfoMirrorModel *device_info_mirror_model, QWidget *parent = nullptr);

    // The picture of one frame: 0 bits dark (40, 40, 40), 1 bits light
    // (230, 230, 230), most significant bit leftmost. Null for a short frame.
    static QImage frame_to_image(const QByteArray &data);

    DeviceInfoMirrorModel *model = nullptr;

public slots:
    void update_mirror(const QByteArray &data);
};

class DeviceInfoLabelWidget : public QLabel {
    Q_OBJECT
public:
    explicit DeviceInfoLabelWidget(DeviceInfoMirrorModel *device_info_mirror_model, QWidget *parent = nullptr);

    DeviceInfoMirrorModel *model = nullptr;

public slots:
    void update_model(kiv::DeviceInfoMirrorModel *model);
};

}  // namespace kiv
