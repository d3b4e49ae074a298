// The per-instance borrow counter and its scoped guard. 0 is free, k > 0 is k shared borrows,
// all-ones is one exclusive borrow. A conflicting borrow is refused at once, never waited for:
// calls run under the interpreter lock, so a conflict can only be re-entry from Python code run
// while a borrow is held, and waiting would deadlock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace kelmo::python {

using BorrowCounter = std::atomic<std::uintptr_t>;

inline constexpr std::uintptr_t kExclusiveBorrow = ~std::uintptr_t{0};

enum class BorrowMode { Shared, Exclusive };

class BorrowGuard {
 public:
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  BorrowGuard(BorrowGuard&& other) noexcept
      : counter_(std::exchange(other.counter_, nullptr)), mode_(other.mode_) {}
  BorrowGuard& operator=(BorrowGuard&&) = delete;
  ~BorrowGuard() {
    if (counter_ == nullptr) return;
    if (mode_ == BorrowMode::Exclusive)
      counter_->store(0, std::memory_order_release);
    else
      counter_->fetch_sub(1, std::memory_order_release);
  }

  static std::optional<BorrowGuard> take(BorrowCounter& counter, BorrowMode mode) {
    return mode == BorrowMode::Exclusive ? take_exclusive(counter) : take_shared(counter);
  }

  static std::optional<BorrowGuard> take_shared(BorrowCounter& counter) {
    std::uintptr_t seen = counter.load(std::memory_order_relaxed);
    for (;;) {
      // The second test keeps a runaway count from ever reading as exclusive.
      if (seen == kExclusiveBorrow || seen == kExclusiveBorrow - 1) return std::nullopt;
      if (counter.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed))
        return BorrowGuard(counter, BorrowMode::Shared);
    }
  }

  static std::optional<BorrowGuard> take_exclusive(BorrowCounter& counter) {
    std::uintptr_t expected = 0;
    if (!counter.compare_exchange_strong(expected, kExclusiveBorrow, std::memory_order_acquire,
                                         std::memory_order_relaxed))
      return std::nullopt;
    return BorrowGuard(counter, BorrowMode::Exclusive);
  }

 private:
  BorrowGuard(BorrowCounter& counter, BorrowMode mode) : counter_(&counter), mode_(mode) {}

  BorrowCounter* counter_;
  BorrowMode mode_;
};

// The message of a refused borrow, by the mode that was asked for.
inline const char* borrow_refusal(BorrowMode mode) {
  return mode == BorrowMode::Exclusive ? "Already borrowed" : "Already mutably borrowed";
}

}  // namespace kelmo::python
