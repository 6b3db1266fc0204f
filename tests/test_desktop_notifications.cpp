// The end of a batch told through the desktop's notification service: the
// words of the notification, its delivery to a stand-in service on a private
// session bus, silence where no service or no bus is, and the window's part
// (only while it is not the active window; a later start's books raise it).
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include "src/ui/desktop_notifier.h"
#include "src/ui/desktop_session.h"
#include "tests/support/marked_log.h"
#include "tests/support/session_bus.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// How long a test watches for something that must not happen (a late
// answer of the bus): far longer than a local bus takes to answer.
constexpr int kQuietWindowMs = 300;

BatchSummary summary(int sent, int failed, int skipped, QStringList failed_names = {}, int cancelled = 0) {
    BatchSummary s;
    s.books = sent + failed + skipped + cancelled;
    s.cancelled = cancelled;
    s.sent = sent;
    s.failed = failed;
    s.skipped = skipped;
    s.failed_names = std::move(failed_names);
    return s;
}

}  // namespace

class TestDesktopNotifications : public QObject {
    Q_OBJECT
    MarkedLog log;
    SessionBus bus;

private slots:
    void initTestCase() {
        if (!bus.start()) QSKIP("no dbus-daemon here");
    }
    void init() { log.mark(); }

    void bodies_data() {
        QTest::addColumn<BatchSummary>("batch");
        QTest::addColumn<QString>("body");
        QTest::newRow("one sent") << summary(1, 0, 0) << "1 book sent";
        QTest::newRow("three sent") << summary(3, 0, 0) << "3 books sent";
        QTest::newRow("one failed") << summary(2, 1, 0, {"b.epub"}) << "2 sent, 1 failed: b.epub";
        QTest::newRow("nothing sent") << summary(0, 1, 0, {"b.epub"}) << "0 sent, 1 failed: b.epub";
        QTest::newRow("skipped") << summary(1, 0, 2) << "1 sent, 2 skipped";
        QTest::newRow("cancelled") << summary(1, 0, 0, {}, 2) << "1 sent, 2 cancelled";
        QTest::newRow("many failed") << summary(0, 5, 0, {"a.epub", "b.epub", "c.epub", "d.epub", "e.epub"})
                                     << "0 sent, 5 failed: a.epub, b.epub, c.epub, and 2 more";
    }
    void bodies() {
        QFETCH(BatchSummary, batch);
        QFETCH(QString, body);
        QCOMPARE(batch_notification_body(batch), body);
    }

    // The service gets the summary, the words and the desktop entry; names
    // stay plain text also where the service reads markup, and their line
    // breaks and bidirectional controls are shown escaped, as on the terminal.
    void delivered_to_the_service_data() {
        QTest::addColumn<QStringList>("capabilities");
        QTest::addColumn<QString>("failed_name");
        QTest::addColumn<QString>("body");
        const QString markup_name = QStringLiteral("<b>Tom & Jerry</b>.epub");
        // Forged lines, and an end shown reversed (right-to-left override).
        const QString hostile = QString::fromUtf16(u"Line one\nLine two\r\u2028evil\u202Ebupe.exe\u2067x\u2069\u200F");
        QTest::newRow("plain text service") << QStringList{"body"} << markup_name
                                            << "1 sent, 1 failed: <b>Tom & Jerry</b>.epub";
        QTest::newRow("markup service") << QStringList{"body", "body-markup"} << markup_name
                                        << "1 sent, 1 failed: &lt;b&gt;Tom &amp; Jerry&lt;/b&gt;.epub";
        QTest::newRow("controls, plain text service")
            << QStringList{"body"} << hostile
            << "1 sent, 1 failed: Line one\\nLine two\\r\\u2028evil\\u202ebupe.exe\\u2067x\\u2069\\u200f";
        QTest::newRow("controls, markup service")
            << QStringList{"body", "body-markup"} << QString::fromUtf16(u"<i>\n\u202E</i>")
            << "1 sent, 1 failed: &lt;i&gt;\\n\\u202e&lt;/i&gt;";
    }
    void delivered_to_the_service() {
        QFETCH(QStringList, capabilities);
        QFETCH(QString, failed_name);
        QFETCH(QString, body);
        const QString name = QStringLiteral("service-") + QTest::currentDataTag();
        NotificationService service(capabilities);
        QVERIFY(service.serve(bus.connect(name)));
        DesktopNotifier notifier(bus.connect(QStringLiteral("client-") + QTest::currentDataTag()));
        QSignalSpy delivered(&notifier, &DesktopNotifier::delivered);
        notifier.notify_batch(summary(1, 1, 0, {failed_name}));
        QVERIFY(delivered.wait(10000));
        QCOMPARE(service.received.size(), 1);
        const ReceivedNotification &n = service.received[0];
        QCOMPARE(n.summary, QStringLiteral("Kiv Reader"));
        QCOMPARE(n.body, body);
        QCOMPARE(n.app_name, QStringLiteral("Kiv Book Uploader"));
        QCOMPARE(n.hints.value("desktop-entry").toString(), QStringLiteral("org.kivreader.Uploader"));
        QCOMPARE(n.hints.value("category").toString(), QStringLiteral("transfer.error"));
        QDBusConnection(name).unregisterService("org.freedesktop.Notifications");
        QDBusConnection::disconnectFromBus(name);
    }

    // No service on the bus, or no bus at all: nothing shown, nothing fails,
    // at most one quiet line however many batches end.
    void silent_without_a_service() {
        DesktopNotifier no_service(bus.connect(QStringLiteral("lonely")));
        QSignalSpy delivered(&no_service, &DesktopNotifier::delivered);
        for (int i = 0; i < 3; ++i) {
            no_service.notify_batch(summary(1, 0, 0));
            QTRY_VERIFY(log.text().contains("Desktop notifications are not shown"));
        }
        // Observation window: an answer that came late, after the line was
        // logged, would be delivered (or logged) within it.
        QTest::qWait(kQuietWindowMs);
        DesktopNotifier no_bus(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"), "none"));
        no_bus.notify_batch(summary(2, 0, 0));
        QCOMPARE(delivered.size(), 0);
        const QStringList lines = log.text().split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);  // one per notifier
        for (const QString &line : lines) QVERIFY2(line.contains(" - DEBUG - "), qPrintable(line));
    }

    // The window tells the end of a batch only while the user looks elsewhere;
    // a later start's books bring it to the front and go to the queue.
    void only_while_the_window_is_not_active() {
        NotificationService service;
        QVERIFY(service.serve(bus.connect("service-window")));
        DesktopNotifier notifier(bus.connect("client-window"));
        QWidget window, elsewhere;
        DesktopSession session(&window, &notifier);
        QSignalSpy queued(&session, &DesktopSession::books_to_queue);
        window.show();
        elsewhere.show();

        window.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        session.batch_finished(summary(2, 0, 0));

        // The next one is shown; the one before, had it gone out on the same
        // connection, would have reached the service first.
        elsewhere.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&elsewhere));
        session.batch_finished(summary(3, 0, 0));
        QTRY_COMPARE(service.received.size(), 1);
        QCOMPARE(service.received[0].body, QStringLiteral("3 books sent"));

        // A later start: the window comes back to the front, its books go on.
        window.showMinimized();
        session.take_books({"/books/a.epub"});
        QVERIFY(QTest::qWaitForWindowActive(&window));
        QVERIFY(!window.isMinimized());
        QCOMPARE(queued.size(), 1);
        QCOMPARE(queued[0][0].toStringList(), QStringList{"/books/a.epub"});
        session.take_books({});  // only the window
        QCOMPARE(queued.size(), 1);
        QDBusConnection("service-window").unregisterService("org.freedesktop.Notifications");
    }
};

QTEST_MAIN(TestDesktopNotifications)
#include "test_desktop_notifications.moc"
