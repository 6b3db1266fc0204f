// One window per user: the first start listens on a local socket in the
// user's private runtime folder; a later start hands its books to it over that
// socket and ends. Only the same user may connect (a private folder, a socket
// for the user alone, and the peer's user checked on every connection, on
// both sides), and what arrives is checked before the window sees it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;
class QLocalSocket;

namespace kiv {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // How long a later start waits for the running window to take its books.
    static constexpr int kAnswerTimeoutMs = 4000;
    // How long a peer may take to send its whole message.
    static constexpr int kPeerTimeoutMs = 5000;
    // Peers served at once; more are turned away.
    static constexpr int kMaxPeers = 8;

    enum class Role {
        First,       // no window ran: this process listens now
        HandedOver,  // the running window took the books: end now
        Unanswered,  // a window listens but did not take them in time
        Alone,       // no socket can be used here (none, or not this user's): run without one
    };

    // `socket_path` empty: Alone.
    explicit SingleInstance(QString socket_path, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Hands `books` (absolute paths) to a window that listens on the socket,
    // or, when none does (no socket, or a stale one left by a crash), starts
    // listening there. Blocks for at most about `timeout_ms`.
    Role start(const QStringList &books, int timeout_ms = kAnswerTimeoutMs);

    QString socket_path() const { return socket_path_; }
    bool listening() const;

signals:
    // A later start's books, checked; empty when it only asked for the window.
    // Emitted on this object's thread; the later start is answered after the
    // connected slots returned.
    void books_handed_over(const QStringList &books);

private:
    enum class HandOver {
        Taken,          // the running window took the books
        NobodyListens,  // no socket, or a stale one: ours to take
        NoAnswer,       // a window listens but did not take them in time
        Foreign,        // another user serves the socket
    };
    HandOver hand_over(const QStringList &books, int timeout_ms);
    bool listen();
    void on_new_connection();

    QString socket_path_;
    QLocalServer *server_ = nullptr;
};

}  // namespace kiv
