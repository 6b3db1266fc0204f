// The program as a desktop user meets it, on a display of its own (Xvfb) with
// a private session bus, a stand-in notification service and the device
// simulator: "kiv-uploader --port P a.epub" sends a.epub and tells the end of
// the batch as a notification; a second "kiv-uploader --port P b.epub" hands
// b.epub to the first window and ends at once with status 0; one window
// exists; a window that crashed leaves a socket that the next start takes over.
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include "tests/support/session_bus.h"
#include "tests/support/sim_process.h"

using namespace kiv::testsupport;

namespace {

constexpr int kSendMs = 90000;
constexpr int kHandOverMs = 5000;

QString make_book(const QString &dir, const QString &name, const QString &title) {
    const QString md = QDir(dir).filePath(name + ".md");
    QFile f(md);
    if (!f.open(QIODevice::WriteOnly)) return {};
    f.write(("---\ntitle: " + title + "\n---\n\n# One\n\nText of " + title + ".\n").toUtf8());
    f.close();
    const QString epub = QDir(dir).filePath(name + ".epub");
    QProcess pandoc;
    pandoc.start(QStringLiteral("pandoc"), {md, QStringLiteral("-o"), epub});
    if (!pandoc.waitForFinished(60000) || pandoc.exitCode() != 0) return {};
    return epub;
}

// The titles of the books the simulator stored.
QStringList stored_titles(const QString &store) {
    QStringList titles;
    for (const QString &name : QDir(store).entryList({"*.json"})) {
        QFile f(QDir(store).filePath(name));
        f.open(QIODevice::ReadOnly);
        const auto match = QRegularExpression(QStringLiteral("\"title\": \"([^\"]*)\"")).match(QString::fromUtf8(f.readAll()));
        if (match.hasMatch()) titles << match.captured(1);
    }
    titles.sort();
    return titles;
}

}  // namespace

class TestSingleWindow : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;
    QProcess xvfb;
    SessionBus bus;
    QProcessEnvironment env;
    QString display;

    QProcess *uploader(const QStringList &args, const QString &log_name) {
        auto *p = new QProcess(this);
        p->setProcessEnvironment(env);
        p->setStandardOutputFile(tmp.filePath(log_name));
        p->setStandardErrorFile(tmp.filePath(log_name), QIODevice::Append);
        p->start(bin_executable(QStringLiteral("kiv-uploader")), args);
        return p;
    }
    int windows_named(const QString &title) {
        QProcess xwininfo;
        xwininfo.start(QStringLiteral("xwininfo"), {"-root", "-tree", "-display", display});
        if (!xwininfo.waitForFinished(10000)) return -1;
        return QString::fromUtf8(xwininfo.readAllStandardOutput()).count("\"" + title + "\"");
    }
    // Waits (bounded) until `count` windows of that title exist.
    bool wait_for_windows(const QString &title, int count, int timeout_ms) {
        const QDeadlineTimer deadline(timeout_ms);
        while (windows_named(title) != count) {
            if (deadline.hasExpired()) return false;
            QTest::qWait(100);
        }
        return true;
    }
    QString log_of(const QString &log_name) {
        QFile f(tmp.filePath(log_name));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll());
    }
    static void end(QProcess *p) {
        if (p->state() == QProcess::NotRunning) return;
        p->kill();
        p->waitForFinished(5000);
    }

private slots:
    void initTestCase() {
        for (const char *tool : {"Xvfb", "xwininfo", "pandoc", "dbus-daemon"})
            if (QStandardPaths::findExecutable(tool).isEmpty()) QSKIP(qPrintable(QString("%1 is not installed").arg(tool)));
        // A display of our own: Xvfb picks a free number and writes it out.
        xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
        QByteArray number;
        QElapsedTimer waited;
        waited.start();
        while (!number.contains('\n') && waited.elapsed() < 20000 && xvfb.state() != QProcess::NotRunning) {
            xvfb.waitForReadyRead(100);
            number += xvfb.readAllStandardOutput();
        }
        QVERIFY2(number.trimmed().toInt() > 0 || number.trimmed() == "0", "Xvfb did not start");
        display = ":" + QString::fromLatin1(number.trimmed());
        QVERIFY(bus.start());

        QVERIFY(QDir().mkpath(tmp.filePath("home")));
        QVERIFY(::mkdir(QFile::encodeName(tmp.filePath("run")).constData(), 0700) == 0);
        env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("DISPLAY", display);
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus.address());
        env.insert("HOME", tmp.filePath("home"));
        env.insert("XDG_RUNTIME_DIR", tmp.filePath("run"));
        // No update service here: being offline is the normal case.
        env.insert("KIV_UPDATE_SERVICE_URL", "http://127.0.0.1:1");
    }
    void cleanupTestCase() {
        if (xvfb.state() != QProcess::NotRunning) {
            xvfb.terminate();
            xvfb.waitForFinished(5000);
        }
    }

    void second_start_hands_its_book_to_the_first_window() {
        NotificationService notifications;
        QVERIFY(notifications.serve(bus.connect("notification-service")));
        const QString a = make_book(tmp.path(), "a", "Book A"), b = make_book(tmp.path(), "b", "Book B");
        QVERIFY(!a.isEmpty() && !b.isEmpty());
        SimProcess sim;
        QVERIFY(sim.start());

        QProcess *first = uploader({"--port", sim.link(), a}, "first.log");
        QVERIFY(first->waitForStarted(10000));
        QTRY_COMPARE_WITH_TIMEOUT(stored_titles(sim.store()), QStringList{"Book A"}, kSendMs);
        // The user never looked at the window: the end of the batch is told.
        QTRY_VERIFY_WITH_TIMEOUT(!notifications.received.isEmpty(), 20000);
        QCOMPARE(notifications.received[0].summary, QStringLiteral("Kiv Reader"));
        QCOMPARE(notifications.received[0].body, QStringLiteral("1 book sent"));

        QElapsedTimer took;
        took.start();
        QProcess *second = uploader({"--port", sim.link(), b}, "second.log");
        QVERIFY(second->waitForFinished(kHandOverMs));
        QVERIFY2(took.elapsed() < kHandOverMs, qPrintable(QString::number(took.elapsed())));
        QCOMPARE(second->exitStatus(), QProcess::NormalExit);
        QCOMPARE(second->exitCode(), 0);
        QCOMPARE(first->state(), QProcess::Running);
        QTRY_COMPARE_WITH_TIMEOUT(stored_titles(sim.store()), (QStringList{"Book A", "Book B"}), kSendMs);
        QVERIFY2(wait_for_windows("Kiv Book Uploader", 1, 0), qPrintable(log_of("second.log")));
        QVERIFY(sim.violations().isEmpty());

        // Offline is normal: the update check said so once, quietly.
        QFile log(tmp.filePath("home/.kiv_reader_uploader/kiv_reader_uploader.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QCOMPARE(text.count("INFO - Could not check for updates: "), 1);
        QVERIFY2(!text.contains(" - ERROR - "), qPrintable(text));
        end(first);
    }

    // The window above was killed: its socket stays behind. The next start
    // takes it over and runs; a start after that only raises it and ends.
    void stale_socket_after_a_crash() {
        const QString socket = tmp.filePath(QStringLiteral("run/kiv-uploader-%1.socket").arg(::getuid()));
        QVERIFY(QFileInfo::exists(socket));
        SimProcess sim;
        QVERIFY(sim.start());
        QProcess *next = uploader({"--port", sim.link()}, "next.log");
        QVERIFY(next->waitForStarted(10000));
        QVERIFY2(wait_for_windows("Kiv Book Uploader", 1, 60000), qPrintable(log_of("next.log")));
        QCOMPARE(next->state(), QProcess::Running);

        QElapsedTimer took;
        took.start();
        QProcess *raise_only = uploader({"--port", sim.link()}, "raise.log");
        QVERIFY(raise_only->waitForFinished(kHandOverMs));
        QCOMPARE(raise_only->exitCode(), 0);
        QVERIFY(took.elapsed() < kHandOverMs);
        QCOMPARE(next->state(), QProcess::Running);
        QCOMPARE(windows_named("Kiv Book Uploader"), 1);
        end(next);
    }
};

QTEST_GUILESS_MAIN(TestSingleWindow)
#include "test_single_window.moc"
