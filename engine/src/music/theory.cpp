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

constexpr NamedValue kRomanNumerals[] = {
    {"I", 0}, {"II", 1}, {"III", 2}, {"IV", 3}, {"V", 4}, {"VI", 5}, {"VII", 6},
};

struct ChordType {
  std::string_view quality;
  std::vector<int> intervals;
};

const std::vector<ChordType>& ChordTable() {
  static const std::vector<ChordType> table = {
      {"major", {0, 4, 7}},    {"minor", {0, 3, 7}},   {"dim", {0, 3, 6}},      {"aug", {0, 4, 8}},
      {"sus2", {0, 2, 7}},     {"sus4", {0, 5, 7}},    {"7", {0, 4, 7, 10}},    {"maj7", {0, 4, 7, 11}},
      {"min7", {0, 3, 7, 10}}, {"dim7", {0, 3, 6, 9}}, {"m7b5", {0, 3, 6, 10}}, {"minmaj7", {0, 3, 7, 11}},
  };
  return table;
}

// How a numeral's suffix names its chord. Upper- and lower-case numerals differ only where
// teachers' usage does: a bare numeral (major or minor triad), 7 (dominant or minor
// seventh) and maj7 (major or minor-major seventh).
struct ChordSuffix {
  std::string_view suffix;
  std::string_view upper;
  std::string_view lower;
};

constexpr ChordSuffix kChordSuffixes[] = {
    {"", "major", "minor"},
    {"7", "7", "min7"},
    {"maj7", "maj7", "minmaj7"},
    {"M7", "maj7", "minmaj7"},
    {"\u03947", "maj7", "minmaj7"},  // a delta and 7
    {"\u0394", "maj7", "minmaj7"},
    {"m7", "min7", "min7"},
    {"min7", "min7", "min7"},
    {"dim", "dim", "dim"},
    {"o", "dim", "dim"},
    {"\u00b0", "dim", "dim"},  // the degree sign
    {"\u00ba", "dim", "dim"},  // the ordinal sign keyboards offer in its place
    {"dim7", "dim7", "dim7"},
    {"o7", "dim7", "dim7"},
    {"\u00b07", "dim7", "dim7"},
    {"\u00ba7", "dim7", "dim7"},
    {"\u00f8", "m7b5", "m7b5"},  // o with a stroke
    {"\u00f87", "m7b5", "m7b5"},
    {"\u00d8", "m7b5", "m7b5"},
    {"\u00d87", "m7b5", "m7b5"},
    {"m7b5", "m7b5", "m7b5"},
    {"+", "aug", "aug"},
    {"aug", "aug", "aug"},
    {"sus2", "sus2", "sus2"},
    {"sus4", "sus4", "sus4"},
};

// Scale names callers use beside the table's own, already folded as ParseScaleName folds.
constexpr std::pair<std::string_view, std::string_view> kScaleAliases[] = {
    {"ionian", "major"},
    {"maj", "major"},
    {"min", "minor"},
    {"minor_pentatonic", "pentatonic_minor"},
    {"major_pentatonic", "pentatonic_major"},
    {"minor_blues", "blues"},
    {"blues_minor", "blues"},
    {"jazz_minor", "melodic_minor"},
    {"wholetone", "whole_tone"},
};

const std::vector<int>& MajorDegrees() {
  static const std::vector<int> degrees = {0, 2, 4, 5, 7, 9, 11};
  return degrees;
}

const std::vector<int>& NaturalMinorDegrees() {
  static const std::vector<int> degrees = {0, 2, 3, 5, 7, 8, 10};
  return degrees;
}

bool IsAsciiBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsAsciiBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A leading accidental of a numeral or note: +1, -1, or 0 when there is none; `rest` is
// what follows it.
int TakeAccidental(std::string_view s, bool flat_letters, std::string_view* rest) {
  static constexpr std::string_view kSharpSign = "\u266f";
  static constexpr std::string_view kFlatSign = "\u266d";
  if (s.substr(0, kSharpSign.size()) == kSharpSign) {
    *rest = s.substr(kSharpSign.size());
    return 1;
  }
  if (s.substr(0, kFlatSign.size()) == kFlatSign) {
    *rest = s.substr(kFlatSign.size());
    return -1;
  }
  if (!s.empty() && s.front() == '#') {
    *rest = s.substr(1);
    return 1;
  }
  if (!s.empty() && (s.front() == 'b' || (flat_letters && s.front() == 'B'))) {
    *rest = s.substr(1);
    return -1;
  }
  *rest = s;
  return 0;
}

bool IsBlankOrDash(char c) { return c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

const std::vector<ScaleDef>& Scales() { return ScaleTable(); }

const ScaleDef* ParseScaleName(std::string_view name) {
  std::string folded;
  for (char c : TrimBlanks(name)) {
    if (IsAsciiBlank(c) || c == '-' || c == '_') {
      if (!folded.empty() && folded.back() != '_') folded += '_';
    } else {
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string_view wanted = folded;
  for (const auto& [alias, table_name] : kScaleAliases) {
    if (alias == wanted) wanted = table_name;
  }
  for (const auto& s : ScaleTable()) {
    if (s.name == wanted) return &s;
  }
  return nullptr;
}

const std::vector<int>* FindScale(std::string_view name) {
  const ScaleDef* s = ParseScaleName(name);
  return s ? &s->intervals : nullptr;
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

std::optional<NoteName> ParseNoteName(std::string_view text) {
  static constexpr int kLetters[] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  std::string_view s = TrimBlanks(text);
  if (s.empty()) return std::nullopt;
  char letter = s.front();
  if (letter >= 'a' && letter <= 'g') letter = static_cast<char>(letter - 'a' + 'A');
  if (letter < 'A' || letter > 'G') return std::nullopt;
  std::string_view rest;
  const int accidental = TakeAccidental(s.substr(1), true, &rest);
  if (!rest.empty()) return std::nullopt;
  NoteName out;
  out.from_c = kLetters[letter - 'A'] + accidental;
  out.pitch_class = static_cast<int>(PositiveMod(out.from_c, 12));
  out.spelling = std::string(1, letter) + (accidental > 0 ? "#" : accidental < 0 ? "b" : "");
  return out;
}

std::optional<int> PitchClassOf(std::string_view name) {
  auto note = ParseNoteName(name);
  if (!note) return std::nullopt;
  return note->pitch_class;
}

Result<int64_t> NoteNameToMidi(std::string_view name, int64_t octave) {
  auto note = ParseNoteName(name);
  if (!note) return Error("unknown note name: " + std::string(name));
  return SatAdd(SatAdd(note->from_c, SatMul(12, octave)), 12);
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

NumeralScale NumeralScaleOf(std::string_view scale) {
  const std::vector<int>* intervals = FindScale(scale);
  if (!intervals) return {};
  if (intervals->size() == 7) return {intervals, {}};
  // Counting numerals on five or six degrees would put vi an octave up and V on the
  // blue note; teachers mean the degrees of the key the scale colours.
  const bool major_third = std::find(intervals->begin(), intervals->end(), 4) != intervals->end() &&
                           std::find(intervals->begin(), intervals->end(), 3) == intervals->end();
  if (major_third) return {&MajorDegrees(), "major"};
  return {&NaturalMinorDegrees(), "natural_minor"};
}

Result<std::vector<int>> RomanToChord(std::string_view numeral, std::string_view root, std::string_view scale,
                                      int64_t octave, bool* leading_tone_out) {
  const NumeralScale key_scale = NumeralScaleOf(scale);
  if (!key_scale.degrees) return Error("unknown scale: " + std::string(scale));
  auto tonic = NoteNameToMidi(root, octave);
  if (!tonic.ok()) return tonic.error();

  // A borrowed chord (bVII, bIII, #IV) names its root a semitone off the scale degree.
  std::string_view body;
  const int accidental = TakeAccidental(numeral, false, &body);
  size_t run = 0;
  while (run < body.size() && (body[run] == 'I' || body[run] == 'V' || body[run] == 'i' || body[run] == 'v')) ++run;
  const std::string_view roman = body.substr(0, run);
  const std::string_view suffix = body.substr(run);
  const bool upper = std::all_of(roman.begin(), roman.end(), [](char c) { return c == 'I' || c == 'V'; });
  const bool lower = std::all_of(roman.begin(), roman.end(), [](char c) { return c == 'i' || c == 'v'; });
  std::optional<int> degree;
  if (upper || lower) {
    std::string folded(roman);
    for (char& c : folded) c = c == 'i' ? 'I' : c == 'v' ? 'V' : c;
    for (const auto& r : kRomanNumerals) {
      if (r.name == folded) degree = r.value;
    }
  }
  // Reading an unknown numeral as the tonic would put a wrong chord in the clip silently.
  if (!degree) {
    return Error("unknown roman numeral " + Quote(roman.empty() ? numeral : roman));
  }
  const ChordSuffix* named = nullptr;
  for (const auto& s : kChordSuffixes) {
    if (s.suffix == suffix) named = &s;
  }
  if (!named) {
    return Error("cannot read " + Quote(suffix) + " after " + Quote(numeral.substr(0, numeral.size() - suffix.size())));
  }
  std::string_view quality = upper ? named->upper : named->lower;

  const std::vector<int>& degrees = *key_scale.degrees;
  int64_t chord_root;
  // A diminished chord on the seventh degree of a minor key is the leading-tone chord, as
  // V and V7 there are already major: its root is the raised seventh of harmonic minor.
  const bool leading_tone =
      accidental == 0 && *degree == 6 && (quality == "dim" || quality == "dim7") && degrees == NaturalMinorDegrees();
  if (leading_tone_out) *leading_tone_out = leading_tone;
  if (leading_tone) {
    chord_root = SatAdd(*tonic, 11);
  } else if (accidental != 0) {
    // A flat or sharp numeral borrows from the parallel key: it is measured from the
    // tonic's major scale, so bVII in A minor is G, not the minor key's own G lowered to Gb.
    chord_root = SatAdd(SatAdd(*tonic, MajorDegrees()[*degree]), accidental);
  } else {
    chord_root = SatAdd(*tonic, degrees[*degree]);
    if (lower && (named->suffix.empty() || named->suffix == "7")) {
      // The key's own triad on this degree decides only between minor and diminished, as
      // lessons teach vii in major and ii in minor; with 7 it is the key's own seventh
      // chord there (half-diminished, or diminished in harmonic minor), not a minor
      // seventh with notes from outside the key.
      const int d = *degree;
      auto above = [&](int steps) { return static_cast<int>(PositiveMod(degrees[(d + steps) % 7] - degrees[d], 12)); };
      if (above(2) == 3 && above(4) == 6) {
        quality = named->suffix.empty() ? "dim" : above(6) == 9 ? "dim7" : "m7b5";
      }
    }
  }
  const std::vector<int>* intervals = FindChordType(quality);
  std::vector<int> chord;
  for (int iv : *intervals) {
    int64_t p = SatAdd(chord_root, iv);
    if (InMidiRange(p)) chord.push_back(static_cast<int>(p));
  }
  return chord;
}

Result<std::vector<std::vector<int>>> ParseChordProgression(std::string_view text, std::string_view root,
                                                            std::string_view scale, int64_t octave,
                                                            std::vector<std::string>* leading_tone_chords) {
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
  // The key is read before any piece, so a bad root or scale is named as such, also for
  // an empty progression.
  if (!FindScale(scale)) return Error("unknown scale: " + std::string(scale));
  if (!ParseNoteName(root)) return Error("unknown note name: " + std::string(root));
  std::vector<std::vector<int>> chords;
  chords.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    bool leading_tone = false;
    auto chord = RomanToChord(piece, root, scale, octave, &leading_tone);
    if (!chord.ok()) return chord.error().Wrap("chord " + Quote(piece));
    if (leading_tone && leading_tone_chords) leading_tone_chords->emplace_back(piece);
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
