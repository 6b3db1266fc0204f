// A plain parallel loop for the preparation's workers: threads of its own take
// indices from a shared counter until none are left, while the calling thread
// waits. Threads are started and joined by the call itself, so everything a
// worker wrote is visible to the caller afterwards.
#pragma once

#include <cstddef>
#include <functional>

namespace kiv {

// `threads` as asked for (0 or less: one per core), at least 1.
int worker_count(int threads);

// Calls `work(i)` once for every i in [0, count), on up to worker_count(threads)
// threads, and returns when all calls have returned. An exception thrown by a
// call is rethrown here (the first one) after every thread has ended; callers
// that need each index's failure catch inside `work`.
void parallel_for(std::size_t count, int threads, const std::function<void(std::size_t)> &work);

}  // namespace kiv
