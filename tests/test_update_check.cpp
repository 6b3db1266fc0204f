// The update check against a real HTTP server on the loopback interface:
// newer, equal and older versions, unusable answers, an unreachable or
// stalled service, and the model that runs the check on its own thread.
#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include "src/version/app_update_model.h"
#include "src/version/update_check_worker.h"
#include "tests/support/http_test_server.h"
#include "tests/support/marked_log.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// Builds a service answer with a Windows and a Mac entry, each holding version and url, plus an
// unrelated member "other"; the Mac version defaults to 2.0.0 and is read only when the target is
// Mac.
QByteArray answer(const QByteArray &windows_version, const QByteArray &mac_version = "2.0.0") {
    return "{\"latest_desktop_windows\": {\"version\": \"" + windows_version +
           "\", \"url\": \"https://example.invalid/win.exe\"}, \"latest_desktop_mac_arm\": {\"version\": \"" + mac_version +
           "\", \"url\": \"https://example.invalid/mac.zip\"}, \"other\": 1}";
}

}  // namespace

class TestUpdateCheck : public QObject {
    Q_OBJECT
    MarkedLog log;
    // Holds git_release.txt for the whole run; KIV_RESOURCE_DIR points at it.
    QTemporaryDir resources;

private slots:
    void initTestCase() {
        QFile release(resources.filePath("git_release.txt"));
        QVERIFY(release.open(QIODevice::WriteOnly));
        // The log lines below show the running version read from this text as 1.9.0, without the
        // leading "v" and the "-3-g..." suffix.
        release.write("v1.9.0-3-gabcdef\n");
        release.close();
        qputenv("KIV_RESOURCE_DIR", resources.path().toLocal8Bit());
    }
    // Marks the log so each test reads only the lines written since it began.
    void init() { log.mark(); }

    void check_answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("mac");
        QTest::addColumn<QString>("offered");  // empty: no_update
        QTest::addColumn<QString>("logged");
        // 1.10.0 counts as newer than 1.9.0 and 1.8.12 as older, so versions compare part by part
        // as numbers rather than as text.
        QTest::newRow("newer") << 200 << answer("1.10.0") << false << "1.10.0"
                               << "INFO - Update available: 1.10.0";
        QTest::newRow("equal") << 200 << answer("1.9.0") << false << ""
                               << "INFO - No updates available: running 1.9.0 latest 1.9.0";
        QTest::newRow("older") << 200 << answer("1.8.12") << false << ""
                               << "INFO - No updates available: running 1.9.0 latest 1.8.12";
        // With the Mac target the Mac entry decides: 1.9.1 is offered although the Windows entry
        // is older.
        QTest::newRow("mac entry") << 200 << answer("1.0.0", "1.9.1") << true << "1.9.1"
                                   << "INFO - Latest version: 1.9.1 (current version: 1.9.0)";
        // Only the entry for the checked platform is required; having just the Mac entry fails a
        // non-Mac check.
        QTest::newRow("member missing") << 200 << QByteArray("{\"latest_desktop_mac_arm\": {\"version\": \"3.0.0\", \"url\": \"x\"}}")
                                        << false << "" << "INFO - Could not check for updates: Missing member latest_desktop_windows";
        QTest::newRow("version not text") << 200 << QByteArray("{\"latest_desktop_windows\": {\"version\": 3, \"url\": \"x\"}}")
                                          << false << "" << "INFO - Could not check for updates: ";
        QTest::newRow("not json") << 200 << QByteArray("<html>") << false << ""
                                  << "INFO - Could not check for updates: Invalid JSON";
        QTest::newRow("server error") << 500 << QByteArray("oops") << false << ""
                                      << "INFO - Could not check for updates: 500 error for url";
        QTest::newRow("no content") << 204 << QByteArray() << false << ""
                                    << "INFO - Could not check for updates: the service answered with status 204\n";
        // A version containing slashes and dots is refused rather than offered.
        QTest::newRow("version as a path") << 200 << answer("9.9.9/../../x") << false << ""
                                           << "INFO - Could not check for updates: Unusable version text";
    }
    void check_answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, mac);
        QFETCH(QString, offered);
        QFETCH(QString, logged);
        // Every request gets the row's body with the row's status, whatever the path.
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = json_response(body);
            r.status = status;
            return r;
        });
        qputenv("KIV_UPDATE_SERVICE_URL", server.base_url().toString().toUtf8());
        // Linux reads the Windows entry, as the expected URL below shows; 5000 is the time limit
        // in milliseconds.
        UpdateCheckWorker worker(mac ? TargetPlatform::Mac : TargetPlatform::Linux, 5000);
        QSignalSpy available(&worker, &UpdateCheckWorker::update_available);
        QSignalSpy none(&worker, &UpdateCheckWorker::no_update);
        // run is called directly on this thread, so the signals have been emitted when it returns.
        worker.run();

        // Exactly one of the two signals fires per check, whatever the answer.
        QCOMPARE(available.size() + none.size(), 1);
        if (offered.isEmpty()) {
            QCOMPARE(none.size(), 1);
        } else {
            QCOMPARE(available.size(), 1);
            // update_available carries the version first and the download URL second.
            QCOMPARE(available[0][0].toString(), offered);
            QCOMPARE(available[0][1].toString(),
                     QString(mac ? "https://example.invalid/mac.zip" : "https://example.invalid/win.exe"));
        }
        QVERIFY2(log.text().contains(logged), qPrintable(log.text()));
        const auto requests = server.requests();
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests[0].method, QByteArray("GET"));
        // A single GET to /firmware/desktop/ on the configured base URL.
        QCOMPARE(requests[0].path, QByteArray("/firmware/desktop/"));
    }

    // Being offline is normal: the whole check, run by the model as the
    // window runs it, says so in one INFO line and nothing louder.
    void unreachable_service() {
        // Listening on port 0 lets the system pick a free port; closing it right away leaves a
        // port where connections are refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("KIV_UPDATE_SERVICE_URL", QByteArray("http://127.0.0.1:") + QByteArray::number(port));
        AppUpdateModel model(log.log_file_path());
        model.check_platform = TargetPlatform::Windows;
        QSignalSpy available(&model, &AppUpdateModel::update_available);
        model.start_check_for_updates();
        // The model runs the worker on update_check_thread; the wait is for that thread to finish,
        // since no offer signal comes.
        QTRY_VERIFY_WITH_TIMEOUT(model.update_check_thread->isFinished(), 10000);
        QCOMPARE(available.size(), 0);
        QStringList loud;
        // Every line that is not DEBUG counts as loud.
        for (const QString &line : log.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            if (!line.contains(QLatin1String(" - DEBUG - "))) loud << line;
        QCOMPARE(loud.size(), 1);
        QVERIFY2(loud[0].endsWith("INFO - Could not check for updates: Connection refused"), qPrintable(loud[0]));
    }

    // A service that accepts the connection and never answers ends the check
    // after the time limit without progress.
    void stalled_service() {
        HttpTestServer server([](const HttpRequest &) {
            HttpResponse r;
            // The server accepts the request and never sends headers.
            r.stall_before_headers = true;
            return r;
        });
        qputenv("KIV_UPDATE_SERVICE_URL", server.base_url().toString().toUtf8());
        // A 300 ms limit appears in the log as 0.3 seconds, and the check must give up well before
        // the 5 second bound below.
        UpdateCheckWorker worker(TargetPlatform::Windows, 300);
        QSignalSpy none(&worker, &UpdateCheckWorker::no_update);
        QElapsedTimer timer;
        timer.start();
        worker.run();
        QCOMPARE(none.size(), 1);
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY2(log.text().contains("INFO - Could not check for updates: No progress for 0.3 seconds"),
                 qPrintable(log.text()));
    }

    void download_address_probe() {
        HttpTestServer server([](const HttpRequest &r) {
            // Each path gets a "PK" body; the first header's value is set to the content type, zip
            // only for /zip, and /missing answers 404.
            HttpResponse response = file_response("PK", "");
            response.headers[0].second = r.path == "/zip" ? "application/zip" : "text/html";
            response.status = r.path == "/missing" ? 404 : 200;
            return response;
        });
        UpdateCheckWorker worker(TargetPlatform::Mac, 5000);
        // _verify_url accepts an address only when it answers successfully with a zip content
        // type; HTML and 404 both fail.
        QVERIFY(worker._verify_url(server.url("/zip").toString()));
        QVERIFY(!worker._verify_url(server.url("/html").toString()));
        QVERIFY(!worker._verify_url(server.url("/missing").toString()));
        // The probe asks with HEAD, not GET.
        QCOMPARE(server.requests().first().method, QByteArray("HEAD"));
        // Port 1 on loopback is expected to refuse, so an unreachable address also gives false.
        QVERIFY(!worker._verify_url("http://127.0.0.1:1/nothing"));
    }

    // The model runs the check on its own thread and answers on this one.
    void model_relays_the_offer() {
        HttpTestServer server([](const HttpRequest &) { return json_response(answer("1.10.0")); });
        qputenv("KIV_UPDATE_SERVICE_URL", server.base_url().toString().toUtf8());
        AppUpdateModel model(log.log_file_path());
        model.check_platform = TargetPlatform::Windows;
        QSignalSpy available(&model, &AppUpdateModel::update_available);
        model.start_check_for_updates();
        // The signal arrives on this thread through the event loop that wait spins.
        QVERIFY(available.wait(10000));
        QCOMPARE(available[0][0].toString(), QString("1.10.0"));
        // The model also keeps the offered version and URL for a later download.
        QCOMPARE(model.latest_version, QString("1.10.0"));
        QCOMPARE(model.desktop_app_url, QString("https://example.invalid/win.exe"));
        // Waiting for the thread before the second check lets the first one finish completely.
        QVERIFY(model.update_check_thread->wait(5000));
        QVERIFY(log.text().contains("INFO - Update available: 1.10.0 Desktop App: https://example.invalid/win.exe"));

        // A second check replaces the first thread and worker.
        model.start_check_for_updates();
        QVERIFY(available.wait(10000));
        // The spy now holds two offers, one per check.
        QCOMPARE(available.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestUpdateCheck)
#include "test_update_check.moc"
