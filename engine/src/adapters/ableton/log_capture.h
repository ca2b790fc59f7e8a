/*
 * Keeps each line the logger writes in a mutex-guarded list that tests can search or clear. The
 * list is shared by the capture object and the logger's sink, so a logger that outlives the
 * capture still writes to live memory.
 */
#pragma once
// Test helper: a logger whose lines are kept for assertions.

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace velarion::adapters::ableton::testing {

class LogCapture {
 public:
  LogCapture()
      : state_(std::make_shared<State>()),
        logger_(std::make_shared<log::Logger>(log::Level::kDebug, [s = state_](std::string_view line) {
          std::lock_guard lock(s->mu);
          s->lines.emplace_back(line);
        })) {}

  std::shared_ptr<log::Logger> logger() const { return logger_; }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  // Lines that contain every one of `parts`.
  std::vector<std::string> Matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    // Searches a copy, so logging is not blocked meanwhile. With no parts, every line matches.
    for (const auto& line : Lines()) {
      if (std::all_of(parts.begin(), parts.end(),
                      [&](std::string_view p) { return line.find(p) != std::string::npos; }))
        out.push_back(line);
    }
    return out;
  }
  size_t Count(std::initializer_list<std::string_view> parts) const { return Matching(parts).size(); }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
  }

 private:
  struct State {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  // Must be declared before logger_: members are initialised in this order, and the sink copies
  // this pointer.
  std::shared_ptr<State> state_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace velarion::adapters::ableton::testing
