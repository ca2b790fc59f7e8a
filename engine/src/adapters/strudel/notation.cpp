#include "adapters/strudel/notation.h"

#include <array>
#include <charconv>
#include <cmath>

namespace velarion::adapters::strudel {
namespace {

constexpr std::array<const char*, 12> kNoteNames = {"c",  "cs", "d",  "ds", "e",  "f",
                                                    "fs", "g",  "gs", "a",  "as", "b"};

}  // namespace

std::string FormatFixed2(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 integer digits; this leaves room for sign and fraction.
  std::array<char, 400> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 2);
  return std::string(buf.data(), r.ptr);
}

Result<std::string> NotesToMiniNotation(const std::vector<Note>& notes) {
  if (notes.empty()) return std::string(kSilence);
  std::string tokens;
  for (size_t i = 0; i < notes.size(); ++i) {
    const Note& n = notes[i];
    if (n.pitch < 0 || n.pitch > 127) {
      return Errorf("note {}: pitch {} is outside the MIDI range 0..127", i, n.pitch);
    }
    if (!std::isfinite(n.duration)) {
      return Errorf("note {}: duration is not a finite number", i);
    }
    if (i > 0) tokens += ' ';
    tokens += kNoteNames[static_cast<size_t>(n.pitch % 12)];
    tokens += std::to_string(n.pitch / 12 - 1);
    if (n.duration > 0 && n.duration != 1) {
      tokens += '@';
      tokens += FormatFixed2(n.duration);
    }
  }
  return "note(\"" + tokens + "\")";
}

}  // namespace velarion::adapters::strudel
