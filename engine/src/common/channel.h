#pragma once
// A bounded first-in first-out queue between tasks. The producer closes it; after that
// receivers get what it still holds, then the end.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace velarion {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  // Blocks while full. False when the channel is closed or `ctx` ends first.
  bool Send(T item, const ContextPtr& ctx = nullptr) {
    // The wake-up callback takes mu_, so it is registered before the lock is taken.
    std::optional<OnDoneGuard> wake;
    if (ctx) {
      wake.emplace(ctx, [this] {
        std::lock_guard l(mu_);
        not_full_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || (ctx && ctx->Done()); });
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Never blocks; false when full or closed.
  bool TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // The next item; nullopt once closed and drained, or when `ctx` ends first.
  std::optional<T> Recv(const ContextPtr& ctx = nullptr) {
    std::optional<OnDoneGuard> wake;
    if (ctx) {
      wake.emplace(ctx, [this] {
        std::lock_guard l(mu_);
        not_empty_.notify_all();
      });
    }
    std::unique_lock lock(mu_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty() || (ctx && ctx->Done()); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace velarion
