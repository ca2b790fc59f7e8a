#pragma once
// The engine's one JSON writer and its lenient readers.
//
// Every frame, DAW request line and stored JSON goes through WriteJson so that peers and
// stored files see one form: object keys in ascending byte order, "<", ">" and "&" escaped
// as \u003c, \u003e and \u0026, whole doubles without a fraction ("8", not "8.0"), other
// doubles in the shortest form that reads back to the same value, and invalid UTF-8
// replaced by U+FFFD rather than failing the whole message.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace velarion {

using Json = nlohmann::json;

// Compact form: {"a":1,"b":[true,null]}.
std::string WriteJson(const Json& value);

// Indented form with `indent` spaces per level, as saved files use.
std::string WriteJsonIndent(const Json& value, int indent = 2);

// Appends the JSON string literal for `text` (with quotes) to `out`.
void AppendJsonString(std::string& out, std::string_view text);

// Parses one JSON document. Invalid UTF-8 inside the text is replaced by U+FFFD, nesting
// deeper than `max_depth` is refused (so hostile input cannot exhaust the stack), and a
// syntax error becomes an error value, never an exception.
Result<Json> ParseJson(std::string_view text, int max_depth = 256);

// Any JSON number (integer or floating) as a double; nullopt for every other type.
std::optional<double> NumberOf(const Json& value);

// Truncates toward zero and saturates at the type's range; NaN gives 0.
int64_t TruncToInt64(double value);
int TruncToInt(double value);

// Lenient readers for replies from peers and for tools' arguments: a missing key or a
// value of another JSON type gives the default (numeric text is not a number). Integers
// accept any JSON number, truncated toward zero and saturating at the type's range.
double GetNumber(const Json& object, std::string_view key, double fallback = 0);
int64_t GetInt(const Json& object, std::string_view key, int64_t fallback = 0);
std::string GetString(const Json& object, std::string_view key, std::string fallback = {});
bool GetBool(const Json& object, std::string_view key, bool fallback = false);

// Finds `key` in an object; null when `object` is not an object or has no such key.
const Json* Find(const Json& object, std::string_view key);

}  // namespace velarion
