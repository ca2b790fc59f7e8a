#pragma once
// A small OSC 1.0 codec: exactly what the Max for Live VST bridge needs. Messages only
// (no bundles), with 32-bit integers, 32-bit floats and strings.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/json.h"

namespace velarion::adapters::ableton {

// An argument value the encoder takes: integers keep their low 32 bits, doubles become
// the nearest 32-bit float, text is written as an OSC string.
using OscValue = std::variant<int64_t, int32_t, double, float, std::string>;

// One message: the address, the type tag string ("," and one letter per argument),
// then the arguments, every part padded with zero bytes to a multiple of 4.
std::string OSCBuildMessage(std::string_view address, const std::vector<OscValue>& args);

// The message for one bridge command: a leading "/" is added when missing, and the
// arguments are taken from `params` by the address's row of the command table (an
// address with no row, or a parameter that is absent or of an unusable type, gives no
// argument).
Result<std::string> BuildOSCCommand(std::string_view address, const Json& params);

// A decoded message, for peers and diagnostics.
struct OscMessage {
  using Arg = std::variant<int32_t, float, std::string>;
  std::string address;
  std::string tags;  // without the leading ","
  std::vector<Arg> args;
};

// Parses one message with "i", "f" and "s" arguments.
Result<OscMessage> ParseOSCMessage(std::string_view bytes);

}  // namespace velarion::adapters::ableton
