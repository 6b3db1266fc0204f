// Waiting for a network reply inside a worker's run, on the worker's own
// thread: a local event loop that ends at new data, at the reply's end, after
// a time without progress, or when the thread is asked to stop.
#pragma once

#include <QString>

class QNetworkReply;

namespace kiv {

enum class ReplyWaitResult { Data, Finished, TimedOut, Interrupted };

// Waits until the reply has unread data (when want_data) or has finished.
// A wait that sees no progress for time_limit_ms ends with TimedOut, and one
// whose thread was asked to stop (QThread::requestInterruption) with
// Interrupted; both abort the reply.
ReplyWaitResult wait_for_reply(QNetworkReply *reply, int time_limit_ms, bool want_data);

// The error text for a wait that did not end with Data or Finished.
QString reply_wait_error(ReplyWaitResult result, int time_limit_ms);

}  // namespace kiv
