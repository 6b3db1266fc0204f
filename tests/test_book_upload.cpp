// One book's upload through the queue against the device simulator on a
// pseudo-terminal: every result message, the free-space rule, the restart
// after a success only, what reaches the device, and no temporary file left
// behind.
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "src/client/client.h"
#include "src/epub/process.h"
#include "src/upload/transfer.h"
#include "src/upload/upload_words.h"
#include "tests/support/book_fixture.h"
#include "tests/support/epub_fixture.h"
#include "tests/support/one_book.h"
#include "tests/support/sim_process.h"

using namespace kiv;
using namespace kiv::testsupport;

namespace {

// A client on its own thread, as the application runs it.
class ClientOnThread {
public:
    // The client is moved to the worker thread before that thread starts, and Client::start is
    // tied to QThread::started, so start runs on the worker thread rather than on the test's
    // thread.
    explicit ClientOnThread(const QString &port) : client(port) {
        client.moveToThread(&thread);
        QObject::connect(&thread, &QThread::started, &client, &Client::start);
        thread.start();
    }
    // The client is stopped first, waiting at most 3000 ms on the future that stop returns, while
    // its thread still runs. Only then is the thread's event loop quit and the thread joined,
    // waiting at most 10000 ms.
    ~ClientOnThread() {
        wait_for_future(client.stop(true), 3000);
        thread.quit();
        thread.wait(10000);
    }
    // Read from the test's thread by the QTRY macros, which poll it until it holds or the timeout
    // runs out.
    bool connected() const { return client.state() == ClientState::State::CONNECTED; }

    Client client;
    QThread thread;
};

// Counts whole lines only: in "GONE\nX\nGONE" the line "GONE" counts 2, while "GONE " or "GONE\r"
// would not count at all.
int count_lines(const QString &text, const QString &line) {
    return text.split(QLatin1Char('\n')).count(line);
}

// The record without its identifiers and dates, which every preparation makes anew.
QByteArray record_without_identity(QByteArray json) {
    // UUIDs are matched in lower-case hex only, in 8-4-4-4-12 groups. Dates are matched as date
    // and time with an optional six-digit fraction; any time-zone suffix is left in place. UUIDs
    // are replaced before dates.
    static const QRegularExpression uuid(QStringLiteral("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"));
    static const QRegularExpression date(QStringLiteral("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?"));
    // Latin-1 maps each byte to one character and back, so bytes the patterns do not touch come
    // out unchanged.
    QString text = QString::fromLatin1(json);
    text.replace(uuid, QStringLiteral("UUID")).replace(date, QStringLiteral("DATE"));
    return text.toLatin1();
}

// A file that cannot be opened reads as an empty array, so a later comparison fails on content
// rather than stopping here.
QByteArray read_all(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// All tests share one temporary root: books are written under books_, and the process's temporary
// folder points at scratch_ for the whole run.
class TestBookUpload : public QObject {
    Q_OBJECT

    QTemporaryDir root_;
    // Every simulator's own folder also lives here, which is why temporary_files takes a list of
    // names to skip.
    QString scratch_;  // the process's temporary folder during the tests
    // Fixture books are written here. Rows of messages reuse the same name, book.epub.
    QString books_;

    // Entries of the temporary folder that are not the simulators' own folders.
    QStringList temporary_files(const QStringList &ignore) const {
        // Hidden entries are listed too, so a dot-file left behind by the upload still counts as
        // left over.
        QStringList left;
        for (const QString &name : QDir(scratch_).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            if (!ignore.contains(name)) left << name;
        return left;
    }

private slots:
    void initTestCase() {
        QVERIFY(root_.isValid());
        scratch_ = root_.filePath(QStringLiteral("tmp"));
        books_ = root_.filePath(QStringLiteral("books"));
        QVERIFY(QDir().mkpath(scratch_) && QDir().mkpath(books_));
        // Set before any thread runs: every temporary file of the upload lands here.
        qputenv("TMPDIR", scratch_.toLocal8Bit());
        // QDir::tempPath reads TMPDIR on Unix. This checks that the new value is in effect before
        // any test relies on it.
        QCOMPARE(QDir::tempPath(), scratch_);
    }

    // With a 250000-byte reserve, a size fits when size plus reserve is at most the free space.
    // For example, 1000000 + 250000 = 1250000 fits, and one byte more does not. The simulator rows
    // imply that "SIMULATOR" reads as 1000000000. Anything other than a non-negative integer
    // within qint64, or the upper-case word, is unreadable.
    void free_space_rule_data() {
        QTest::addColumn<QString>("free_space");
        QTest::addColumn<qint64>("upload_size");
        QTest::addColumn<int>("expected");  // -1 unreadable, 0 too large, 1 fits
        QTest::newRow("fits exactly") << "1250000" << qint64(1000000) << 1;
        QTest::newRow("one byte over") << "1250000" << qint64(1000001) << 0;
        QTest::newRow("simulator largest") << "SIMULATOR" << qint64(999750000) << 1;
        QTest::newRow("simulator over") << "SIMULATOR" << qint64(999750001) << 0;
        QTest::newRow("below reserve") << "200000" << qint64(0) << 0;
        QTest::newRow("exactly reserve, empty") << "250000" << qint64(0) << 1;
        QTest::newRow("zero free") << "0" << qint64(1) << 0;
        QTest::newRow("words") << "plenty" << qint64(1) << -1;
        QTest::newRow("negative") << "-5" << qint64(1) << -1;
        QTest::newRow("fraction") << "1.5" << qint64(1) << -1;
        QTest::newRow("empty") << "" << qint64(1) << -1;
        QTest::newRow("lower-case simulator") << "simulator" << qint64(1) << -1;
        // Twenty-three digits exceed the largest qint64, so the text is refused rather than
        // wrapped around.
        QTest::newRow("too many digits") << "99999999999999999999999" << qint64(1) << -1;
    }
    // upload_fits is only asked when parsing gave a value; an unreadable row only checks that
    // parsing returned nothing.
    void free_space_rule() {
        QFETCH(QString, free_space);
        QFETCH(qint64, upload_size);
        QFETCH(int, expected);
        const auto parsed = parse_free_space(free_space);
        QCOMPARE(parsed.has_value(), expected >= 0);
        if (parsed) QCOMPARE(upload_fits(upload_size, *parsed), expected == 1);
    }

    // Both the chosen file and what is sent (record and rewritten book) must
    // fit; the reason names both sizes and the free space in MB.
    void room_for_both_sizes_data() {
        // Free space is 1250000 bytes in every row. The need is the larger of the two sizes, not
        // their sum: the "both fit exactly" row needs 1000000 bytes, not 2000000.
        QTest::addColumn<qint64>("chosen");
        QTest::addColumn<qint64>("sent");
        QTest::addColumn<QString>("reason");  // empty: it fits
        QTest::newRow("both fit exactly") << qint64(1000000) << qint64(1000000) << QString();
        // The larger size, 1000001, rounds up to 1.01 MB and is reported as needed. The chosen
        // file's 900000 shows as 0.90 MB.
        QTest::newRow("rewrite larger") << qint64(900000) << qint64(1000001)
                                        << "device full: 1.01 MB needed, 1.25 MB free, 0.25 MB always kept in reserve; "
                                           "the chosen file: 0.90 MB, as sent: 1.01 MB";
        QTest::newRow("file larger") << qint64(1100000) << qint64(400000)
                                     << "device full: 1.10 MB needed, 1.25 MB free, 0.25 MB always kept in reserve; "
                                        "the chosen file: 1.10 MB, as sent: 0.40 MB";
    }
    void room_for_both_sizes() {
        QFETCH(qint64, chosen);
        QFETCH(qint64, sent);
        QFETCH(QString, reason);
        // room_shortfall gives no value when both sizes fit, and the empty QString then matches
        // the row's empty reason.
        const auto shortfall = room_shortfall(chosen, sent, 1250000);
        QCOMPARE(shortfall ? cause_text(*shortfall) : QString(), reason);
    }

    // The words of the results no simulator run below reaches: each one
    // line, its cause after the message unless the message says it.
    void words_of_results_data() {
        // outcome and cause are carried as int so QTest can store them in columns, and they are
        // cast back in words_of_results.
        QTest::addColumn<int>("outcome");
        QTest::addColumn<int>("cause");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<bool>("device_gone");
        QTest::addColumn<QString>("line");  // message_with_reason
        QTest::addColumn<QString>("reason");
        const auto failed = int(Outcome::Failed);
        // The folder passed to UploadReason::at reappears in this reason's text.
        QTest::newRow("no temporary file")
            << failed << int(Cause::NoTemporaryFile) << QString() << false
            << "Error: Could not prepare book. (no temporary file could be made in /scratch)"
            << "no temporary file could be made in /scratch";
        QTest::newRow("prepared files unreadable")
            << failed << int(Cause::PreparedFilesUnreadable) << QString() << false
            << "Error: Could not prepare book. (the prepared files could not be opened)"
            << "the prepared files could not be opened";
        QTest::newRow("transfer refused") << failed << int(Cause::TransferNotConnected) << QString() << false
                                          << "Error: Failed to upload file. (the Kiv Reader is not connected)"
                                          << "the Kiv Reader is not connected";
        QTest::newRow("transfer silent")
            << failed << int(Cause::TransferSilent) << QString() << false
            << "Error: Failed to upload file. (the Kiv Reader's connection stopped answering during the transfer)"
            << "the Kiv Reader's connection stopped answering during the transfer";
        QTest::newRow("not confirmed") << failed << int(Cause::TransferNotConfirmed) << QString() << false
                                       << "Error: Failed to upload file. (the Kiv Reader did not confirm the transfer)"
                                       << "the Kiv Reader did not confirm the transfer";
        // device_gone adds ", and it did not come back" after the detail, inside the parentheses.
        QTest::newRow("cut, and gone")
            << failed << int(Cause::TransferFailed) << "the Kiv Reader stopped taking data" << true
            << "Error: Failed to upload file. (the Kiv Reader stopped taking data, and it did not come back)"
            << "the Kiv Reader stopped taking data, and it did not come back";
        // For an unreadable file the message names the path and then the detail, without
        // parentheses.
        QTest::newRow("unreadable file") << failed << int(Cause::FileUnreadable) << "Permission denied" << false
                                         << "Error: Could not read file /scratch/a.epub. Permission denied"
                                         << "Permission denied";
        // Only a failure has a reason.
        QTest::newRow("cut, sent again") << int(Outcome::Resending) << int(Cause::TransferFailed)
                                         << "the Kiv Reader was disconnected during the transfer" << false
                                         << "Waiting for the Kiv Reader to come back" << QString();
        QTest::newRow("cancelled") << int(Outcome::Cancelled) << int(Cause::None) << QString() << false << "Cancelled"
                                   << QString();
        QTest::newRow("sent") << int(Outcome::Sent) << int(Cause::None) << QString() << false << "Success!" << QString();
    }
    void words_of_results() {
        QFETCH(int, outcome);
        QFETCH(int, cause);
        QFETCH(QString, detail);
        QFETCH(bool, device_gone);
        QFETCH(QString, line);
        QFETCH(QString, reason);
        // The result is built by hand, so each cause's wording can be checked without a device.
        UploadResult result;
        result.outcome = Outcome(outcome);
        result.reason = UploadReason::at(Cause(cause), QStringLiteral("/scratch"), detail);
        // Only this cause's message names a file, so only it gets a path.
        if (result.reason.cause == Cause::FileUnreadable) result.reason.path = QStringLiteral("/scratch/a.epub");
        result.reason.device_gone = device_gone;
        QCOMPARE(message_with_reason(result), line);
        QCOMPARE(reason_text(result), reason);
    }

    // A book whose gradient pictures grow when rewritten: with room for the
    // chosen file but not for what would be sent, it is refused before
    // anything goes, with both sizes in the reason; with room for both, it goes.
    void free_space_counts_what_is_sent() {
        // The fixture's pictures grow when rewritten. The book is prepared here on its own, only
        // to learn how many bytes the upload will send.
        const QString path = QDir(books_).filePath(QStringLiteral("growing.epub"));
        QVERIFY(write_growing_epub(path, 40));
        const QString out_epub = root_.filePath(QStringLiteral("growing-out.epub"));
        const QString out_json = root_.filePath(QStringLiteral("growing-out.json"));
        QVERIFY(prepare_book(path, out_epub, out_json).ok());
        const qint64 chosen = QFileInfo(path).size();
        const qint64 sent = QFileInfo(out_epub).size() + QFileInfo(out_json).size();
        // A gap of more than 2000 bytes puts the halfway free value used below more than 1000
        // bytes from each size. That room holds the chosen file but not what is sent.
        QVERIFY2(sent > chosen + 2000, qPrintable(QStringLiteral("%1 -> %2").arg(chosen).arg(sent)));
        // MB of 1000000 bytes, rounded up to hundredths.
        const auto mb = [](qint64 bytes) {
            // Rounds up to hundredths of a megabyte. For example, 1000001 bytes become (1000001 +
            // 9999) / 10000 = 101 hundredths, shown as "1.01 MB", and 50000 bytes become "0.05
            // MB".
            const qint64 hundredths = (bytes + 9999) / 10000;
            return QStringLiteral("%1.%2 MB").arg(hundredths / 100).arg(hundredths % 100, 2, 10, QLatin1Char('0'));
        };

        for (const bool room : {false, true}) {
            // With room, the free space is the reserve plus what is sent plus 1000 spare bytes.
            // Without room, it is the reserve plus the midpoint of the two sizes.
            const qint64 free = kFreeSpaceReserve + (room ? sent + 1000 : (chosen + sent) / 2);
            SimProcess sim({QStringLiteral("--free-space"), QString::number(free)});
            QVERIFY(sim.start());
            // The simulator's folder sits in the temporary folder, so it is not counted as a
            // left-over file.
            const QStringList ignore{QFileInfo(sim.dir()).fileName()};
            ClientOnThread device(sim.link());
            QTRY_VERIFY_WITH_TIMEOUT(device.connected(), 15000);
            const UploadResult result = upload_one_book(device.client, path).book.result;
            if (room) {
                QCOMPARE(result.outcome, Outcome::Sent);
                QCOMPARE(message_text(result), QStringLiteral("Success!"));
                // The simulator checks a book only after it arrives, so its count is polled for up
                // to 5000 ms.
                QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
                QCOMPARE(sim.violations(), QStringList());
            } else {
                QCOMPARE(result.outcome, Outcome::Failed);
                QCOMPARE(result.reason.cause, Cause::DeviceFull);
                QCOMPARE(message_text(result), QStringLiteral("Error: Not enough space on device to upload file."));
                const QString reason = reason_text(result);
                QVERIFY2(reason.startsWith(QStringLiteral("device full: ") + mb(sent) + QStringLiteral(" needed, ")) &&
                             reason.endsWith(QStringLiteral("; the chosen file: ") + mb(chosen) +
                                             QStringLiteral(", as sent: ") + mb(sent)),
                         qPrintable(reason));
                // No "BOOK " in the simulator's output means the refusal came before any of the
                // book was sent.
                QVERIFY(!sim.output().contains(QStringLiteral("BOOK ")));
            }
            // Left-over temporary files are checked after both a refusal and a success.
            QCOMPARE(temporary_files(ignore), QStringList());
        }
    }

    // One whole run per row, each against a fresh simulator. Every failure
    // gives its cause after the message, in parentheses, unless the message
    // says it already.
    void messages_data() {
        // The word BOOK in an expected message stands for the book's path, which messages
        // substitutes once the path is known.
        QTest::addColumn<QString>("book");        // fixture kind
        QTest::addColumn<QStringList>("sim_args");
        QTest::addColumn<QString>("expected");    // exact message, or a prefix ending in "..."
        const QString fine = QStringLiteral("small");
        QTest::newRow("success") << fine << QStringList{} << "Success!";
        QTest::newRow("missing path") << "missing" << QStringList{} << "Error: File BOOK does not exist.";
        QTest::newRow("folder") << "folder" << QStringList{}
                                << "Error: File BOOK does not exist. (it is a folder, not a file)";
#ifdef Q_OS_LINUX
        // Opens fine but reading its first byte fails, even for root.
        QTest::newRow("unreadable") << "unreadable" << QStringList{}
                                    << "Error: Could not read file /proc/self/mem. Input/output error";
#endif
        // These rows leave the book unreadable as an EPUB in different ways, and each gives its
        // own cause.
        QTest::newRow("not an epub") << "text" << QStringList{} << "Error: Could not read EPUB file (not a ZIP archive)";
        QTest::newRow("empty file") << "empty" << QStringList{}
                                    << "Error: Could not read EPUB file (not a ZIP archive: the file is empty)";
        QTest::newRow("truncated") << "truncated" << QStringList{}
                                   << "Error: Could not read EPUB file (damaged archive: the file is incomplete...";
        QTest::newRow("no container") << "no container" << QStringList{}
                                      << "Error: Could not read EPUB file (not an EPUB: no META-INF/container.xml)";
        // Passing true to write_small_epub yields a picture that the preparation cannot handle.
        QTest::newRow("broken picture") << "broken" << QStringList{}
                                        << "Error: Could not prepare book. (Picture images/pic.png...";
        QTest::newRow("empty device info")
            << fine << QStringList{"--answer", "DEVICE_INFO="}
            << "Error: Failed to get device info. (the Kiv Reader did not answer with its device information)";
        QTest::newRow("no FREE_SPACE") << fine << QStringList{"--answer", "DEVICE_INFO=MODEL,KIV;VERSION,2.0"}
                                       << "Error: Failed to get device info. (the Kiv Reader did not report its free space)";
        QTest::newRow("unreadable FREE_SPACE")
            << fine << QStringList{"--free-space", "lots"}
            << "Error: Failed to get device info. (the Kiv Reader reported an unreadable free space)";
        QTest::newRow("device info never answered") << fine << QStringList{"--no-ack", "DEVICE_INFO"}
                                                    << "Error: Failed to get device info. (the Kiv Reader did not answer...";
        QTest::newRow("fits exactly") << "size:1000000" << QStringList{"--free-space", "1250000"} << "Success!";
        // Sizes in MB of 1000000 bytes: the need rounded up, the room down.
        QTest::newRow("one byte too large")
            << "size:1000001" << QStringList{"--free-space", "1250000"}
            << "Error: Not enough space on device to upload file. (device full: 1.01 MB needed, 1.25 MB free, "
               "0.25 MB always kept in reserve; the chosen file: 1.01 MB, as sent: ...";
        // A free space of 249999 rounds down to 0.24 MB. That is below the 0.25 MB reserve, so
        // even a 50000-byte book does not fit.
        QTest::newRow("free space below reserve")
            << "size:50000" << QStringList{"--free-space", "249999"}
            << "Error: Not enough space on device to upload file. (device full: 0.05 MB needed, 0.24 MB free, "
               "0.25 MB always kept in reserve; the chosen file: 0.05 MB, as sent: ...";
        QTest::newRow("transfer not acknowledged") << fine << QStringList{"--no-ack", "TRANSFER BOOK"}
                                                   << "Error: Failed to upload file. (the Kiv Reader did not answer)";
        QTest::newRow("book not stored") << fine << QStringList{"--store-fails"}
                                         << "Error: Failed to upload file. (the Kiv Reader said \"could not store the book\")";
        QTest::newRow("disconnected") << "long" << QStringList{"--unplug-after", "100000", "--replug-ms", "600000"}
                                      << "Error: Failed to upload file. (the Kiv Reader was disconnected during the transfer)";
        // "no-device" is not a simulator argument. messages recognises it and starts the simulator
        // with no arguments.
        QTest::newRow("not connected") << fine << QStringList{"no-device"}
                                       << "Error: Failed to get device info. (the Kiv Reader is not connected)";
    }
    void messages() {
        QFETCH(QString, book);
        QFETCH(QStringList, sim_args);
        QFETCH(QString, expected);

        QString path = QDir(books_).filePath(QStringLiteral("book.epub"));
        // Every row writes book.epub again, so the previous row's file is removed first.
        QFile::remove(path);
        if (book == QLatin1String("small")) {
            QVERIFY(write_small_epub(path, QStringLiteral("A Small Book"), QStringLiteral("Ann Author")));
        } else if (book == QLatin1String("broken")) {
            QVERIFY(write_small_epub(path, QStringLiteral("Broken"), QStringLiteral("Ann Author"), 0, true));
        } else if (book.startsWith(QLatin1String("size:"))) {
            QVERIFY(write_epub_of_size(path, book.mid(5).toLongLong()));
        } else if (book == QLatin1String("text")) {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("Just some words, not a book.\n");
        } else if (book == QLatin1String("long")) {
            QVERIFY(write_long_epub(path, QStringLiteral("A Long Book"), QStringLiteral("Ann Author"), 300000));
        } else if (book == QLatin1String("empty")) {
            // Opening for writing creates or truncates the file, leaving zero bytes.
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        } else if (book == QLatin1String("truncated")) {
            // A download cut short: the archive's first part, without its end.
            QVERIFY(write_epub_of_size(path, 200000));
            // Cutting the 200000-byte archive to 120000 bytes keeps its start and drops its end.
            QFile f(path);
            QVERIFY(f.resize(120000));
        } else if (book == QLatin1String("no container")) {
            QVERIFY(write_zip(path, {{QStringLiteral("mimetype"), "application/epub+zip"},
                                     {QStringLiteral("OEBPS/chapter.xhtml"), "<html/>"}}));
        } else if (book == QLatin1String("missing")) {
            // Rows that need no file point path elsewhere instead of writing one.
            path = QDir(books_).filePath(QStringLiteral("nowhere.epub"));
        } else if (book == QLatin1String("folder")) {
            path = books_;
        } else if (book == QLatin1String("unreadable")) {
            path = QStringLiteral("/proc/self/mem");
        }
        // Substituted after path has its final value, so the missing, folder and unreadable rows
        // name the path actually tried.
        expected.replace(QLatin1String("BOOK"), path);

        const bool no_device = sim_args == QStringList{"no-device"};
        // A simulator is started even without a device: its folder holds the absent port, and its
        // store is still read below.
        SimProcess sim(no_device ? QStringList{} : sim_args);
        QVERIFY(sim.start());
        const QStringList ignore{QFileInfo(sim.dir()).fileName()};
        // Without a device the client keeps trying a port that does not exist.
        ClientOnThread device(no_device ? sim.dir() + QStringLiteral("/absent") : sim.link());
        // Without a device there is nothing to wait for; the upload is expected to fail while
        // still unconnected.
        if (!no_device) QTRY_VERIFY_WITH_TIMEOUT(device.connected(), 15000);

        const OneBook run = upload_one_book(device.client, path);
        // Each run here must produce a summary, since its text and restarted flag are checked.
        QVERIFY(run.summary);
        const bool success = run.book.result.outcome == Outcome::Sent;
        QCOMPARE(run.book.state, success ? BookState::Done : BookState::Failed);
        QCOMPARE(run.summary->text(), success ? QStringLiteral("1 book: 1 sent")
                                              : QStringLiteral("1 book: 0 sent, 1 failed (%1)").arg(run.book.name()));
        // The device is asked to restart after a book that arrived, and only then.
        QCOMPARE(run.summary->restarted, success);
        const QString message = message_with_reason(run.book.result);
        // A row ending in "..." is compared as a prefix, with the three dots removed; every other
        // row must match exactly.
        if (expected.endsWith(QLatin1String("...")))
            QVERIFY2(message.startsWith(expected.chopped(3)), qPrintable(message));
        else
            QCOMPARE(message, expected);
        QStringList left = temporary_files(ignore);
        // Without a device the client asks for access to the absent port over
        // and over; the script of a request under way is its own, not the upload's.
        if (no_device) left = left.filter(QRegularExpression(QStringLiteral("^(?!kiv-pkexec-)")));
        QCOMPARE(left, QStringList());

        const QStringList stored = QDir(sim.store()).entryList(QDir::Files);
        if (success) {
            // A successful upload stores two files: the record and the book, as
            // device_gets_the_prepared_book shows.
            QCOMPARE(stored.size(), 2);
            QCOMPARE(run.book.result.bytes_sent, run.book.result.bytes_to_send);
            // The simulator read the book as the device does and found no fault.
            QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
            QCOMPARE(sim.violations(), QStringList());
            // Exactly one restart: the port goes away once and comes back.
            QVERIFY(sim.wait_for_output(QStringLiteral("GONE"), 10000));
            QTRY_COMPARE_WITH_TIMEOUT(count_lines(sim.output(), QStringLiteral("GONE")), 1, 10000);
            QTRY_VERIFY_WITH_TIMEOUT(device.connected(), 15000);
            QCOMPARE(count_lines(sim.output(), QStringLiteral("GONE")), 1);
        } else if (!no_device && !sim_args.contains(QStringLiteral("--unplug-after"))) {
            // A failed book may leave no .epub in the device's store.
            QVERIFY(!stored.contains(QRegularExpression(QStringLiteral("\\.epub$"))));
            // No restart was asked for: an operation queued now still finds the
            // link up, and the port never went away.
            QTRY_VERIFY_WITH_TIMEOUT(device.connected(), 20000);
            // A version request after the failure must get an answer, which shows the link still
            // works.
            const auto ping = device.client.commands().get_version();
            QVERIFY(wait_for_future(ping, 10000));
            QVERIFY(future_value(ping).has_value());
            QCOMPARE(count_lines(sim.output(), QStringLiteral("GONE")), 0);
        }
    }

    // What the device stores is what the preparation alone makes.
    void device_gets_the_prepared_book() {
        const QString path = QDir(books_).filePath(QStringLiteral("store-check.epub"));
        // The title has an accented letter, so that its escaping in the stored record can be
        // checked.
        QVERIFY(write_small_epub(path, QStringLiteral("Les Mis\u00e9rables"), QStringLiteral("Victor")));
        const QString out_epub = root_.filePath(QStringLiteral("prepared.epub"));
        const QString out_json = root_.filePath(QStringLiteral("prepared.json"));
        // A separate preparation of the same book serves as the reference for what the device
        // should hold.
        QVERIFY(prepare_book(path, out_epub, out_json).ok());

        SimProcess sim;
        QVERIFY(sim.start());
        ClientOnThread device(sim.link());
        QTRY_VERIFY_WITH_TIMEOUT(device.connected(), 15000);
        const UploadResult result = upload_one_book(device.client, path).book.result;
        QCOMPARE(message_text(result), QStringLiteral("Success!"));
        QTRY_COMPARE_WITH_TIMEOUT(sim.books_checked(), 1, 5000);
        QCOMPARE(sim.violations(), QStringList());

        const QStringList records = QDir(sim.store()).entryList({QStringLiteral("*.json")}, QDir::Files);
        QCOMPARE(records.size(), 1);
        // The record's base name is taken as the book's identifier, and the stored EPUB is looked
        // up under the same name.
        const QString uuid = QFileInfo(records.first()).completeBaseName();
        const QByteArray record = read_all(QDir(sim.store()).filePath(records.first()));
        const QByteArray epub = read_all(QDir(sim.store()).filePath(uuid + QStringLiteral(".epub")));
        QVERIFY(record.contains("\"uuid\": \"" + uuid.toLatin1() + "\""));
        QVERIFY(record.contains("\"name\": \"" + uuid.toLatin1() + ".epub\""));
        QVERIFY(record.contains("Les Mis\\u00e9rables"));
        // Each preparation makes new identifiers and dates, so those are masked before the records
        // are compared.
        QCOMPARE(record_without_identity(record), record_without_identity(read_all(out_json)));
        // The stored EPUB must match the separate preparation byte for byte, so rewriting the same
        // book twice gives the same bytes.
        QCOMPARE(epub, read_all(out_epub));

        // The record describes the EPUB that arrived, not the file that was
        // chosen: size and digest recomputed here from the bytes received.
        const QJsonObject file = QJsonDocument::fromJson(record).object().value("files").toArray().at(0).toObject();
        // toInteger(-1) gives -1 when the field is missing, which can never equal a real size.
        QCOMPARE(file.value("size").toInteger(-1), qint64(epub.size()));
        const QString arrived_digest = QString::fromLatin1(QCryptographicHash::hash(epub, QCryptographicHash::Sha256).toHex());
        QCOMPARE(file.value("sha_hash").toString(), arrived_digest);
        // The digest of the chosen file differs, so the record cannot have been computed from the
        // file before rewriting.
        QVERIFY(arrived_digest != QCryptographicHash::hash(read_all(path), QCryptographicHash::Sha256).toHex());
    }
};

// The test runs with a core application and no GUI, giving the client's thread and the QTRY macros
// an event loop.
QTEST_GUILESS_MAIN(TestBookUpload)
#include "test_book_upload.moc"
