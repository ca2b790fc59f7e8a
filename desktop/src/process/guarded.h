#pragma once
// A record behind a mutex that remembers when a holder failed inside: later holders get
// "poisoned lock: another task failed inside" instead of a record left half-changed.

#include <exception>
#include <mutex>
#include <utility>

#include "system/result.h"

namespace velarion::desktop {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

template <typename T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Guarded& owner) : owner_(&owner), lock_(owner.mu_), exceptions_(std::uncaught_exceptions()) {}
    Lock(Lock&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    ~Lock() {
      // Unwinding past a holder means its change may be half done.
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Guarded* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <typename... A>
  explicit Guarded(A&&... args) : value_(std::forward<A>(args)...) {}

  Result<Lock> Acquire() {
    Lock lock(*this);
    if (poisoned_) return Fail(kPoisonedLock);
    return Result<Lock>(std::move(lock));
  }

 private:
  std::mutex mu_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace velarion::desktop
