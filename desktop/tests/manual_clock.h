#pragma once
// A clock that stands still until the test moves it, and a driver that moves it to each
// sleeper's deadline as soon as the test lets it: the shell's waits then pass at once, and
// in the order and number the code makes them.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "system/clock.h"

namespace velarion::desktop::testing {

class ManualClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void SleepUntil(TimePoint deadline) override {
    std::unique_lock lock(mu_);
    sleeping_ = deadline;
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= deadline; });
    sleeping_.reset();
    changed_.notify_all();
  }

  // The deadline of a thread asleep on this clock that the clock has not reached yet;
  // nothing if none falls asleep within `real_timeout`.
  std::optional<TimePoint> WaitForSleeper(std::chrono::milliseconds real_timeout) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, real_timeout, [&] { return sleeping_ && *sleeping_ > now_; });
    if (sleeping_ && *sleeping_ > now_) return sleeping_;
    return std::nullopt;
  }

  void AdvanceTo(TimePoint when) {
    std::lock_guard lock(mu_);
    if (when > now_) now_ = when;
    changed_.notify_all();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Any start: only differences are read.
  TimePoint now_ = TimePoint{} + std::chrono::hours(1);
  // The shell sleeps on one thread at a time (its command worker).
  std::optional<TimePoint> sleeping_;
};

// While it lives, a thread of its own wakes each sleeper on `clock` by moving the clock to
// the sleeper's deadline. `may_wake` (called on that thread, before each wake, with the
// deadline) holds the clock still while it answers false: it is how a test waits for a real
// event (a child's exit, a log line) before the time the code gives that event runs out.
class ClockDriver {
 public:
  using Gate = std::function<bool(Clock::TimePoint)>;

  explicit ClockDriver(ManualClock& clock, Gate may_wake = {})
      : clock_(clock), may_wake_(std::move(may_wake)), thread_([this] { Run(); }) {}
  ~ClockDriver() {
    stop_ = true;
    thread_.join();
  }
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  int wakes() const { return wakes_; }

 private:
  void Run() {
    while (!stop_) {
      auto deadline = clock_.WaitForSleeper(std::chrono::milliseconds(5));
      if (!deadline) continue;
      if (may_wake_ && !may_wake_(*deadline)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polls the real event
        continue;
      }
      ++wakes_;
      clock_.AdvanceTo(*deadline);
    }
  }

  ManualClock& clock_;
  Gate may_wake_;
  std::atomic<bool> stop_{false};
  std::atomic<int> wakes_{0};
  std::thread thread_;
};

}  // namespace velarion::desktop::testing
