/*
 * Turns the text of a Wine registry file into a list of keys with their values and answers
 * look-ups on it by linear search. ParseRegistryFile cuts the text into lines, finds the end of
 * names and strings with FindClosing while they are still escaped, and only then decodes them with
 * UnescapeRegistryString. Key paths from the file and from callers both pass through NormaliseKey,
 * so the look-ups can compare them directly with EqualFold. Parent keys without a section of their
 * own are never stored; HasKey and Subkeys derive them from longer paths.
 */
#include "system/wine_registry.h"

#include <cstdint>

namespace velarion::desktop::system {
namespace {

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds only A to Z, independent of the locale. Bytes of non-ASCII characters must be identical,
// so "É" and "é" count as different.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// A key path as the caller writes it: separators may be doubled or trailing.
std::string NormaliseKey(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '\\' || c == '/') {
      // A separator is added only after a component, so leading and repeated ones vanish:
      // `\Software\\Ableton/` becomes `Software\Ableton`. HasKey and Subkeys rely on this when
      // they expect exactly one backslash after a prefix.
      if (!out.empty() && out.back() != '\\') out += '\\';
    } else {
      out += c;
    }
  }
  if (!out.empty() && out.back() == '\\') out.pop_back();
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For U+00E9 the two bytes are 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the end of a quoted or bracketed run starting after its opening character: the
// first `close` not preceded by an escaping backslash. npos when there is none.
size_t FindClosing(std::string_view s, size_t from, char close) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Skips the escaped character as well, so in `a\\"` the second backslash is consumed with
      // the first and the quote does close the run.
      ++i;
      continue;
    }
    if (s[i] == close) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::string UnescapeRegistryString(std::string_view body) {
  std::string out;
  uint32_t pending_high = 0;  // a high surrogate waiting for its low half
  // Called before any output that is not the matching low half, so a stray high surrogate becomes
  // U+FFFD at its own place in the text.
  auto flush_high = [&] {
    if (pending_high) AppendUtf8(out, 0xFFFD);
    pending_high = 0;
  };
  auto unit = [&](uint32_t u) {
    if (u >= 0xD800 && u <= 0xDBFF) {
      flush_high();
      pending_high = u;
      return;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) {
      if (pending_high) {
        // Each half carries ten bits. For \xd83c\xdfb5 that is 0x10000 + (0x3C << 10) + 0x3B5 =
        // 0x1F3B5.
        AppendUtf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (u - 0xDC00));
        pending_high = 0;
      } else {
        AppendUtf8(out, 0xFFFD);
      }
      return;
    }
    flush_high();
    AppendUtf8(out, u);
  };
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    // Unescaped bytes are copied unchanged, so UTF-8 already in the file passes through. A
    // backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == body.size()) {
      flush_high();
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'a':
        unit(7);
        break;
      case 'b':
        unit(8);
        break;
      case 't':
        unit(9);
        break;
      case 'n':
        unit(10);
        break;
      case 'v':
        unit(11);
        break;
      case 'f':
        unit(12);
        break;
      case 'r':
        unit(13);
        break;
      case 'e':
        unit(27);
        break;
      case 'x': {
        uint32_t v = 0;
        int digits = 0;
        // Takes at most four digits, so in \xdc00x the final x is ordinary text. Fewer digits are
        // accepted, and with none at all the escape yields a plain x.
        while (digits < 4 && i + 1 < body.size() && HexDigit(body[i + 1]) >= 0) {
          v = v * 16 + static_cast<uint32_t>(HexDigit(body[++i]));
          ++digits;
        }
        if (digits == 0) {
          unit('x');
        } else {
          unit(v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          uint32_t v = static_cast<uint32_t>(e - '0');
          // Up to two more octal digits follow the first: \101 runs through 1, 8 and 65, which is
          // "A".
          for (int k = 0; k < 2 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
            v = v * 8 + static_cast<uint32_t>(body[++i] - '0');
          }
          unit(v);
        } else {
          flush_high();
          out += e;  // \\ and \" and anything unknown stand for themselves
        }
    }
  }
  flush_high();
  return out;
}

std::vector<RegistryKey> ParseRegistryFile(std::string_view text) {
  std::vector<RegistryKey> keys;
  // Points into `keys`, whose push_back may move the elements, so it is set again right after each
  // one. While it is null, value lines are dropped; that covers the lines before the first header.
  RegistryKey* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Long binary values continue on the next line after a trailing backslash.
    while (!line.empty() && (line.back() == '\r')) line.remove_suffix(1);
    // Continuation lines are consumed but not joined on. Only the first line is examined, which is
    // enough to record the name of a binary value; reading the rest as separate lines would take
    // data for entries.
    bool continued = !line.empty() && line.back() == '\\';
    while (continued && pos < text.size()) {
      eol = text.find('\n', pos);
      std::string_view next = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
      pos = eol == std::string_view::npos ? text.size() : eol + 1;
      while (!next.empty() && next.back() == '\r') next.remove_suffix(1);
      continued = !next.empty() && next.back() == '\\';
    }
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) continue;
    line.remove_prefix(start);
    if (line[0] == '[') {
      size_t close = FindClosing(line, 1, ']');
      if (close == std::string_view::npos) {
        // Values after a broken header must not land in the previous key, so they are dropped
        // until the next good header.
        current = nullptr;
        continue;
      }
      // Decoding comes first because the file writes each separator as a doubled backslash.
      keys.push_back(RegistryKey{NormaliseKey(UnescapeRegistryString(line.substr(1, close - 1))), {}});
      current = &keys.back();
      continue;
    }
    if (!current) continue;
    RegistryValue value;
    size_t after_name = 0;
    if (line[0] == '@') {
      after_name = 1;
    } else if (line[0] == '"') {
      size_t close = FindClosing(line, 1, '"');
      if (close == std::string_view::npos) continue;
      value.name = UnescapeRegistryString(line.substr(1, close - 1));
      after_name = close + 1;
    } else {
      continue;  // comments (';', '#') and anything unknown
    }
    if (after_name >= line.size() || line[after_name] != '=') continue;
    std::string_view data = line.substr(after_name + 1);
    // Only data that opens with a quote is text. For `dword:...` or `str(2):"..."` the value is
    // still recorded, with its text left absent.
    if (!data.empty() && data[0] == '"') {
      size_t close = FindClosing(data, 1, '"');
      if (close == std::string_view::npos) continue;
      value.text = UnescapeRegistryString(data.substr(1, close - 1));
    }
    current->values.push_back(std::move(value));
  }
  return keys;
}

bool RegistryHive::HasKey(std::string_view path) const {
  std::string want = NormaliseKey(path);
  for (const auto& k : keys_) {
    if (EqualFold(k.path, want)) return true;
    // The backslash check keeps a match on whole components: `Software\Abl` does not match
    // `Software\Ableton`, where the next character is "e".
    if (k.path.size() > want.size() && k.path[want.size()] == '\\' &&
        EqualFold(std::string_view(k.path).substr(0, want.size()), want)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> RegistryHive::Text(std::string_view path, std::string_view name) const {
  std::string want = NormaliseKey(path);
  for (const auto& k : keys_) {
    if (!EqualFold(k.path, want)) continue;
    for (const auto& v : k.values) {
      // The first value with this name ends the search, and if it is not text the result is the
      // same nullopt as for a missing one. When a key appears in several sections, later ones are
      // searched only if the earlier ones lack the name.
      if (EqualFold(v.name, name)) return v.text;
    }
  }
  return std::nullopt;
}

std::vector<std::string> RegistryHive::Subkeys(std::string_view path) const {
  std::string want = NormaliseKey(path);
  std::vector<std::string> names;
  for (const auto& k : keys_) {
    std::string_view rest;
    // An empty path stands for the root, so the first component of each stored path is a
    // candidate.
    if (want.empty()) {
      rest = k.path;
    } else {
      if (k.path.size() <= want.size() + 1 || k.path[want.size()] != '\\' ||
          !EqualFold(std::string_view(k.path).substr(0, want.size()), want)) {
        continue;
      }
      rest = std::string_view(k.path).substr(want.size() + 1);
    }
    // Cuts the remainder at the first separator; when there is none, find gives npos and substr
    // keeps it all. A deep key thus reports its ancestor at this level.
    std::string_view child = rest.substr(0, rest.find('\\'));
    if (child.empty()) continue;
    bool seen = false;
    // Compares without case, so the spelling met first in the file is the one returned.
    for (const auto& n : names) seen = seen || EqualFold(n, child);
    if (!seen) names.emplace_back(child);
  }
  return names;
}

}  // namespace velarion::desktop::system
