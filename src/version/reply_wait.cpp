#include "src/version/reply_wait.h"

#include <QEventLoop>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

namespace kiv {

ReplyWaitResult wait_for_reply(QNetworkReply *reply, int time_limit_ms, bool want_data) {
    auto ready = [&] { return reply->isFinished() || (want_data && reply->bytesAvailable() > 0); };
    if (ready()) return reply->bytesAvailable() > 0 && want_data ? ReplyWaitResult::Data : ReplyWaitResult::Finished;

    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    QTimer interruption_poll;
    bool timed_out = false, interrupted = false;

    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    QObject::connect(&interruption_poll, &QTimer::timeout, &loop, [&] {
        if (QThread::currentThread()->isInterruptionRequested()) {
            interrupted = true;
            loop.quit();
        }
    });
    // Every sign of life restarts the time limit.
    auto progress = [&] {
        limit.start(time_limit_ms);
        if (ready()) loop.quit();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, progress);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, progress);
    QObject::connect(reply, &QNetworkReply::redirected, &loop, progress);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);

    limit.start(time_limit_ms);
    interruption_poll.start(100);
    while (!ready() && !timed_out && !interrupted) loop.exec();

    if (timed_out || interrupted) {
        QObject::disconnect(reply, nullptr, &loop, nullptr);
        reply->abort();
        return timed_out ? ReplyWaitResult::TimedOut : ReplyWaitResult::Interrupted;
    }
    return (want_data && reply->bytesAvailable() > 0) ? ReplyWaitResult::Data : ReplyWaitResult::Finished;
}

QString reply_wait_error(ReplyWaitResult result, int time_limit_ms) {
    if (result == ReplyWaitResult::Interrupted) return QStringLiteral("Request cancelled");
    return QStringLiteral("No progress for %1 seconds, request abandoned").arg(time_limit_ms / 1000.0);
}

}  // namespace kiv
