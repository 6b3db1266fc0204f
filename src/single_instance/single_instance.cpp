#include "src/single_instance/single_instance.h"

#include <memory>
#include <optional>

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QTimer>

#include "src/base/private_files.h"
#include "src/logging_config/logging_config.h"
#include "src/single_instance/hand_over.h"

#ifdef Q_OS_UNIX
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace kiv {

namespace {

auto log() {
    static auto logger = get_logger("src.single_instance");
    return logger;
}

// How much of a peer's message is read at a time.
constexpr qint64 kReadChunkBytes = 64 * 1024;

#ifdef Q_OS_UNIX
// The user at the other end of a connected local socket.
std::optional<unsigned> peer_user(qintptr fd) {
    if (fd < 0) return std::nullopt;
#if defined(Q_OS_LINUX)
    struct ucred cred {};
    socklen_t size = sizeof cred;
    if (::getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return std::nullopt;
    return unsigned(cred.uid);
#else
    uid_t uid = 0;
    gid_t gid = 0;
    if (::getpeereid(int(fd), &uid, &gid) != 0) return std::nullopt;
    return unsigned(uid);
#endif
}

bool same_user(qintptr fd) {
    const auto user = peer_user(fd);
    return user && *user == current_user_id();
}

// Why the socket at `path` is not ours to use: its folder is not this user's
// private folder, or something other than a socket of this user lies there.
// Empty when it may be used (also when nothing lies there yet).
QString foreign_socket(const QString &path) {
    const QString folder = QFileInfo(path).absolutePath();
    const PrivateCheck check = check_private_folder(folder, current_user_id());
    if (!check.ok) return QStringLiteral("its folder %1 is not private to this user: %2").arg(folder, check.problem);
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return {};
    if (!S_ISSOCK(st.st_mode)) return QStringLiteral("it is not a socket");
    if (st.st_uid != current_user_id()) return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    return {};
}
#else
// The pipe is made for this user alone (the server's user access option).
bool same_user(qintptr) { return true; }
QString foreign_socket(const QString &) { return {}; }
#endif

qint64 remaining(const QDeadlineTimer &deadline) { return std::max<qint64>(1, deadline.remainingTime()); }

}  // namespace

SingleInstance::SingleInstance(QString socket_path, QObject *parent)
    : QObject(parent), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() = default;  // the server closes and removes its socket

bool SingleInstance::listening() const { return server_ && server_->isListening(); }

SingleInstance::Role SingleInstance::start(const QStringList &books, int timeout_ms) {
    if (socket_path_.isEmpty()) return Role::Alone;
    if (QDir::isAbsolutePath(socket_path_)) {
        const QString foreign = foreign_socket(socket_path_);
        if (!foreign.isEmpty()) {
            log()->warn("Not using the window socket {}: {}; this window runs on its own", socket_path_.toStdString(),
                        foreign.toStdString());
            return Role::Alone;
        }
    }
    const QDeadlineTimer deadline(timeout_ms);
    // One start at a time decides who listens, so that two quick starts
    // cannot both take the socket. A lock left by a crash is taken over.
    // (A pipe name, on Windows, has its lock in the temporary folder.)
    QLockFile lock(QDir::isAbsolutePath(socket_path_) ? socket_path_ + QStringLiteral(".lock")
                                                      : QDir::temp().filePath(socket_path_ + QStringLiteral(".lock")));
    if (!lock.tryLock(int(remaining(deadline) / 2)))
        log()->info("Another start is just deciding which window runs; asking the window directly");
    switch (hand_over(books, int(remaining(deadline)))) {
    case HandOver::Taken: return Role::HandedOver;
    case HandOver::NoAnswer: return Role::Unanswered;
    case HandOver::Foreign: return Role::Alone;
    case HandOver::NobodyListens: break;
    }
    return listen() ? Role::First : Role::Alone;
}

SingleInstance::HandOver SingleInstance::hand_over(const QStringList &books, int timeout_ms) {
    const QDeadlineTimer deadline(timeout_ms);
    QLocalSocket socket;
    socket.connectToServer(socket_path_);
    if (!socket.waitForConnected(int(remaining(deadline)))) {
        // No socket, or one that nobody serves any more (a crash): ours to take.
        return socket.error() != QLocalSocket::SocketTimeoutError ? HandOver::NobodyListens : HandOver::NoAnswer;
    }
    if (!same_user(socket.socketDescriptor())) {
        log()->warn("The window socket {} is served by another user; not handing anything over, this window runs "
                    "on its own",
                    socket_path_.toStdString());
        return HandOver::Foreign;
    }
    socket.write(hand_over::encode(books));
    QByteArray answer;
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(int(remaining(deadline)))) {
    }
    while (answer.size() < qsizetype(sizeof hand_over::kAccepted - 1) && !deadline.hasExpired() &&
           (socket.bytesAvailable() > 0 || socket.waitForReadyRead(int(remaining(deadline)))))
        answer += socket.readAll();
    if (answer.startsWith(hand_over::kAccepted)) return HandOver::Taken;
    log()->warn("The running window did not take the books within {} ms", timeout_ms);
    return HandOver::NoAnswer;
}

bool SingleInstance::listen() {
    // A socket left behind by a window that ended without closing it (a
    // crash): nobody answered on it, so it is taken over.
    if (QFileInfo::exists(socket_path_)) {
        log()->info("Taking over the window socket left by a window that did not end cleanly");
        QLocalServer::removeServer(socket_path_);
    }
    auto server = std::make_unique<QLocalServer>(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    server->setMaxPendingConnections(kMaxPeers);
    if (!server->listen(socket_path_)) {
        log()->warn("Cannot listen on {}: {}; a second start will open a second window", socket_path_.toStdString(),
                    server->errorString().toStdString());
        return false;
    }
    server_ = server.release();
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::on_new_connection);
    log()->debug("Listening for later starts on {}", socket_path_.toStdString());
    return true;
}

void SingleInstance::on_new_connection() {
    while (QLocalSocket *peer = server_->nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        if (server_->findChildren<QLocalSocket *>(Qt::FindDirectChildrenOnly).size() > kMaxPeers) {
            log()->warn("Too many starts at once; turning one away");
            peer->abort();
            continue;
        }
        if (!same_user(peer->socketDescriptor())) {
            log()->warn("Refused a connection to the window socket from another user");
            peer->abort();
            continue;
        }
        peer->setReadBufferSize(kReadChunkBytes);
        auto received = std::make_shared<QByteArray>();
        connect(peer, &QLocalSocket::readyRead, this, [this, peer, received] {
            received->append(peer->readAll());
            const hand_over::Decoded decoded = hand_over::decode(*received);
            if (decoded.state == hand_over::Decoded::State::NeedMore) return;
            disconnect(peer, &QLocalSocket::readyRead, this, nullptr);
            received->clear();
            if (decoded.state == hand_over::Decoded::State::Invalid) {
                log()->warn("Ignored a message on the window socket: {}", decoded.problem.toStdString());
                peer->abort();
                return;
            }
            log()->info("A later start handed over {} book(s)", decoded.books.size());
            emit books_handed_over(decoded.books);
            peer->write(hand_over::kAccepted, qint64(sizeof hand_over::kAccepted - 1));
            peer->disconnectFromServer();
        });
        QTimer::singleShot(kPeerTimeoutMs, peer, [peer] {
            if (peer->state() != QLocalSocket::ConnectedState) return;
            log()->warn("A start did not send its whole message within {} ms", kPeerTimeoutMs);
            peer->abort();
        });
        // Data may have come with the connection.
        if (peer->bytesAvailable() > 0) emit peer->readyRead();
    }
}

}  // namespace kiv
