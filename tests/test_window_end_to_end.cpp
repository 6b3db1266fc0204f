// The whole window against the device simulator over a pseudo-terminal: a book
// handed to the file button arrives in the simulator's store, the button says
// "Success!", and the circles turn green again once the device has restarted.
// With KIV_SCREENSHOT_DIR set, the window is also saved as pictures there.
#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QMessageBox>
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
#include "src/ui/app_window/help_dialog.h"
#include "src/ui/app_window/main_window.h"
#include "src/ui/app_window/queue_widget.h"
#include "src/ui/app_window/window_widgets.h"
#include "tests/support/offscreen_screens.h"
#include "tests/support/window_parts.h"
#include "tests/support/book_fixture.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;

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
    const QImage image = circle_widget(window)->grab().toImage();
    const auto g = CirclesGeometry::for_size(circle_widget(window)->width(), circle_widget(window)->height());
    return image.pixelColor(g.left_x, g.center_y) == QColor(0, 128, 0) &&
           image.pixelColor(g.right_x, g.center_y) == QColor(0, 128, 0);
}

// Every text the accessibility tree gives below `node`: names, descriptions
// and values, as a screen reader would read them.
void collect_texts(QAccessibleInterface *node, QStringList &texts, int depth = 0) {
    if (!node || !node->isValid() || depth > 30) return;
    for (QAccessible::Text t : {QAccessible::Name, QAccessible::Description, QAccessible::Value}) {
        const QString text = node->text(t);
        if (!text.isEmpty()) texts << text;
    }
    for (int i = 0; i < node->childCount(); ++i) collect_texts(node->child(i), texts, depth + 1);
}

// The first node below `node` of `role` whose name contains `name`.
QAccessibleInterface *find_node(QAccessibleInterface *node, QAccessible::Role role, const QString &name,
                                int depth = 0) {
    if (!node || !node->isValid() || depth > 30) return nullptr;
    if (node->role() == role && node->text(QAccessible::Name).contains(name)) return node;
    for (int i = 0; i < node->childCount(); ++i)
        if (QAccessibleInterface *found = find_node(node->child(i), role, name, depth + 1)) return found;
    return nullptr;
}

// Makes the window the active one (Xvfb has no window manager to do it).
void activate(QWidget *window) {
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QTRY_VERIFY(window->isActiveWindow());
}

// Words that tell of a lost reader.
bool tells_of_a_lost_reader(const QString &text) {
    return text.contains(QLatin1String("disconnected"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("not found"), Qt::CaseInsensitive) ||
           text.contains(QLatin1String("No Kiv Reader found"), Qt::CaseInsensitive);
}

// Answers the next question box with Esc; `seen` gets its text.
void escape_question(QString *seen) {
    QTimer::singleShot(0, [seen] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), 30000);
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        *seen = box->text();
        QTest::keyClick(box, Qt::Key_Escape);
    });
}

// Shows the window and waits (bounded) until its model is connected to the reader.
bool shown_and_connected(MainWindow &window, AppModel &model) {
    window.show();
    return QTest::qWaitForWindowExposed(&window) &&
           QTest::qWaitFor([&] { return model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED; },
                           kConnectMs);
}

// A book of about `kilobytes` that the device gets nearly as large.
QString long_book(const QString &dir, const QString &name, int kilobytes) {
    const QString path = QDir(dir).filePath(name);
    return write_long_epub(path, QFileInfo(name).completeBaseName(), QStringLiteral("Ann Example"), kilobytes * 1000LL)
               ? path
               : QString();
}

}  // namespace

class TestWindowEndToEnd : public QObject {
    Q_OBJECT
public:
    static void initMain() { use_offscreen_screens(); }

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
        QTRY_VERIFY_WITH_TIMEOUT(file_button(&window)->isEnabled(), kConnectMs);
        QTRY_VERIFY(circles_green(&window));
        // The status line (its full text in the tooltip when it is cut) names the port.
        QTRY_COMPARE(status_label(&window)->toolTip(), QStringLiteral("Connected to ") + sim.link());
        screenshot(&window, QStringLiteral("window-connected.png"));

        bool transfer_started = false;
        connect(model.client(), &Client::update_state, this, [&](const ClientState &record) {
            if (record.state == ClientState::State::TRANSFERRING_BOOK) transfer_started = true;
        });
        QList<int> connection_seen;
        connect(model.connection_status_model(), &ConnectionStatusModel::updated, this,
                [&](ConnectionStatusModel *m) { connection_seen << m->connection_status; });
        choose_in_file_dialog(book);
        QTest::mouseClick(file_button(&window), Qt::LeftButton);
        QCOMPARE(file_button(&window)->text(), QStringLiteral("Uploading File\nA Walk.epub"));
        const auto uploading = [&] { return file_button(&window)->text().startsWith(QLatin1String("Uploading File")); };
        QTRY_VERIFY_WITH_TIMEOUT(progress_bar(&window)->value() > 0 || !uploading(), kUploadMs);
        if (progress_bar(&window)->value() > 0) screenshot(&window, QStringLiteral("window-uploading.png"));

        QTRY_VERIFY_WITH_TIMEOUT(!uploading(), kUploadMs);
        // The result names the book by its title; the bar stays full beside it.
        QCOMPARE(file_button(&window)->text(), QStringLiteral("Success!\nA Walk in the Hills\nSelect Another File"));
        QCOMPARE(progress_bar(&window)->value(), 100);
        screenshot(&window, QStringLiteral("window-success.png"));
        QVERIFY(transfer_started);
        const QStringList stored = QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files);
        QCOMPARE(stored.size(), 1);
        QVERIFY(QFileInfo::exists(QDir(sim.store()).filePath(QString(stored[0]).replace(".epub", ".json"))));
        // The simulator read the book as the device does and found no fault.
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
        QCOMPARE(sim.violations(), QStringList());

        // The device restarts after the upload: the link drops and comes back.
        // Away meanwhile, as restarting: never as lost.
        QTRY_VERIFY_WITH_TIMEOUT(connection_seen.contains(ConnectionStatusModel::RESTARTING), kConnectMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED, kConnectMs);
        QVERIFY(file_button(&window)->isEnabled());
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
        QTRY_VERIFY_WITH_TIMEOUT(file_button(&window)->isEnabled(), kConnectMs);
        QVERIFY(queue_widget(&window)->isHidden());

        // Each row's states in the order the model showed them.
        QMap<int, QStringList> seen;
        BookQueueModel *rows = model.queue_model();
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
        connect(model.queue(), &BookQueue::batch_finished, this, [&](const BatchSummary &s) { summaries << s; });

        drop_on(file_button(&window), {first, broken, last});
        QTRY_VERIFY(queue_widget(&window)->isVisible());
        QCOMPARE(window.size(), QSize(300, 490 + MainWindow::queue_extra_height));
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
        QCOMPARE(file_button(&window)->text(), QStringLiteral("3 books: 2 sent\n1 failed\nSelect Another File"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 2, 10000);
        QCOMPARE(sim.violations(), QStringList());
        QTRY_VERIFY_WITH_TIMEOUT(sim.output().contains(QStringLiteral("GONE")), kConnectMs);

        // The same two books again, once the device is back: both skipped, nothing sent.
        QTRY_VERIFY_WITH_TIMEOUT(file_button(&window)->isEnabled() && !model.queue_busy(), kConnectMs);
        seen.clear();
        drop_on(file_button(&window), {first, last});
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
        // The first book that can go again is ready for the button.
        QTRY_COMPARE(queue_widget(&window)->list->currentIndex().row(), 0);
        QVERIFY(queue_widget(&window)->send_again_button->isEnabled());
        queue_widget(&window)->list->setCurrentIndex(rows->index(1));
        QVERIFY(queue_widget(&window)->send_again_button->isEnabled());
        screenshot(&window, QStringLiteral("window-queue-skipped.png"));
        QTest::mouseClick(queue_widget(&window)->send_again_button, Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(summaries.size(), 3, kUploadMs);
        QCOMPARE(rows->books().at(1).state, BookState::Done);
        QCOMPARE(rows->books().at(0).state, BookState::Skipped);
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 3, 10000);
        // Sent again under the id it went under: the device replaced its copy.
        QCOMPARE(QDir(sim.store()).entryList({QStringLiteral("*.epub")}, QDir::Files).size(), 2);

        // One book alone that the device has: said on the button as the queue
        // says it, offered again in the queue.
        QTRY_VERIFY_WITH_TIMEOUT(file_button(&window)->isEnabled() && !model.queue_busy(),
                                 kConnectMs);
        drop_on(file_button(&window), {first});
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy() && rows->rowCount() == 1 &&
                                     rows->books().at(0).state == BookState::Skipped,
                                 kUploadMs);
        // The queue's words as they come: the title and the date of the earlier upload.
        QVERIFY2(QRegularExpression(QStringLiteral("^Sent before: A Walk in the Hills, on "
                                                   "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d\nSelect Another File$"))
                     .match(file_button(&window)->text())
                     .hasMatch(),
                 qPrintable(file_button(&window)->text()));
        QTRY_VERIFY(queue_widget(&window)->isVisible());
        QCOMPARE(rows->rowCount(), 1);
        QTRY_VERIFY(queue_widget(&window)->send_again_button->isEnabled());
        screenshot(&window, QStringLiteral("window-single-skipped.png"));
        window.close();
    }


    // With the keyboard alone and read through the accessibility tree: the
    // file button by its words, the bar, the connection in words; a book
    // chosen by keys uploads; Esc during the upload asks and Esc again keeps
    // it going; from the moment the book is stored until the reader is back
    // no text tells of a lost reader; at the end "Success" and "Connected".
    void keyboard_and_screen_reader() {
        QTemporaryDir work;
        const QString book = long_book(work.path(), QStringLiteral("Keys.epub"), 150);
        QVERIFY(!book.isEmpty());
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("40000")});
        QVERIFY(sim.start());
        AppModel model(sim.link());
        MainWindow window(&model, work.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        activate(&window);
        QTRY_VERIFY_WITH_TIMEOUT(model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED,
                                 kConnectMs);

        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(&window);
        QVERIFY(root);
        QAccessibleInterface *button = find_node(root, QAccessible::Button, QStringLiteral("Select File"));
        QVERIFY(button);
        QCOMPARE(button->text(QAccessible::Name), QStringLiteral("Select File\nor Drag and Drop"));
        QAccessibleInterface *bar = find_node(root, QAccessible::ProgressBar, QStringLiteral("Upload progress"));
        QVERIFY(bar && bar->valueInterface());
        QCOMPARE(bar->valueInterface()->currentValue().toInt(), 0);
        QAccessibleInterface *circles = find_node(root, QAccessible::Grouping, QStringLiteral("Connection status"));
        QVERIFY(circles);
        QCOMPARE(circles->childCount(), 2);
        QTRY_COMPARE(circles->child(0)->text(QAccessible::Name), QStringLiteral("Kiv Reader status: Detected"));
        QCOMPARE(circles->child(1)->text(QAccessible::Name), QStringLiteral("Connection status: Connected"));
        QVERIFY(find_node(root, QAccessible::StaticText, QStringLiteral("Connected to ") + sim.link()));

        // The keyboard is on the file button from the start; Enter opens the
        // dialog, the path is typed, Enter takes it.
        QCOMPARE(window.focusWidget(), static_cast<QWidget *>(file_button(&window)));
        QTimer::singleShot(0, [book] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()), 30000);
            QWidget *dialog = QApplication::activeModalWidget();
            activate(dialog);  // as a window manager would; keys go to the active window
            QTRY_VERIFY(qobject_cast<QLineEdit *>(dialog->focusWidget()));
            QTest::keyClicks(dialog->focusWidget(), book);
            QTest::keyClick(dialog->focusWidget(), Qt::Key_Return);
        });
        QTest::keyClick(window.focusWidget(), Qt::Key_Return);
        QTRY_VERIFY_WITH_TIMEOUT(model.queue_model()->books().value(0).state == BookState::Sending, kUploadMs);
        QTRY_VERIFY_WITH_TIMEOUT(bar->valueInterface()->currentValue().toInt() > 0, kUploadMs);
        QTRY_VERIFY(find_node(root, QAccessible::Button, QStringLiteral("Uploading File\nKeys")));

        // Esc asks; Esc on the question keeps the upload going.
        QString asked;
        activate(&window);
        escape_question(&asked);
        QTest::keyClick(&window, Qt::Key_Escape);
        QTRY_COMPARE(asked, QStringLiteral("An upload is running. Stop it and quit?"));
        QVERIFY(window.isVisible());
        QVERIFY(model.queue_busy());

        // From the book's arrival until the reader is back: every text of
        // the tree, at every change and every few milliseconds.
        bool stored = false;
        bool back = false;
        bool saw_restart = false;
        QStringList wrong;
        const auto check = [&] {
            if (!stored || back) return;
            QStringList texts;
            collect_texts(root, texts);
            for (const QString &t : texts)
                if (tells_of_a_lost_reader(t)) wrong << t;
            const bool away = model.connection_status_model()->connection_status == ConnectionStatusModel::RESTARTING;
            if (away && !saw_restart) {
                saw_restart = true;
                QVERIFY(window.status_text() == MainWindow::kRestartingText);
                screenshot(&window, QStringLiteral("window-restarting.png"));
            }
            if (saw_restart && model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED)
                back = true;
        };
        connect(model.queue(), &BookQueue::book_changed, this, [&](const QueuedBook &b) {
            if (b.state == BookState::Done) stored = true;
            check();
        });
        connect(model.connection_status_model(), &ConnectionStatusModel::updated, this, check);
        QTimer poll;
        connect(&poll, &QTimer::timeout, this, check);
        poll.start(5);
        QTRY_VERIFY_WITH_TIMEOUT(back, kUploadMs);
        poll.stop();
        QVERIFY(saw_restart);
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QStringLiteral(" | "))));
        QVERIFY(sim.output().contains(QStringLiteral("STORED")));

        // The end: both readable in the tree.
        QTRY_VERIFY(find_node(root, QAccessible::StaticText, QStringLiteral("Connected")));
        QVERIFY(find_node(root, QAccessible::Button, QStringLiteral("Success!")));
        QCOMPARE(bar->valueInterface()->currentValue().toInt(), 100);
        screenshot(&window, QStringLiteral("window-success.png"));
        window.close();
    }

    // A batch: "Book 2 of 5" with the time left, then cancelled; a failed
    // book with its cause and "Try again"; the help.
    void batch_cancel_failure_and_help() {
        QTemporaryDir work;
        QStringList books;
        for (int i = 1; i <= 5; ++i) {
            books << long_book(work.path(), QStringLiteral("Book %1.epub").arg(i), 120);
            QVERIFY(!books.last().isEmpty());
        }
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("40000")});
        QVERIFY(sim.start());
        AppModel model(sim.link());
        MainWindow window(&model, work.filePath(QStringLiteral("kiv_reader_uploader.log")));
        QVERIFY(shown_and_connected(window, model));

        drop_on(file_button(&window), books);
        QTRY_VERIFY_WITH_TIMEOUT(window.status_text().startsWith(QLatin1String("Book 2 of 5")) &&
                                     window.status_text().endsWith(QLatin1String(" left")),
                                 kUploadMs);
        QVERIFY(progress_bar(&window)->format().startsWith(QLatin1String("Book 2 of 5")));
        QVERIFY(progress_bar(&window)->value() >= 20);
        QCOMPARE(file_button(&window)->text(), QStringLiteral("Uploading File\nBook 2"));
        screenshot(&window, QStringLiteral("window-batch.png"));

        // Cancelled: said first, in the neutral colour; the bar shows the share
        // that arrived; each cancelled row offers "Send again".
        QTest::mouseClick(queue_widget(&window)->cancel_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy(), kUploadMs);
        QTRY_VERIFY(file_button(&window)->text().startsWith(QStringLiteral("Cancelled\n5 books: 1 sent\n")));
        QCOMPARE(file_button(&window)->text(), QStringLiteral("Cancelled\n5 books: 1 sent\n4 cancelled\nSelect Another File"));
        QCOMPARE(progress_bar(&window)->value(), 20);
        QCOMPARE(progress_bar(&window)->format(), QStringLiteral("1 of 5 arrived"));
        QCOMPARE(model.queue_model()->books().at(1).state, BookState::Cancelled);
        QCOMPARE(queue_widget(&window)->send_again_button->text(), QStringLiteral("Send again"));
        QVERIFY(!file_button(&window)->text().contains(QLatin1String("skipped")));
        screenshot(&window, QStringLiteral("window-cancelled.png"));

        // A book that is no book: its cause under the message, "Try again".
        const QString broken = work.filePath(QStringLiteral("Not a book.epub"));
        {
            QFile f(broken);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("these are not the bytes of a book");
        }
        QTRY_VERIFY_WITH_TIMEOUT(!model.connection_status_model()->restarting() &&
                                     model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED,
                                 kConnectMs);
        drop_on(file_button(&window), {broken, books.at(0)});
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy(), kUploadMs);
        QTRY_COMPARE(model.queue_model()->books().at(0).state, BookState::Failed);
        queue_widget(&window)->list->setCurrentIndex(model.queue_model()->index(0));
        QTRY_COMPARE(queue_widget(&window)->send_again_button->text(), QStringLiteral("Try again"));
        QVERIFY(queue_widget(&window)->send_again_button->isEnabled());
        const QueuedBook failed = model.queue_model()->books().at(0);
        QCOMPARE(failed.state, BookState::Failed);
        QVERIFY(model.queue_model()->index(0).data(BookQueueModel::StateTextRole).toString().startsWith(
            QStringLiteral("failed \u2014 ")));
        drop_on(file_button(&window), {broken});
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy() && model.queue_model()->rowCount() == 1, kUploadMs);
        QTRY_VERIFY(file_button(&window)->text().startsWith(QStringLiteral("Error: Could not read EPUB file\n")));
        QTRY_VERIFY(queue_widget(&window)->isVisible());
        QTRY_COMPARE(queue_widget(&window)->send_again_button->text(), QStringLiteral("Try again"));
        queue_widget(&window)->send_again_button->setFocus();
        screenshot(&window, QStringLiteral("window-failed.png"));

        // The help, with the version.
        bool seen = false;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<HelpDialog *>(QApplication::activeModalWidget()), 30000);
            auto *help = qobject_cast<HelpDialog *>(QApplication::activeModalWidget());
            QVERIFY(QTest::qWaitForWindowExposed(help));
            screenshot(help, QStringLiteral("window-help.png"));
            seen = help->text_label->text().contains(QLatin1String("man kiv-book"));
            help->reject();
        });
        window.show_help();
        QVERIFY(seen);
        window.close();
    }

    // Three translations of one guide: the button and the list name each by
    // its title with its file's name beside it. Then one book alone: its
    // Cancel is under the button while it goes, as for a batch.
    void repeated_titles_and_one_book_cancel() {
        QTemporaryDir work;
        const QStringList languages{QStringLiteral("de"), QStringLiteral("en"), QStringLiteral("fr")};
        QStringList guides;
        int kilobytes = 100;
        for (const QString &language : languages) {
            guides << work.filePath(QStringLiteral("guide-%1.epub").arg(language));
            // Each of its own size, so that each is a book of its own.
            QVERIFY(write_long_epub(guides.last(), QStringLiteral("The Hill Guide"), QStringLiteral("Ann Example"),
                                    (kilobytes += 10) * 1000LL));
        }
        SimProcess sim({QStringLiteral("--rate"), QStringLiteral("40000")});
        QVERIFY(sim.start());
        AppModel model(sim.link());
        MainWindow window(&model, work.filePath(QStringLiteral("kiv_reader_uploader.log")));
        QVERIFY(shown_and_connected(window, model));
        BookQueueModel *rows = model.queue_model();
        QList<BatchSummary> summaries;
        connect(model.queue(), &BookQueue::batch_finished, this, [&](const BatchSummary &s) { summaries << s; });

        drop_on(file_button(&window), guides);
        // The second on its way: the first's title is known and repeats.
        QTRY_VERIFY_WITH_TIMEOUT(rows->books().value(1).state == BookState::Sending, kUploadMs);
        QTRY_COMPARE(file_button(&window)->text(), QStringLiteral("Uploading File\nThe Hill Guide (guide-en.epub)"));
        QVERIFY(window.status_text().startsWith(QLatin1String("Book 2 of 3")));
        QTRY_COMPARE_WITH_TIMEOUT(summaries.size(), 1, kUploadMs);
        QCOMPARE(summaries[0].sent, 3);
        QAccessibleInterface *root = QAccessible::queryAccessibleInterface(&window);
        for (int row = 0; row < 3; ++row) {
            const QString name = QStringLiteral("The Hill Guide (guide-%1.epub)").arg(languages[row]);
            QVERIFY2(rows->index(row).data(Qt::DisplayRole).toString().startsWith(name + QLatin1Char('\n')),
                     qPrintable(rows->index(row).data(Qt::DisplayRole).toString()));
            QVERIFY2(find_node(root, QAccessible::ListItem, name), qPrintable(name));
        }
        screenshot(&window, QStringLiteral("window-repeated-titles.png"));

        // One book alone, once the reader is back from its restart.
        const QString alone = long_book(work.path(), QStringLiteral("Alone.epub"), 400);
        QVERIFY(!alone.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy() && !model.connection_status_model()->restarting() &&
                                     model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED,
                                 kConnectMs);
        drop_on(file_button(&window), {alone});
        QTRY_VERIFY_WITH_TIMEOUT(rows->books().value(0).state == BookState::Sending && progress_bar(&window)->value() > 0,
                                 kUploadMs);
        QCOMPARE(rows->rowCount(), 1);
        QVERIFY(queue_widget(&window)->isVisible());
        QVERIFY(queue_widget(&window)->cancel_button->isEnabled());
        QVERIFY(find_node(root, QAccessible::Button, QStringLiteral("Cancel")));
        QTRY_COMPARE(file_button(&window)->text(), QStringLiteral("Uploading File\nAlone"));
        screenshot(&window, QStringLiteral("window-single-sending.png"));
        QTest::mouseClick(queue_widget(&window)->cancel_button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!model.queue_busy(), kUploadMs);
        QTRY_COMPARE(file_button(&window)->text(), QStringLiteral("Cancelled\nAlone\nSelect Another File"));
        QCOMPARE(rows->books().at(0).state, BookState::Cancelled);
        QTRY_COMPARE(queue_widget(&window)->send_again_button->text(), QStringLiteral("Send again"));
        window.close();
    }

    // Debug mode with the device: device information and the live mirror.
    void debug_views_with_device() {
        SimProcess sim;
        QVERIFY(sim.start());
        AppModel model(sim.link());
        model.set_debug_mode(true);
        MainWindow window(&model, QStringLiteral("kiv_reader_uploader.log"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY_WITH_TIMEOUT(file_button(&window)->isEnabled(), kConnectMs);

        QTest::mouseClick(get_device_info_button(&window), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(device_info_entry(&window)->text().contains(QLatin1String("FREE_SPACE: SIMULATOR")),
                                 10000);
        QVERIFY(device_info_entry(&window)->text().startsWith(QLatin1String("\n\n\n\n")));
        QCOMPARE(stacked_widget(&window)->currentIndex(), 0);
        QCOMPARE(window.size(), QSize(300, 820));

        QTest::mouseClick(mirror_button(&window), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(model.device_info_mirror_model()->which_widget, DeviceInfoMirrorModel::MIRROR, 10000);
        QCOMPARE(stacked_widget(&window)->currentIndex(), 1);
        QTRY_VERIFY_WITH_TIMEOUT(!mirror_label(&window)->pixmap().isNull(), 10000);
        screenshot(&window, QStringLiteral("window-debug-mirror.png"));

        // The reader restarts (and forgets it mirrored): once it is back the
        // mirror is asked for again and frames arrive.
        QTest::mouseClick(restart_button(&window), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(model.connection_status_model()->connection_status == ConnectionStatusModel::RESTARTING,
                                 kConnectMs);
        QVERIFY(!mirror_button(&window)->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(model.connection_status_model()->connection_status == ConnectionStatusModel::CONNECTED,
                                 kConnectMs);
        QSignalSpy frames(model.client(), &Client::update_mirror_bytes);
        QTRY_VERIFY_WITH_TIMEOUT(frames.count() >= 2, 10000);

        QTest::mouseClick(mirror_button(&window), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(model.device_info_mirror_model()->which_widget, DeviceInfoMirrorModel::NONE, 10000);
        QVERIFY(stacked_widget(&window)->isHidden());
        QCOMPARE(window.size(), QSize(300, 550));
        window.close();
    }

    // No device at all: the window at rest.
    void window_at_rest_without_device() {
        AppModel model(QStringLiteral("/dev/null"));  // no serial device there
        MainWindow window(&model, QStringLiteral("kiv_reader_uploader.log"));
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_COMPARE(model.connection_status_model()->usb_status, ConnectionStatusModel::NOT_AVAILABLE);
        QVERIFY(file_button(&window)->isEnabled());  // books wait for the device
        screenshot(&window, QStringLiteral("window-at-rest.png"));
        window.close();
    }
};

QTEST_MAIN(TestWindowEndToEnd)
#include "test_window_end_to_end.moc"
