#include "src/ui/app_window/thread_worker.h"

#include <exception>

#include "src/logging_config/logging_config.h"

namespace kiv {

namespace {
auto log() {
    static auto logger = get_logger("src.ui.app_window.thread_worker");
    return logger;
}
}  // namespace

ThreadWorker::ThreadWorker(QThread *thread_, std::function<void()> job, QObject *parent)
    : QObject(parent), thread(thread_), thing_to_do(std::move(job)) {}

void ThreadWorker::run() {
    // A failure that escapes the job ends here: logged, and the thread still
    // quits and the end is still announced, so the upload slot becomes free.
    try {
        if (thing_to_do) thing_to_do();
    } catch (const std::exception &e) {
        log()->error("Worker job failed: {}", e.what());
    } catch (...) {
        log()->error("Worker job failed with an unknown error");
    }
    thread->quit();  // takes effect once run() has returned to the event loop
    emit worker_finished();
}

}  // namespace kiv
