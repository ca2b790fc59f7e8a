#pragma once
// A cancellable context with an optional deadline and request-scoped values, handed to
// every blocking call. Cancelling a context cancels every context derived from it; a
// deadline cancels it when the clock passes the instant.

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace velarion {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using Clock = std::chrono::steady_clock;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline, no values.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Clock::duration timeout);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, Clock::time_point deadline);
  // Deadlines the process's timer still waits for (contexts neither done nor destroyed).
  static size_t PendingDeadlines();
  static ContextPtr WithValue(const ContextPtr& parent, std::string key, std::any value);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  bool Done() const;
  // nullopt while live; "context canceled" or "context deadline exceeded" once done.
  std::optional<Error> Err() const;
  // What Err() gives once the deadline has passed; also for a wait that reached the
  // deadline before the context's timer marked it done.
  static Error DeadlineExceeded();
  std::optional<Clock::time_point> Deadline() const { return deadline_; }
  // Time left before the deadline (zero when past it); nullopt without a deadline.
  std::optional<Clock::duration> Remaining() const;

  // Blocks until done or until `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  void Wait() const;

  // The nearest value stored under `key` on the way to the root.
  const std::any* Value(const std::string& key) const;
  template <typename T>
  std::optional<T> ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    if (!v) return std::nullopt;
    if (const T* t = std::any_cast<T>(v)) return *t;
    return std::nullopt;
  }

  // Runs `fn` once when the context is done (at once when it already is). The returned id
  // removes the callback with RemoveOnDone, which also waits for a callback that is running
  // on another thread at that moment, so whatever the callback touches may be destroyed
  // once RemoveOnDone returns. Callbacks run on the cancelling thread and must not block.
  // Used to abort socket operations.
  uint64_t OnDone(std::function<void()> fn);
  void RemoveOnDone(uint64_t id);

 private:
  struct PrivateTag {};

 public:
  Context(PrivateTag, ContextPtr parent, std::optional<Clock::time_point> deadline);

 private:
  friend class DeadlineTimer;
  void Cancel(Error::Kind kind);
  void Attach();

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  std::string key_;
  std::any value_;
  bool has_value_ = false;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<Error::Kind> done_;
  std::vector<std::weak_ptr<Context>> children_;
  std::map<uint64_t, std::function<void()>> callbacks_;
  // Held while callbacks run; recursive so a callback may remove callbacks itself.
  std::recursive_mutex running_mu_;
  uint64_t next_callback_ = 1;
  uint64_t parent_callback_ = 0;
  std::atomic<uint64_t> timer_id_{0};  // this context's entry in the deadline queue, 0 for none
};

// A scoped registration of a callback on a context, removed when it leaves scope.
class OnDoneGuard {
 public:
  OnDoneGuard(const ContextPtr& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx->OnDone(std::move(fn))) {}
  ~OnDoneGuard() { ctx_->RemoveOnDone(id_); }
  OnDoneGuard(const OnDoneGuard&) = delete;
  OnDoneGuard& operator=(const OnDoneGuard&) = delete;

 private:
  ContextPtr ctx_;
  uint64_t id_;
};

}  // namespace velarion
