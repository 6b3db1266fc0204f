// The futures the device client answers with, and two helpers for their
// callers: a bounded wait and a safe read of the value.
//
// Every client operation returns a ClientFuture<T> = QFuture<std::optional<T>>.
// The optional is empty for a call refused by the client's gate and for the
// operations whose own failure value is "absent"; otherwise it holds the
// operation's value (for example false for a failed acknowledgement).
// A completion callback is attached with
//     future.then(QtFuture::Launch::Sync, [](std::optional<T> value) { ... });
// It runs on the client thread, which completes the future, or at once on the
// attaching thread when the future is already complete (a refused call).
#pragma once

#include <optional>

#include <QDeadlineTimer>
#include <QFuture>
#include <QThread>

namespace kiv {

template <typename T>
using ClientFuture = QFuture<std::optional<T>>;

// Waits until `future` is complete or `timeout_ms` has passed (negative: no
// limit). True when it is complete. For threads without an event loop.
template <typename T>
bool wait_for_future(QFuture<T> future, int timeout_ms) {
    if (timeout_ms < 0) {
        future.waitForFinished();
        return true;
    }
    QDeadlineTimer deadline(timeout_ms);
    while (!future.isFinished()) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(2);
    }
    return true;
}

// The value of a complete future; empty when it holds none (refused, absent,
// or cancelled because the client went away before running the operation).
template <typename T>
std::optional<T> future_value(const ClientFuture<T> &future) {
    if (!future.isFinished() || future.isCanceled() || future.resultCount() == 0) return std::nullopt;
    return future.result();
}

// Waits (bounded when timeout_ms >= 0) and gives the value; empty when the
// time ran out or the future holds none.
template <typename T>
std::optional<T> wait_value(const ClientFuture<T> &future, int timeout_ms = -1) {
    if (!wait_for_future(future, timeout_ms)) return std::nullopt;
    return future_value(future);
}

}  // namespace kiv
