// A small HTTP/1.1 server on the loopback interface, running on its own
// thread, for tests of the update service client: each request is answered by
// a handler chosen by the test, and every request is recorded.
#pragma once

#include <functional>
#include <mutex>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QThread>
#include <QUrl>

namespace kiv::testsupport {

struct HttpRequest {
    QByteArray method;
    QByteArray path;                     // path with query, as sent
    QMap<QByteArray, QByteArray> headers;  // names in lower case
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;  // sent as given (no automatic Content-Length)
    QByteArray body;
    // Write the headers and this many bytes of the body, then hold the
    // connection open without sending more. -1: send everything and close.
    qsizetype stall_after = -1;
    bool stall_before_headers = false;  // accept the connection, never answer
};

// Canned answers.
HttpResponse json_response(const QByteArray &json);
// A body with Content-Length, and Content-Disposition when file_name is given.
HttpResponse file_response(const QByteArray &body, const QByteArray &content_disposition);
HttpResponse redirect_response(const QByteArray &location);
// Honours "Range: bytes=N-" with 206 and the rest of the body.
HttpResponse ranged_file_response(const HttpRequest &request, const QByteArray &body,
                                  const QByteArray &content_disposition);

class HttpTestServer {
public:
    using Handler = std::function<HttpResponse(const HttpRequest &)>;

    explicit HttpTestServer(Handler handler);
    ~HttpTestServer();

    // http://127.0.0.1:<port>
    QUrl base_url() const;
    QUrl url(const QByteArray &path) const;

    QList<HttpRequest> requests() const;

private:
    class Worker;
    QThread thread_;
    Worker *worker_ = nullptr;
    quint16 port_ = 0;
    mutable std::mutex mutex_;
    QList<HttpRequest> requests_;
    Handler handler_;
    friend class Worker;
};

}  // namespace kiv::testsupport
