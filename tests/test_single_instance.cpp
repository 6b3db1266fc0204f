// One window per user, below the window: the private folder the socket lives
// in (never the shared temporary folder), the hand-over message as the
// running window checks it, two real instances on one socket (hand-over,
// raise only, a stale socket from a crash, hostile messages), and a socket
// of another user that is refused.
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "src/single_instance/hand_over.h"
#include "src/single_instance/private_folder.h"
#include "src/single_instance/single_instance.h"
#include "tests/support/marked_log.h"

using namespace kiv;

namespace {

// Another user (nobody) for the cases that need one.
constexpr unsigned kOtherUser = 65534;

QByteArray framed(const QByteArray &body) {
    QByteArray out("KIVU");
    char length[4];
    qToBigEndian<quint32>(quint32(body.size()), length);
    return out + QByteArray(length, 4) + body;
}

// A socket file that nobody serves, as a crashed window leaves it.
bool leave_stale_socket(const QString &path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(addr.sun_path, name.constData(), std::min<size_t>(name.size(), sizeof addr.sun_path - 1));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return ok && QFileInfo::exists(path);
}

// What a later start hands over, sent from this thread while the first
// instance's events run: the answer the raw peer got.
QByteArray send_raw(const QString &path, const QByteArray &bytes, int wait_ms = 3000) {
    QLocalSocket socket;
    socket.connectToServer(path);
    if (!socket.waitForConnected(2000)) return "no connection";
    socket.write(bytes);
    socket.flush();
    QByteArray answer;
    QDeadlineTimer deadline(wait_ms);
    while (!deadline.hasExpired() && socket.state() == QLocalSocket::ConnectedState) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        socket.waitForReadyRead(20);
        answer += socket.readAll();
    }
    return answer + socket.readAll();
}

}  // namespace

class TestSingleInstance : public QObject {
    Q_OBJECT
private slots:
    // Only a real folder of this user that nobody else may enter will do:
    // the runtime folder, or else a private folder of ours in the home.
    void private_folders() {
        QTemporaryDir tmp;
        const unsigned me = ::getuid();
        const QString good = tmp.filePath("good"), open_to_all = tmp.filePath("open"), link = tmp.filePath("link"),
                      file = tmp.filePath("file");
        QVERIFY(::mkdir(QFile::encodeName(good).constData(), 0700) == 0);
        QVERIFY(::mkdir(QFile::encodeName(open_to_all).constData(), 0700) == 0);
        QVERIFY(::chmod(QFile::encodeName(open_to_all).constData(), 0755) == 0);
        QVERIFY(QFile::link(good, link));
        QFile(file).open(QIODevice::WriteOnly);
        QVERIFY(check_private_folder(good, me).ok);
        QVERIFY(check_private_folder(open_to_all, me).problem.contains("others have rights on it (mode 755)"));
        QVERIFY(check_private_folder(link, me).problem.contains("symbolic link"));
        QVERIFY(check_private_folder(file, me).problem.contains("not a folder"));
        QVERIFY(check_private_folder(tmp.filePath("none"), me).problem.contains("No such file"));
        QVERIFY(check_private_folder(good, me + 1).problem.contains(QStringLiteral("belongs to user %1").arg(me)));

        // The runtime folder when private, else the folder of ours, made
        // private (or narrowed to this user when it was open to others).
        const QString ours = tmp.filePath("home/.kiv_reader_uploader");
        QCOMPARE(choose_runtime_folder(good, ours, me).path, good);
        const RuntimeFolder fallback = choose_runtime_folder(open_to_all, ours, me);
        QCOMPARE(fallback.path, ours);
        QVERIFY(fallback.problem.contains("is not private"));
        QVERIFY(check_private_folder(ours, me).ok);
        QVERIFY(::chmod(QFile::encodeName(ours).constData(), 0777) == 0);
        QCOMPARE(choose_runtime_folder(QString(), ours, me).path, ours);
        QVERIFY(check_private_folder(ours, me).ok);
        QCOMPARE(instance_socket_path("/run/user/1000", 1000), QStringLiteral("/run/user/1000/kiv-uploader-1000.socket"));

        // A link in its place, or another user's folder, is not used.
        QVERIFY(QDir(ours).removeRecursively());
        QVERIFY(QFile::link(good, ours));
        RuntimeFolder refused = choose_runtime_folder(QString(), ours, me);
        QVERIFY(refused.path.isEmpty());
        QVERIFY2(refused.problem.contains("symbolic link"), qPrintable(refused.problem));
        QVERIFY(QFile::remove(ours));
        if (::geteuid() != 0) QSKIP("cannot give a folder to another user without root; that case is not run");
        QVERIFY(::mkdir(QFile::encodeName(ours).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(ours).constData(), kOtherUser, kOtherUser) == 0);
        refused = choose_runtime_folder(QString(), ours, me);
        QVERIFY(refused.path.isEmpty());
        QVERIFY2(refused.problem.contains(QStringLiteral("belongs to user %1").arg(kOtherUser)), qPrintable(refused.problem));
    }

    // Without a runtime folder the socket is never in the shared temporary
    // folder: a folder another user made there under our old name, with a
    // window socket of their own in it, is not looked at.
    void squatted_temporary_folder_is_not_used() {
        QTemporaryDir tmp;
        const QByteArray temp_before = qgetenv("TMPDIR"), runtime_before = qgetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(tmp.path()));
        qunsetenv("XDG_RUNTIME_DIR");
        const QString squat = tmp.filePath(QStringLiteral("kiv-uploader-%1").arg(::getuid()));
        QVERIFY(::mkdir(QFile::encodeName(squat).constData(), 0777) == 0);
        QVERIFY(::chmod(QFile::encodeName(squat).constData(), 0777) == 0);
        QLocalServer squatter;
        QVERIFY(squatter.listen(instance_socket_path(squat, ::getuid())));

        const QString ours = tmp.filePath("home/.kiv_reader_uploader");
        QString problem;
        const QString socket = default_instance_socket(ours, &problem);
        qputenv("TMPDIR", temp_before);
        if (!runtime_before.isEmpty()) qputenv("XDG_RUNTIME_DIR", runtime_before);
        QCOMPARE(socket, instance_socket_path(ours, ::getuid()));
        SingleInstance first(socket);
        QCOMPARE(first.start({"/a.epub"}), SingleInstance::Role::First);
        QVERIFY(!squatter.hasPendingConnections());
        QVERIFY(!squatter.waitForNewConnection(100));
    }

    // A socket in our place that another user serves, or whose file belongs
    // to another user, gets nothing: the window runs on its own. The other
    // user's server is a child process run as that user.
    void another_users_socket_is_refused_data() {
        QTest::addColumn<bool>("file_ours");  // the socket file given to us: only the peer's user tells
        QTest::addColumn<QString>("logged");
        QTest::newRow("their socket file") << false << QStringLiteral("it belongs to user %1").arg(kOtherUser);
        QTest::newRow("our file, their server") << true << QStringLiteral("is served by another user");
    }
    void another_users_socket_is_refused() {
        QFETCH(bool, file_ours);
        QFETCH(QString, logged);
        if (::geteuid() != 0) QSKIP("cannot run a server as another user without root; that case is not run");
        // The system's own interpreter: one under root's home is out of the other user's reach.
        const QString setpriv = QStandardPaths::findExecutable("setpriv"), python = QStringLiteral("/usr/bin/python3");
        if (setpriv.isEmpty() || !QFileInfo(python).isExecutable()) QSKIP("setpriv or python3 is missing: cannot switch users here");

        QTemporaryDir tmp;
        ::chmod(QFile::encodeName(tmp.path()).constData(), 0755);
        const QString theirs = tmp.filePath("theirs"), ours = tmp.filePath("ours");
        QVERIFY(::mkdir(QFile::encodeName(theirs).constData(), 0700) == 0);
        QVERIFY(::chown(QFile::encodeName(theirs).constData(), kOtherUser, kOtherUser) == 0);
        QVERIFY(::mkdir(QFile::encodeName(ours).constData(), 0700) == 0);
        QProcess server;
        server.setProcessChannelMode(QProcess::MergedChannels);
        server.start(setpriv, {"--reuid", QString::number(kOtherUser), "--regid", QString::number(kOtherUser),
                               "--clear-groups", python, "-c",
                               "import socket, sys\n"
                               "s = socket.socket(socket.AF_UNIX)\n"
                               "s.bind(sys.argv[1]); s.listen(4)\n"
                               "print('ready', flush=True)\n"
                               "while True:\n"
                               "    c, _ = s.accept()\n"
                               "    print('got', c.recv(65536)[:4], flush=True)\n"
                               "    c.sendall(b'OK'); c.close()\n",
                               theirs + "/s"});
        QVERIFY(server.waitForStarted(10000));
        QString said;
        for (QDeadlineTimer deadline(20000); !said.contains("ready") && !deadline.hasExpired() && server.state() == QProcess::Running;)
            if (server.waitForReadyRead(200)) said += QString::fromUtf8(server.readAll());
        QVERIFY2(said.contains("ready"), qPrintable(said));
        // Their socket, moved into our private folder (it stays served).
        const QString path = ours + "/kiv.socket";
        QVERIFY(QFile::rename(theirs + "/s", path));
        if (file_ours) QVERIFY(::chown(QFile::encodeName(path).constData(), 0, 0) == 0);

        testsupport::MarkedLog log;
        SingleInstance later(path);
        QCOMPARE(later.start({"/books/a.epub"}), SingleInstance::Role::Alone);
        QVERIFY(!later.listening());
        QVERIFY2(log.text().contains(logged), qPrintable(log.text()));
        server.waitForReadyRead(300);
        said += QString::fromUtf8(server.readAll());
        server.kill();
        server.waitForFinished(5000);
        QVERIFY2(!said.contains("KIVU"), qPrintable(said));  // no books reached them
    }

    void messages_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("state");  // 0 need more, 1 complete, 2 invalid
        QTest::addColumn<QStringList>("books");
        QTest::newRow("two books") << hand_over::encode({"/home/a/b.epub", "/home/a/shelf"}) << 1
                                   << QStringList{"/home/a/b.epub", "/home/a/shelf"};
        QTest::newRow("no books") << hand_over::encode({}) << 1 << QStringList{};
        QTest::newRow("newline in a name") << hand_over::encode({"/x/a\nb.epub"}) << 1 << QStringList{"/x/a\nb.epub"};
        QTest::newRow("header only") << QByteArray("KIV") << 0 << QStringList{};
        QTest::newRow("half a body") << hand_over::encode({"/a.epub"}).chopped(3) << 0 << QStringList{};
        QTest::newRow("wrong magic") << QByteArray("GET / HTTP/1.1\r\n") << 2 << QStringList{};
        QTest::newRow("too long announced") << QByteArray("KIVU\x00\x10\x00\x01", 8) << 2 << QStringList{};
        QTest::newRow("bytes after") << hand_over::encode({"/a.epub"}) + "x" << 2 << QStringList{};
        QTest::newRow("relative path") << framed(R"({"books":["a.epub"]})") << 2 << QStringList{};
        QTest::newRow("not a string") << framed(R"({"books":[1]})") << 2 << QStringList{};
        QTest::newRow("no list") << framed(R"({"books":"/a.epub"})") << 2 << QStringList{};
        QTest::newRow("NUL in a path") << framed(R"({"books":["/a\u0000.epub"]})") << 2 << QStringList{};
        QTest::newRow("not JSON") << framed("\xff\xfe") << 2 << QStringList{};
        QTest::newRow("path too long") << hand_over::encode({"/" + QString(5000, 'a')}) << 2 << QStringList{};
    }
    void messages() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, state);
        QFETCH(QStringList, books);
        const hand_over::Decoded d = hand_over::decode(bytes);
        QCOMPARE(int(d.state), state);
        if (state == 1) QCOMPARE(d.books, books);
        if (state == 2) QVERIFY(!d.problem.isEmpty());
    }

    // The first start listens; a later one hands its books over (or, with
    // none, only asks for the window) and is answered.
    void hand_over_between_instances() {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("kiv.socket");
        SingleInstance first(path);
        QCOMPARE(first.start({}), SingleInstance::Role::First);
        QVERIFY(first.listening());
        QSignalSpy handed(&first, &SingleInstance::books_handed_over);
        // Only this user may use the socket.
        QCOMPARE(QFileInfo(path).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());

        // The later start blocks, so its turn runs on a thread of its own.
        auto later = [&](const QStringList &books) {
            SingleInstance::Role role = SingleInstance::Role::Alone;
            std::unique_ptr<QThread> thread(QThread::create([&] { role = SingleInstance(path).start(books); }));
            thread->start();
            const QDeadlineTimer deadline(10000);
            while (!thread->wait(10) && !deadline.hasExpired()) QCoreApplication::processEvents();
            return thread->isFinished() ? role : SingleInstance::Role::Unanswered;
        };
        QCOMPARE(later({"/books/b.epub", "/books/c d.epub"}), SingleInstance::Role::HandedOver);
        QCOMPARE(handed.size(), 1);
        QCOMPARE(handed[0][0].toStringList(), (QStringList{"/books/b.epub", "/books/c d.epub"}));
        QCOMPARE(later({}), SingleInstance::Role::HandedOver);
        QCOMPARE(handed.size(), 2);
        QVERIFY(handed[1][0].toStringList().isEmpty());

        // Hostile or broken peers are dropped without an answer, and hand nothing over.
        QCOMPARE(send_raw(path, "GET / HTTP/1.1\r\n\r\n"), QByteArray());
        QCOMPARE(send_raw(path, framed(R"({"books":["../../etc/passwd"]})")), QByteArray());
        QCOMPARE(send_raw(path, QByteArray("KIVU\x7f\xff\xff\xff", 8) + QByteArray(100000, 'x')), QByteArray());
        QCOMPARE(handed.size(), 2);
        // The window is still there for a proper start.
        QCOMPARE(send_raw(path, hand_over::encode({"/e.epub"})), QByteArray("OK"));
        QCOMPARE(handed.size(), 3);
    }

    // A peer that connects and says nothing is let go after a while.
    void silent_peer_is_dropped() {
        QTemporaryDir tmp;
        SingleInstance first(tmp.filePath("kiv.socket"));
        QCOMPARE(first.start({}), SingleInstance::Role::First);
        QLocalSocket socket;
        socket.connectToServer(tmp.filePath("kiv.socket"));
        QVERIFY(socket.waitForConnected(2000));
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QLocalSocket::UnconnectedState, SingleInstance::kPeerTimeoutMs + 5000);
    }

    // A crashed window leaves its socket behind: the next start takes it over.
    void stale_socket_is_taken_over() {
        QTemporaryDir tmp;
        const QString path = tmp.filePath("kiv.socket");
        QVERIFY(leave_stale_socket(path));
        SingleInstance next(path);
        QCOMPARE(next.start({"/a.epub"}), SingleInstance::Role::First);
        QVERIFY(next.listening());
        QSignalSpy handed(&next, &SingleInstance::books_handed_over);
        QCOMPARE(send_raw(path, hand_over::encode({"/b.epub"})), QByteArray("OK"));
        QCOMPARE(handed.size(), 1);
    }

    void no_socket_runs_alone() { QCOMPARE(SingleInstance(QString()).start({}), SingleInstance::Role::Alone); }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
