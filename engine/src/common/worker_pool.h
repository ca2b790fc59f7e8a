#pragma once
// A bounded set of threads that run submitted tasks. Starting a thread per short task costs
// more than the task itself; a waiting worker is woken instead. Workers start as the work
// needs them, up to the bound, and an idle one sleeps on a condition variable: it costs
// nothing while there is no work.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velarion {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads) : max_threads_(threads == 0 ? 1 : threads) {}
  ~WorkerPool() {
    std::vector<std::thread> workers;
    {
      std::unique_lock lock(mu_);
      idle_cv_.wait(lock, [&] { return pending_ == 0; });
      stopping_ = true;
      workers.swap(workers_);
    }
    work_cv_.notify_all();
    for (auto& w : workers) w.join();
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues `task`; it runs once a worker is free. False only when the pool has no worker
  // at all and the system refused to start one.
  bool Submit(std::function<void()> task) { return Add(std::move(task), false); }

  // Runs `task` only when a worker can take it now: false, and nothing queued, when every
  // worker of the bound is busy or the system refused a thread.
  bool TrySubmit(std::function<void()> task) { return Add(std::move(task), true); }

  // Blocks until every task submitted so far has finished.
  void Wait() {
    std::unique_lock lock(mu_);
    idle_cv_.wait(lock, [&] { return pending_ == 0; });
  }

  // Tasks queued or running.
  size_t Pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  bool Add(std::function<void()> task, bool bounded) {
    {
      std::lock_guard lock(mu_);
      if (bounded && pending_ >= max_threads_) return false;
      // Every pending task has a worker of its own, up to the bound.
      if (workers_.size() < max_threads_ && workers_.size() <= pending_) {
        try {
          workers_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
          if (bounded || workers_.empty()) return false;
        }
      }
      queue_.push_back(std::move(task));
      ++pending_;
    }
    work_cv_.notify_one();
    return true;
  }

  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(mu_);
        work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;  // stopping with nothing left
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      task();
      task = nullptr;  // what the task holds is released before it counts as done
      std::lock_guard lock(mu_);
      if (--pending_ == 0) idle_cv_.notify_all();
    }
  }

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  size_t pending_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace velarion
