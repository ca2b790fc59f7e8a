/*
 * Turns Json values into text in one fixed form, parses text back into them, and reads fields out
 * of objects without failing on odd types. Writing is a recursive walk that appends to a single
 * string, with string literals escaped byte by byte. Parsing checks nesting depth first, repairs
 * the encoding next, and only then runs the library parser, whose exceptions become error values.
 * The field readers share one lookup and one set of number conversions, so missing keys and wrong
 * types end in the caller's fallback.
 */
#include "common/json.h"

#include <cmath>
#include <limits>
#include <string>

#include "common/text.h"

namespace velarion {
namespace {

void AppendHex4(std::string& out, unsigned cp) {
  static const char* kHex = "0123456789abcdef";
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

void Write(std::string& out, const Json& value, int indent, int level);

void NewlineIndent(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<size_t>(indent) * static_cast<size_t>(level), ' ');
}

// The level argument counts the containers around the value. Items are indented at level + 1 and
// the closing bracket at level, so it lines up with the line that opened it; an indent of 0 skips
// all line breaks.
void Write(std::string& out, const Json& value, int indent, int level) {
  using T = Json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case T::number_unsigned:
      // Kept apart from the signed case because values above INT64_MAX, such as
      // 18446744073709551615, would turn negative there.
      out += std::to_string(value.get<uint64_t>());
      return;
    case T::number_float: {
      double d = value.get<double>();
      // NaN and infinities have no JSON form; null keeps the message readable.
      out += std::isfinite(d) ? FormatDouble(d) : "null";
      return;
    }
    case T::string:
      AppendJsonString(out, value.get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      // Returning early keeps an empty container on one line in the indented form too.
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) NewlineIndent(out, indent, level + 1);
        Write(out, item, indent, level + 1);
      }
      if (indent > 0) NewlineIndent(out, indent, level);
      out += ']';
      return;
    }
    case T::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      // The object type is a std::map over std::string, so iteration is already in
      // ascending byte order.
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) NewlineIndent(out, indent, level + 1);
        AppendJsonString(out, it.key());
        out += indent > 0 ? ": " : ":";
        Write(out, it.value(), indent, level + 1);
      }
      if (indent > 0) NewlineIndent(out, indent, level);
      out += '}';
      return;
    }
  }
}

// Scans the text once for nesting depth outside strings, so a deeply nested document is
// refused before the parser recurses into it.
bool DepthWithin(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      // The character after a backslash is skipped whatever it is, so in "\"[" the escaped quote
      // does not end the string and the bracket is not counted.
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
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      // Stray closers can take the count below zero. That does not let deep nesting through, since
      // the parser stops with a syntax error at the first unmatched closer.
      --depth;
    }
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  // Unsigned bytes are needed for the comparisons below: with a signed char, 0xE2 would be
  // negative and pass the c < 0x80 test.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          AppendHex4(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendHex4(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source; escape them for script peers.
    if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      AppendHex4(out, p[i + 2] == 0xA8 ? 0x2028 : 0x2029);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string WriteJson(const Json& value) {
  std::string out;
  Write(out, value, 0, 0);
  return out;
}

// Zero or a negative indent gives the same output as WriteJson, since line breaks are added only
// when indent is above 0.
std::string WriteJsonIndent(const Json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}

Result<Json> ParseJson(std::string_view text, int max_depth) {
  if (!DepthWithin(text, max_depth)) {
    return Errorf("JSON nested deeper than {} levels", max_depth);
  }
  // Declared outside the if because text is pointed at it and must stay valid until the parse is
  // done.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = SanitizeUtf8(text);
    text = repaired;
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads well.
    if (auto pos = what.find("] "); what.rfind("[json.exception", 0) == 0 && pos != std::string::npos) {
      what = what.substr(pos + 2);
    }
    return Error(what);
  }
}

std::optional<double> NumberOf(const Json& value) {
  if (value.is_number_float()) return value.get<double>();
  // Must come before the signed test, because the library's is_number_integer is also true for
  // unsigned values. Integers beyond 2^53 may be rounded here.
  if (value.is_number_unsigned()) return static_cast<double>(value.get<uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<int64_t>());
  return std::nullopt;
}

// NaN and out-of-range values are handled before the cast because converting them to an integer is
// undefined behaviour. The lower test is strict since -2^63 itself fits.
int64_t TruncToInt64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exactly representable; anything at or beyond it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (value >= kLimit) return std::numeric_limits<int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

// Clamps in two steps: 1e10 fits in 64 bits as 10000000000, then is cut to the int maximum.
int TruncToInt(double value) {
  int64_t v = TruncToInt64(value);
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The result points into object, so it must not outlive it or be used after the entry is removed.
const Json* Find(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

double GetNumber(const Json& object, std::string_view key, double fallback) {
  const Json* v = Find(object, key);
  if (!v) return fallback;
  return NumberOf(*v).value_or(fallback);
}

int64_t GetInt(const Json& object, std::string_view key, int64_t fallback) {
  const Json* v = Find(object, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) {
    // Positive integers decode as unsigned; a detour through double would drop digits.
    uint64_t u = v->get<uint64_t>();
    // Compared as unsigned before the cast, so 18446744073709551615 becomes INT64_MAX rather than
    // -1.
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  auto d = NumberOf(*v);
  return d ? TruncToInt64(*d) : fallback;
}

std::string GetString(const Json& object, std::string_view key, std::string fallback) {
  const Json* v = Find(object, key);
  if (!v || !v->is_string()) return fallback;
  return v->get<std::string>();
}

bool GetBool(const Json& object, std::string_view key, bool fallback) {
  const Json* v = Find(object, key);
  if (!v || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

}  // namespace velarion
