// The whole window against the device simulator over a pseudo-terminal: a book
// handed to the file button arrives in the simulator's store, the button says
// "Success!", and the circles turn green again once the device has restarted.
// With KIV_SCREENSHOT_DIR set, the window is also saved as pictures there.
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QRegularExpression>
#include <QUrl>
#include <QFileDialog>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include "src/ui/app_window/app_model.h"
#include "src/ui/app_window/connection_circles_widget.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/window_widgets.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using kiv::testsupport::SimProcess;

namespace {

constexpr int kConnectMs = 20000;
constexpr int kUploadMs = 120000;

// Saves the window when KIV_SCREENSHOT_DIR names a folder.
void screenshot(QWidget *window, const QString &name) {
    const QString dir = qEnvironmentVariable("KIV_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    // Pending layout changes first; grab() paints the widgets itself.
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    window->grab().save(QDir(dir).filePath(name));
}

// A small real book made by pandoc from Markdown.
QString make_book(const QString &dir) {
    const QString md = QDir(dir).filePath(QStringLiteral("book.md"));
    QFile f(md);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write("---\ntitle: A Walk in the Hills\nauthor: Ann Example\n---\n\n# First\n\nThe path went up.\n\n"
            "# Second\n\nAnd down again.\n");
    f.close();
    const QString epub = QDir(dir).filePath(QStringLiteral("A Walk.epub"));
    QProcess pandoc;
    pandoc.start(QStringLiteral("pandoc"), {md, QStringLiteral("-o"), epub});
    if (!pandoc.waitForFinished(60000) || pandoc.exitCode() != 0) return {};
    return epub;
}

// Answers the next modal file dialog with `path`.
void choose_in_file_dialog(const QString &path) {
    QTimer::singleShot(0, [path] {
        QTRY_VERIFY(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()));
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        dialog->selectFile(path);
        static_cast<QDialog *>(dialog)->accept();
    });
}

// Drops local files on `target` as a file manager does.
void drop_on(QWidget *target, const QStringList &paths) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString &p : paths) urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    const QPointF at(target->width() / 2.0, target->height() / 2.0);
    QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &drop);
}

bool circles_green(MainWindow *window) {
    const QImage image = window->circle_widget->grab().toImage();
    const auto g = CirclesGeometry::for_size(window->circle_widget->width(), window->circle_widget->height());
    return image.pixelColor(g.left_x, g.center_y) == QColor(0, 128, 0) &&
           image.pixelColor(g.right_x, g.center_y) == QColor(0, 128, 0);
}

}  // namespace

class TestWindowEndToEnd : public QObject {
    Q_OBJECT
private slots:
    void book_from_file_button_arrives() {
        QTemporaryDir work;
        const QString book = make_book(work.path());
        if (book.isEmpty()) QSKIP("pandoc could not make a book");

        // Slow the link a little so that the upload is seen while it runs.
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("20000")});
        QVERIFY(sim.start());
        AppModel model(sim.link());
        MainWindow window(&model, work.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->isEnabled(), kConnectMs);
        QTRY_VERIFY(circles_green(&window));
        // The status line (its full text in the tooltip when it is cut) names the port.
        QTRY_COMPARE(window.status_label->toolTip(), QStringLiteral("Connected to ") + sim.link());
        screenshot(&window, QStringLiteral("window-connected.png"));

        bool transfer_started = false;
        connect(model.client, &Client::update_state, this, [&](const ClientState &record) {
            if (record.state == ClientState::State::TRANSFERRING_BOOK) transfer_started = true;
        });
        QList<int> connection_seen;
        connect(model.connection_status_model, &ConnectionStatusModel::updated, this,
                [&](ConnectionStatusModel *m) { connection_seen << m->connection_status; });
        choose_in_file_dialog(book);
        QTest::mouseClick(window.file_button, Qt::LeftButton);
        QCOMPARE(window.file_button->text(), QStringLiteral("Uploading File\nA Walk.epub"));
        const auto uploading = [&] { return window.file_button->text().startsWith(QLatin1String("Uploading File")); };
        QTRY_VERIFY_WITH_TIMEOUT(window.progress_bar->value() > 0 || !uploading(), kUploadMs);
        if (window.progress_bar->value() > 0) screenshot(&window, QStringLiteral("window-uploading.png"));

        QTRY_VERIFY_WITH_TIMEOUT(!uploading(), kUploadMs);
        // The result names the book by its title; the bar stays full beside it.
        QCOMPARE(window.file_button->text(), QStringLiteral("Success!\nA Walk in the Hills\nSelect Another File"));
        QCOMPARE(window.progress_bar->value(), 100);
        screenshot(&window, QStringLiteral("window-success.png"));
        QVERIFY(transfer_started);
        const QStringList stored = QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files);
        QCOMPARE(stored.size(), 1);
        QVERIFY(QFileInfo::exists(QDir(sim.store()).filePath(QString(stored[0]).replace(".epub", ".json"))));
        // The simulator read the book as the device does and found no fault.
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
        QCOMPARE(sim.violations(), QStringList());

        // The device restarts after the upload: the link drops and comes back.
        QTRY_VERIFY_WITH_TIMEOUT(connection_seen.contains(ConnectionStatusModel::NOT_AVAILABLE), kConnectMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            model.connection_status_model->connection_status == ConnectionStatusModel::CONNECTED, kConnectMs);
        QVERIFY(window.file_button->isEnabled());
        QTRY_VERIFY(circles_green(&window));
        window.close();
    }

    // Several books dropped at once: the queue under the file button lists
    // them, takes them in order past a broken one, and the device restarts
    // once at the end. Dropped again, the books the device has are skipped;
    // "Send again" sends one anyway.
    void several_books_dropped_go_through_the_queue() {
        QTemporaryDir work;
        const QString good = make_book(work.path());
        if (good.isEmpty()) QSKIP("pandoc could not make a book");
        const QString first = work.filePath(QStringLiteral("1 first.epub"));
        const QString broken = work.filePath(QStringLiteral("2 broken.epub"));
        const QString last = work.filePath(QStringLiteral("3 last.epub"));
        QVERIFY(QFile::rename(good, first));
        QVERIFY(QFile::copy(first, last));
        {
            QFile f(broken);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("these are not the bytes of a book");
        }
        // "3 last.epub" must differ from the first book's bytes to be its own book.
        {
            QFile f(last);
            QVERIFY(f.open(QIODevice::Append));
            f.write(QByteArray(64, '\0'));
        }

        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("50000")});
        QVERIFY(sim.start());
        AppModel model(sim.link());
        MainWindow window(&model, work.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->isEnabled(), kConnectMs);
        QVERIFY(window.queue_widget->isHidden());

        // Each row's states in the order the model showed them.
        QMap<int, QStringList> seen;
        BookQueueModel *rows = model.queue_model;
        auto note = [&](int row) {
            const QueuedBook &b = rows->books().at(row);
            QStringList &states = seen[row];
            const QString state = to_string(b.state);
            if (states.isEmpty() || states.last() != state) states << state;
        };
        connect(rows, &QAbstractItemModel::rowsInserted, this, [&](const QModelIndex &, int from, int to) {
            for (int r = from; r <= to; ++r) note(r);
        });
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &a, const QModelIndex &b) {
                    for (int r = a.row(); r <= b.row(); ++r) note(r);
                });
        QList<BatchSummary> summaries;
        connect(model.queue, &BookQueue::batch_finished, this, [&](const BatchSummary &s) { summaries << s; });

        drop_on(window.file_button, {first, broken, last});
        QTRY_VERIFY(window.queue_widget->isVisible());
        QCOMPARE(window.size(), QSize(300, 470 + MainWindow::queue_extra_height));
        QTRY_VERIFY_WITH_TIMEOUT(rows->books().value(0).state == BookState::Sending, kUploadMs);
        screenshot(&window, QStringLiteral("window-queue-sending.png"));
        QTRY_COMPARE_WITH_TIMEOUT(summaries.size(), 1, kUploadMs);
        screenshot(&window, QStringLiteral("window-queue-done.png"));

        QCOMPARE(rows->rowCount(), 3);
        QCOMPARE(rows->books().at(0).path, first);
        QCOMPARE(rows->books().at(1).path, broken);
        QCOMPARE(rows->books().at(2).path, last);
        // waiting, then preparing (a book prepared ahead waits again for its
        // turn), then sending, then its end.
        const QRegularExpression order(QStringLiteral("^waiting( preparing( waiting)?)?( sending)? (done|failed)$"));
        for (int row = 0; row < 3; ++row)
            QVERIFY2(order.match(seen[row].join(QLatin1Char(' '))).hasMatch(), qPrintable(seen[row].join(QLatin1Char(' '))));
        QCOMPARE(seen[0].last(), QStringLiteral("done"));
        QVERIFY(seen[0].contains(QStringLiteral("sending")));
        QCOMPARE(seen[1].last(), QStringLiteral("failed"));
        QVERIFY(!seen[1].contains(QStringLiteral("sending")));
        QCOMPARE(seen[2].last(), QStringLiteral("done"));
        QCOMPARE(rows->index(1).data(BookQueueModel::StateTextRole).toString(),
                 QStringLiteral("failed \u2014 not a ZIP archive"));
        QCOMPARE(summaries[0].text(), QStringLiteral("3 books: 2 sent, 1 failed (2 broken.epub)"));
        QCOMPARE(window.file_button->text(), QStringLiteral("3 books: 2 sent\n1 failed\nSelect Another File"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 2, 10000);
        QCOMPARE(sim.violations(), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(sim.output().contains(QStringLiteral("GONE")), kConnectMs);

        // The same two books again, once the device is back: both skipped, nothing sent.
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->isEnabled() && !model.queue_busy(), kConnectMs);
        seen.clear();
        drop_on(window.file_button, {first, last});
        QTRY_COMPARE_WITH_TIMEOUT(summaries.size(), 2, kUploadMs);
        QCOMPARE(summaries[1].text(), QStringLiteral("2 books: 0 sent, 2 skipped"));
        QCOMPARE(rows->rowCount(), 2);
        for (int row = 0; row < 2; ++row) {
            QCOMPARE(rows->index(row).data(BookQueueModel::StateTextRole).toString(),
                     QStringLiteral("skipped \u2014 sent before"));
            QVERIFY2(QRegularExpression(QStringLiteral("\nSent before: A Walk in the Hills, on "
                                                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d$"))
                         .match(rows->index(row).data(Qt::ToolTipRole).toString())
                         .hasMatch(),
                     qPrintable(rows->index(row).data(Qt::ToolTipRole).toString()));
        }
        QVERIFY(!window.queue_widget->send_again_button->isEnabled());
        window.queue_widget->list->setCurrentIndex(rows->index(1));
        QVERIFY(window.queue_widget->send_again_button->isEnabled());
        screenshot(&window, QStringLiteral("window-queue-skipped.png"));
        QTest::mouseClick(window.queue_widget->send_again_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(summaries.size(), 3, kUploadMs);
        QCOMPARE(rows->books().at(1).state, BookState::Done);
        QCOMPARE(rows->books().at(0).state, BookState::Skipped);
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 3, 10000);
        // Sent again under the id it went under: the device replaced its copy.
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size(), 2);

        // One book alone that the device has: said on the button, offered again in the queue.
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->isEnabled() && !model.queue_busy(),
                                 kConnectMs);
        drop_on(window.file_button, {first});
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->toolTip().startsWith(
                                     QStringLiteral("Sent before: A Walk in the Hills, on ")),
                                 kUploadMs);
        QCOMPARE(window.file_button->text(),
                 QStringLiteral("Sent before\nA Walk in the Hills\nSelect Another File"));
        QTRY_VERIFY(window.queue_widget->isVisible());
        QCOMPARE(rows->rowCount(), 1);
        QTRY_VERIFY(window.queue_widget->send_again_button->isEnabled());
        screenshot(&window, QStringLiteral("window-single-skipped.png"));
        window.close();
    }

    // Debug mode with the device: device information and the live mirror.
    void debug_views_with_device() {
        SimProcess sim;
        QVERIFY(sim.start());
        AppModel model(sim.link());
        model.debug_mode = true;
        MainWindow window(&model, QStringLiteral("kiv_reader_uploader.log"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(window.file_button->isEnabled(), kConnectMs);

        QTest::mouseClick(window.get_device_info_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(window.device_info_entry->text().contains(QLatin1String("FREE_SPACE: SIMULATOR")),
                                 10000);
        QVERIFY(window.device_info_entry->text().startsWith(QLatin1String("\n\n\n\n")));
        QCOMPARE(window.stacked_widget->currentIndex(), 0);
        QCOMPARE(window.size(), QSize(300, 790));

        QTest::mouseClick(window.mirror_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(model.device_info_mirror_model->which_widget, DeviceInfoMirrorModel::MIRROR, 10000);
        QCOMPARE(window.stacked_widget->currentIndex(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!window.mirror_label->pixmap().isNull(), 10000);
        screenshot(&window, QStringLiteral("window-debug-mirror.png"));

        QTest::mouseClick(window.mirror_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(model.device_info_mirror_model->which_widget, DeviceInfoMirrorModel::NONE, 10000);
        QVERIFY(window.stacked_widget->isHidden());
        QCOMPARE(window.size(), QSize(300, 520));
        window.close();
    }

    // No device at all: the window at rest.
    void window_at_rest_without_device() {
        AppModel model(QStringLiteral("/dev/null"));  // no serial device there
        MainWindow window(&model, QStringLiteral("kiv_reader_uploader.log"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(model.connection_status_model->usb_status, ConnectionStatusModel::NOT_AVAILABLE);
        QVERIFY(!window.file_button->isEnabled());
        screenshot(&window, QStringLiteral("window-at-rest.png"));
        window.close();
    }
};

QTEST_MAIN(TestWindowEndToEnd)
#include "test_window_end_to_end.moc"
