// The app data folder is this user's alone: made 0700 (an existing one
// narrowed), its log and history 0600 and never opened through a link. A
// folder, log or history planted as a link to a file elsewhere leaves that
// file as it was; a folder that is a link or another user's is not used, one
// line says so, and the program goes on without its log file and history.
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include "src/history/upload_history.h"
#include "src/logging_config/logging_config.h"
#include "tests/support/sim_process.h"

using namespace kiv;

namespace {

// Another user (nobody) for the cases that need one.
constexpr uid_t kOtherUser = 65534;

unsigned mode_of(const QString &path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool write_file(const QString &path, const QByteArray &bytes, unsigned mode) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return false;
    f.close();
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QByteArray read_file(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
}

HistoryEntry entry() {
    HistoryEntry e;
    e.time = QDateTime::currentDateTimeUtc();
    e.device = QStringLiteral("KIV1");
    e.file_name = QStringLiteral("private.epub");
    e.file_sha256 = QString(64, QLatin1Char('c'));
    e.title = QStringLiteral("What I read");
    e.sent = true;
    return e;
}

// Everything in a folder, with its content and mode, to see that nothing
// there changed.
QStringList snapshot(const QString &folder) {
    QStringList out;
    for (const QFileInfo &info : QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        out << QStringLiteral("%1 %2 %3").arg(info.fileName()).arg(mode_of(info.filePath()), 0, 8)
                   .arg(QString::fromLatin1(read_file(info.filePath()).toHex()));
    return out;
}

}  // namespace

class TestPrivateData : public QObject {
    Q_OBJECT
    QTemporaryDir tmp;

    QString home(const QString &name) const { return tmp.filePath(name); }
    static QString data_of(const QString &home) { return home + QStringLiteral("/.kiv_reader_uploader"); }
    static QString log_of(const QString &home) { return data_of(home) + QStringLiteral("/kiv_reader_uploader.log"); }
    static QString history_of(const QString &home) { return data_of(home) + QStringLiteral("/upload_history.sqlite"); }

    // kiv-book history with this home: its status and standard error.
    static std::pair<int, QString> kiv_book_history(const QString &home) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        p.setProcessEnvironment(env);
        p.start(testsupport::bin_executable(QStringLiteral("kiv-book")), {QStringLiteral("history")});
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit) return {-1, QStringLiteral("<no normal end>")};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardError())};
    }

private slots:
    // A first start makes the folder 0700 and the files 0600; a later start
    // narrows a folder and files that others could read.
    void modes_after_start() {
        const QString fresh = home("fresh");
        setup_logging(log_of(fresh), QStringLiteral("INFO"));
        get_logger("src.test")->info("first line");
        QCOMPARE(UploadHistory(history_of(fresh)).add(entry()), QString());
        QCOMPARE(mode_of(data_of(fresh)), 0700u);
        QCOMPARE(mode_of(log_of(fresh)), 0600u);
        QCOMPARE(mode_of(history_of(fresh)), 0600u);

        QVERIFY(::chmod(QFile::encodeName(data_of(fresh)).constData(), 0755) == 0);
        for (const QString &file : {log_of(fresh), log_of(fresh) + ".1", history_of(fresh)}) {
            if (!QFileInfo::exists(file)) QVERIFY(write_file(file, "older lines\n", 0644));
            QVERIFY(::chmod(QFile::encodeName(file).constData(), 0644) == 0);
        }
        setup_logging(log_of(fresh), QStringLiteral("INFO"));
        const UploadHistory history(history_of(fresh));  // as the window opens it at start
        QCOMPARE(mode_of(data_of(fresh)), 0700u);
        QCOMPARE(mode_of(log_of(fresh)), 0600u);
        QCOMPARE(mode_of(log_of(fresh) + ".1"), 0600u);
        QCOMPARE(mode_of(history_of(fresh)), 0600u);
        QCOMPARE(history.entries().entries.size(), 1);
    }

    // Links planted where the folder, the log or the history (or the file
    // SQLite keeps beside it) belongs: the file they lead to stays as it
    // was, nothing is made beside it, and the history says why it is
    // unavailable. The uploads themselves go on (the queue's part).
    void planted_links_are_not_followed_data() {
        QTest::addColumn<QString>("planted");  // which path becomes a link to the victim
        QTest::addColumn<QString>("history_error");  // empty: the history works
        QTest::newRow("folder") << "folder" << "symbolic link";
        QTest::newRow("log") << "log" << "";
        QTest::newRow("history") << "history" << "symbolic link";
        QTest::newRow("history journal") << "journal" << "symbolic link";
    }
    void planted_links_are_not_followed() {
        QFETCH(QString, planted);
        QFETCH(QString, history_error);
        const QString user = home(QStringLiteral("links-") + planted);
        const QString elsewhere = home(QStringLiteral("elsewhere-") + planted);
        QVERIFY(QDir().mkpath(user) && QDir().mkpath(elsewhere));
        const QString victim = elsewhere + "/victim.txt";
        QVERIFY(write_file(victim, "someone else's words\n", 0644));
        const QStringList before = snapshot(elsewhere);

        if (planted == "folder") {
            QVERIFY(QFile::link(victim, data_of(user)));
        } else {
            QVERIFY(QDir().mkpath(data_of(user)));
            const QString at = planted == "log"       ? log_of(user)
                               : planted == "history" ? history_of(user)
                                                      : history_of(user) + "-journal";
            QVERIFY(QFile::link(victim, at));
        }
        setup_logging(log_of(user), QStringLiteral("INFO"));
        get_logger("src.test")->warn("a line that must not reach the victim");
        flush_logging();
        const UploadHistory history(history_of(user));
        const QString added = history.add(entry());
        const UploadHistory::Lookup asked = history.find_sent(QStringLiteral("KIV1"), QString(64, QLatin1Char('c')));
        if (history_error.isEmpty()) {
            QCOMPARE(added, QString());
            QVERIFY(asked.ok && asked.entry);
        } else {
            QVERIFY2(added.contains(history_error), qPrintable(added));
            QVERIFY(!asked.ok);
        }
        QCOMPARE(snapshot(elsewhere), before);
        QCOMPARE(read_file(victim), QByteArray("someone else's words\n"));
        QCOMPARE(mode_of(victim), 0644u);
    }

    // The tools say in one line on standard error that the folder is not
    // used, and go on: here kiv-book history, which then says the history
    // is unavailable (its standard output stays empty).
    void refused_folder_is_said_in_one_line() {
        const QString user = home("linked-home");
        QVERIFY(QDir().mkpath(user) && QDir().mkpath(home("linked-target")));
        QVERIFY(QFile::link(home("linked-target"), data_of(user)));
        const auto [status, err] = kiv_book_history(user);
        QCOMPARE(status, 1);
        const QString said = QStringLiteral("src.logging_config - WARNING - The folder %1 cannot be used (it is a symbolic "
                                            "link): going on without the log file and the upload history\n")
                                 .arg(data_of(user));
        QVERIFY2(err.startsWith(said), qPrintable(err));
        QCOMPARE(err.count(QStringLiteral("cannot be used")), 2);  // this line, and the history's reason
        QVERIFY2(err.endsWith(QStringLiteral("Error: Upload history unavailable (the folder %1 cannot be used: it is a "
                                             "symbolic link).\n")
                                  .arg(data_of(user))),
                 qPrintable(err));
        QCOMPARE(QDir(home("linked-target")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    // A folder another user made (or was given) in the home: not used, not
    // written, not narrowed; the history says whose it is.
    void another_users_folder_is_refused() {
        if (::geteuid() != 0) QSKIP("cannot give a folder to another user without root; that case is not run");
        const QString user = home("planted-home");
        QVERIFY(QDir().mkpath(data_of(user)));
        QVERIFY(write_file(log_of(user), "their log\n", 0644));
        QVERIFY(::chown(QFile::encodeName(log_of(user)).constData(), kOtherUser, kOtherUser) == 0);
        QVERIFY(::chmod(QFile::encodeName(data_of(user)).constData(), 0777) == 0);
        QVERIFY(::chown(QFile::encodeName(data_of(user)).constData(), kOtherUser, kOtherUser) == 0);
        const QStringList before = snapshot(data_of(user));

        setup_logging(log_of(user), QStringLiteral("INFO"));
        get_logger("src.test")->warn("a line that must not reach their log");
        flush_logging();
        const QString added = UploadHistory(history_of(user)).add(entry());
        QVERIFY2(added.contains(QStringLiteral("it belongs to user %1").arg(kOtherUser)), qPrintable(added));
        QCOMPARE(snapshot(data_of(user)), before);
        QCOMPARE(mode_of(data_of(user)), 0777u);

        const auto [status, err] = kiv_book_history(user);
        QCOMPARE(status, 1);
        QVERIFY2(err.startsWith(QStringLiteral("src.logging_config - WARNING - The folder %1 cannot be used (it belongs "
                                               "to user %2): going on without the log file and the upload history\n")
                                    .arg(data_of(user))
                                    .arg(kOtherUser)),
                 qPrintable(err));
        QCOMPARE(snapshot(data_of(user)), before);
    }
};

QTEST_GUILESS_MAIN(TestPrivateData)
#include "test_private_data.moc"
