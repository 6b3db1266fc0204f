// The main window and its widgets under the offscreen platform: sizes with and
// without debug mode, the logo's click counting, the file button's dialog and
// drops, the progress bar, the result messages and the mirror drawing.
#include <QAccessible>
#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QFile>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QMimeData>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/app_window/window_widgets.h"
#include "src/serial/serial_port.h"
#include "tests/support/offscreen_screens.h"
#include "tests/support/window_parts.h"
#include "tests/support/book_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// A path that is no serial device: the client's attempts end in NOT_FOUND at
// once, without asking for serial access rights.
const QString kNoDevicePort = QStringLiteral("/dev/null");

void press_logo(QWidget *logo, Qt::MouseButton button, ulong timestamp) {
    const QPointF pos(5, 5);
    QMouseEvent event(QEvent::MouseButtonPress, pos, logo->mapToGlobal(pos), button, button, Qt::NoModifier);
    event.setTimestamp(timestamp);
    QApplication::sendEvent(logo, &event);
}

// Sends a drag entry and, when accepted, a drop of the given URLs; true when
// the button accepted the drag.
bool drag_and_drop(QWidget *target, const QList<QUrl> &urls) {
    QMimeData data;
    if (urls.isEmpty()) {
        data.setText(QStringLiteral("just text"));
    } else {
        data.setUrls(urls);
    }
    const QPoint pos = target->rect().center();
    QDragEnterEvent enter(pos, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(pos), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
    return true;
}

// Answers the next modal file dialog: picks `path`, or cancels when it is empty.
void answer_file_dialog(const QString &path, QString *seen_title) {
    QTimer::singleShot(0, [path, seen_title] {
        // A slow machine (or a sanitizer build) takes a while to show it.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()), 30000);
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        *seen_title = dialog->windowTitle();
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept();
        }
    });
}

// A book the queue has finished with `outcome`.
QueuedBook finished_book(const QString &path, Outcome outcome, const QString &title = QString(),
                         const UploadReason &reason = {}) {
    QueuedBook book;
    book.path = path;
    book.title = title;
    book.state = outcome == Outcome::Sent ? BookState::Done
                 : outcome == Outcome::Failed ? BookState::Failed
                 : outcome == Outcome::Skipped ? BookState::Skipped
                                               : BookState::Cancelled;
    book.result.outcome = outcome;
    book.result.reason = reason;
    return book;
}

}  // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
public:
    static void initMain() { use_offscreen_screens(); }

private:
    AppModel *model = nullptr;
    MainWindow *window = nullptr;
    QTemporaryDir app_data;  // the log file's folder, where the window keeps its settings

    void make_window(bool debug) {
        model = new AppModel(kNoDevicePort);
        model->set_debug_mode(debug);
        window = new MainWindow(model, app_data.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    // Marks the link as up, as the client's CONNECTED would, so that the file
    // button is enabled. The test acts before the event loop runs again.
    void pretend_connected() {
        model->connection_status_model()->update_based_on_state(ClientState::State::CONNECTED);
        QVERIFY(file_button(window)->isEnabled());
    }
    void show_debug_view(DeviceInfoMirrorModel::Widget which) {
        model->device_info_mirror_model()->which_widget = which;
        emit model->device_info_mirror_model()->updated(model->device_info_mirror_model());
    }

private slots:
    void cleanup() {
        // A batch still running would make closing ask first.
        if (model && model->queue_busy()) {
            model->queue()->cancel();
            QVERIFY(model->queue()->wait_idle(10000));
        }
        if (window) window->close();
        delete window;
        delete model;
        window = nullptr;
        model = nullptr;
    }

    void builds_the_settled_interface() {
        make_window(false);
        QCOMPARE(window->windowTitle(), QStringLiteral("Kiv Book Uploader"));
        QCOMPARE(window->windowFlags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
        QVERIFY(window->testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(file_button(window)->text(), QStringLiteral("Select File\nor Drag and Drop"));
        QCOMPARE(file_button(window)->height(), 75);
        // Books are taken without a device too (they wait for it); the debug
        // buttons need the device.
        QVERIFY(file_button(window)->isEnabled());
        for (QWidget *b : {restart_button(window), get_device_info_button(window), mirror_button(window)})
            QVERIFY(!b->isEnabled());
        QCOMPARE(progress_bar(window)->value(), 0);
        QCOMPARE(restart_button(window)->text(), QStringLiteral("Restart\nKiv Reader"));  // two lines, never cut
        QCOMPARE(get_device_info_button(window)->text(), QStringLiteral("Device Info"));
        QCOMPARE(mirror_button(window)->text(), QStringLiteral("Mirror"));
        QVERIFY(stacked_widget(window)->isHidden());
        QVERIFY(logo_label(window)->pixmap().width() <= 100 && logo_label(window)->pixmap().height() <= 100);
        QVERIFY(!logo_label(window)->pixmap().isNull());
        // Content order, top to bottom.
        const QList<QWidget *> order{logo_label(window), file_button(window), progress_bar(window),
                                     circle_widget(window)};
        for (int i = 1; i < order.size(); ++i) QVERIFY(order[i - 1]->y() < order[i]->y());
    }

    void window_sizes_data() {
        QTest::addColumn<bool>("debug");
        QTest::addColumn<int>("view");  // DeviceInfoMirrorModel::Widget shown, NONE for no view
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("buttons_visible");
        // Tall enough that nothing is squeezed; the debug window with its view
        // still fits a screen 900 pixels high.
        QTest::newRow("debug off") << false << int(DeviceInfoMirrorModel::NONE) << QSize(300, 490) << false;
        QTest::newRow("debug on") << true << int(DeviceInfoMirrorModel::NONE) << QSize(300, 550) << true;
        QTest::newRow("debug on, device info") << true << int(DeviceInfoMirrorModel::DEVICE_INFO) << QSize(300, 820)
                                               << true;
        QTest::newRow("debug on, mirror") << true << int(DeviceInfoMirrorModel::MIRROR) << QSize(300, 820) << true;
        QTest::newRow("debug off, view shown") << false << int(DeviceInfoMirrorModel::MIRROR) << QSize(300, 490)
                                               << false;
    }
    void window_sizes() {
        QFETCH(bool, debug);
        QFETCH(int, view);
        QFETCH(QSize, size);
        QFETCH(bool, buttons_visible);
        make_window(debug);
        if (view != DeviceInfoMirrorModel::NONE) {
            show_debug_view(DeviceInfoMirrorModel::Widget(view));
            QVERIFY(!stacked_widget(window)->isHidden());
            QCOMPARE(stacked_widget(window)->currentIndex(), view == DeviceInfoMirrorModel::MIRROR ? 1 : 0);
        }
        QCOMPARE(window->size(), size);
        QCOMPARE(window->minimumSize(), size);
        QCOMPARE(window->maximumSize(), size);
        for (QWidget *b : {restart_button(window), get_device_info_button(window), mirror_button(window)})
            QCOMPARE(b->isVisible(), buttons_visible);

        // Nothing is squeezed or cut: the whole logo, circles of their least
        // size with the status line under them, buttons below the circles'
        // captions, and all 256 rows of the mirror inside the window.
        QCoreApplication::processEvents();
        const auto in_window = [this](QWidget *w) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); };
        QVERIFY(logo_label(window)->height() >= 100);
        QVERIFY(circle_widget(window)->height() >= 150);
        QVERIFY(in_window(status_label(window)).top() >= in_window(circle_widget(window)).bottom());
        QVERIFY2(in_window(status_label(window)).bottom() < size.height(), qPrintable(QString::number(in_window(status_label(window)).bottom())));
        if (buttons_visible)
            QVERIFY(in_window(restart_button(window)).top() > in_window(status_label(window)).bottom());
        if (buttons_visible && view == DeviceInfoMirrorModel::MIRROR) {
            QCOMPARE(mirror_label(window)->visibleRegion().boundingRect().height(), 256);
            QVERIFY(in_window(mirror_label(window)).bottom() < size.height());
        }
    }

    // Debug mode toggled off while a view shows: buttons hidden, 300x400, the
    // view itself stays; hiding the view again shrinks a debug window.
    void debug_view_transitions() {
        make_window(true);
        show_debug_view(DeviceInfoMirrorModel::MIRROR);
        QCOMPARE(window->size(), QSize(300, 820));
        model->toggle_debug_mode();
        QCOMPARE(window->size(), QSize(300, 490));
        QVERIFY(!stacked_widget(window)->isHidden());
        model->toggle_debug_mode();
        QCOMPARE(window->size(), QSize(300, 820));
        show_debug_view(DeviceInfoMirrorModel::NONE);
        QCOMPARE(window->size(), QSize(300, 550));
        QVERIFY(stacked_widget(window)->isHidden());
    }

    void logo_clicks_data() {
        QTest::addColumn<QString>("presses");  // L or R with a time in ms
        QTest::addColumn<int>("toggles");
        QTest::addColumn<int>("count");
        QTest::newRow("four 500 ms apart") << "L0 L500 L1000 L1500" << 1 << 0;
        QTest::newRow("eight 500 ms apart") << "L0 L500 L1000 L1500 L2000 L2500 L3000 L3500" << 2 << 0;
        QTest::newRow("pause before the fourth") << "L0 L500 L1000 L4001" << 0 << 1;
        QTest::newRow("exactly 3000 ms apart") << "L0 L3000 L6000 L9000" << 1 << 0;
        QTest::newRow("three") << "L0 L100 L200" << 0 << 3;
        QTest::newRow("right presses ignored") << "L0 R100 L500 R2000 L3400 L3600" << 1 << 0;
        QTest::newRow("right press keeps count") << "L0 L500 R900" << 0 << 2;
    }
    void logo_clicks() {
        QFETCH(QString, presses);
        QFETCH(int, toggles);
        QFETCH(int, count);
        make_window(false);
        QSignalSpy spy(model, &AppModel::updated);
        const ulong base = 1000000;
        for (const QString &p : presses.split(QLatin1Char(' ')))
            press_logo(logo_label(window), p.startsWith(QLatin1Char('L')) ? Qt::LeftButton : Qt::RightButton,
                       base + p.mid(1).toULong());
        QCOMPARE(spy.count(), toggles);
        QCOMPARE(logo_label(window)->click_count, count);
        QCOMPARE(model->debug_mode(), toggles % 2 == 1);
        QCOMPARE(window->size(), toggles % 2 ? QSize(300, 550) : QSize(300, 490));
    }

    // The label's timer clears the count 3 s after the latest left press.
    void logo_count_expires() {
        make_window(false);
        press_logo(logo_label(window), Qt::LeftButton, 5000);
        press_logo(logo_label(window), Qt::LeftButton, 5100);
        QCOMPARE(logo_label(window)->click_count, 2);
        QVERIFY(logo_label(window)->click_timer->isSingleShot());
        QTRY_COMPARE_WITH_TIMEOUT(logo_label(window)->click_count, 0, 4500);
    }

    void drops_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("dropped");  // the path raised, empty for none
        const QUrl a = QUrl::fromLocalFile(QStringLiteral("/books/first.epub"));
        const QUrl b = QUrl::fromLocalFile(QStringLiteral("/books/second.epub"));
        const QUrl web(QStringLiteral("https://example.org/book.epub"));
        QTest::newRow("two files") << QList<QUrl>{a, b} << true << true << QString();
        QTest::newRow("web address only") << QList<QUrl>{web} << true << true << QString();
        QTest::newRow("web address first") << QList<QUrl>{web, b} << true << true << "/books/second.epub";
        // Without a device the book is taken and waits for it.
        QTest::newRow("no device") << QList<QUrl>{b} << false << true << "/books/second.epub";
    }
    void drops() {
        QFETCH(QList<QUrl>, urls);
        QFETCH(bool, connected);
        QFETCH(bool, accepted);
        QFETCH(QString, dropped);
        make_window(false);
        if (connected) pretend_connected();
        QCOMPARE(drag_and_drop(file_button(window), urls), accepted);
        if (urls.size() == 2 && urls[0].isLocalFile()) {
            // Several books go to the queue together, in the order dropped.
            QCOMPARE(file_button(window)->text(), QStringLiteral("Uploading File\nfirst.epub"));
            QCOMPARE(model->queue_model()->rowCount(), 2);
            QCOMPARE(model->queue_model()->books().at(0).path, QStringLiteral("/books/first.epub"));
            QCOMPARE(model->queue_model()->books().at(1).path, QStringLiteral("/books/second.epub"));
            // Neither file is there: both fail, and the button sums up.
            QTRY_COMPARE(file_button(window)->text(), QStringLiteral("2 books: 0 sent\n2 failed\nSelect Another File"));
        } else if (dropped.isEmpty()) {
            QCOMPARE(file_button(window)->text(), MainWindow::kSelectFileText);
            QCOMPARE(model->queue_model()->rowCount(), 0);
        } else {
            QCOMPARE(model->queue_model()->rowCount(), 1);
            QCOMPARE(model->queue_model()->books().at(0).path, dropped);
            QCOMPARE(file_button(window)->text(),
                     (connected ? QStringLiteral("Uploading File\n") : QStringLiteral("Waiting for the Kiv Reader\n")) +
                         dropped.section(QLatin1Char('/'), -1));
            // One book goes through the queue too, and its own result is shown:
            // the file is not there.
            QTRY_VERIFY(file_button(window)->toolTip().startsWith(QStringLiteral("Error: File ") + dropped +
                                                                  QStringLiteral(" does not exist.")));
            const QString text = file_button(window)->text();
            QVERIFY2(text.startsWith(QStringLiteral("Error: File ")) &&
                         text.endsWith(QLatin1Char('\n') + dropped.section(QLatin1Char('/'), -1) +
                                       QStringLiteral("\nSelect Another File")),
                     qPrintable(text));
            QVERIFY(!model->queue_busy());
        }
        QVERIFY(!drag_and_drop(file_button(window), {}));  // text without URLs: refused
    }

    void file_dialog_data() {
        QTest::addColumn<bool>("cancel");
        QTest::newRow("cancelled") << true;
        QTest::newRow("file chosen") << false;
    }
    void file_dialog() {
        QFETCH(bool, cancel);
        QTemporaryDir dir;
        const QString book = dir.filePath(QStringLiteral("chosen.epub"));
        QFile f(book);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        make_window(false);
        pretend_connected();
        QString title;
        answer_file_dialog(cancel ? QString() : book, &title);
        QTest::mousePress(file_button(window), Qt::LeftButton);
        QTest::mouseRelease(file_button(window), Qt::LeftButton);
        QCOMPARE(title, QStringLiteral("Select File"));  // one press, one dialog
        QCOMPARE(file_button(window)->text(),
                 cancel ? MainWindow::kSelectFileText : QStringLiteral("Uploading File\nchosen.epub"));
        QCOMPARE(model->queue_model()->rowCount(), cancel ? 0 : 1);
        if (!cancel) QCOMPARE(model->queue_model()->books().at(0).path, book);
        QVERIFY(!file_button(window)->isDown());
        QTRY_VERIFY(!model->queue_busy());  // an empty file is no book: it fails at once
    }

    // A press on a disabled button opens no dialog (the window keeps it
    // enabled without a device; the guard is the button's own).
    void disabled_button_ignores_presses() {
        make_window(false);
        file_button(window)->setEnabled(false);
        QTest::mouseClick(file_button(window), Qt::LeftButton);
        QVERIFY(!QApplication::activeModalWidget());
        QCOMPARE(model->queue_model()->rowCount(), 0);
    }

    // A book chosen while another waits for the device joins its batch: the
    // first keeps its place and the button keeps naming it.
    void second_book_joins_the_running_batch() {
        QTemporaryDir dir;
        const QString one = dir.filePath(QStringLiteral("one.epub"));
        QVERIFY(write_small_epub(one, QStringLiteral("Book One"), QStringLiteral("A")));
        make_window(false);
        pretend_connected();  // the button takes books; the client itself finds no device
        window->handle_file(one);
        QVERIFY(model->queue_busy());
        window->handle_file(QStringLiteral("/books/two.epub"));
        QCOMPARE(file_button(window)->text(), QStringLiteral("Uploading File\none.epub"));
        const QList<QueuedBook> books = model->queue_model()->books();
        QCOMPARE(books.size(), 2);
        QCOMPARE(books.at(0).path, one);
        QCOMPARE(books.at(1).path, QStringLiteral("/books/two.epub"));
        // The first is prepared and waits for the device; the second waits its
        // turn. Once its title is known, the button names the first by it.
        QTRY_VERIFY_WITH_TIMEOUT(!model->queue_model()->books().at(0).title.isEmpty(), 30000);
        QVERIFY(!model->queue_model()->books().at(1).finished());
        QVERIFY(model->queue_busy());
        QTRY_COMPARE(file_button(window)->text(), QStringLiteral("Uploading File\nBook One"));
    }

    // A file that is no book ends with an "Error:" message on the button and
    // leaves the queue idle.
    void unreadable_book_shows_error() {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("broken.epub"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("this is no zip archive");
        f.close();
        make_window(false);
        pretend_connected();
        window->handle_file(path);
        QTRY_VERIFY(file_button(window)->text().startsWith(QStringLiteral("Error: Could not read EPUB file\n")));
        QVERIFY(file_button(window)->text().endsWith(QStringLiteral("\nSelect Another File")));
        QCOMPARE(progress_bar(window)->value(), 0);
        QVERIFY(!model->queue_busy());
    }

    void progress_bar_follows_transfer() {
        make_window(false);
        // Through the client's signal, queued as the client thread emits it.
        for (int percent : {10, 20, 60}) {
            emit model->client()->update_state(ClientState{ClientState::State::TRANSFERRING_BOOK, percent});
            QTRY_COMPARE(progress_bar(window)->value(), percent);
        }
        // Records of other states leave the bar alone.
        window->update_progress(ClientState{ClientState::State::CONNECTED, 0});
        window->update_progress(ClientState{ClientState::State::UPDATING_FIRMWARE, 90});
        QCOMPARE(progress_bar(window)->value(), 60);
    }

    void mirror_drawing_data() {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<int>("light_pixels");
        QTest::addColumn<QPoint>("light_at");
        QByteArray top_left(8192, '\0');
        top_left[0] = char(128);
        QByteArray bottom_right(8192, '\0');
        bottom_right[8191] = char(1);
        QTest::newRow("all zero") << QByteArray(8192, '\0') << 0 << QPoint();
        QTest::newRow("first byte 128") << top_left << 1 << QPoint(0, 0);
        QTest::newRow("last byte 1") << bottom_right << 1 << QPoint(255, 255);
        QTest::newRow("longer frame") << top_left + QByteArray(100, char(0xff)) << 1 << QPoint(0, 0);
    }
    void mirror_drawing() {
        QFETCH(QByteArray, frame);
        QFETCH(int, light_pixels);
        QFETCH(QPoint, light_at);
        make_window(true);
        MirrorLabelWidget *label = mirror_label(window);
        label->update_mirror(frame);
        const QImage image = label->pixmap().toImage().convertToFormat(QImage::Format_RGB888);
        QCOMPARE(image.size(), QSize(256, 256));
        int light = 0;
        for (int y = 0; y < 256; ++y) {
            for (int x = 0; x < 256; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c == QColor(230, 230, 230)) {
                    ++light;
                    QCOMPARE(QPoint(x, y), light_at);
                } else {
                    QCOMPARE(c, QColor(40, 40, 40));
                }
            }
        }
        QCOMPARE(light, light_pixels);
    }

    // Frames arrive from the client's signal while the view is hidden; a short
    // frame leaves the previous picture.
    void mirror_keeps_last_whole_frame() {
        make_window(false);
        QByteArray frame(8192, '\0');
        frame[0] = char(128);
        emit model->client()->update_mirror_bytes(frame);
        QTRY_VERIFY(!mirror_label(window)->pixmap().isNull());
        const QImage before = mirror_label(window)->pixmap().toImage();
        emit model->client()->update_mirror_bytes(QByteArray(8191, char(0xff)));
        // Delivered (queued or not) once the posted events are handled.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(mirror_label(window)->pixmap().toImage(), before);
    }

    void device_info_text_shown() {
        make_window(true);
        model->device_info_mirror_model()->device_info = QStringLiteral("\n\n\n\nFREE_SPACE: 100");
        show_debug_view(DeviceInfoMirrorModel::DEVICE_INFO);
        QCOMPARE(device_info_entry(window)->text(), QStringLiteral("\n\n\n\nFREE_SPACE: 100"));
        QCOMPARE(stacked_widget(window)->currentIndex(), 0);
        QVERIFY(device_info_entry(window)->isVisible());
        QCOMPARE(window->size(), QSize(300, 820));
    }

    // Space and Enter on the file button open the dialog; Esc and Ctrl+Q
    // close the window; the button takes the keyboard once it is enabled.
    void keyboard() {
        make_window(false);
        QVERIFY(QTest::qWaitForWindowActive(window));
        pretend_connected();
        QCOMPARE(window->focusWidget(), file_button(window));
        for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
            QString title;
            answer_file_dialog(QString(), &title);
            QTest::keyClick(file_button(window), key);
            QCOMPARE(title, QStringLiteral("Select File"));  // one dialog per key, each cancelled
        }
        QCOMPARE(model->queue_model()->rowCount(), 0);
        QCOMPARE(file_button(window)->text(), MainWindow::kSelectFileText);

        // The window is active again once the dialog is gone.
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
        QTRY_VERIFY(!window->isVisible());
        cleanup();
        make_window(false);
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!window->isVisible());
    }

    // The dialog offers EPUB books first and opens where the last book was
    // chosen, also in the next session.
    void file_dialog_filter_and_folder() {
        QTemporaryDir books;
        const QString book = books.filePath(QStringLiteral("kept.epub"));
        QFile f(book);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.close();
        make_window(false);
        pretend_connected();
        QStringList filters;
        QTimer::singleShot(0, [&] {
            // A slow machine (or a sanitizer build) takes a while to show it.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()), 30000);
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            filters = dialog->nameFilters();
            dialog->selectFile(book);
            static_cast<QDialog *>(dialog)->accept();
        });
        file_button(window)->choose_file();
        QCOMPARE(filters, (QStringList{QStringLiteral("EPUB books (*.epub)"), QStringLiteral("All Files (*)")}));
        QTRY_VERIFY(!model->queue_busy());
        cleanup();
        make_window(false);
        QCOMPARE(file_button(window)->last_folder(), QFileInfo(book).absolutePath());
        QString opened_in;
        QTimer::singleShot(0, [&] {
            // A slow machine (or a sanitizer build) takes a while to show it.
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()), 30000);
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            opened_in = dialog->directory().absolutePath();
            dialog->reject();
        });
        file_button(window)->choose_file();
        QCOMPARE(opened_in, QFileInfo(book).absolutePath());
    }

    // The result names the book (or the reason of a failure) under the
    // message; success and failure are drawn in different colours, and the
    // bar stays full beside a success.
    void result_shows_book_and_reason() {
        make_window(false);
        const QueuedBook sent = finished_book(QStringLiteral("/books/river.epub"), Outcome::Sent, QStringLiteral("River Tales"));
        window->update_progress(ClientState{ClientState::State::TRANSFERRING_BOOK, 100});
        window->show_result(sent);
        QCOMPARE(file_button(window)->text(), QStringLiteral("Success!\nRiver Tales\nSelect Another File"));
        QCOMPARE(progress_bar(window)->value(), 100);
        const QImage success = file_button(window)->grab().toImage();

        window->show_result(finished_book(QStringLiteral("/books/river.epub"), Outcome::Failed, QString(),
                                          UploadReason(Cause::TransferFailed, QStringLiteral("device gone"))));
        QCOMPARE(file_button(window)->text(), QStringLiteral("Error: Failed to upload file.\ndevice gone\nSelect Another File"));
        QCOMPARE(file_button(window)->toolTip(),
                 QStringLiteral("Error: Failed to upload file. (device gone)\n/books/river.epub"));
        QCOMPARE(progress_bar(window)->value(), 0);
        const QImage failure = file_button(window)->grab().toImage();

        // Text pixels: greenish after the success, reddish after the failure.
        // Inside the button's border, where the focus ring is not.
        const auto tint = [](const QImage &image) {
            int green = 0, red = 0;
            for (int y = 4; y < image.height() - 4; ++y)
                for (int x = 4; x < image.width() - 4; ++x) {
                    const QColor c = image.pixelColor(x, y);
                    if (c.green() > c.red() + 40) ++green;
                    if (c.red() > c.green() + 40) ++red;
                }
            return std::pair{green, red};
        };
        QVERIFY(tint(success).first > 20 && tint(success).second == 0);
        QVERIFY(tint(failure).second > 20 && tint(failure).first == 0);

        // A cancel: said as such, in the neutral colour, never green.
        window->show_result(finished_book(QStringLiteral("/books/river.epub"), Outcome::Cancelled));
        QCOMPARE(file_button(window)->text(), QStringLiteral("Cancelled\nriver.epub\nSelect Another File"));
        QCOMPARE(progress_bar(window)->value(), 0);
        const auto cancelled = tint(file_button(window)->grab().toImage());
        QVERIFY2(cancelled.first == 0 && cancelled.second == 0, qPrintable(QString::number(cancelled.first)));
        // A message that names its cause itself is followed by the file.
        window->show_result(finished_book(QStringLiteral("/books/gone.epub"), Outcome::Failed, QString(),
                                          UploadReason::at(Cause::FileMissing, QStringLiteral("/books/gone.epub"))));
        QCOMPARE(file_button(window)->text(),
                 QStringLiteral("Error: File /books/gone.epub does not exist.\ngone.epub\nSelect Another File"));
        // A book sent before: the queue's words as they come, which name it.
        HistoryEntry before;
        before.title = QStringLiteral("River Tales");
        before.time = QDateTime(QDate(2024, 5, 1), QTime(10, 0));  // local time
        window->show_result(finished_book(QStringLiteral("/books/river.epub"), Outcome::Skipped,
                                          QStringLiteral("River Tales"),
                                          UploadReason::already_sent(before)));
        QCOMPARE(file_button(window)->text(),
                 QStringLiteral("Sent before: River Tales, on 2024-05-01 10:00\nSelect Another File"));
    }

    // The status line under the circles says what goes on, in words.
    void status_line_follows_the_link_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<int>("progress");
        QTest::addColumn<QString>("text");
        using S = ClientState::State;
        QTest::newRow("searching") << int(S::SEARCHING) << 0 << QStringLiteral("Looking for the Kiv Reader\u2026");
        QTest::newRow("not found") << int(S::NOT_FOUND) << 0 << QStringLiteral("No Kiv Reader found yet, still looking");
        QTest::newRow("disconnected") << int(S::DISCONNECTED) << 0 << QStringLiteral("Kiv Reader disconnected");
        QTest::newRow("uploading") << int(S::TRANSFERRING_BOOK) << 42 << QStringLiteral("Uploading river.epub \u2014 42 %");
        QTest::newRow("firmware") << int(S::UPDATING_FIRMWARE) << 7 << QStringLiteral("Updating the firmware \u2014 7 %");
    }
    void status_line_follows_the_link() {
        QFETCH(int, state);
        QFETCH(int, progress);
        QFETCH(QString, text);
        make_window(false);
        pretend_connected();
        window->handle_file(QStringLiteral("/books/river.epub"));
        QTRY_VERIFY(!model->queue_busy());
        window->update_progress(ClientState{ClientState::State(state), progress});
        model->connection_status_model()->update_based_on_state(ClientState::State(state));
        QCOMPARE(window->status_text(), text);
        QCOMPARE(status_label(window)->accessibleName(), text);
    }

    // Another program holds the device's port: the status line says who,
    // the window keeps trying and connects once the port is free.
    void status_line_names_the_program_holding_the_port() {
        SimProcess sim;
        QVERIFY(sim.start());
        SerialPort held;
        QVERIFY(held.open(sim.link()));
        QFile comm(QStringLiteral("/proc/self/comm"));
        QVERIFY(comm.open(QIODevice::ReadOnly));
        const QString in_use = QStringLiteral("The Kiv Reader's port %1 is in use by another program (%2, process %3).")
                                   .arg(sim.link(), QString::fromLocal8Bit(comm.readAll()).trimmed())
                                   .arg(QCoreApplication::applicationPid());

        model = new AppModel(sim.link());
        window = new MainWindow(model, app_data.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_COMPARE_WITH_TIMEOUT(status_label(window)->toolTip(), in_use, 10000);
        // The retries (every 2 s) keep saying it.
        QSignalSpy states(model->client(), &Client::update_state);
        QTRY_VERIFY_WITH_TIMEOUT(states.size() >= 3, 10000);
        QCOMPARE(status_label(window)->toolTip(), in_use);

        held.close();
        QTRY_COMPARE_WITH_TIMEOUT(status_label(window)->toolTip(), QStringLiteral("Connected to ") + sim.link(), 10000);
    }

    // A long file name wraps into lines on the button, none of it cut; the
    // button grows to hold them and the window with it.
    void long_names_wrap() {
        make_window(false);
        pretend_connected();
        const QString name = QStringLiteral("Beginning-") + QString(60, QLatin1Char('m')) + QStringLiteral("-the-End.epub");
        window->handle_file(QStringLiteral("/books/") + name);
        const QStringList lines = file_button(window)->shown_lines();
        QCOMPARE(lines.first(), QStringLiteral("Uploading File"));
        QCOMPARE(lines.mid(1).join(QString()), name);
        QVERIFY(lines.size() >= 3);
        for (const QString &line : lines)
            QVERIFY(file_button(window)->fontMetrics().horizontalAdvance(line) <=
                    MainWindow::content_width - DragDropButton::kTextInset);
        QVERIFY(file_button(window)->height() >= DragDropButton::kMinHeight);
        // The book on its way shows the queue, with its Cancel.
        QVERIFY(queue_widget(window)->isVisible());
        QCOMPARE(window->height() - file_button(window)->height(),
                 490 + MainWindow::queue_extra_height - DragDropButton::kMinHeight);
        QTRY_VERIFY(!model->queue_busy());
    }

    // On a screen shorter than the debug window, the debug view gives up what
    // is missing and scrolls; everything else keeps its size.
    void debug_view_scrolls_on_a_short_screen() {
        QScreen *short_screen = nullptr;
        for (QScreen *s : QGuiApplication::screens())
            if (s->availableGeometry().height() == kShortScreen.height()) short_screen = s;
        if (!short_screen) QSKIP("needs the offscreen screens of the window tests");
        make_window(true);
        show_debug_view(DeviceInfoMirrorModel::MIRROR);
        QCOMPARE(window->size(), QSize(300, 820));
        auto *scroll = window->findChild<QScrollArea *>(QStringLiteral("debug_scroll"));
        QVERIFY(scroll);

        window->setScreen(short_screen);
        // 820 wanted, 768 there: the view gives up 52 of its 256 rows.
        QTRY_COMPARE(window->size(), QSize(300, 768));
        QCOMPARE(window->minimumSize(), QSize(300, 768));
        QCOMPARE(scroll->height(), 256 - 52);
        QCOMPARE(scroll->verticalScrollBar()->maximum(), 52);
        QCoreApplication::processEvents();
        QCOMPARE(logo_label(window)->height(), 100);
        QCOMPARE(file_button(window)->height(), DragDropButton::kMinHeight);
        QVERIFY(circle_widget(window)->height() >= 150);
        // All 256 columns of the mirror beside the scroll bar; its last rows
        // come into sight by scrolling.
        QCOMPARE(mirror_label(window)->visibleRegion().boundingRect().width(), 256);
        scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        QCOMPARE(mirror_label(window)->visibleRegion().boundingRect().bottom(), 255);

        // The queue shown as well (two books, which fail): 950 wanted, and the
        // view gives up 182.
        window->handle_files({QStringLiteral("/books/a.epub"), QStringLiteral("/books/b.epub")});
        QTRY_VERIFY(queue_widget(window)->isVisible());
        QTRY_COMPARE(window->size(), QSize(300, 768));
        QCOMPARE(scroll->height(), 256 - 182);
        QTRY_VERIFY(!model->queue_busy());

        // Out of debug mode, nothing to give up: the window is as tall as
        // ever; back in it, the view gives up its rows again.
        model->toggle_debug_mode();
        QCOMPARE(window->size(), QSize(300, 490 + MainWindow::queue_extra_height));
        model->toggle_debug_mode();
        QCOMPARE(window->size(), QSize(300, 768));
        QTRY_COMPARE(scroll->height(), 256 - 182);
    }

    // No control of the window (the debug ones and the title bar's
    // included) is narrower than its text needs.
    void no_control_cuts_its_text() {
        make_window(true);
        pretend_connected();
        window->handle_files({QStringLiteral("/books/a.epub"), QStringLiteral("/books/b.epub")});
        QTRY_VERIFY(queue_widget(window)->isVisible());
        QCoreApplication::processEvents();
        QStringList cut;
        for (QPushButton *b : window->findChildren<QPushButton *>()) {
            if (!b->isVisible() || b == file_button(window)) continue;  // the file button wraps its text itself
            if (b->width() < b->sizeHint().width() || b->height() < b->sizeHint().height())
                cut << QStringLiteral("%1 (%2 < %3)").arg(b->text()).arg(QDebug::toString(b->size()),
                                                                        QDebug::toString(b->sizeHint()));
        }
        for (QLabel *l : title_bar(window)->findChildren<QLabel *>())
            if (l->isVisible() && l->width() < l->sizeHint().width())
                cut << QStringLiteral("%1 (%2 < %3)").arg(l->text()).arg(l->width()).arg(l->sizeHint().width());
        QVERIFY2(cut.isEmpty(), qPrintable(cut.join(QStringLiteral(" | "))));
        QCOMPARE(restart_button(window)->text().replace(QLatin1Char('\n'), QLatin1Char(' ')),
                 QStringLiteral("Restart Kiv Reader"));
        QCOMPARE(restart_button(window)->accessibleName(), QStringLiteral("Restart Kiv Reader"));
        QTRY_VERIFY(!model->queue_busy());
    }

    // The title bar's buttons by their accessible names; the minimise button
    // minimises the frameless window.
    void title_bar_minimises() {
        make_window(false);
        QStringList names;
        for (QPushButton *b : title_bar(window)->findChildren<QPushButton *>()) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(b);
            QVERIFY(node && node->role() == QAccessible::Button);
            names << node->text(QAccessible::Name);
        }
        QCOMPARE(names.size(), 3);
        for (const QString &name : {QStringLiteral("Help"), QStringLiteral("Minimise"), QStringLiteral("Close")})
            QVERIFY2(names.contains(name), qPrintable(names.join(QLatin1Char(','))));
        QTest::mouseClick(title_bar(window)->minimise_button, Qt::LeftButton);
        QTRY_VERIFY(window->isMinimized());
        QVERIFY(!model->threads_ended());  // minimised, not closed
    }

    // The title bar's close button closes the window, which shuts the model down.
    void close_button_shuts_down() {
        make_window(false);
        QTest::mouseClick(title_bar(window)->close_button, Qt::LeftButton);
        QTRY_VERIFY(!window->isVisible());
        QTRY_VERIFY(model->threads_ended());
    }
};

QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
