// The shared budget of decoded pixels (see pixel_budget.h).
#include "src/epub/pixel_budget.h"

#include <algorithm>

namespace kiv {

// Hands out bytes of a fixed capacity in ticket order and takes them back through leases. acquire
// takes a ticket under the mutex, then waits until that ticket is being served and the request
// fits beside what is held; it moves the turn on and wakes the waiters. A lease gives its bytes
// back through release when it is destroyed or assigned over.
PixelBudget::Lease &PixelBudget::Lease::operator=(Lease &&other) noexcept {
    if (this != &other) {
        end();
        budget_ = other.budget_;
        bytes_ = other.bytes_;
        other.budget_ = nullptr;
    }
    return *this;
}

void PixelBudget::Lease::end() {
    if (budget_) budget_->release(bytes_);
    budget_ = nullptr;
}

PixelBudget::PixelBudget(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

PixelBudget::Lease PixelBudget::acquire(std::uint64_t bytes) {
    // Capping at the capacity lets an oversized request through once nothing is held: a 200 MiB
    // request against 128 MiB holds 128 MiB.
    const std::uint64_t wanted = std::min(bytes, capacity_);
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    changed_.wait(lock, [&] { return serving_ == ticket && held_ + wanted <= capacity_; });
    ++serving_;
    held_ += wanted;
    peak_ = std::max(peak_, held_);
    // The next in line may fit beside this one.
    changed_.notify_all();
    return Lease(this, wanted);
}

std::uint64_t PixelBudget::peak() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void PixelBudget::release(std::uint64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        held_ -= bytes;
    }
    changed_.notify_all();
}

PixelBudget &shared_pixel_budget() {
    static PixelBudget budget(kPixelBudgetBytes);
    return budget;
}

}  // namespace kiv
