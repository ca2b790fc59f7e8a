/*
 * Rebuilds SysEx frames from MIDI messages, with the state between calls held in the caller's
 * buffer and flag.
 */
#include "sysex_assembly.h"

#include <algorithm>

namespace velarion {

SysexFeed feed_sysex(std::vector<std::uint8_t>& buffer, bool& collecting, std::uint32_t message) {
  const auto b0 = static_cast<std::uint8_t>(message & 0xFF);
  const auto b1 = static_cast<std::uint8_t>((message >> 8) & 0xFF);
  const auto b2 = static_cast<std::uint8_t>((message >> 16) & 0xFF);

  if (b0 == 0xF0) {
    buffer.clear();
    buffer.push_back(0xF0);
    if (b1 != 0) buffer.push_back(b1);
    if (b2 != 0) buffer.push_back(b2);
    collecting = true;
    return SysexFeed::pending;
  }
  if (!collecting) return SysexFeed::pending;

  buffer.push_back(b0);
  if (b1 != 0) buffer.push_back(b1);
  if (b2 != 0) buffer.push_back(b2);

  const std::size_t n = buffer.size();
  // A call appends at most three bytes, so checking the last three covers them.
  for (std::size_t i = n >= 3 ? n - 3 : 0; i < n; ++i) {
    if (buffer[i] == 0xF7) {
      buffer.resize(i + 1);
      collecting = false;
      return SysexFeed::frame_complete;
    }
  }
  // Tested only when no end marker was found, so 4160 held bytes plus a closing message can still
  // complete.
  if (buffer.size() > kMaxSysexFrame) {
    collecting = false;
    buffer.clear();
  }
  return SysexFeed::pending;
}

}  // namespace velarion
