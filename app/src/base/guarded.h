#pragma once
// A value behind its own lock. The lock is poisoned when a holder's guard is
// released while an exception unwinds: later holders learn that the value
// may be half-changed.

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "platform/result.h"

namespace wordwhirl {

// What a command answers when it finds a poisoned lock.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <class T>
class Guarded {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    ~Guard() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_entry_) {
        owner_->poisoned_.store(true);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    explicit Guard(Guarded& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // The guard, or kPoisonedLock when an earlier holder failed inside.
  Result<Guard> lock() {
    Guard guard(*this);
    if (poisoned_.load()) return fail(kPoisonedLock);
    return guard;
  }

  // The guard whether or not the lock is poisoned.
  Guard lock_even_if_poisoned() { return Guard(*this); }

  bool poisoned() const { return poisoned_.load(); }

  // Test hook: marks the lock as a failed holder would.
  void poison_for_test() { poisoned_.store(true); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace wordwhirl
