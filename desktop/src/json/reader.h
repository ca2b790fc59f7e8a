#pragma once
// A strict JSON reader for the shell's files and request lines. Its error texts name the
// problem with its line and column ("duplicate field `selected_daw` at line 4 column 17"),
// which the interface shows unchanged; nlohmann's own parser reports neither duplicates nor
// positions in that form.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"  // IsValidUtf8, SanitizeUtf8: the engine's, for the same texts
#include "system/result.h"

namespace velarion::desktop {

using Json = nlohmann::ordered_json;

struct TextPosition {
  int line = 1;
  int column = 0;
};

std::string AtPosition(const std::string& message, TextPosition pos);

struct ReadOptions {
  // Settings records refuse a key given twice; other documents keep the last value.
  bool reject_duplicate_keys = true;
};

struct JsonDocument {
  Json value;
  // Where the top-level value ends, and, for a top-level object, where each member's
  // value ends: record decoders cite these positions in their own errors.
  TextPosition end;
  std::vector<std::pair<std::string, TextPosition>> member_ends;
};

// Reads exactly one JSON value; white space may follow it, anything else is an error.
Result<JsonDocument> ReadJson(std::string_view text, const ReadOptions& options = {});

// The reader's description of a value's kind, as type errors quote it
// ("integer `5`", "string \"x\"", "null", "map").
std::string DescribeValue(const Json& value);

// "invalid type: <value>, expected <what>".
std::string InvalidType(const Json& value, const std::string& expected);

}  // namespace velarion::desktop
