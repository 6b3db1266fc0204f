// Parallel loop (see parallel.h).
#include "src/base/parallel.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <QThread>

namespace kiv {

int worker_count(int threads) {
    if (threads > 0) return threads;
    return std::max(1, QThread::idealThreadCount());  // the cores this process may run on
}

void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)> &work) {
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::exception_ptr failure;
    const auto run = [&] {
        for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
            try {
                work(i);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
            }
        }
    };
    // The calling thread only waits: its allocations come from the process's
    // main heap, which gives large picture buffers back to the system after
    // each use and costs the photo book a fifth more time than workers do.
    const std::size_t workers = std::min<std::size_t>(count, std::size_t(worker_count(threads)));
    std::vector<std::thread> pool;
    pool.reserve(workers);
    for (std::size_t t = 0; t < workers; ++t) {
        try {
            pool.emplace_back(run);
        } catch (const std::system_error &) {
            break;  // no more threads to be had: the ones running take the rest
        }
    }
    if (pool.empty()) run();  // not even one: the loop runs here
    for (std::thread &thread : pool) thread.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace kiv
