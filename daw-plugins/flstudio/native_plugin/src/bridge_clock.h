#pragma once

#include <chrono>
#include <functional>

namespace velarion {

// Where the bridge reads the time: the machine's monotonic clock, or in tests one they move
// on, so a five-second time-out is checked without five seconds passing.
using BridgeClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace velarion
