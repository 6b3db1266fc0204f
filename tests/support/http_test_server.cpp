#include "tests/support/http_test_server.h"

#include <QMetaObject>
#include <QSemaphore>
#include <QTcpServer>
#include <QTcpSocket>

namespace kiv::testsupport {

HttpResponse json_response(const QByteArray &json) {
    HttpResponse r;
    r.headers = {{"Content-Type", "application/json"}, {"Content-Length", QByteArray::number(json.size())}};
    r.body = json;
    return r;
}

HttpResponse file_response(const QByteArray &body, const QByteArray &content_disposition) {
    HttpResponse r;
    r.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", QByteArray::number(body.size())}};
    if (!content_disposition.isEmpty()) r.headers.append({"Content-Disposition", content_disposition});
    r.body = body;
    return r;
}

HttpResponse redirect_response(const QByteArray &location) {
    HttpResponse r;
    r.status = 302;
    r.headers = {{"Location", location}, {"Content-Length", "0"}};
    return r;
}

HttpResponse ranged_file_response(const HttpRequest &request, const QByteArray &body,
                                  const QByteArray &content_disposition) {
    // Only the open-ended form "bytes=N-" is served as a range. "bytes=100-" on a 1000-byte body
    // sends bytes 100 to 999 with status 206 and "Content-Range: bytes 100-999/1000". Any other
    // form, such as "bytes=0-99", gets the whole body with 200. The key is lower case because
    // parse lowers header names.
    const QByteArray range = request.headers.value("range");
    if (range.startsWith("bytes=") && range.endsWith("-")) {
        const qsizetype from = range.mid(6, range.size() - 7).toLongLong();
        HttpResponse r = file_response(body.mid(from), content_disposition);
        r.status = 206;
        r.headers.append({"Content-Range", "bytes " + QByteArray::number(from) + "-" +
                                               QByteArray::number(body.size() - 1) + "/" +
                                               QByteArray::number(body.size())});
        return r;
    }
    return file_response(body, content_disposition);
}

class HttpTestServer::Worker : public QObject {
public:
    explicit Worker(HttpTestServer *owner) : owner_(owner) {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server_.nextPendingConnection()) serve(socket);
        });
    }
    quint16 listen() {
        // Port 0 lets the system choose a free port, which is read back right after.
        server_.listen(QHostAddress::LocalHost, 0);
        return server_.serverPort();
    }
    void stop() {
        server_.close();
        for (QTcpSocket *socket : findChildren<QTcpSocket *>()) socket->abort();
    }

private:
    void serve(QTcpSocket *socket) {
        // Reparented to the Worker, so stop() can find it and deleting the Worker deletes it.
        socket->setParent(this);
        // Shared by the slot's calls, as the head can arrive over several reads.
        auto buffer = std::make_shared<QByteArray>();
        connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            const qsizetype end = buffer->indexOf("\r\n\r\n");
            if (end < 0) return;
            // Disconnecting after the head means any request body is ignored and the connection is
            // answered only once.
            disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
            answer(socket, parse(buffer->left(end)));
        });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    static HttpRequest parse(const QByteArray &head) {
        HttpRequest request;
        // Lines are split on '\n' and trimmed, which also drops the '\r'. A line without a colon,
        // or starting with one, is skipped, and a repeated header keeps its last value.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0) request.headers[lines[i].left(colon).trimmed().toLower()] = lines[i].mid(colon + 1).trimmed();
        }
        return request;
    }

    void answer(QTcpSocket *socket, const HttpRequest &request) {
        HttpResponse response;
        {
            std::lock_guard lock(owner_->mutex_);
            owner_->requests_.append(request);
        }
        response = owner_->handler_(request);
        // Nothing is written and the socket stays open.
        if (response.stall_before_headers) return;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " " + reason(response.status) + "\r\n";
        for (const auto &[name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "Connection: close\r\n\r\n";
        // A HEAD request gets the headers, Content-Length included, but no body.
        const bool head = request.method == "HEAD";
        if (response.stall_after >= 0) {
            if (!head) out += response.body.left(response.stall_after);
            socket->write(out);
            return;  // hold the connection open
        }
        if (!head) out += response.body;
        socket->write(out);
        socket->disconnectFromHost();
    }

    static QByteArray reason(int status) {
        switch (status) {
        case 200: return "OK";
        case 206: return "Partial Content";
        case 302: return "Found";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
        }
    }

    HttpTestServer *owner_;
    QTcpServer server_{this};  // a child, so that it moves to the server thread
};

HttpTestServer::HttpTestServer(Handler handler) : handler_(std::move(handler)) {
    thread_.setObjectName(QStringLiteral("http-test-server"));
    thread_.start();
    worker_ = new Worker(this);
    worker_->moveToThread(&thread_);
    // Blocks until listen() has run on the server thread, so port_ and base_url() are ready when
    // the constructor returns.
    QMetaObject::invokeMethod(worker_, [this] { port_ = worker_->listen(); }, Qt::BlockingQueuedConnection);
}

HttpTestServer::~HttpTestServer() {
    // The Worker and its sockets live on the server thread, so they are stopped and deleted there
    // while its loop still runs.
    QMetaObject::invokeMethod(worker_, [this] {
        worker_->stop();
        delete worker_;
    }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
}

QUrl HttpTestServer::base_url() const { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port_)); }

QUrl HttpTestServer::url(const QByteArray &path) const {
    return QUrl(base_url().toString() + QString::fromLatin1(path));
}

QList<HttpRequest> HttpTestServer::requests() const {
    // requests_ is appended on the server thread, so a copy is taken under the lock.
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace kiv::testsupport
