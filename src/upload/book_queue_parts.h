// The queue's private pieces that its two source files share: what the worker
// made of one book, what one batch has seen, and the hook through which the
// client's state records reach the queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include <QFuture>

#include "src/upload/book_queue.h"

namespace kiv {

// What the worker made of one book.
struct BookQueue::Preparation {
    ChosenBook chosen;
    std::unique_ptr<PreparedBook> book;  // empty when the chosen file failed its checks, or when deferred
    bool deferred = false;               // the history says it was sent before: rewrite only if it must be sent
};

// What one batch has seen so far.
struct BookQueue::Batch {
    int number = 0;
    std::shared_ptr<std::atomic<bool>> cancel;  // this batch's own cancel flag
    bool arrived = false;            // a book of the batch reached the device
    bool device_wait_spent = false;  // a wait for the device ran out
    int ahead_id = -1;               // the book being prepared ahead, on the worker
    QFuture<std::shared_ptr<Preparation>> ahead;
};

// The client calls the queue from its own threads, possibly while the queue
// is being destroyed: every call passes this hook, which the destructor
// closes (waiting for a call under way) before anything goes.
struct BookQueue::ClientHook {
    std::mutex mutex;
    BookQueue *queue = nullptr;

    void deliver(const ClientState &state) {
        std::lock_guard lock(mutex);
        if (queue) queue->on_client_state(state);
    }
    void close() {
        std::lock_guard lock(mutex);
        queue = nullptr;
    }
};

template <typename Change>
void BookQueue::update(int id, Change change) {
    QueuedBook copy;
    {
        std::lock_guard lock(mutex_);
        QueuedBook *book = find_locked(id);
        if (!book) return;
        change(*book);
        copy = *book;
    }
    emit book_changed(copy);
}

}  // namespace kiv
