#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velarion {

using json = nlohmann::json;

// Where a reply goes: the request's id and the connection the request came from.
struct ReplyTo {
  std::string id;
  std::uint64_t connection = 0;
};

// A request parameter of the wrong JSON type. Its message is what the client reads.
class ParamError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deeper nesting is refused before parsing: copying and writing JSON values recurse,
// and a single 256 KiB line of brackets would otherwise exhaust the host thread's
// stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses one complete JSON text. On failure returns false and a description of the
// fault (the reader's own text, which may quote the offending input).
bool parse_bounded_json(std::string_view text, json& value, std::string& error);

// Compact JSON with members in ascending key order and non-ASCII as UTF-8. Bytes
// that are not valid UTF-8 (quoted input, host strings) are replaced rather than
// refused, so writing a reply can never fail.
std::string to_wire_text(const json& value);

// One reply line: {"id":...,"result":...,"status":...}.
std::string make_reply_line(const std::string& id, std::string_view status, const json& result);

// Parameter readers: an absent key gives the default; a present key of another type
// raises ParamError. Numbers with a fraction are truncated toward zero and booleans
// read as 1 and 0; values beyond the 64-bit range saturate.
std::int64_t read_int_param(const json& params, const char* key, std::int64_t fallback);
double read_number_param(const json& params, const char* key, double fallback);
bool read_bool_param(const json& params, const char* key, bool fallback);
std::string read_string_param(const json& params, const char* key, const std::string& fallback);

}  // namespace velarion
