/*
 * Turns a JSON message into a framed SysEx byte string and back again, with a frame that does not
 * parse answered by an empty optional.
 */
#include "installer/sysex.h"

namespace velarion::desktop::installer {

midi::Bytes EncodeSysEx(const nlohmann::json& message) {
  // The replace handler keeps dump from throwing on invalid UTF-8; the replacement character is
  // itself non-ASCII, so the loop below drops it.
  std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  midi::Bytes frame{0xF0, 0x7D};
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x80) frame.push_back(static_cast<uint8_t>(c));
  }
  frame.push_back(0xF7);
  return frame;
}

std::optional<nlohmann::json> DecodeSysEx(std::span<const uint8_t> frame) {
  size_t begin = 0, end = frame.size();
  if (begin < end && frame[begin] == 0xF0) ++begin;
  if (begin < end && frame[begin] == 0x7D) ++begin;
  if (end > begin && frame[end - 1] == 0xF7) --end;
  auto parsed = nlohmann::json::parse(frame.begin() + static_cast<long>(begin), frame.begin() + static_cast<long>(end),
                                      nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

}  // namespace velarion::desktop::installer
