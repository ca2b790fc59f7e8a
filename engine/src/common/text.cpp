/*
 * Reads byte strings one UTF-8 sequence at a time, and renders numbers and JSON values as text.
 * Checking, repair and quoting all ask ValidSequenceLength at each position: a positive length
 * moves them past a whole character, while 0 either fails the check or makes them handle one byte
 * alone and retry at the next. CutUtf8 does not validate; it only recognises continuation bytes.
 * No state is kept between calls.
 */
#include "common/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velarion {
namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is invalid.
size_t ValidSequenceLength(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size();
  if (n == 0) return 0;
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  // Tests the index before reading, so a sequence cut short by the end of the text yields 0
  // instead of a read past it.
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte is read directly below, without the bounds test in cont.
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogates
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 2) return 0;
    unsigned char c1 = p[1];
    if (c == 0xF0 && c1 < 0x90) return 0;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Requires a `len` that ValidSequenceLength returned for the same text, since nothing is checked
// here. The bytes E2 82 AC give 0x2000 | 0x80 | 0x2C, which is U+20AC.
uint32_t DecodeAt(std::string_view s, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return ((p[0] & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu);
  }
}

// Decides what Quote copies and what it escapes: controls, DEL, the line and paragraph separators
// and U+FEFF are escaped. Other invisible characters, such as U+200B, count as printable.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

}  // namespace

size_t Utf8SequenceLength(std::string_view text) { return ValidSequenceLength(text); }

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t len = ValidSequenceLength(text.substr(i));
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = ValidSequenceLength(text.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a truncated E2 82 yields two replacements: 82 is tried on its own
      // and fails too. Each bad byte grows to three.
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string_view CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // The return above guarantees that text[end] exists. For "a" plus the euro sign (E2 82 AC) and a
  // limit of 3, `end` moves from 3 to 1 and the result is "a". The result is a view into the
  // caller's text.
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the character that straddles the cut.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  for (size_t i = 0; i < text.size();) {
    size_t len = ValidSequenceLength(text.substr(i));
    if (len == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buf;
      ++i;
      continue;
    }
    uint32_t cp = DecodeAt(text.substr(i), len);
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (IsPrintable(cp)) {
      out.append(text.substr(i, len));
    } else {
      switch (cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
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
        case '\v':
          out += "\\v";
          break;
        default:
          if (cp < 0x80) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp);
          } else {
            // Four digits are enough, because the highest code point that IsPrintable refuses is
            // U+FEFF.
            std::snprintf(buf, sizeof buf, "\\u%04x", cp);
          }
          out += buf;
      }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string FormatDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double abs = std::fabs(value);
  // Zero is excluded, or it would come out in exponent form as "0e+00".
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    // "1e-07" reads better as "1e-7"; two-digit exponents keep their form otherwise.
    size_t n = s.size();
    // Only negative exponents need this: from 1e21 up they have at least two significant digits.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Calls itself for nested values. Strings are not quoted at any depth, so ["a b"] and ["a", "b"]
// both read [a b].
std::string DisplayValue(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
      return "<nil>";
    case T::boolean:
      return value.get<bool>() ? "true" : "false";
    case T::string:
      return value.get_ref<const std::string&>();
    case T::number_integer:
      return std::to_string(value.get<int64_t>());
    case T::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case T::number_float: {
      // The short display form: exponent notation from a million up.
      double d = value.get<double>();
      if (std::isnan(d) || std::isinf(d)) return FormatDouble(d);
      char buf[64];
      auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
      std::string s(buf, sci.ptr);
      // Reads the exponent from the text itself: 123456 gives "1.23456e+05", so 5 and the plain
      // form; 1234567 gives 6 and keeps the exponent form.
      int exp = std::atoi(s.c_str() + s.find('e') + 1);
      if (exp < -4 || exp >= 6) return s;
      auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return std::string(buf, fixed.ptr);
    }
    case T::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ' ';
        first = false;
        out += DisplayValue(item);
      }
      return out + "]";
    }
    case T::object: {
      std::string out = "map[";
      bool first = true;
      // nlohmann::json keeps object keys sorted by default, so the output does not follow
      // insertion order.
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DisplayValue(v);
      }
      return out + "]";
    }
    default:
      return "";
  }
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters fall outside A to Z, so they pass unchanged whatever
    // the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace velarion
