#pragma once

#include <cstdint>
#include <vector>

namespace velarion {

// Reply frames from the controller script reach the plug-in as ordinary MIDI input
// messages of up to three bytes each, so a frame has to be put back together here.
inline constexpr std::size_t kMaxSysexFrame = 4160;

enum class SysexFeed { pending, frame_complete };

// Feeds one MIDI input message (first byte in the lowest 8 bits). Returns
// frame_complete when `buffer` now holds a whole frame ending in 0xF7; the caller
// takes it and empties the buffer. Zero bytes travel only as the first byte of a
// message, so zeros in the second and third positions are padding, not data.
SysexFeed feed_sysex(std::vector<std::uint8_t>& buffer, bool& collecting, std::uint32_t message);

}  // namespace velarion
