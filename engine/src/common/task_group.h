#pragma once
// Tasks that a long-lived object starts (a chat turn, a direct tool call) and must see
// finish before it is destroyed. Each task runs on a thread of its own; at most `limit`
// run at once.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace velarion {

class TaskGroup {
 public:
  explicit TaskGroup(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit) {}
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // False when the task was not started: the limit is reached, or the system refused a
  // thread (out of memory or address space). That is the caller's error to report; it
  // never ends the process.
  bool Go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (running_ >= limit_) return false;
      ++running_;
    }
    try {
      std::thread([this, fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          // Out of memory, in practice (an address-space limit): the task ends, the
          // process goes on.
          try {
            log::Error("Task ended by an error", {{"error", e.what()}});
          } catch (const std::exception&) {
          }
        }
        std::lock_guard lock(mu_);
        if (--running_ == 0) done_.notify_all();
      }).detach();
    } catch (const std::exception&) {  // std::system_error, or std::bad_alloc for the thread's state
      std::lock_guard lock(mu_);
      if (--running_ == 0) done_.notify_all();
      return false;
    }
    return true;
  }

  // Blocks until every task started so far has returned.
  void Wait() {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

  size_t Running() const {
    std::lock_guard lock(mu_);
    return running_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  size_t running_ = 0;
  const size_t limit_;
};

}  // namespace velarion
