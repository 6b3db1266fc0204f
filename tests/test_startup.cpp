// The application's command line, resources, digests and platform tests.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "src/app_main/startup.h"
#include "src/assets/assets.h"
#include "src/base/platform.h"
#include "src/base/sha256.h"
#include "tests/support/sim_process.h"

using namespace kiv;

// Checks, without a window, how the program reads its command line, where it keeps its data, how
// it finds resources, how it hashes files and which platform it believes it runs on.
class TestStartup : public QObject {
    Q_OBJECT
private slots:
    void parses_options() {
        // The level is given in lower case and comes back in upper case, so the parser normalises
        // it before checking it against the allowed levels.
        const auto p = parse_startup_arguments("kiv-uploader", {"--debug", "--port", "/dev/ttyACM0", "--log-level", "warning"});
        QVERIFY(p.options);
        QVERIFY(p.options->debug);
        QCOMPARE(*p.options->port, QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(p.options->log_level, QStringLiteral("WARNING"));
        // With no arguments there is no debug and no port, and the level defaults to INFO.
        const auto d = parse_startup_arguments("kiv-uploader", {});
        QVERIFY(d.options && !d.options->debug && !d.options->port);
        QCOMPARE(d.options->log_level, QStringLiteral("INFO"));
        // The "--port=VALUE" form is accepted as well as a separate value.
        QVERIFY(parse_startup_arguments("kiv-uploader", {"--port=COM3"}).options->port == QStringLiteral("COM3"));
    }

    // Books and folders after the options are queued as if dropped: each as
    // an absolute path, since a window that runs already (in another
    // folder) may be the one that takes them.
    void books_on_the_command_line() {
        const QString here = QDir::currentPath();
        const auto p = parse_startup_arguments(
            "kiv-uploader", {"--port", "/dev/ttyACM0", "a.epub", "/srv/books/", "../shelf/b c.epub", "--", "-odd.epub"});
        QVERIFY(p.options);
        QCOMPARE(*p.options->port, QStringLiteral("/dev/ttyACM0"));
        QCOMPARE(p.options->books, (QStringList{here + "/a.epub", "/srv/books", QDir::cleanPath(here + "/../shelf/b c.epub"),
                                                here + "/-odd.epub"}));
        QVERIFY(!p.options->no_update_check);
        QVERIFY(parse_startup_arguments("kiv-uploader", {}).options->books.isEmpty());
        QVERIFY(parse_startup_arguments("kiv-uploader", {"--no-update-check"}).options->no_update_check);
    }

    void bad_command_lines_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown option") << QStringList{"--verbose"} << "unrecognized arguments: --verbose";
        QTest::newRow("missing value") << QStringList{"--port"} << "argument --port: expected one argument";
        // The message names 'LOUD', because the value is upper-cased before the choice is checked.
        QTest::newRow("bad level") << QStringList{"--log-level", "loud"} << "invalid choice: 'LOUD'";
        // A flag that takes no value is refused when given one through "=".
        QTest::newRow("flag with a value") << QStringList{"--no-update-check=yes"} << "ignored explicit argument 'yes'";
    }
    void bad_command_lines() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        // Each bad line gives no options, status 2 and the output meant for standard error,
        // beginning with the usage line.
        const auto p = parse_startup_arguments("kiv-uploader", args);
        QVERIFY(!p.options);
        QCOMPARE(p.exit_code, 2);
        QVERIFY(p.to_stderr);
        QVERIFY(p.output.startsWith(QStringLiteral("usage: kiv-uploader [-h] [--debug] [--port PORT]")));
        QVERIFY2(p.output.contains(error), qPrintable(p.output));
    }

    void help_lists_every_option() {
        // Help is not an error: no options are returned, and the status is 0.
        const auto p = parse_startup_arguments("kiv-uploader", {"--help"});
        QVERIFY(!p.options);
        QCOMPARE(p.exit_code, 0);
        for (const char *text : {"Kiv Reader EPUB Uploader", "Enable debug mode", "Override serial port to connect to",
                                 "Set the log level", "{DEBUG,INFO,WARNING,ERROR,CRITICAL}", "[BOOK|FOLDER ...]",
                                 "--no-update-check", "queued as if dropped"})
            QVERIFY2(p.output.contains(QString::fromLatin1(text)), text);
    }

    // The real executable: a bad command line ends with status 2 and the usage
    // on standard error, before any log file exists.
    void executable_rejects_bad_level() {
        QTemporaryDir home;
        QProcess proc;
        auto env = QProcessEnvironment::systemEnvironment();
        // HOME points to an empty temporary folder, so the last check can see whether the program
        // made its data folder there.
        env.insert("HOME", home.path());
        proc.setProcessEnvironment(env);
        proc.start(kiv::testsupport::bin_executable(QStringLiteral("kiv-uploader")), {"--log-level", "chatty"});
        QVERIFY(proc.waitForFinished(30000));
        QCOMPARE(proc.exitCode(), 2);
        QVERIFY(proc.readAllStandardError().startsWith("usage: "));
        QVERIFY(!QDir(home.filePath(".kiv_reader_uploader")).exists());
    }

    void app_data_paths() {
        // The data folder is the home folder with ".kiv_reader_uploader" appended, and the log
        // file sits directly inside it.
        QCOMPARE(app_data_dir("/home/ann"), QStringLiteral("/home/ann/.kiv_reader_uploader"));
        QCOMPARE(log_file_path_in("/home/ann/.kiv_reader_uploader"),
                 QStringLiteral("/home/ann/.kiv_reader_uploader/kiv_reader_uploader.log"));
    }

    void resource_path_forms_agree() {
        // The list form and the slash-joined form must give the same absolute path, and that path
        // must point to a real folder.
        const QString a = resource_path(QStringList{"assets", "glasses-firmware"});
        QCOMPARE(a, resource_path(QStringLiteral("assets/glasses-firmware")));
        QVERIFY(QDir::isAbsolutePath(a));
        QVERIFY(QFileInfo(resource_path("assets")).isDir());
    }

    void sha256_of_files() {
        QTemporaryDir dir;
        QFile empty(dir.filePath("empty"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        // A file with no bytes must give the digest of empty input.
        QCOMPARE(calculate_sha256(empty.fileName()),
                 QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        QFile big(dir.filePath("big"));
        QVERIFY(big.open(QIODevice::WriteOnly));
        QByteArray data(10000, 'q');  // more than one 4096-byte piece
        big.write(data);
        big.close();
        // For a file read in several pieces, the expected value is the digest that Qt computes
        // over the whole data in one call.
        QCOMPARE(calculate_sha256(big.fileName()),
                 QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex()));
        // A missing file raises std::runtime_error instead of returning a digest.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, calculate_sha256(dir.filePath("absent")));
    }

    void platform_tests_on_linux() {
        QVERIFY(!is_platform_mac());
        QVERIFY(!is_platform_windows());
        QVERIFY(is_development_run());  // tests run from the build tree
    }
};

// The tests run under a core application, so no display is needed.
QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
