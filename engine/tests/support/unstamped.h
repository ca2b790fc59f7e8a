#pragma once
// Chat frames as the engine's end-to-end tests compare them.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

namespace velarion::testing {

// A frame as a test compares it: a chat frame ("chat_start", "chat_chunk", tool frames,
// "chat_end", "error", "retry_notice", "model_info") must name its turn's mode and id, which
// are checked (every chat frame passed with the same `turn` names the turn the first one
// did; `turn` keeps it) and taken off. Other frames come back as they are.
inline nlohmann::json Unstamped(nlohmann::json frame, std::string& turn) {
  static const std::set<std::string> kChatFrames = {"chat_start", "chat_chunk", "tool_use_start", "tool_result",
                                                    "chat_end",   "error",      "retry_notice",   "model_info"};
  if (!frame.is_object() || !kChatFrames.count(frame.value("type", ""))) return frame;
  const std::string mode = frame.value("mode", "");
  EXPECT_TRUE(mode == "learn" || mode == "create") << "a chat frame without its mode: " << frame;
  EXPECT_TRUE(frame.contains("turn_id") && frame["turn_id"].is_string()) << "a chat frame without its turn: " << frame;
  if (frame.contains("turn_id") && frame["turn_id"].is_string()) {
    const std::string id = frame["turn_id"];
    if (turn.empty()) turn = id;
    EXPECT_EQ(id, turn) << "a frame of another turn: " << frame;
  }
  frame.erase("mode");
  frame.erase("turn_id");
  return frame;
}

}  // namespace velarion::testing
