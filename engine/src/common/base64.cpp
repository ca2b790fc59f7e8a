/*
 * Converts bytes to and from base64 in the standard and URL-safe alphabets. Both encoders share
 * one routine and differ in alphabet and padding. The decoders take separate paths: the URL-safe
 * one rewrites its input to padded standard form for a strict decoder that refuses line breaks,
 * while the standard one scans by itself and skips them. Either reports bad input as an error with
 * a byte offset.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>
#include <string>

namespace velarion {
namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Bytes outside the alphabet stay at -1, which the decoder takes as illegal. The index is cast to
// unsigned char because a plain char may be negative.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStd[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kDecode = DecodeTable();

std::string Encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Exact size with padding: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // "ABC" is 0x414243, which splits into 16, 20, 9, 3 and gives "QUJD". The uint8_t casts keep
    // bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                 static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  // One byte left needs two symbols and two bytes need three, the missing low bits being zero: "A"
  // becomes "QQ==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    if (pad) out += '=';
  }
  return out;
}

// Strict RFC 4648 decoding of padded standard base64, with the error texts of a
// conventional decoder: the offset of the first bad byte.
Result<std::string> DecodeStd(std::string_view s) {
  // Names the start of the incomplete group: a length of 6 reports byte 4. Empty input passes and
  // decodes to an empty string.
  if (s.size() % 4 != 0) return Errorf("illegal base64 data at input byte {}", s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and only at the end.
        if (i + 4 != s.size() || k < 2) return Errorf("illegal base64 data at input byte {}", i + k);
        v[k] = 0;
        ++pads;
        continue;
      }
      // A symbol after "=" is reported at its own place: "QQ=A" fails at byte 3.
      if (pads > 0) return Errorf("illegal base64 data at input byte {}", i + k);
      int d = kDecode[static_cast<unsigned char>(c)];
      if (d < 0) return Errorf("illegal base64 data at input byte {}", i + k);
      v[k] = d;
    }
    uint32_t n = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                 static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
    // Each "=" takes one byte off the three of a full group.
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pads < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pads < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace

Result<std::string> UrlSafeBase64Decode(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-')
      c = '+';
    else if (c == '_')
      c = '/';
  }
  // Restores dropped padding, so "QQ" becomes "QQ==". Input that is already padded stays as it is,
  // and a remainder of 1, which no byte count produces, is left for DecodeStd to refuse.
  if (s.size() % 4 == 2)
    s += "==";
  else if (s.size() % 4 == 3)
    s += "=";
  return DecodeStd(s);
}

std::string Base64Encode(std::string_view bytes) { return Encode(bytes, kStd, true); }

std::string UrlSafeBase64Encode(std::string_view bytes) { return Encode(bytes, kUrl, false); }

// Standard base64 with padding. Line breaks are skipped; anything else outside the
// alphabet, or padding in the wrong place, is an error naming the offending input byte.
Result<std::string> StdBase64Decode(std::string_view text) {
  static const std::array<int8_t, 256> kValues = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t quad[4];
  size_t have = 0;       // symbols in the current quantum
  size_t pad = 0;        // "=" seen in the current quantum
  size_t pad_start = 0;  // input offset of the first "="
  bool ended = false;    // a padded quantum closed the data
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Skipped breaks still count in the reported offsets, because i runs over the raw input.
    if (c == '\r' || c == '\n') continue;
    if (ended) return Errorf("illegal base64 data at input byte {}", i);
    if (c == '=') {
      // Two symbols are the least that carry a whole byte.
      if (have < 2) return Errorf("illegal base64 data at input byte {}", i);
      if (pad == 0) pad_start = i;
      ++pad;
      // Padding fills places in the quantum too, so "QUI=" closes at four with pad 1 and yields
      // two bytes, "AB".
      ++have;
      if (have == 4) {
        out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
        if (pad == 1) out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
        ended = true;
        have = 0;
      }
      continue;
    }
    // Here a symbol after padding is blamed on the first "=": "QQ=A" reports byte 2.
    if (pad > 0 || kValues[c] < 0) return Errorf("illegal base64 data at input byte {}", pad > 0 ? pad_start : i);
    quad[have++] = static_cast<uint32_t>(kValues[c]);
    if (have == 4) {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 0xF) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 0x3) << 6) | quad[3]));
      have = 0;
    }
  }
  // The input ended inside a quantum: "QUJ" reports its length, 3, and "QQ=" the offset of its
  // "=", 2.
  if (have != 0) return Errorf("illegal base64 data at input byte {}", pad > 0 ? pad_start : text.size());
  return out;
}

}  // namespace velarion
