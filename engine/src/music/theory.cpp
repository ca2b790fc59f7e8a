#include "music/theory.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "common/text.h"

namespace velarion::music {
namespace {

constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinI64 = std::numeric_limits<int64_t>::min();

int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : kMinI64;
  return out;
}

int64_t SatMul(int64_t a, int64_t b) {
  int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) != (b < 0) ? kMinI64 : kMaxI64;
  return out;
}

bool InMidiRange(int64_t p) { return p >= 0 && p <= 127; }

const std::vector<ScaleDef>& ScaleTable() {
  static const std::vector<ScaleDef> table = {
      {"major", {0, 2, 4, 5, 7, 9, 11}},
      {"minor", {0, 2, 3, 5, 7, 8, 10}},
      {"natural_minor", {0, 2, 3, 5, 7, 8, 10}},
      {"harmonic_minor", {0, 2, 3, 5, 7, 8, 11}},
      {"melodic_minor", {0, 2, 3, 5, 7, 9, 11}},
      {"dorian", {0, 2, 3, 5, 7, 9, 10}},
      {"phrygian", {0, 1, 3, 5, 7, 8, 10}},
      {"lydian", {0, 2, 4, 6, 7, 9, 11}},
      {"mixolydian", {0, 2, 4, 5, 7, 9, 10}},
      {"aeolian", {0, 2, 3, 5, 7, 8, 10}},
      {"locrian", {0, 1, 3, 5, 6, 8, 10}},
      {"pentatonic_major", {0, 2, 4, 7, 9}},
      {"pentatonic_minor", {0, 3, 5, 7, 10}},
      {"blues", {0, 3, 5, 6, 7, 10}},
      {"chromatic", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"whole_tone", {0, 2, 4, 6, 8, 10}},
      {"diminished", {0, 2, 3, 5, 6, 8, 9, 11}},
      {"hungarian_minor", {0, 2, 3, 6, 7, 8, 11}},
      {"arabic", {0, 1, 4, 5, 7, 8, 11}},
      {"japanese", {0, 1, 5, 7, 8}},
  };
  return table;
}

struct NamedValue {
  std::string_view name;
  int value;
};

constexpr NamedValue kNoteNames[] = {
    {"C", 0},  {"D", 2},  {"E", 4},   {"F", 5},  {"G", 7},  {"A", 9},  {"B", 11}, {"Db", 1},  {"Eb", 3},
    {"Gb", 6}, {"Ab", 8}, {"Bb", 10}, {"C#", 1}, {"D#", 3}, {"F#", 6}, {"G#", 8}, {"A#", 10},
};

constexpr NamedValue kRomanNumerals[] = {
    {"I", 0}, {"II", 1}, {"III", 2}, {"IV", 3}, {"V", 4}, {"VI", 5}, {"VII", 6},
};

struct ChordType {
  std::string_view quality;
  std::vector<int> intervals;
};

const std::vector<ChordType>& ChordTable() {
  static const std::vector<ChordType> table = {
      {"major", {0, 4, 7}},    {"minor", {0, 3, 7}},   {"dim", {0, 3, 6}},   {"aug", {0, 4, 8}},
      {"sus2", {0, 2, 7}},     {"sus4", {0, 5, 7}},    {"7", {0, 4, 7, 10}}, {"maj7", {0, 4, 7, 11}},
      {"min7", {0, 3, 7, 10}}, {"dim7", {0, 3, 6, 9}},
  };
  return table;
}

// Longer suffixes that end in a shorter one come first, so "viidim7" is not read as "7".
constexpr std::string_view kChordSuffixes[] = {"dim7", "dim", "aug", "maj7", "min7", "7", "sus2", "sus4"};

bool IsBlankOrDash(char c) { return c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const std::vector<ScaleDef>& Scales() { return ScaleTable(); }

const std::vector<int>* FindScale(std::string_view name) {
  for (const auto& s : ScaleTable()) {
    if (s.name == name) return &s.intervals;
  }
  return nullptr;
}

std::vector<std::string> SortedScaleNames() {
  std::vector<std::string> names;
  for (const auto& s : ScaleTable()) names.emplace_back(s.name);
  std::sort(names.begin(), names.end());
  return names;
}

const std::vector<int>* FindChordType(std::string_view quality) {
  for (const auto& c : ChordTable()) {
    if (c.quality == quality) return &c.intervals;
  }
  return nullptr;
}

std::optional<int> PitchClassOf(std::string_view name) {
  for (const auto& n : kNoteNames) {
    if (n.name == name) return n.value;
  }
  return std::nullopt;
}

Result<int64_t> NoteNameToMidi(std::string_view name, int64_t octave) {
  auto pc = PitchClassOf(name);
  if (!pc) return Error("unknown note name: " + std::string(name));
  return SatAdd(SatAdd(*pc, SatMul(12, octave)), 12);
}

Result<std::vector<int>> GetScalePitches(std::string_view root, std::string_view scale, int64_t octave,
                                         int64_t octave_count) {
  const std::vector<int>* intervals = FindScale(scale);
  if (!intervals) return Error("unknown scale: " + std::string(scale));
  auto base = NoteNameToMidi(root, octave);
  if (!base.ok()) return base.error();
  const int64_t b = *base;

  std::vector<int> pitches;
  if (octave_count > 0) {
    // Only the octaves that can reach 0-127 are walked, so a huge count costs nothing.
    int64_t first = std::max<int64_t>(0, -FloorDiv(SatAdd(b, 11), 12));
    int64_t last = std::min<int64_t>(SatAdd(octave_count, -1), FloorDiv(SatAdd(127, b == kMinI64 ? kMaxI64 : -b), 12));
    for (int64_t j = first; j <= last; ++j) {
      for (int iv : *intervals) {
        int64_t p = SatAdd(SatAdd(b, SatMul(12, j)), iv);
        if (InMidiRange(p)) pitches.push_back(static_cast<int>(p));
      }
    }
  }
  int64_t closing = SatAdd(b, SatMul(12, octave_count));
  if (InMidiRange(closing) && std::find(pitches.begin(), pitches.end(), closing) == pitches.end()) {
    pitches.push_back(static_cast<int>(closing));
  }
  return pitches;
}

Result<std::vector<int>> RomanToChord(std::string_view numeral, std::string_view root, std::string_view scale,
                                      int64_t octave) {
  std::string_view quality;
  for (std::string_view suffix : kChordSuffixes) {
    if (numeral.size() >= suffix.size() && numeral.substr(numeral.size() - suffix.size()) == suffix) {
      quality = suffix;
      numeral.remove_suffix(suffix.size());
      break;
    }
  }
  // A borrowed chord (bVII, bIII, #IV) names its root a semitone off the scale degree.
  int accidental = 0;
  if (numeral.size() > 1 && (numeral.front() == 'b' || numeral.front() == '#')) {
    accidental = numeral.front() == 'b' ? -1 : 1;
    numeral.remove_prefix(1);
  }
  const bool upper = !numeral.empty() && numeral.front() >= 'A' && numeral.front() <= 'Z';
  std::string folded(numeral);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::optional<int> degree;
  for (const auto& r : kRomanNumerals) {
    if (r.name == folded) degree = r.value;
  }
  // Reading an unknown numeral as the tonic would put a wrong chord in the clip silently.
  if (!degree) return Error("unknown roman numeral");

  auto pitches = GetScalePitches(root, scale, octave, 2);
  if (!pitches.ok()) return pitches.error();
  int64_t chord_root;
  if (static_cast<size_t>(*degree) < pitches->size()) {
    chord_root = (*pitches)[*degree];
  } else {
    auto r = NoteNameToMidi(root, octave);
    if (!r.ok()) return r.error();
    chord_root = *r;
  }
  if (accidental != 0) {
    // A flat or sharp numeral borrows from the parallel key: it is measured from the
    // tonic's major scale, so bVII in A minor is G, not the minor key's own G lowered to Gb.
    static constexpr int kMajorDegrees[] = {0, 2, 4, 5, 7, 9, 11};
    auto tonic = NoteNameToMidi(root, octave);
    if (!tonic.ok()) return tonic.error();
    chord_root = SatAdd(SatAdd(*tonic, kMajorDegrees[*degree]), accidental);
  }
  if (quality.empty()) quality = upper ? "major" : "minor";
  const std::vector<int>* intervals = FindChordType(quality);
  std::vector<int> chord;
  for (int iv : *intervals) {
    int64_t p = SatAdd(chord_root, iv);
    if (InMidiRange(p)) chord.push_back(static_cast<int>(p));
  }
  return chord;
}

Result<std::vector<std::vector<int>>> ParseChordProgression(std::string_view text, std::string_view root,
                                                            std::string_view scale, int64_t octave) {
  std::vector<std::string_view> pieces;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlankOrDash(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlankOrDash(text[i])) ++i;
    if (i > start) {
      if (pieces.size() == kMaxProgressionChords) {
        return Errorf("progression has more than {} chords", kMaxProgressionChords);
      }
      pieces.push_back(text.substr(start, i - start));
    }
  }
  std::vector<std::vector<int>> chords;
  chords.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    auto chord = RomanToChord(piece, root, scale, octave);
    if (!chord.ok()) return chord.error().Wrap("chord " + Quote(piece));
    chords.push_back(std::move(*chord));
  }
  return chords;
}

std::vector<bool> EuclideanRhythm(int64_t hits, int64_t steps, int64_t rotation) {
  if (steps <= 0 || steps > kMaxEuclideanSteps) return {};
  std::vector<bool> out;
  if (hits >= steps) {
    out.assign(static_cast<size_t>(steps), true);
  } else if (hits < 1) {
    out.assign(static_cast<size_t>(steps), false);
  } else {
    std::vector<std::vector<bool>> seqs;
    for (int64_t i = 0; i < steps; ++i) seqs.push_back({i < hits});
    while (seqs.size() > 1) {
      const std::vector<bool> last = seqs.back();
      size_t removed = 0;
      while (seqs.size() - removed > 1 && seqs[seqs.size() - 1 - removed] == last) ++removed;
      size_t kept = seqs.size() - removed;
      if (removed < 2 || kept < 2) break;
      seqs.resize(kept);
      for (size_t k = 0; k < removed; ++k) {
        if (k < kept) {
          seqs[k].insert(seqs[k].end(), last.begin(), last.end());
        } else {
          seqs.push_back(last);
        }
      }
    }
    for (const auto& s : seqs) out.insert(out.end(), s.begin(), s.end());
  }
  if (rotation != 0 && !out.empty()) {
    int64_t c = PositiveMod(rotation, static_cast<int64_t>(out.size()));
    std::rotate(out.begin(), out.begin() + c, out.end());
  }
  return out;
}

int64_t QuantizePitchToScale(int64_t pitch, std::string_view root, std::string_view scale) {
  const std::vector<int>* intervals = FindScale(scale);
  if (!intervals) return pitch;
  const int64_t key = PitchClassOf(root).value_or(0);
  auto in_scale = [&](int64_t p) {
    int64_t pc = PositiveMod(p - key, 12);
    return std::find(intervals->begin(), intervals->end(), pc) != intervals->end();
  };
  // Far outside the range every answer is the scale tone at the nearer edge, so the
  // arithmetic below never sees a value that could overflow.
  const int64_t p = std::clamp<int64_t>(pitch, -12, 139);
  const int64_t pc = PositiveMod(p - key, 12);
  int best = (*intervals)[0];
  int64_t best_dist = 13;
  for (int iv : *intervals) {
    int64_t d = pc > iv ? pc - iv : iv - pc;
    d = std::min<int64_t>(d, 12 - d);
    if (d < best_dist) {  // strict: ties keep the interval earlier in the table
      best = iv;
      best_dist = d;
    }
  }
  int64_t candidate = p - pc + best;
  if (candidate - p > 6) candidate -= 12;
  if (p - candidate > 6) candidate += 12;
  if (InMidiRange(candidate)) return candidate;
  // Clamping alone could land off the scale; take the nearest scale tone inside instead.
  // Every scale holds its root, so a tone lies within any twelve neighbouring pitches.
  if (candidate > 127) {
    for (int64_t q = 127; q >= 116; --q) {
      if (in_scale(q)) return q;
    }
    return 127;
  }
  for (int64_t q = 0; q <= 11; ++q) {
    if (in_scale(q)) return q;
  }
  return 0;
}

double RoundTo(double value, int places) {
  double scale = std::pow(10.0, places);
  double scaled = value * scale;
  if (!std::isfinite(scaled) || !std::isfinite(scale) || scale == 0) return value;
  return std::round(scaled) / scale;
}

int64_t FloorDiv(int64_t n, int64_t d) {
  if (d == -1 && n == kMinI64) return kMaxI64;
  int64_t q = n / d;
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

int64_t PositiveMod(int64_t n, int64_t d) {
  if (d == 0) return 0;
  if (d < 0) d = d == kMinI64 ? kMaxI64 : -d;
  int64_t m = n % d;
  return m < 0 ? m + d : m;
}

}  // namespace velarion::music
