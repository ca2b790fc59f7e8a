#pragma once
// One JSON object per SysEx message: F0 7D <JSON text> F7. 0x7D is the manufacturer id
// that MIDI reserves for non-commercial use; the JSON text is kept to 7-bit bytes, as
// SysEx data must be, by writing every non-ASCII character as a \uXXXX escape.

#include <span>
#include <string>
#include <string_view>

#include "common/json.h"
#include "midi/midi_system.h"

namespace velarion::adapters::flstudio {

using midi::Bytes;

class SysExCodec {
 public:
  static Result<Bytes> EncodeSysEx(const Json& object);
  // Accepts a frame with or without its F0, 7D and F7 bytes.
  static Result<Json> DecodeSysEx(std::span<const uint8_t> message);
};

// JSON text with every character above U+007F written as a \u escape (a surrogate pair
// above U+FFFF). Only valid for text that WriteJson produced, where such characters occur
// inside strings only.
std::string EscapeNonAscii(std::string_view json_text);

}  // namespace velarion::adapters::flstudio
