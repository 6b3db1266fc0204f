// The update download against a real HTTP server on the loopback interface:
// fresh and resumed downloads, redirects, Content-Disposition and
// Content-Length rules, a server ignoring the range, a stalled server, the
// macOS archive path and the signature verification.
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "src/version/app_update_model.h"
#include "src/version/download_worker.h"
#include "tests/support/http_test_server.h"
#include "tests/support/marked_log.h"
#include "tests/support/zip_builder.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// Byte i is i*7 plus i/251, kept to 8 bits, so byte 1 is 7 and byte 251 is 222; a copy shifted by
// any offset no longer matches, which makes resumed or doubled data show up in comparisons.
QByteArray payload(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) bytes[i] = char((i * 7 + i / 251) & 0xff);
    return bytes;
}

// A missing or unreadable file reads as an empty array, so comparisons fail instead of the run
// stopping.
QByteArray read_all(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Creates the parent folders first; a failing QVERIFY here returns only from this helper.
void write_all(const QString &path, const QByteArray &bytes) {
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// lstat reports a link itself, not its target; only the permission bits are kept, and 0 means the
// path could not be read.
unsigned mode_of(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Keeps the first argument of each progress signal, the percentage, in emission order.
QList<int> progress_values(const QSignalSpy &spy) {
    QList<int> values;
    for (const auto &args : spy) values << args[0].toInt();
    return values;
}

// Every server in this file sends this header unless a test replaces it.
const QByteArray kDisposition = "attachment; filename=Uploader-v1.10.0.exe";

}  // namespace

class TestUpdateDownload : public QObject {
    Q_OBJECT
    MarkedLog log;
    // Each test starts from this folder emptied by init.
    QTemporaryDir data_dir;  // stands for the app data folder
    // Filled by the verify_signature callback from options and cleared by init.
    QStringList verified;    // paths handed to the signature check

    QString data(const QString &name) const { return data_dir.filePath(name); }
    QString log_file() const { return data("kiv_reader_uploader.log"); }
    // The download's own names, in its own folder: while it runs, and once it
    // passed its checks.
    QString partial(const QString &extension = ".exe") const { return data("updates/desktop-app-v1.10.0" + extension); }
    // The file is named desktop-app-v<version> while downloading and renamed to
    // kiv-uploader-v<version> after its checks; Windows downloads end in .exe and Mac downloads in
    // .zip.
    QString final_file(const QString &extension = ".exe") const { return data("updates/kiv-uploader-v1.10.0" + extension); }

    // The default verifier records the path and returns an empty string, which the worker takes as
    // a passed check; a non-empty string is the error text.
    DownloadOptions options(TargetPlatform platform = TargetPlatform::Windows, int limit = 5000) {
        DownloadOptions o;
        o.platform = platform;
        o.time_limit_ms = limit;
        o.verify_signature = [this](const QString &path) {
            verified << path;
            return QString();
        };
        return o;
    }

    // Runs one download and returns the reported path.
    QString download(const QUrl &url, const DownloadOptions &o, QList<int> *progress = nullptr) {
        // The worker is built from the version, the address, the log file path and the options;
        // run executes the whole download on this thread.
        DownloadWorker worker("1.10.0", url.toString(), log_file(), o);
        QSignalSpy progress_spy(&worker, &DownloadWorker::download_progress);
        QSignalSpy complete(&worker, &DownloadWorker::download_complete);
        worker.run();
        if (progress) *progress = progress_values(progress_spy);
        // A sentinel that matches no expected path stands for zero or several completion signals;
        // an empty string means the worker reported failure.
        return complete.size() == 1 ? complete[0][0].toString() : QStringLiteral("<not exactly one answer>");
    }

private slots:
    void init() {
        log.mark();
        verified.clear();
        // Removes every file and folder in the data folder, so a partial file left by one test
        // cannot be resumed by the next.
        for (const QString &name : QDir(data_dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot))
            QFileInfo(data(name)).isDir() ? (void)QDir(data(name)).removeRecursively() : (void)QFile::remove(data(name));
    }

    void fresh_download() {
        // 20000 bytes in blocks of at most 8192 need at least three blocks: 8192, 8192 and 3616.
        const QByteArray body = payload(20000);
        HttpTestServer server([&](const HttpRequest &r) { return ranged_file_response(r, body, kDisposition); });
        QList<int> progress;
        const QString path = download(server.url("/files/app.exe"), options(), &progress);
        QCOMPARE(path, final_file());
        QCOMPARE(read_all(path), body);
        QVERIFY(!QFileInfo::exists(partial()));  // moved to its final name once verified
        // The signature check runs on the partial file before it is renamed.
        QCOMPARE(verified, QStringList{partial()});
        // Private: the folder and the file are this user's alone.
        QCOMPARE(mode_of(data("updates")), 0700u);
        QCOMPARE(mode_of(path), 0600u);
        // One signal per block of at most 8192 bytes, rising to 100.
        QVERIFY2(progress.size() >= 3, qPrintable(QString::number(progress.size())));
        QCOMPARE(progress.last(), 100);
        QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        // With no partial file present, the first request asks for the whole file.
        QVERIFY(!server.requests()[0].headers.contains("range"));
    }

    // 500 bytes left by an earlier attempt: the request asks for the rest
    // (through a redirect too), and counting starts from those 500 bytes.
    void resumed_download_data() {
        QTest::addColumn<bool>("redirect");
        QTest::newRow("direct") << false;
        QTest::newRow("redirected") << true;
    }
    void resumed_download() {
        QFETCH(bool, redirect);
        const QByteArray body = payload(1000);
        // The first 500 bytes of the real body, so the finished file only matches if the rest is
        // appended after them.
        write_all(partial(), body.left(500));
        HttpTestServer server([&](const HttpRequest &r) {
            if (r.path == "/old") return redirect_response("/new");
            return ranged_file_response(r, body, kDisposition);
        });
        QList<int> progress;
        const QString path = download(server.url(redirect ? "/old" : "/new"), options(), &progress);
        QCOMPARE(path, final_file());
        QCOMPARE(read_all(path), body);
        // The redirect and its target carry the same Range header, so the range survives the
        // redirect.
        for (const HttpRequest &r : server.requests()) QCOMPARE(r.headers.value("range"), QByteArray("bytes=500-"));
        QCOMPARE(server.requests().size(), redirect ? 2 : 1);
        QVERIFY(!progress.isEmpty());
        // The 500 bytes already on disk count toward the percentage, so the first value already
        // exceeds 50.
        QVERIFY2(progress.first() > 50, qPrintable(QString::number(progress.first())));
        QCOMPARE(progress.last(), 100);
    }

    // A mirror chain of three redirects, each with a small body and its own
    // Content-Length (as mirrors send them): the length and the range answer
    // are the final response's. 40 downloads, every other one resumed.
    void downloads_behind_three_redirects() {
        const QByteArray body = payload(99500);
        HttpTestServer server([&](const HttpRequest &r) {
            HttpResponse hop;
            hop.body = "Found\n";
            hop.headers = {{"Content-Type", "text/plain"}, {"Content-Length", "6"}};
            hop.status = 302;
            // mid(7) drops "/latest" and mid(9) drops "/mirror/a" or "/mirror/b", so
            // "/latest/app-3.exe" becomes "/mirror/a/app-3.exe", then "/mirror/b/app-3.exe", then
            // "/files/app-3.exe".
            if (r.path.startsWith("/latest")) hop.headers.append({"Location", "/mirror/a" + r.path.mid(7)});
            else if (r.path.startsWith("/mirror/a")) hop.headers.append({"Location", "/mirror/b" + r.path.mid(9)});
            else if (r.path.startsWith("/mirror/b")) hop.headers.append({"Location", "/files" + r.path.mid(9)});
            else return ranged_file_response(r, body, kDisposition);
            return hop;
        });
        for (int i = 0; i < 40; ++i) {
            // Odd rounds leave a partial file of 1000 + 2000*i bytes, 3000 for i = 1 and 79000 for
            // i = 39, always shorter than the 99500 byte body; even rounds start empty.
            const qsizetype partial = i % 2 ? 1000 + i * 2000 : 0;
            QFile::remove(final_file());
            QFile::remove(this->partial());
            if (partial > 0) write_all(this->partial(), body.left(partial));
            const qsizetype requests_before = server.requests().size();
            const QByteArray path = "/latest/app-" + QByteArray::number(i) + ".exe";
            QCOMPARE(download(server.url(path), options()), final_file());
            QCOMPARE(read_all(final_file()), body);
            const QList<HttpRequest> requests = server.requests().mid(requests_before);
            // Three redirects and the final file request.
            QCOMPARE(requests.size(), 4);
            QCOMPARE(requests.last().path, QByteArray("/files/app-" + QByteArray::number(i) + ".exe"));
            const QByteArray range = partial > 0 ? QByteArray("bytes=" + QByteArray::number(partial) + "-") : QByteArray();
            // Every hop carries the Range header for the bytes on disk, or none in the even
            // rounds, while the redirects' own 6 byte bodies never reach the file.
            for (const HttpRequest &r : requests) QCOMPARE(r.headers.value("range"), range);
        }
        // No round may log an error.
        QVERIFY(!log.text().contains(" - ERROR - "));
    }

    // Redirects that lead nowhere or to a plain connection elsewhere, and a
    // range answer for other bytes than asked for, end the download with an
    // error; the partial file is kept.
    void redirect_and_range_faults_data() {
        QTest::addColumn<QByteArray>("fault");
        QTest::addColumn<QString>("logged");
        // More than 10 redirects fail the download.
        QTest::newRow("loop") << QByteArray("loop") << "Too many redirects (more than 10)";
        QTest::newRow("plain http elsewhere") << QByteArray("plain")
                                              << "Unusable redirect address: http://192.0.2.10/app.exe";
        QTest::newRow("no location") << QByteArray("no-location") << "Redirect 302 from ";
        QTest::newRow("range from elsewhere") << QByteArray("range")
                                              << "The server answered the range from byte 500 with Content-Range: "
                                                 "bytes 0-999/1000";
    }
    void redirect_and_range_faults() {
        QFETCH(QByteArray, fault);
        QFETCH(QString, logged);
        const QByteArray body = payload(1000);
        write_all(partial(), body.left(500));
        HttpTestServer server([&](const HttpRequest &r) {
            // "/app" has size 4, so it redirects to "/again4", whose size 7 leads to "/again7" and
            // then to itself again, so the chain never ends.
            if (fault == "loop") return redirect_response("/again" + QByteArray::number(r.path.size()));
            if (fault == "plain") return redirect_response("http://192.0.2.10/app.exe");
            if (fault == "no-location") {
                HttpResponse hop = redirect_response("");
                // The 302 is sent without any Location header.
                hop.headers.removeIf([](const auto &h) { return h.first == "Location"; });
                return hop;
            }
            HttpResponse whole = file_response(body, kDisposition);
            // A 206 whose Content-Range starts at byte 0, not at the 500 asked for.
            whole.status = 206;
            whole.headers.append({QByteArray("Content-Range"), QByteArray("bytes 0-999/1000")});
            return whole;
        });
        QCOMPARE(download(server.url("/app"), options()), QString());
        QVERIFY2(log.text().contains("ERROR - Error downloading or processing file: " + logged), qPrintable(log.text()));
        // Every failure leaves the 500 bytes on disk untouched for a later resume.
        QCOMPARE(read_all(partial()), body.left(500));
        // At most the first request plus 10 redirects reach the server; for plain http only the
        // first, since the refused target is never contacted.
        QVERIFY(server.requests().size() <= 11);
        if (fault == "plain") QCOMPARE(server.requests().size(), 1);
    }

    // Only https is followed; plain http only to this computer.
    void addresses_followed_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("followed");
        // https is followed for any host; plain http only for loopback hosts, IPv4 or IPv6, and
        // the exact name localhost.
        QTest::newRow("https") << "https://updates.example.com/app.exe" << true;
        QTest::newRow("loopback") << "http://127.0.0.1:8080/app.exe" << true;
        QTest::newRow("loopback, other address") << "http://127.8.9.10/app.exe" << true;
        QTest::newRow("loopback, IPv6") << "http://[::1]:8080/app.exe" << true;
        QTest::newRow("localhost") << "http://localhost/app.exe" << true;
        QTest::newRow("plain http") << "http://updates.example.com/app.exe" << false;
        QTest::newRow("plain http, local network") << "http://192.168.1.10/app.exe" << false;
        // A host that only begins with "localhost" is not local.
        QTest::newRow("plain http, a name that begins like localhost") << "http://localhost.example.com/a" << false;
        // Other schemes are refused whatever the host.
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("ftp") << "ftp://updates.example.com/app.exe" << false;
    }
    void addresses_followed() {
        QFETCH(QString, address);
        QFETCH(bool, followed);
        QCOMPARE(is_downloadable_url(QUrl(address)), followed);
    }

    // The server sends the whole file with 200 instead of the rest: the
    // download begins again rather than appending a second copy.
    void server_ignoring_range() {
        const QByteArray body = payload(3000);
        // 500 bytes of 'z' that appear nowhere in the body, so keeping any of them would break the
        // comparison.
        write_all(partial(), QByteArray(500, 'z'));
        HttpTestServer server([&](const HttpRequest &) { return file_response(body, kDisposition); });
        QList<int> progress;
        const QString path = download(server.url("/app"), options(), &progress);
        // The 200 answer to a range request replaces the partial file, so the result equals the
        // body alone.
        QCOMPARE(read_all(path), body);
        QCOMPARE(server.requests()[0].headers.value("range"), QByteArray("bytes=500-"));
        QCOMPARE(progress.last(), 100);
        QVERIFY(log.text().contains("WARNING - The server ignored the range request; downloading from the start"));
    }

    // The name the server gives is read (and logged) but never chooses where
    // the download lands: a server that calls its file after the user's
    // settings, history or log changes none of them.
    void server_names_are_only_shown_data() {
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QString>("file_name");  // empty: the download fails
        // The expected value is what content_disposition_file_name returns, not where the file is
        // stored.
        QTest::newRow("plain") << QByteArray("attachment; filename=App-v2.exe") << "App-v2.exe";
        QTest::newRow("the settings") << QByteArray("attachment; filename=settings.ini") << "settings.ini";
        // Folders are cut off at the last slash while the quotes are kept, so the closing quote
        // stays in the name.
        QTest::newRow("the history, from above")
            << QByteArray("attachment; filename=\"../upload_history.sqlite\"") << "upload_history.sqlite\"";
        QTest::newRow("the log") << QByteArray("attachment; filename=kiv_reader_uploader.log") << "kiv_reader_uploader.log";
        QTest::newRow("the partial file") << QByteArray("attachment; filename=desktop-app-v1.10.0.exe")
                                          << "desktop-app-v1.10.0.exe";
        QTest::newRow("folders stripped") << QByteArray("attachment; filename=../../evil/App-v2.exe") << "App-v2.exe";
        QTest::newRow("backslash folders stripped") << QByteArray("attachment; filename=..\\..\\App-v2.exe") << "App-v2.exe";
        // The name runs to the end of the header, so a second filename= becomes part of the first
        // name.
        QTest::newRow("up to a later filename=") << QByteArray("filename=first; filename=second") << "first; ";
        QTest::newRow("missing") << QByteArray() << "";
        QTest::newRow("no filename=") << QByteArray("attachment") << "";
        // A name that reduces to ".." yields no name, and the download then fails.
        QTest::newRow("dot-dot") << QByteArray("attachment; filename=a/..") << "";
    }
    void server_names_are_only_shown() {
        QFETCH(QByteArray, disposition);
        QFETCH(QString, file_name);
        QCOMPARE(content_disposition_file_name(QString::fromUtf8(disposition)), file_name);
        const QStringList users_files{"settings.ini", "upload_history.sqlite", "kiv_reader_uploader.log"};
        // Stands for the user's own files beside the updates folder; each holds text naming
        // itself.
        for (const QString &name : users_files) write_all(data(name), "the user's own " + name.toUtf8());
        HttpTestServer server([&](const HttpRequest &) { return file_response(payload(100), disposition); });
        const QString path = download(server.url("/app"), options());
        for (const QString &name : users_files) QCOMPARE(read_all(data(name)), "the user's own " + name.toUtf8());
        // Only these four names may exist afterwards, hidden entries included, so no file was
        // created under the server's name.
        QCOMPARE(QDir(data_dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name),
                 (QStringList{"kiv_reader_uploader.log", "settings.ini", "updates", "upload_history.sqlite"}));
        if (file_name.isEmpty()) {
            QCOMPARE(path, QString());
            QVERIFY(log.text().contains("ERROR - Error downloading or processing file: No file name in Content-Disposition"));
            // Nothing was written before the name was known.
            QVERIFY(!QFileInfo::exists(partial()));
        } else {
            QCOMPARE(path, final_file());
            QCOMPARE(read_all(path), payload(100));
            // The server's name appears only in the log line.
            QVERIFY2(log.text().contains("(the server calls it " + file_name + ")"), qPrintable(log.text()));
        }
    }

    // Without Content-Length the total is unknown: the first block is written,
    // then the download fails; a later attempt resumes after it.
    void no_content_length() {
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = file_response(payload(20000), kDisposition);
            // Drops only Content-Length, keeping the body and the other headers.
            r.headers.removeIf([](const auto &h) { return h.first == "Content-Length"; });
            return r;
        });
        QList<int> progress;
        QCOMPARE(download(server.url("/app"), options(), &progress), QString());
        // No percentage can be computed, so no progress signal is sent.
        QVERIFY(progress.isEmpty());
        const qint64 written = QFileInfo(partial()).size();
        // One block of at most 8192 bytes is on disk when the failure is raised.
        QVERIFY2(written > 0 && written <= 8192, qPrintable(QString::number(written)));
        QVERIFY(log.text().contains("ERROR - Error downloading or processing file: The size of the download is unknown"));
    }

    // 29 bytes of 100, then silence: the percentage is 28 and the time limit
    // ends the download; the 29 bytes stay for a resume.
    void stalled_download() {
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = file_response(payload(100), kDisposition);
            // The server sends 29 of the 100 bytes and then stops.
            r.stall_after = 29;
            return r;
        });
        QList<int> progress;
        // The time limit is 300 ms, logged as 0.3 seconds.
        QCOMPARE(download(server.url("/app"), options(TargetPlatform::Windows, 300), &progress), QString());
        // Exactly one progress value, 28, reaches the spy before the stall.
        QCOMPARE(progress, QList<int>{28});
        QCOMPARE(QFileInfo(partial()).size(), 29);
        QVERIFY2(log.text().contains("ERROR - Error downloading or processing file: No progress for 0.3 seconds"),
                 qPrintable(log.text()));
    }

    // The connection ends before the announced length: a failure, and the
    // bytes received stay for a resume.
    void connection_lost() {
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = file_response(payload(300), kDisposition);
            // Claims 1000 bytes but sends 300 before closing; the second header is Content-Length.
            r.headers[1].second = "1000";  // Content-Length
            return r;
        });
        QCOMPARE(download(server.url("/app"), options()), QString());
        QCOMPARE(QFileInfo(partial()).size(), 300);
        QVERIFY(!QFileInfo::exists(final_file()));
        QVERIFY(log.text().contains("ERROR - Error downloading or processing file: "));
    }

    void failures_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("signature_error");
        QTest::addColumn<QString>("logged");
        QTest::newRow("not found") << 404 << "" << "Error downloading or processing file: 404 error for url";
        QTest::newRow("server error") << 500 << "" << "Error downloading or processing file: 500 error for url";
        QTest::newRow("bad signature") << 200 << "Invalid Authenticode signature"
                                       << "Error downloading or processing file: Invalid Authenticode signature";
    }
    void failures() {
        QFETCH(int, status);
        QFETCH(QString, signature_error);
        QFETCH(QString, logged);
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = file_response(payload(100), kDisposition);
            // With 200 and a non-empty signature error the transfer completes but fails its check;
            // with 404 or 500 it fails before that.
            r.status = status;
            return r;
        });
        DownloadOptions o = options();
        // Returns the row's error text; an empty string passes.
        o.verify_signature = [&](const QString &) { return signature_error; };
        QCOMPARE(download(server.url("/app"), o), QString());
        QVERIFY2(log.text().contains("ERROR - " + logged), qPrintable(log.text()));
        // A download that failed its check is not kept: the next one starts anew.
        QVERIFY(!QFileInfo::exists(partial()));
        QVERIFY(!QFileInfo::exists(final_file()));
    }

    // Without a verifier of its own the worker uses this machine's, which on
    // Linux has none: every download fails.
    void no_verification_on_this_platform() {
        HttpTestServer server([&](const HttpRequest &) { return file_response(payload(100), kDisposition); });
        DownloadOptions o = options(TargetPlatform::Linux);
        o.verify_signature = nullptr;
        QCOMPARE(download(server.url("/app"), o), QString());
        QVERIFY(log.text().contains("Error downloading or processing file: No code-signature verification on this platform"));
    }

    void mac_archive_data() {
        QTest::addColumn<bool>("damaged");
        QTest::newRow("good") << false;
        QTest::newRow("damaged") << true;
    }
    void mac_archive() {
        QFETCH(bool, damaged);
        QTemporaryDir source;
        const QString zip = source.filePath("update.zip");
        // The binary holds a distinctive run of bytes so the damaged row can find and change it
        // inside the stored member.
        QVERIFY(write_zip(zip, {{"Uploader.app/", {}, 0755},
                                {"Uploader.app/Contents/MacOS/Uploader", "BINARY-BINARY-BINARY", 0755}}));
        QByteArray bytes = read_all(zip);
        // Changing one byte of the stored content makes the member fail its CRC check.
        if (damaged) bytes[bytes.indexOf("BINARY-BINARY")] = 'X';
        HttpTestServer server([&](const HttpRequest &r) {
            return ranged_file_response(r, bytes, "attachment; filename=Uploader-v1.10.0.zip");
        });
        const QString path = download(server.url("/mac.zip"), options(TargetPlatform::Mac));
        if (damaged) {
            QCOMPARE(path, QString());
            QVERIFY(log.text().contains("Error downloading or processing file: Downloaded zip file is corrupted"));
            // A corrupted archive fails before the signature check is reached.
            QVERIFY(verified.isEmpty());
            QVERIFY(!QFileInfo::exists(partial(".zip")) && !QFileInfo::exists(final_file(".zip")));
            // No extraction folder is left behind.
            QVERIFY(!QFileInfo::exists(data("updates/desktop-app-v1.10.0")));
        } else {
            // The zip keeps its final name beside the extracted bundle.
            QCOMPARE(read_all(final_file(".zip")), bytes);
            // On Mac the reported path is the extracted Uploader.app inside a folder named like
            // the partial download, not the zip.
            QCOMPARE(path, data("updates/desktop-app-v1.10.0/Uploader.app"));
            // The signature check runs on the bundle, not on the archive.
            QCOMPARE(verified, QStringList{path});
            QCOMPARE(read_all(path + "/Contents/MacOS/Uploader"), QByteArray("BINARY-BINARY-BINARY"));
        }
    }

    // The model runs the download on its own thread; its answers arrive here.
    void model_runs_the_download() {
        const QByteArray body = payload(50000);
        HttpTestServer server([&](const HttpRequest &r) { return ranged_file_response(r, body, kDisposition); });
        AppUpdateModel model(log_file());
        // The model downloads from latest_version and desktop_app_url, set here directly instead
        // of by an update check.
        model.latest_version = "1.10.0";
        model.desktop_app_url = server.url("/app").toString();
        // Carries the recording verifier into the model's worker.
        model.download_options = options();
        QSignalSpy progress(&model, &AppUpdateModel::download_progress);
        QSignalSpy complete(&model, &AppUpdateModel::download_complete);
        model.download_update();
        QVERIFY(complete.wait(10000));
        QCOMPARE(complete[0][0].toString(), final_file());
        QCOMPARE(progress.last()[0].toInt(), 100);
        // The download thread finishes after completion; waiting for it keeps the second download
        // separate.
        QVERIFY(model.download_thread->wait(5000));

        // A second download of the same version begins at 0 again.
        model.download_update();
        QVERIFY(complete.wait(10000));
        QCOMPARE(complete.size(), 2);
        // The finished file was renamed away, so no partial file is left to resume.
        QVERIFY(!server.requests().last().headers.contains("range"));
    }

    // Destroying the model during a stalled download ends it promptly.
    void model_destroyed_during_download() {
        HttpTestServer server([&](const HttpRequest &) {
            HttpResponse r = file_response(payload(100), kDisposition);
            // Stops after 10 of 100 bytes with a 60 second time limit, so only the model's
            // destruction can end it quickly.
            r.stall_after = 10;
            return r;
        });
        QElapsedTimer timer;
        timer.start();
        {
            AppUpdateModel model(log_file());
            model.latest_version = "1.10.0";
            model.desktop_app_url = server.url("/app").toString();
            model.download_options = options(TargetPlatform::Windows, 60000);
            QSignalSpy progress(&model, &AppUpdateModel::download_progress);
            model.download_update();
            // The first progress signal shows the download is running before the model goes out of
            // scope.
            QVERIFY(progress.wait(10000));
        }
        // Destruction must return well before the 60 second limit.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }
};

QTEST_GUILESS_MAIN(TestUpdateDownload)
#include "test_update_download.moc"
