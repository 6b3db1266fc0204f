// The decoded pixels the picture conversion's workers may hold at once: a
// counting semaphore of bytes, shared by every preparation in the process, so
// that memory stays bounded whatever the number of cores.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kiv {

// Bytes of decoded pixels (decoders' buffers, the decoded picture and its
// resized copy) all workers together may hold: several large pictures at once,
// never as many as a machine has cores.
inline constexpr std::uint64_t kPixelBudgetBytes = 128ULL * 1024 * 1024;

class PixelBudget {
public:
    // Bytes held from a budget until the lease ends (or is moved from).
    class Lease {
    public:
        Lease() = default;
        ~Lease() { end(); }
        Lease(Lease &&other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
        Lease &operator=(Lease &&other) noexcept;
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;

        std::uint64_t bytes() const { return budget_ ? bytes_ : 0; }

    private:
        friend class PixelBudget;
        Lease(PixelBudget *budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
        void end();

        PixelBudget *budget_ = nullptr;
        std::uint64_t bytes_ = 0;
    };

    explicit PixelBudget(std::uint64_t capacity);
    PixelBudget(const PixelBudget &) = delete;
    PixelBudget &operator=(const PixelBudget &) = delete;

    // Waits until `bytes` are free and holds them. Requests are served in the
    // order they came; one larger than the whole budget waits until nothing
    // is held and then holds it all, so that its picture is decoded alone.
    // A thread must not ask while it holds a lease of this budget.
    Lease acquire(std::uint64_t bytes);

    std::uint64_t capacity() const { return capacity_; }
    // The most bytes held at once so far.
    std::uint64_t peak() const;

private:
    void release(std::uint64_t bytes);

    const std::uint64_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t held_ = 0;
    std::uint64_t peak_ = 0;
    std::uint64_t next_ticket_ = 0;  // the turn the next request takes
    std::uint64_t serving_ = 0;      // the turn being served
};

// The budget of kPixelBudgetBytes that every preparation in the process shares.
PixelBudget &shared_pixel_budget();

}  // namespace kiv
