// One window per user, below the window: the private folder the socket lives
// in, the hand-over message as the running window checks it, and two real
// instances on one socket (hand-over, raise only, a stale socket from a crash,
// hostile messages).
#include <QDir>
#include <QLocalSocket>
#include <QSignalSpy>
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

using namespace kiv;

namespace {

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
    // Only a real folder of this user that nobody else may enter will do.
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

        // The runtime folder when private, else a private folder of our own.
        QCOMPARE(choose_runtime_folder(good, tmp.path(), me).path, good);
        const RuntimeFolder fallback = choose_runtime_folder(open_to_all, tmp.path(), me);
        QCOMPARE(fallback.path, tmp.filePath(QStringLiteral("kiv-uploader-%1").arg(me)));
        QVERIFY(fallback.problem.contains("is not private"));
        QVERIFY(check_private_folder(fallback.path, me).ok);
        QCOMPARE(choose_runtime_folder(QString(), tmp.path(), me).path, fallback.path);
        // Someone else's folder of that name is not used.
        QVERIFY(::chmod(QFile::encodeName(fallback.path).constData(), 0777) == 0);
        QVERIFY(choose_runtime_folder(QString(), tmp.path(), me).path.isEmpty());
        QCOMPARE(instance_socket_path("/run/user/1000", 1000), QStringLiteral("/run/user/1000/kiv-uploader-1000.socket"));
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
