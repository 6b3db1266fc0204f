// What the window says at its edges, without a device: the question before
// quitting stops an upload, the reader's restart in words of its own, books
// that wait for the device, a cancel and a failure that leave every part of
// the window consistent (button, bar, list, status line), and a port that is
// not there.
#include <QApplication>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QAccessible>
#include <QFileDialog>
#include <QPushButton>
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

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// No serial device: the client's attempts end in NOT_FOUND at once.
const QString kNoDevicePort = QStringLiteral("/dev/null");

// The mean lightness (0 to 255) of what `widget` paints.
int mean_lightness(QWidget *widget) {
    const QImage image = widget->grab().toImage();
    qint64 sum = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) sum += image.pixelColor(x, y).lightness();
    return image.isNull() ? -1 : int(sum / (qint64(image.width()) * image.height()));
}

// Answers the next question box by pressing `key` on it (Esc), or by
// clicking the button with `button_text`; `seen` gets its text, `lightness`
// (when given) the mean lightness of the box.
void answer_question(QString *seen, const QString &button_text = QString(), int *lightness = nullptr) {
    QTimer::singleShot(0, [seen, button_text, lightness] {
        QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QMessageBox *>(QApplication::activeModalWidget()), 30000);
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        *seen = box->text();
        if (lightness) *lightness = mean_lightness(box);
        if (button_text.isEmpty()) {
            QTest::keyClick(box, Qt::Key_Escape);
            return;
        }
        for (QAbstractButton *b : box->buttons())
            if (b->text() == button_text) b->click();
    });
}

}  // namespace

class TestWindowStates : public QObject {
    Q_OBJECT
public:
    static void initMain() { use_offscreen_screens(); }

private:
    QTemporaryDir dir;
    AppModel *model = nullptr;
    MainWindow *window = nullptr;

    void make_window(const QString &port = kNoDevicePort) {
        model = new AppModel(port);
        window = new MainWindow(model, dir.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }
    // A real small book, which waits for the device once prepared.
    QString small_book(const QString &name, const QString &title) {
        const QString path = dir.filePath(name);
        if (!write_small_epub(path, title, QStringLiteral("A. Author"))) return {};
        return path;
    }

private slots:
    void cleanup() {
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

    // Every way of quitting asks while a book waits or goes; Esc keeps it
    // going, "Stop and Quit" ends it and the window.
    void quitting_during_an_upload_asks_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Esc") << "esc";
        QTest::newRow("Ctrl+Q") << "ctrl+q";
        QTest::newRow("close button") << "button";
    }
    void quitting_during_an_upload_asks() {
        QFETCH(QString, how);
        make_window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const auto quit = [&] {
            if (how == QLatin1String("esc")) QTest::keyClick(window, Qt::Key_Escape);
            else if (how == QLatin1String("ctrl+q")) QTest::keyClick(window, Qt::Key_Q, Qt::ControlModifier);
            else QTest::mouseClick(title_bar(window)->close_button, Qt::LeftButton);
        };
        const QString book = small_book(QStringLiteral("one.epub"), QStringLiteral("Book One"));
        QVERIFY(!book.isEmpty());
        window->handle_file(book);
        QVERIFY(model->queue_busy());

        QString asked;
        answer_question(&asked);  // Esc on the question
        quit();
        QTRY_COMPARE(asked, QStringLiteral("An upload is running. Stop it and quit?"));
        QVERIFY(window->isVisible());
        QVERIFY(model->queue_busy());
        QVERIFY(!model->client_thread()->isFinished());

        asked.clear();
        window->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(window));
        answer_question(&asked, QStringLiteral("Stop and Quit"));
        quit();
        QTRY_VERIFY(!window->isVisible());
        QCOMPARE(asked, QStringLiteral("An upload is running. Stop it and quit?"));
        QVERIFY(!model->queue_busy());
    }

    // One book has its Cancel as a batch has: the queue shows it with the
    // book while it waits or goes, found by name in the accessibility tree;
    // cancelled, the button says so and the row offers it again.
    void one_book_cancels() {
        make_window();
        const QString book = small_book(QStringLiteral("one.epub"), QStringLiteral("Book One"));
        QVERIFY(!book.isEmpty());
        window->handle_file(book);
        QVERIFY(queue_widget(window)->isVisible());
        QCOMPARE(window->height(), 490 + MainWindow::queue_extra_height);
        QAccessibleInterface *cancel = nullptr;
        for (QPushButton *b : queue_widget(window)->findChildren<QPushButton *>()) {
            QAccessibleInterface *node = QAccessible::queryAccessibleInterface(b);
            if (node && node->text(QAccessible::Name) == QLatin1String("Cancel")) cancel = node;
        }
        QVERIFY(cancel);
        QVERIFY(!cancel->state().disabled);
        // Prepared, it waits for the reader, named by its title.
        QTRY_COMPARE_WITH_TIMEOUT(file_button(window)->text(), QStringLiteral("Waiting for the Kiv Reader\nBook One"),
                                  30000);
        QVERIFY(model->queue_model()->index(0).data(Qt::DisplayRole).toString().startsWith(
            QStringLiteral("Book One\n")));

        cancel->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTRY_VERIFY(!model->queue_busy());
        QTRY_COMPARE(file_button(window)->text(), QStringLiteral("Cancelled\nBook One\nSelect Another File"));
        QCOMPARE(model->queue_model()->books().at(0).state, BookState::Cancelled);
        QVERIFY(queue_widget(window)->isVisible());
        QTRY_COMPARE(queue_widget(window)->send_again_button->text(), QStringLiteral("Send again"));
        QVERIFY(queue_widget(window)->send_again_button->isEnabled());
        QVERIFY(!queue_widget(window)->cancel_button->isEnabled());
    }

    // The question box and the file dialog are as dark as the window.
    void dialogs_are_dark() {
        make_window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        const int window_lightness = mean_lightness(window);
        QVERIFY2(window_lightness < 60, qPrintable(QString::number(window_lightness)));

        int file_dialog = -1;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<QFileDialog *>(QApplication::activeModalWidget()), 30000);
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            file_dialog = mean_lightness(dialog);
            QVERIFY(dialog->palette().color(QPalette::Text).lightness() > 180);
            dialog->reject();
        });
        file_button(window)->choose_file();
        QVERIFY2(file_dialog >= 0 && file_dialog < 80, qPrintable(QString::number(file_dialog)));

        const QString book = small_book(QStringLiteral("one.epub"), QStringLiteral("Book One"));
        window->handle_file(book);
        QString asked;
        int question = -1;
        answer_question(&asked, QString(), &question);
        window->close();
        QTRY_COMPARE(asked, QStringLiteral("An upload is running. Stop it and quit?"));
        QVERIFY2(question >= 0 && question < 80, qPrintable(QString::number(question)));
    }

    // Nothing asks when nothing runs.
    void quitting_at_rest_asks_nothing() {
        make_window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, Qt::Key_Escape);
        QTRY_VERIFY(!window->isVisible());
        QVERIFY(!QApplication::activeModalWidget());
    }

    // After a restart announced, the reader's absence reads as a restart:
    // circles of their own look and words, no "disconnected" or "not found",
    // until it is back or the bound passes.
    void restart_state_data() {
        QTest::addColumn<QList<int>>("states");  // client states after the restart was announced
        QTest::addColumn<bool>("restarting");
        QTest::addColumn<int>("circles");
        using S = ClientState::State;
        using M = ConnectionStatusModel;
        QTest::newRow("still connected") << QList<int>{int(S::CONNECTED)} << true << int(M::CONNECTED);
        QTest::newRow("gone") << QList<int>{int(S::DISCONNECTED)} << true << int(M::RESTARTING);
        QTest::newRow("looking") << QList<int>{int(S::DISCONNECTED), int(S::SEARCHING)} << true << int(M::RESTARTING);
        QTest::newRow("not found yet") << QList<int>{int(S::DISCONNECTED), int(S::SEARCHING), int(S::NOT_FOUND)}
                                       << true << int(M::RESTARTING);
        QTest::newRow("back") << QList<int>{int(S::DISCONNECTED), int(S::SEARCHING), int(S::CONNECTED)} << false
                              << int(M::CONNECTED);
        QTest::newRow("late record before it went")
            << QList<int>{int(S::CONNECTED), int(S::CONNECTED), int(S::DISCONNECTED)} << true << int(M::RESTARTING);
    }
    void restart_state() {
        QFETCH(QList<int>, states);
        QFETCH(bool, restarting);
        QFETCH(int, circles);
        Client client(kNoDevicePort);  // never started
        ConnectionStatusModel m(&client);
        m.update_based_on_state(ClientState::State::CONNECTED);
        m.expect_restart();
        for (int s : states) m.update_based_on_state(ClientState::State(s));
        QCOMPARE(m.restarting(), restarting);
        QCOMPARE(int(m.usb_status), circles);
        QCOMPARE(int(m.connection_status), circles);
        if (circles == ConnectionStatusModel::RESTARTING) {
            QCOMPARE(left_tooltip_text(m.usb_status), QStringLiteral("Kiv Reader Status: Restarting"));
            QCOMPARE(right_tooltip_text(m.connection_status), QStringLiteral("Connection Status: Reconnecting"));
        }
    }

    // The bound: a reader that does not come back counts as lost; a restart
    // that was refused ends at once, one whose reader went away does not.
    void restart_bound_and_refusal() {
        Client client(kNoDevicePort);
        ConnectionStatusModel m(&client);
        m.update_based_on_state(ClientState::State::CONNECTED);
        m.expect_restart(300);
        m.update_based_on_state(ClientState::State::NOT_FOUND);
        QCOMPARE(m.connection_status, ConnectionStatusModel::RESTARTING);
        QSignalSpy spy(&m, &ConnectionStatusModel::updated);
        QTRY_VERIFY(!m.restarting());
        QCOMPARE(m.connection_status, ConnectionStatusModel::NOT_AVAILABLE);
        QVERIFY(spy.count() >= 1);

        m.update_based_on_state(ClientState::State::CONNECTED);
        m.expect_restart();
        m.restart_dropped();
        QVERIFY(!m.restarting());
        m.expect_restart();
        m.update_based_on_state(ClientState::State::DISCONNECTED);
        m.restart_dropped();  // too late: the reader is away already
        QVERIFY(m.restarting());
    }

    // The window during a restart: its own words on the status line, the
    // circles in words, and nothing that says the reader is lost.
    void window_during_a_restart() {
        make_window();
        model->connection_status_model()->update_based_on_state(ClientState::State::CONNECTED);
        model->connection_status_model()->expect_restart();
        for (auto s : {ClientState::State::DISCONNECTED, ClientState::State::SEARCHING, ClientState::State::NOT_FOUND}) {
            window->update_progress(ClientState{s});
            model->connection_status_model()->update_based_on_state(s);
            QCOMPARE(window->status_text(), QStringLiteral("Restarting the Kiv Reader\u2026"));
            QCOMPARE(circle_widget(window)->state_in_words(),
                     QStringLiteral("Kiv Reader: Restarting. Connection: Reconnecting."));
            for (const QString &text : {window->status_text(), status_label(window)->toolTip(),
                                        circle_widget(window)->accessibleDescription(), file_button(window)->text()}) {
                QVERIFY2(!text.contains(QLatin1String("isconnected")) && !text.contains(QLatin1String("not found"),
                                                                                       Qt::CaseInsensitive),
                         qPrintable(text));
            }
        }
        window->update_progress(ClientState{ClientState::State::CONNECTED});
        model->connection_status_model()->update_based_on_state(ClientState::State::CONNECTED);
        QVERIFY(!model->connection_status_model()->restarting());
        QVERIFY(window->status_text().startsWith(QLatin1String("Connected")));
    }

    // A book taken without a device waits for it, said on the button and the
    // status line; Cancel ends it as cancelled (neutral, never "skipped"),
    // with "Send again" on its row.
    void book_waits_for_the_device_and_is_cancelled() {
        make_window();
        const QString book = small_book(QStringLiteral("one.epub"), QStringLiteral("Book One"));
        QVERIFY(!book.isEmpty());
        QVERIFY(file_button(window)->isEnabled());
        window->handle_file(book);
        QCOMPARE(file_button(window)->text(), QStringLiteral("Waiting for the Kiv Reader\none.epub"));
        // Waiting, and why the port given cannot be used.
        QTRY_VERIFY2(window->status_text().startsWith(QStringLiteral("Waiting for the Kiv Reader \u2014 Port /dev/null ")),
                     qPrintable(window->status_text()));
        // Prepared meanwhile, and still waiting.
        QTRY_VERIFY_WITH_TIMEOUT(model->queue_model()->books().value(0).title == QStringLiteral("Book One"), 30000);
        QVERIFY(model->queue_busy());
        QVERIFY(queue_widget(window)->cancel_button->isEnabled());

        model->queue()->cancel();
        QTRY_VERIFY(!model->queue_busy());
        QTRY_COMPARE(file_button(window)->text(), QStringLiteral("Cancelled\nBook One\nSelect Another File"));
        QCOMPARE(progress_bar(window)->value(), 0);
        QCOMPARE(model->queue_model()->books().at(0).state, BookState::Cancelled);
        QCOMPARE(model->queue_model()->index(0).data(BookQueueModel::StateTextRole).toString(),
                 QStringLiteral("cancelled"));
        QTRY_VERIFY(queue_widget(window)->isVisible());
        // Offered once the batch has said it is over (a moment after the queue is idle).
        QTRY_VERIFY(queue_widget(window)->send_again_button->isEnabled());
        QCOMPARE(queue_widget(window)->send_again_button->text(), QStringLiteral("Send again"));
        QVERIFY(!file_button(window)->text().contains(QLatin1String("kipped")));

        // Sent again, it waits again.
        QTest::mouseClick(queue_widget(window)->send_again_button, Qt::LeftButton);
        QVERIFY(model->queue_busy());
        QTRY_COMPARE(model->queue_model()->books().at(0).state, BookState::Waiting);
    }

    // A book that cannot be read fails at once: the button gives the result
    // and then its cause, the bar is empty, the row offers "Try again".
    void failed_book_offers_try_again() {
        make_window();
        const QString path = dir.filePath(QStringLiteral("broken.epub"));
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("these are not the bytes of a book");
        f.close();
        window->handle_file(path);
        QTRY_COMPARE(model->queue_model()->books().value(0).state, BookState::Failed);
        QTRY_VERIFY(!model->queue_busy());
        QCOMPARE(model->queue_model()->books().at(0).result.reason.cause, Cause::NotEpub);
        QTRY_VERIFY(file_button(window)->text().startsWith(QStringLiteral("Error: Could not read EPUB file\n")));
        QCOMPARE(file_button(window)->text(),
                 QStringLiteral("Error: Could not read EPUB file\nnot a ZIP archive\nSelect Another File"));
        QVERIFY(file_button(window)->toolTip().contains(path));
        QCOMPARE(progress_bar(window)->value(), 0);
        QTRY_VERIFY(queue_widget(window)->isVisible());
        QTRY_VERIFY(queue_widget(window)->send_again_button->isEnabled());
        QCOMPARE(queue_widget(window)->send_again_button->text(), QStringLiteral("Try again"));
        QSignalSpy changes(model->queue(), &BookQueue::book_changed);
        QTest::mouseClick(queue_widget(window)->send_again_button, Qt::LeftButton);
        QTRY_VERIFY(!changes.isEmpty());
        QTRY_COMPARE(model->queue_model()->books().at(0).state, BookState::Failed);
        QTRY_VERIFY(!model->queue_busy());
    }

    // A port named on the command line that does not exist is said so.
    void missing_port_is_named() {
        make_window(QStringLiteral("/dev/ttyNOPE"));
        QTRY_COMPARE(window->status_text(), QStringLiteral("Port /dev/ttyNOPE does not exist"));
        QCOMPARE(status_label(window)->accessibleName(), QStringLiteral("Port /dev/ttyNOPE does not exist"));
    }

    // The debug buttons work with the device only.
    void debug_buttons_need_the_device() {
        model = new AppModel(kNoDevicePort);
        model->set_debug_mode(true);
        window = new MainWindow(model, dir.filePath(QStringLiteral("kiv_reader_uploader.log")));
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const QList<QPushButton *> buttons{restart_button(window), get_device_info_button(window),
                                           mirror_button(window)};
        for (QPushButton *b : buttons) QVERIFY(b->isVisible() && !b->isEnabled());
        model->connection_status_model()->update_based_on_state(ClientState::State::CONNECTED);
        for (QPushButton *b : buttons) QVERIFY(b->isEnabled());
        model->connection_status_model()->update_based_on_state(ClientState::State::NOT_FOUND);
        for (QPushButton *b : buttons) QVERIFY(!b->isEnabled());
    }

    // F1 and "?" open the help, with the version and where to read more.
    void help_opens_from_the_keyboard_data() {
        QTest::addColumn<int>("key");
        QTest::newRow("F1") << int(Qt::Key_F1);
        QTest::newRow("?") << int(Qt::Key_Question);
    }
    void help_opens_from_the_keyboard() {
        QFETCH(int, key);
        make_window();
        QVERIFY(QTest::qWaitForWindowActive(window));
        QString text;
        QTimer::singleShot(0, [&] {
            QTRY_VERIFY_WITH_TIMEOUT(qobject_cast<HelpDialog *>(QApplication::activeModalWidget()), 30000);
            auto *help = qobject_cast<HelpDialog *>(QApplication::activeModalWidget());
            text = help->text_label->text();
            QTest::keyClick(help, Qt::Key_Escape);
        });
        QTest::keyClick(window, Qt::Key(key), key == Qt::Key_Question ? Qt::ShiftModifier : Qt::NoModifier);
        QTRY_VERIFY(!text.isEmpty());
        for (const QString &part : {QStringLiteral("version "), QStringLiteral("man kiv-book"),
                                    QStringLiteral("Log file: ") + dir.filePath(QStringLiteral("kiv_reader_uploader.log")),
                                    QStringLiteral("The circles"), QStringLiteral("Sending books")})
            QVERIFY2(text.contains(part), qPrintable(part));
        QVERIFY(window->isVisible());
    }
};

QTEST_MAIN(TestWindowStates)
#include "test_window_states.moc"
