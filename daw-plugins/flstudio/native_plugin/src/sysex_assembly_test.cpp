/*
 * Feeds message sequences to feed_sysex and compares the frames that come out, then checks the
 * size limit from both sides. The table-driven test plays the caller's part: it keeps the buffer
 * and flag between messages, and copies and empties the buffer after each completed frame.
 */
#include "sysex_assembly.h"

#include <gtest/gtest.h>

#include <vector>

namespace velarion {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Packs the first byte lowest, as feed_sysex unpacks it: msg(0x51, 0x00, 0x58) gives 0x580051.
std::uint32_t msg(std::uint8_t b0, std::uint8_t b1 = 0, std::uint8_t b2 = 0) { return b0 | (b1 << 8) | (b2 << 16); }

struct Case {
  const char* name;
  std::vector<std::uint32_t> messages;
  std::vector<Bytes> frames;  // frames completed, in order
};

class SysexAssembly : public ::testing::TestWithParam<Case> {};

TEST_P(SysexAssembly, ReassemblesFrames) {
  std::vector<std::uint8_t> buffer;
  bool collecting = false;
  std::vector<Bytes> frames;
  for (const std::uint32_t m : GetParam().messages) {
    if (feed_sysex(buffer, collecting, m) == SysexFeed::frame_complete) {
      frames.push_back(buffer);
      buffer.clear();
    }
  }
  EXPECT_EQ(frames, GetParam().frames);
}

// The lambda turns each case name into part of the test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SysexAssembly,
    ::testing::Values(
        Case{"one_byte_per_message_keeps_zero_bytes",
             {msg(0xF0), msg(0x00), msg(0x7E), msg(0x00), msg(0x01), msg(0xF7)},
             {Bytes{0xF0, 0x00, 0x7E, 0x00, 0x01, 0xF7}}},
        Case{"zero_second_and_third_bytes_are_padding",
             {msg(0xF0, 0x00, 0x7E), msg(0x51, 0x00, 0x58), msg(0xF7)},
             {Bytes{0xF0, 0x7E, 0x51, 0x58, 0xF7}}},
        Case{"bytes_after_end_marker_are_cut", {msg(0xF0), msg(0x10, 0xF7, 0x22)}, {Bytes{0xF0, 0x10, 0xF7}}},
        Case{
            "new_start_drops_old_frame", {msg(0xF0), msg(0x11), msg(0xF0, 0x22), msg(0xF7)}, {Bytes{0xF0, 0x22, 0xF7}}},
        Case{"messages_outside_a_frame_are_ignored", {msg(0x90, 0x40, 0x7F), msg(0xF7)}, {}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(SysexAssemblyLimits, FrameOf4161BytesIsAcceptedLongerIsDiscarded) {
  for (const bool terminated : {true, false}) {
    std::vector<std::uint8_t> buffer;
    bool collecting = false;
    SysexFeed last = feed_sysex(buffer, collecting, msg(0xF0));
    // The start byte plus 4159 more makes 4160, exactly kMaxSysexFrame, so collection is still
    // open. The next byte is number 4161: 0xF7 completes the frame, while 0x01 exceeds the limit
    // and clears everything.
    for (int i = 0; i < 4159; ++i) last = feed_sysex(buffer, collecting, msg(0x01));
    last = feed_sysex(buffer, collecting, msg(terminated ? 0xF7 : 0x01));
    if (terminated) {
      EXPECT_EQ(last, SysexFeed::frame_complete);
      EXPECT_EQ(buffer.size(), 4161u);
    } else {
      EXPECT_EQ(last, SysexFeed::pending);
      EXPECT_TRUE(buffer.empty());
      EXPECT_FALSE(collecting);
    }
  }
}

}  // namespace
}  // namespace velarion
