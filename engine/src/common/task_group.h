#pragma once
// Tasks that a long-lived object starts (a chat turn, a direct tool call) and must see
// finish before it is destroyed. Each task runs on a thread of its own.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace velarion {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { Wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void Go(std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      ++running_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mu_);
      if (--running_ == 0) done_.notify_all();
    }).detach();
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
};

}  // namespace velarion
