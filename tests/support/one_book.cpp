#include "tests/support/one_book.h"

#include <memory>
#include <mutex>

namespace kiv::testsupport {

OneBook upload_one_book(Client &client, const QString &path, int timeout_ms) {
    QueueSettings settings;
    settings.device_wait_ms = 0;
    settings.resend_after_loss = 0;
    BookQueue queue(client, settings);
    struct Seen {
        std::mutex mutex;
        std::optional<BatchSummary> summary;
    };
    auto seen = std::make_shared<Seen>();
    // On the queue's runner thread, before wait_idle() returns.
    QObject::connect(&queue, &BookQueue::batch_finished, &queue, [seen](const BatchSummary &summary) {
        std::lock_guard lock(seen->mutex);
        seen->summary = summary;
    }, Qt::DirectConnection);
    const int id = queue.add({path}).value(0);
    queue.wait_idle(timeout_ms);
    OneBook run;
    run.book = queue.book(id).value_or(QueuedBook());
    std::lock_guard lock(seen->mutex);
    run.summary = seen->summary;
    return run;  // a batch that did not end is cancelled as the queue goes
}

}  // namespace kiv::testsupport
