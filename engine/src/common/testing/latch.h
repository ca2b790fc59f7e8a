#pragma once
// Test tasks that stay running until the latch opens, and a way to wait until enough of
// them have started.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace velarion::testing {

class Latch {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void WaitForWaiting(size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t waiting_ = 0;
  bool open_ = false;
};

}  // namespace velarion::testing
