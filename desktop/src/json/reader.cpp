/*
 * Parses JSON text by recursive descent in one forward pass. ReadJson builds a Reader, whose
 * ReadDocument calls ReadValue, which hands over to the object, array, string and number readers;
 * members and elements come back through ReadValue one level deeper. The cursor moves only in
 * Advance, which keeps line and column in step with it. Faults in the text are thrown as ReadError
 * with the position of that moment and become an error text in ReadJson. DescribeValue and
 * InvalidType work on values already parsed and word type errors.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace velarion::desktop {
namespace {

// Nesting deeper than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

// Holds its own copy of the position, so the place of the fault survives while the exception
// unwinds the nested readers.
struct ReadError {
  std::string message;
  TextPosition pos;
};

class Reader {
 public:
  Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

  JsonDocument ReadDocument() {
    JsonDocument doc;
    SkipSpace();
    if (AtEnd()) throw Error("EOF while parsing a value");
    // Only this call passes member_ends. Nested reads get nullptr, so keys of inner objects are
    // not recorded, and the list stays empty when the top-level value is not an object.
    doc.value = ReadValue(0, &doc.member_ends);
    // Taken before the trailing white space is skipped, so it marks the last byte of the value
    // itself.
    doc.end = pos_;
    SkipSpace();
    if (!AtEnd()) {
      Advance();
      throw Error("trailing characters");
    }
    return doc;
  }

 private:
  bool AtEnd() const { return i_ >= text_.size(); }
  // Has no bounds check, so AtEnd must have been ruled out before each call.
  char Peek() const { return text_[i_]; }

  // Columns count bytes from 1, and the position names the last byte read, as the
  // messages the interface already shows do.
  char Advance() {
    char c = text_[i_++];
    // A newline counts as column 0 of the line it opens, which makes the first byte after it
    // column 1. An error raised on the newline itself therefore names the following line.
    if (c == '\n') {
      pos_.line++;
      pos_.column = 0;
    } else {
      pos_.column++;
    }
    return c;
  }

  // Names the last byte consumed, so a caller that blames a byte it has only peeked at calls
  // Advance first: in "1 x" the x is consumed and the error says column 3.
  ReadError Error(const std::string& message) const { return ReadError{message, pos_}; }

  void SkipSpace() {
    while (!AtEnd()) {
      char c = Peek();
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        Advance();
      } else {
        break;
      }
    }
  }

  Json ReadValue(int depth, std::vector<std::pair<std::string, TextPosition>>* member_ends) {
    // The outermost value has depth 0, so 129 nested brackets are accepted, but a value inside the
    // 129th is refused, even a plain number. The check comes before the value's first byte is
    // consumed, so the position is still that of the byte before it.
    if (depth > kMaxDepth) throw Error("recursion limit exceeded");
    char c = Peek();
    switch (c) {
      case '{':
        return ReadObject(depth, member_ends);
      case '[':
        return ReadArray(depth);
      case '"':
        Advance();
        return ReadStringBody();
      case 't':
        ReadIdent("true");
        return true;
      case 'f':
        ReadIdent("false");
        return false;
      case 'n':
        ReadIdent("null");
        return nullptr;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ReadNumber();
        Advance();
        throw Error("expected value");
    }
  }

  void ReadIdent(std::string_view word) {
    // Stops at the first wrong byte: "trux" fails at column 4. What follows the word is left to
    // the caller, so "truex" is refused by the check for trailing characters or for a separator.
    for (char expected : word) {
      if (AtEnd()) throw Error("EOF while parsing a value");
      if (Advance() != expected) throw Error("expected ident");
    }
  }

  Json ReadNumber() {
    // The grammar is checked by hand before any conversion, because from_chars alone would accept
    // forms that JSON forbids, such as leading zeros.
    size_t start = i_;
    if (Peek() == '-') Advance();
    if (AtEnd()) throw Error("EOF while parsing a value");
    if (Peek() == '0') {
      Advance();
      // A leading zero may be followed by a fraction or an exponent but not by another digit: 0.5
      // passes, 01 fails at the 1.
      if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
        Advance();
        throw Error("invalid number");
      }
    } else if (Peek() >= '1' && Peek() <= '9') {
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') Advance();
    } else {
      Advance();
      throw Error("invalid number");
    }
    bool is_float = false;
    if (!AtEnd() && Peek() == '.') {
      is_float = true;
      Advance();
      if (AtEnd()) throw Error("EOF while parsing a value");
      if (Peek() < '0' || Peek() > '9') {
        Advance();
        throw Error("invalid number");
      }
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') Advance();
    }
    if (!AtEnd() && (Peek() == 'e' || Peek() == 'E')) {
      is_float = true;
      Advance();
      if (!AtEnd() && (Peek() == '+' || Peek() == '-')) Advance();
      if (AtEnd()) throw Error("EOF while parsing a value");
      if (Peek() < '0' || Peek() > '9') {
        Advance();
        throw Error("invalid number");
      }
      while (!AtEnd() && Peek() >= '0' && Peek() <= '9') Advance();
    }
    std::string_view token = text_.substr(start, i_ - start);
    // Integers keep their exact value, signed when there is a minus and unsigned otherwise. One
    // that does not fit in 64 bits falls through to the double below: 18446744073709551616, one
    // past the largest uint64_t, is stored as floating point.
    if (!is_float) {
      if (token[0] == '-') {
        int64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc()) return v;
      } else {
        uint64_t v = 0;
        auto r = std::from_chars(token.data(), token.data() + token.size(), v);
        if (r.ec == std::errc()) return v;
      }
    }
    double d = 0;
    auto r = std::from_chars(token.data(), token.data() + token.size(), d);
    // The whole token has been consumed by now, so the error names its last byte: column 5 for
    // 1e999.
    if (r.ec != std::errc() || !std::isfinite(d)) throw Error("number out of range");
    return d;
  }

  unsigned ReadHex4() {
    // Starts just after the u of an escape and shifts in four bits per digit, so 00e9 goes through
    // 0, 0, 0xE and ends as 0xE9.
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      if (AtEnd()) throw Error("EOF while parsing a string");
      char c = Advance();
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        throw Error("invalid escape");
      }
    }
    return v;
  }

  static void AppendUtf8(std::string& out, unsigned cp) {
    // Expects a code point up to 0x10FFFF that is not a surrogate, which ReadStringBody has made
    // sure of. U+00E9 takes the second branch: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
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

  // After the opening quote.
  std::string ReadStringBody() {
    std::string out;
    for (;;) {
      if (AtEnd()) throw Error("EOF while parsing a string");
      char c = Advance();
      if (c == '"') return out;
      // The cast matters where char is signed: bytes of 0x80 or more would be negative and count
      // as control characters. They are copied through below without a check that they form valid
      // UTF-8.
      if (static_cast<unsigned char>(c) < 0x20) {
        throw Error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (AtEnd()) throw Error("EOF while parsing a string");
      char e = Advance();
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned cp = ReadHex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) throw Error("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            // Both bytes are tested before either is consumed, so the error stays on the last hex
            // digit of the first escape.
            if (i_ + 1 >= text_.size() || text_[i_] != '\\' || text_[i_ + 1] != 'u') {
              throw Error("unexpected end of hex escape");
            }
            Advance();
            Advance();
            unsigned low = ReadHex4();
            if (low < 0xDC00 || low > 0xDFFF) throw Error("lone leading surrogate in hex escape");
            // Each half carries ten bits above 0x10000. For D83C DFB5, 0x3C shifted by ten is
            // 0xF000, and adding 0x10000 and 0x3B5 gives 0x1F3B5.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          throw Error("invalid escape");
      }
    }
  }

  Json ReadArray(int depth) {
    Advance();  // [
    Json arr = Json::array();
    SkipSpace();
    if (AtEnd()) throw Error("EOF while parsing a list");
    // The empty array is settled here, so inside the loop a closing bracket can only be an error
    // where a value is due.
    if (Peek() == ']') {
      Advance();
      return arr;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing a list");
      arr.push_back(ReadValue(depth + 1, nullptr));
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing a list");
      char c = Advance();
      if (c == ']') return arr;
      if (c != ',') throw Error("expected `,` or `]`");
      SkipSpace();
      // Caught here because ReadValue would report the bracket merely as a missing value.
      // Consuming it puts the error on the bracket.
      if (!AtEnd() && Peek() == ']') {
        Advance();
        throw Error("trailing comma");
      }
    }
  }

  Json ReadObject(int depth, std::vector<std::pair<std::string, TextPosition>>* member_ends) {
    Advance();  // {
    Json obj = Json::object();
    // The ordered object finds a key by walking its members; an index of our own keeps a
    // request of many keys linear.
    auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(obj.get_ref<Json::object_t&>());
    // Maps each key to its slot in members. Slots stay right while the vector grows, where
    // pointers would not. Members are appended directly to the vector, so this index is what keeps
    // keys unique.
    std::unordered_map<std::string, size_t> index;
    SkipSpace();
    if (AtEnd()) throw Error("EOF while parsing an object");
    if (Peek() == '}') {
      Advance();
      return obj;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing an object");
      if (Peek() != '"') {
        Advance();
        throw Error("key must be a string");
      }
      Advance();
      std::string key = ReadStringBody();
      auto known = index.find(key);
      // Tested before the colon and value are read, so the error points at the closing quote of
      // the repeated key.
      if (known != index.end() && options_.reject_duplicate_keys) throw Error("duplicate field `" + key + "`");
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing an object");
      if (Advance() != ':') throw Error("expected `:`");
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing a value");
      Json value = ReadValue(depth + 1, nullptr);
      // Recorded before white space is skipped, so it marks the value's last byte. When duplicates
      // are allowed, a repeated key gets an entry for each occurrence, although the object holds
      // it once.
      if (member_ends) member_ends->emplace_back(key, pos_);
      // A key given twice keeps its first place and its last value.
      if (known != index.end()) {
        members[known->second].second = std::move(value);
      } else {
        // Must come before the append: size() is still the new member's slot, and key has not yet
        // been moved from.
        index.emplace(key, members.size());
        members.emplace_back(std::move(key), std::move(value));
      }
      SkipSpace();
      if (AtEnd()) throw Error("EOF while parsing an object");
      char c = Advance();
      if (c == '}') return obj;
      if (c != ',') throw Error("expected `,` or `}`");
      SkipSpace();
      if (!AtEnd() && Peek() == '}') {
        Advance();
        throw Error("trailing comma");
      }
    }
  }

  // Neither the text nor the options are copied, so both must outlive the Reader, which ReadJson
  // ensures by using it within one call.
  std::string_view text_;
  const ReadOptions& options_;
  size_t i_ = 0;
  TextPosition pos_;
};

}  // namespace

std::string AtPosition(const std::string& message, TextPosition pos) {
  return message + " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

Result<JsonDocument> ReadJson(std::string_view text, const ReadOptions& options) {
  try {
    Reader reader(text, options);
    return reader.ReadDocument();
  } catch (const ReadError& e) {
    return Fail(AtPosition(e.message, e.pos));
  }
}

std::string DescribeValue(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      // Strings from ReadJson may hold invalid UTF-8, on which a plain dump would throw; the
      // replace handler substitutes the bad bytes instead.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string InvalidType(const Json& value, const std::string& expected) {
  return "invalid type: " + DescribeValue(value) + ", expected " + expected;
}

}  // namespace velarion::desktop
