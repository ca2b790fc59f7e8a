/*
 * Converts JSON objects to SysEx frames and back, without keeping state. Encoding writes the
 * object as text, turns everything outside ASCII into escapes and adds the framing bytes. Decoding
 * strips whichever framing bytes are present, parses the rest and accepts only an object.
 */
#include "adapters/flstudio/sysex_codec.h"

#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

constexpr uint8_t kStart = 0xF0;
constexpr uint8_t kManufacturer = 0x7D;
constexpr uint8_t kEnd = 0xF7;

void AppendEscape(std::string& out, unsigned unit) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

}  // namespace

std::string EscapeNonAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    if (p[i] < 0x80) {
      out += static_cast<char>(p[i++]);
      continue;
    }
    size_t len = Utf8SequenceLength(text.substr(i));
    // A byte that starts no valid sequence becomes U+FFFD, and only that byte is skipped, so valid
    // text after it survives.
    if (len == 0) {
      AppendEscape(out, 0xFFFD);
      ++i;
      continue;
    }
    // The lead byte keeps its payload bits and each following byte adds six: C3 A9 gives 3 << 6 |
    // 0x29 = 0xE9.
    unsigned cp = len == 2 ? (p[i] & 0x1Fu) : len == 3 ? (p[i] & 0x0Fu) : (p[i] & 0x07u);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[i + k] & 0x3Fu);
    if (cp > 0xFFFF) {
      // U+1F3B9 leaves 0xF3B9; its upper bits give D83C and its low ten bits DFB9.
      cp -= 0x10000;
      AppendEscape(out, 0xD800 + (cp >> 10));
      AppendEscape(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendEscape(out, cp);
    }
    i += len;
  }
  return out;
}

Result<Bytes> SysExCodec::EncodeSysEx(const Json& object) {
  std::string text;
  try {
    text = EscapeNonAscii(WriteJson(object));
  } catch (const std::exception& e) {
    return Errorf("marshal command: {}", e.what());
  }
  Bytes frame;
  frame.reserve(text.size() + 3);
  frame.push_back(kStart);
  frame.push_back(kManufacturer);
  for (char c : text) {
    // Escaping leaves nothing at 0x80 or above; the check keeps the frame valid MIDI even so.
    if (static_cast<unsigned char>(c) < 0x80) frame.push_back(static_cast<uint8_t>(c));
  }
  frame.push_back(kEnd);
  return frame;
}

Result<Json> SysExCodec::DecodeSysEx(std::span<const uint8_t> message) {
  // The minimum applies to unframed text too, so a bare {} of two bytes is refused.
  if (message.size() < 3) return Errorf("SysEx message too short ({} bytes)", message.size());
  size_t begin = 0;
  size_t end = message.size();
  if (message[begin] == kStart) ++begin;
  if (begin < end && message[begin] == kManufacturer) ++begin;
  // Strips one end byte at most; a second F7 stays in the payload and fails to parse.
  if (end > begin && message[end - 1] == kEnd) --end;
  if (begin >= end) return Error("SysEx message has no payload");
  std::string_view payload(reinterpret_cast<const char*>(message.data() + begin), end - begin);
  auto parsed = ParseJson(payload);
  if (!parsed.ok()) return Wrapf(parsed.error(), "decode SysEx JSON");
  if (!parsed->is_object()) return Error("decode SysEx JSON: not a JSON object");
  return std::move(*parsed);
}

}  // namespace velarion::adapters::flstudio
