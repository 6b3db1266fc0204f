#include "src/version/reply_wait.h"

#include <QCoreApplication>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

namespace kiv {

ReplyWaitResult wait_for_reply(QNetworkReply *reply, int time_limit_ms, bool want_data) {
    auto has_data = [&] { return want_data && reply->bytesAvailable() > 0; };
    auto ready = [&] { return reply->isFinished() || has_data(); };

    QTimer limit;
    limit.setSingleShot(true);
    QTimer interruption_poll;
    bool timed_out = false;
    QObject context;
    QObject::connect(&limit, &QTimer::timeout, &context, [&] { timed_out = true; });
    // Every sign of life restarts the time limit.
    auto progress = [&] { limit.start(time_limit_ms); };
    QObject::connect(reply, &QNetworkReply::readyRead, &context, progress);
    QObject::connect(reply, &QNetworkReply::downloadProgress, &context, progress);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &context, progress);
    QObject::connect(reply, &QNetworkReply::redirected, &context, progress);
    limit.start(time_limit_ms);
    interruption_poll.start(100);  // wakes the wait to look at the interruption flag

    // Events are processed directly rather than through a nested event loop:
    // a quit() of the worker's thread ends every event loop running on it,
    // and must only take effect once the worker's run is over.
    bool interrupted = false;
    while (!ready() && !timed_out) {
        if (QThread::currentThread()->isInterruptionRequested()) {
            interrupted = true;
            break;
        }
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    if (ready()) return has_data() ? ReplyWaitResult::Data : ReplyWaitResult::Finished;
    QObject::disconnect(reply, nullptr, &context, nullptr);
    reply->abort();
    return interrupted ? ReplyWaitResult::Interrupted : ReplyWaitResult::TimedOut;
}

QString reply_wait_error(ReplyWaitResult result, int time_limit_ms) {
    if (result == ReplyWaitResult::Interrupted) return QStringLiteral("Request cancelled");
    return QStringLiteral("No progress for %1 seconds, request abandoned").arg(time_limit_ms / 1000.0);
}

}  // namespace kiv
