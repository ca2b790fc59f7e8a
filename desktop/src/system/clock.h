#pragma once
// The time the shell waits on: the engine's start window, its stop grace and the probes of
// a busy port. Handed in, so that tests move time on instead of sleeping it out.

#include <chrono>
#include <thread>

namespace velarion::desktop {

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  // Returns once the clock reads `deadline` or later.
  virtual void SleepUntil(TimePoint deadline) = 0;

  void SleepFor(Duration span) { SleepUntil(Now() + span); }
};

// The monotonic clock of the machine.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint deadline) override { std::this_thread::sleep_until(deadline); }

  static SteadyClock& Instance() {
    static SteadyClock clock;
    return clock;
  }
};

}  // namespace velarion::desktop
