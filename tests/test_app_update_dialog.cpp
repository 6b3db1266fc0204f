// The update dialog under the offscreen platform: its texts, sizes and
// button states, the title bar, the hand-over to the swap, and the main
// window's update offer.
#include <QFile>
#include <QGraphicsView>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "src/ui/app_update_dialog.h"
#include "src/ui/app_update_offer.h"
#include "src/version/app_update_model.h"
#include "tests/support/marked_log.h"

using namespace kiv;

// Drives the update dialog and the update offer with a temporary resource directory and a log that
// each case reads back. A plain named QObject is passed wherever an application model is taken.
class TestAppUpdateDialog : public QObject {
    Q_OBJECT
    testsupport::MarkedLog log;
    // Holds git_release.txt; its "v1.4" is the current version the dialog shows once
    // KIV_RESOURCE_DIR points here.
    QTemporaryDir resources;
    QObject app_model;

    // Each case gets its own model. latest_version is set directly so the dialog has a new version
    // to show.
    std::unique_ptr<AppUpdateModel> make_model() {
        auto model = std::make_unique<AppUpdateModel>(log.log_file_path());
        model->latest_version = "1.10.0";
        return model;
    }

private slots:
    // Runs once, before any dialog is built, so every case finds the resource directory already
    // set.
    void initTestCase() {
        QFile release(resources.filePath("git_release.txt"));
        QVERIFY(release.open(QIODevice::WriteOnly));
        release.write("v1.4\n");
        release.close();
        qputenv("KIV_RESOURCE_DIR", resources.path().toLocal8Bit());
        app_model.setObjectName("app_model");
    }
    // QTest calls init before each case and each data row, so each one marks the log afresh before
    // its checks of log.text().
    void init() { log.mark(); }

    void texts_and_sizes() {
        auto model = make_model();
        AppUpdateDialog dialog(model.get(), &app_model, [] {}, log.log_file_path());
        QCOMPARE(dialog.windowTitle(), QString("App Update Available"));
        QVERIFY(dialog.windowFlags() & Qt::FramelessWindowHint);
        QVERIFY(dialog.testAttribute(Qt::WA_TranslucentBackground));
        QCOMPARE(dialog.minimumSize(), QSize(320, 220));
        QCOMPARE(dialog.maximumSize(), QSize(320, 220));
        QCOMPARE(dialog.sizeHint(), QSize(320, 220));

        QStringList texts;
        for (QLabel *label : dialog.findChildren<QLabel *>()) texts << label->text();
        for (const char *text : {"App Update", "New version available:", "Current:", "New:"})
            QVERIFY2(texts.contains(text), text);
        QCOMPARE(dialog.current_version_label->text(), QString("1.4"));  // raw, not normalised
        QCOMPARE(dialog.new_version_label->text(), QString("1.10.0"));

        QCOMPARE(dialog.title_bar->height(), 30);
        QCOMPARE(dialog.title_bar->title_label->text(), QString("App Update"));
        QCOMPARE(dialog.title_bar->close_button->text(), QString("X"));
        QCOMPARE(dialog.title_bar->close_button->size(), QSize(30, 30));
        QCOMPARE(dialog.scene->sceneRect(), QRectF(0, 0, 250, 150));
        QCOMPARE(dialog.progress_bar->value(), 0);
        QCOMPARE(dialog.progress_bar->maximum(), 100);
        QCOMPARE(dialog.progress_bar->height(), 6);
        QVERIFY(!dialog.progress_bar->isTextVisible());
        QCOMPARE(dialog.download_button->text(), QString("Download Update"));
        QVERIFY(dialog.download_button->isEnabled());
    }

    // Each row first reports 50 %, then its value. Below 100 the button counts up, at 100 it says
    // Installing, and past 100 the bar stays at the earlier 50.
    void button_states_data() {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("bar");
        QTest::newRow("0") << 0 << "Downloading... 0%" << 0;
        QTest::newRow("99") << 99 << "Downloading... 99%" << 99;
        QTest::newRow("100") << 100 << "Installing..." << 100;
        QTest::newRow("101") << 101 << "Installing..." << 50;  // the bar keeps its last value
    }
    void button_states() {
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(int, bar);
        auto model = make_model();
        AppUpdateDialog dialog(model.get(), &app_model, [] {}, log.log_file_path());
        // The 50 gives the bar a known value, so row 101 shows that a value outside 0–100 does not
        // move it; QProgressBar ignores setValue outside its range.
        emit model->download_progress(50);
        emit model->download_progress(value);
        QCOMPARE(dialog.download_button->text(), text);
        QCOMPARE(dialog.progress_bar->value(), bar);
    }

    // A click starts the download; an unusable address fails it at once and
    // the dialog closes.
    void click_then_failed_download() {
        auto model = make_model();
        // With this file: address the download fails; the log records it as an empty path that
        // doesn't exist.
        model->desktop_app_url = "file:///etc/passwd";
        AppUpdateDialog dialog(model.get(), &app_model, [] {}, log.log_file_path());
        dialog.show();
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTest::mouseClick(dialog.download_button, Qt::LeftButton);
        // These hold right after the click. The failure arrives while accepted.wait spins the
        // event loop, and the dialog then accepts and hides.
        QVERIFY(!dialog.download_button->isEnabled());
        QCOMPARE(dialog.download_button->text(), QString("Downloading..."));
        QVERIFY(accepted.wait(10000));
        QVERIFY(!dialog.isVisible());
        QVERIFY2(log.text().contains("src.ui.app_update_dialog - ERROR - Download failed, path=\"\" doesn't exist"),
                 qPrintable(log.text()));
    }

    void completed_download_goes_to_the_swap_data() {
        QTest::addColumn<bool>("swap_fails");
        QTest::newRow("swap ends the process") << false;
        QTest::newRow("swap fails") << true;
    }
    void completed_download_goes_to_the_swap() {
        QFETCH(bool, swap_fails);
        auto model = make_model();
        AppUpdateDialog dialog(model.get(), &app_model, [] {}, log.log_file_path());
        QStringList swapped;
        // Replaced so that nothing is really swapped; throwing is how the failing row makes
        // installation fail.
        dialog.switch_executable = [&](const QString &path) {
            swapped << path;
            if (swap_fails) throw std::runtime_error("cannot write the script");
        };
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        const QString path = resources.filePath("git_release.txt");  // any existing path
        // Emitted on the dialog's own thread, so it is handled at once and accepted is counted
        // without waiting.
        emit model->download_complete(path);
        QCOMPARE(swapped, QStringList{path});
        // Accepted in both rows: a swap that throws ends as a logged error, not an exception out
        // of the emit.
        QCOMPARE(accepted.size(), 1);
        const QString logged = log.text();
        QVERIFY(logged.contains("INFO - Download completed: " + path + " <QObject object at 0x"));
        QCOMPARE(logged.contains("ERROR - Error during installation: cannot write the script"), swap_fails);
    }

    void title_bar_drags_and_closes() {
        auto model = make_model();
        AppUpdateDialog dialog(model.get(), &app_model, [] {}, log.log_file_path());
        dialog.move(200, 200);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QPoint start = dialog.pos();
        // Only the global position differs between events; the local point stays at (5, 5).
        auto send = [&](QEvent::Type type, QPoint global) {
            QMouseEvent event(type, QPointF(5, 5), QPointF(global), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
            QCoreApplication::sendEvent(dialog.title_bar, &event);
        };
        send(QEvent::MouseButtonPress, {300, 300});
        send(QEvent::MouseMove, {310, 320});
        send(QEvent::MouseMove, {330, 350});
        // The dialog follows the pointer from the press. The last move is (30, 50) away from (300,
        // 300), so the dialog moves by that, not by the two steps summed (40, 70).
        QCOMPARE(dialog.pos(), start + QPoint(30, 50));

        QTest::mouseClick(dialog.title_bar->close_button, Qt::LeftButton);
        QVERIFY(!dialog.isVisible());
    }

    // The dialog is shown only when the platform offers updates and KIV_DEVELOPMENT_RUN is "0".
    void update_offer_data() {
        QTest::addColumn<bool>("platform_offers");
        QTest::addColumn<QByteArray>("development_run");
        QTest::addColumn<bool>("shown");
        QTest::newRow("offered") << true << QByteArray("0") << true;
        QTest::newRow("development run") << true << QByteArray("1") << false;
        QTest::newRow("platform without verification") << false << QByteArray("0") << false;
    }
    void update_offer() {
        QFETCH(bool, platform_offers);
        QFETCH(QByteArray, development_run);
        QFETCH(bool, shown);
        // Set only around the offer's construction and the emission, then unset so it cannot reach
        // later rows or cases.
        qputenv("KIV_DEVELOPMENT_RUN", development_run);
        QWidget window;
        UpdateOffer offer(&window, &app_model, [] {}, log.log_file_path());
        // Overrides the platform's own answer after construction, before the update is announced.
        offer.platform_offers_updates = platform_offers;
        emit offer.app_update_model->update_available("1.10.0", "https://example.invalid/app.exe");
        qunsetenv("KIV_DEVELOPMENT_RUN");
        // app_update_dialog stays empty unless the dialog was shown. When it is shown it is not
        // modal, so the window behind it stays usable.
        QCOMPARE(bool(offer.app_update_dialog), shown);
        if (shown) {
            QVERIFY(offer.app_update_dialog->isVisible());
            QVERIFY(!offer.app_update_dialog->isModal());
        }
        const QString logged = log.text();
        QVERIFY(logged.contains("src.ui.app_window - INFO - Update available: 1.10.0 Desktop App: https://example.invalid/app.exe"));
        QCOMPARE(logged.contains("src.ui.app_window - INFO - Updates are not offered on this platform"), !platform_offers);
    }
};

// QTEST_MAIN builds a QApplication here, which the widgets need.
QTEST_MAIN(TestAppUpdateDialog)
#include "test_app_update_dialog.moc"
