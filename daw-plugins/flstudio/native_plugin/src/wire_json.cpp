/*
 * Turns text into JSON values and back for the bridge's wire format, and reads typed parameters
 * out of request objects. Incoming text passes a bracket count before the parser sees it, and a
 * parse fault comes back as false plus a message. The readers share one lookup that tells an
 * absent key from a present one, and raise ParamError when the type does not fit.
 */
#include "wire_json.h"

#include <cmath>
#include <limits>

namespace velarion {

namespace {

// Counts open brackets in one pass without recursion, skipping those inside strings. With the
// limit at 128, the 129th unclosed bracket fails. Unbalanced or mismatched closers are left for
// the parser to reject.
bool nesting_within_limit(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// A key present with the value null is not absent: it comes back as a pointer and ends in
// wrong_type. The pointer aims into params.
const json* member(const json& params, const char* key) {
  if (!params.is_object()) throw ParamError("Invalid parameters: expected a JSON object");
  const auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

[[noreturn]] void wrong_type(const char* key, const char* expected) {
  throw ParamError(std::string("Invalid parameter '") + key + "': expected " + expected);
}

std::int64_t saturate_to_int64(double value) {
  // The largest int64 has no exact double, so the upper test compares with 2^63 itself; without it
  // the cast would be undefined. 1e19 gives the maximum, -2.9 gives -2.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

}  // namespace

bool parse_bounded_json(std::string_view text, json& value, std::string& error) {
  if (!nesting_within_limit(text)) {
    error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }
  try {
    // The parse throws before the assignment, so value keeps its old content on failure.
    value = json::parse(text.begin(), text.end());
    return true;
  } catch (const json::exception& e) {
    error = e.what();
    return false;
  }
}

std::string to_wire_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string make_reply_line(const std::string& id, std::string_view status, const json& result) {
  json reply = json::object();
  reply["id"] = id;
  reply["status"] = status;
  reply["result"] = result;
  return to_wire_text(reply);
}

std::int64_t read_int_param(const json& params, const char* key, std::int64_t fallback) {
  const json* v = member(params, key);
  if (v == nullptr) return fallback;
  switch (v->type()) {
    case json::value_t::number_integer:
      return v->get<std::int64_t>();
    case json::value_t::number_unsigned: {
      const auto u = v->get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                 ? std::numeric_limits<std::int64_t>::max()
                 : static_cast<std::int64_t>(u);
    }
    case json::value_t::number_float:
      return saturate_to_int64(v->get<double>());
    case json::value_t::boolean:
      return v->get<bool>() ? 1 : 0;
    default:
      wrong_type(key, "a number");
  }
}

double read_number_param(const json& params, const char* key, double fallback) {
  const json* v = member(params, key);
  if (v == nullptr) return fallback;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  wrong_type(key, "a number");
}

bool read_bool_param(const json& params, const char* key, bool fallback) {
  const json* v = member(params, key);
  if (v == nullptr) return fallback;
  if (!v->is_boolean()) wrong_type(key, "true or false");
  return v->get<bool>();
}

std::string read_string_param(const json& params, const char* key, const std::string& fallback) {
  const json* v = member(params, key);
  if (v == nullptr) return fallback;
  if (!v->is_string()) wrong_type(key, "a string");
  return v->get<std::string>();
}

}  // namespace velarion
