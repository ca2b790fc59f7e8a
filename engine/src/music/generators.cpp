#include "music/generators.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "music/theory.h"

namespace velarion::music {
namespace {

using records::Note;

struct DrumPart {
  std::string_view name;
  std::string_view steps;  // '1' hit, '0' rest
};

struct DrumTemplate {
  std::string_view style;
  std::vector<DrumPart> parts;
};

const std::vector<DrumTemplate>& DrumTemplates() {
  static const std::vector<DrumTemplate> table = {
      {"basic", {{"kick", "1000100010001000"}, {"snare", "0000100000001000"}, {"hihat", "1010101010101010"}}},
      {"house",
       {{"kick", "1000100010001000"},
        {"snare", "0000100000001000"},
        {"hihat", "1111111111111111"},
        {"openhat", "0000000100000001"}}},
      {"hiphop", {{"kick", "1000001000100000"}, {"snare", "0000100000001000"}, {"hihat", "1010101010101010"}}},
      {"dnb", {{"kick", "1000000000101000"}, {"snare", "0000100000000010"}, {"hihat", "1010101010101010"}}},
      {"trap", {{"kick", "1000000010010000"}, {"snare", "0000100000001000"}, {"hihat", "1101110111011101"}}},
      {"jazz", {{"kick", "100000100000"}, {"snare", "000000000100"}, {"ride", "101101101101"}}},
      {"rock",
       {{"kick", "1000000010000000"},
        {"snare", "0000100000001000"},
        {"hihat", "1010101010101010"},
        {"crash", "1000000000000000"}}},
      {"latin",
       {{"kick", "1001001000100100"},
        {"snare", "0000100000001000"},
        {"hihat", "1010101010101010"},
        {"perc", "0010010010010010"}}},
  };
  return table;
}

struct DrumNote {
  std::string_view name;
  int note;
};

constexpr DrumNote kDrumNotes[] = {
    {"kick", 36},  {"snare", 38}, {"hihat", 42},  {"openhat", 46}, {"clap", 39},    {"rim", 37},      {"ride", 51},
    {"crash", 49}, {"perc", 56},  {"shaker", 70}, {"low_tom", 41}, {"mid_tom", 47}, {"high_tom", 50},
};

int64_t ClampVelocity(int64_t v) { return std::clamp<int64_t>(v, 1, 127); }

// Velocity minus `by`, at least 1, without overflowing on hostile input.
int64_t SofterBy(int64_t velocity, int64_t by) { return velocity <= by + 1 ? 1 : velocity - by; }

Note MakeNote(int64_t pitch, double start, double duration, int64_t velocity) {
  Note n;
  n.pitch = pitch;
  n.start_time = RoundTo(start, 4);
  n.duration = RoundTo(duration, 4);
  n.velocity = velocity;
  return n;
}

// The grooves are written for one 4/4 bar and repeated, bar after bar, over the clip.
constexpr double kBarBeats = 4.0;

// Lays a one-bar groove into every bar of `length` beats, leaving out a note that would
// start at or after the end (the clip writer cuts one reaching past it). Past kMaxGeneratedNotes it stops
// with one note too many, so that the caller refuses the length instead of writing a
// clip that silently ends early.
class BarFiller {
 public:
  BarFiller(std::vector<Note>& out, double length) : out_(out), length_(length) {
    bars_ =
        length > 0 && std::isfinite(length) ? static_cast<int64_t>(std::min(std::ceil(length / kBarBeats), 1e9)) : 0;
  }
  int64_t bars() const { return bars_; }
  bool Add(int64_t bar, int64_t pitch, double start, double duration, int64_t velocity) {
    const double at = static_cast<double>(bar) * kBarBeats + start;
    if (at >= length_ - 1e-9) return true;
    out_.push_back(MakeNote(pitch, at, duration, velocity));
    return out_.size() <= kMaxGeneratedNotes;
  }

 private:
  std::vector<Note>& out_;
  double length_;
  int64_t bars_ = 0;
};

}  // namespace

std::vector<int> KeyTriad(int64_t tonic, std::string_view scale) {
  const NumeralScale key = NumeralScaleOf(scale);
  if (!key.degrees || key.degrees->size() < 5) return {static_cast<int>(tonic)};
  const std::vector<int>& d = *key.degrees;
  return {static_cast<int>(tonic), static_cast<int>(tonic + d[2]), static_cast<int>(tonic + d[4])};
}

double LockedRandom::Uniform01() {
  std::lock_guard lock(mu_);
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine_);
}

int64_t LockedRandom::UniformInt(int64_t lo, int64_t hi) {
  if (hi < lo) return lo;
  std::lock_guard lock(mu_);
  return std::uniform_int_distribution<int64_t>(lo, hi)(engine_);
}

RandomSource& ProcessRandom() {
  static LockedRandom* random = [] {
    std::random_device device;
    uint64_t seed = (static_cast<uint64_t>(device()) << 32) ^ device();
    return new LockedRandom(seed);  // never destroyed: tool calls may still draw during exit
  }();
  return *random;
}

std::optional<int> DrumNoteFor(std::string_view part) {
  for (const auto& d : kDrumNotes) {
    if (d.name == part) return d.note;
  }
  return std::nullopt;
}

std::vector<std::string_view> DrumStyles() {
  std::vector<std::string_view> styles;
  for (const auto& t : DrumTemplates()) styles.push_back(t.style);
  return styles;
}

std::vector<Note> GenerateDrumPattern(std::string_view style, int64_t velocity, double length, double swing) {
  const auto& table = DrumTemplates();
  const DrumTemplate* tmpl = &table.front();  // "basic"
  for (const auto& t : table) {
    if (t.style == style) tmpl = &t;
  }
  std::vector<Note> notes;
  BarFiller fill(notes, length);
  for (const auto& part : tmpl->parts) {
    const int pitch = DrumNoteFor(part.name).value_or(36);
    // Every template is one 4/4 bar; its steps keep their size however long the clip is.
    const double step = kBarBeats / static_cast<double>(part.steps.size());
    const bool hihat = part.name == "hihat";
    for (int64_t bar = 0; bar < fill.bars(); ++bar) {
      for (size_t j = 0; j < part.steps.size(); ++j) {
        if (part.steps[j] == '0') continue;
        const bool odd = j % 2 == 1;
        double start = static_cast<double>(j) * step;
        if (swing > 0 && odd) start += step * swing * 0.5;
        int64_t v = velocity;
        if (hihat) {
          int64_t base = SofterBy(velocity, 15);
          v = odd ? base : base + 10;
        }
        if (!fill.Add(bar, pitch, start, 0.8 * step, ClampVelocity(v))) return notes;
      }
    }
  }
  return notes;
}

Result<std::vector<Note>> GenerateBassLine(std::string_view root, std::string_view scale, std::string_view style,
                                           int64_t velocity, int64_t octave, double length) {
  auto scale_pitches = GetScalePitches(root, scale, octave, 2);
  if (!scale_pitches.ok()) return scale_pitches.error();
  const std::vector<int>& pitches = *scale_pitches;
  std::vector<Note> notes;
  if (pitches.empty()) return notes;
  const int64_t tonic = pitches.front();

  // One bar of the style, as (pitch, start, duration, velocity) within the bar.
  struct Hit {
    int64_t pitch;
    double start;
    double duration;
    int64_t velocity;
  };
  std::vector<Hit> bar;
  if (style == "syncopated") {
    constexpr double kOffsets[] = {0, 0.75, 1.5, 2, 2.75, 3.5};
    for (size_t d = 0; d < std::size(kOffsets); ++d) {
      bar.push_back({pitches[d % pitches.size()], kOffsets[d], 0.4, velocity});
    }
  } else if (style == "arpeggiated") {
    // The key's triad, read as numerals are: a scale without seven degrees gives the triad
    // of the major or minor key it colours, not a chord of its own neighbouring steps.
    std::vector<int64_t> tones;
    for (int tone : KeyTriad(tonic, scale)) {
      if (tone <= 127) tones.push_back(tone);
    }
    const size_t n = 2 * tones.size();
    const double slot = kBarBeats / static_cast<double>(n);
    for (size_t f = 0; f < n; ++f)
      bar.push_back({tones[f % tones.size()], slot * static_cast<double>(f), slot * 0.7, velocity});
  } else if (style == "walking") {
    const double step = kBarBeats / 8;
    for (size_t d = 0; d < 8; ++d) {
      int64_t v = d % 2 == 0 ? velocity : SofterBy(velocity, 5);
      bar.push_back({pitches[d % pitches.size()], step * static_cast<double>(d), 0.9 * step, v});
    }
  } else {
    const bool octave_jumps = style == "octave";
    const double q = kBarBeats / 4;
    for (int f = 0; f < 4; ++f) {
      int64_t pitch = octave_jumps && f % 2 == 1 ? std::min<int64_t>(tonic + 12, 127) : tonic;
      bar.push_back({pitch, q * f, (octave_jumps ? 0.6 : 0.8) * q, velocity});
    }
  }
  BarFiller fill(notes, length);
  for (int64_t b = 0; b < fill.bars(); ++b) {
    for (const Hit& h : bar) {
      if (!fill.Add(b, h.pitch, h.start, h.duration, h.velocity)) return notes;
    }
  }
  return notes;
}

std::vector<Note> HumanizeNotes(const std::vector<Note>& notes, double timing_amount, double velocity_amount,
                                RandomSource& random) {
  const double spread = 0.05 * timing_amount;
  const bool move_time = spread > 0 && std::isfinite(spread);
  // Beyond 127 every velocity would be clamped anyway; the cap keeps 2d from overflowing.
  const double raw_d = std::floor(15 * velocity_amount);
  const int64_t d = raw_d > 0 ? static_cast<int64_t>(std::min(raw_d, 127.0)) : 0;

  std::vector<Note> out = notes;
  for (Note& n : out) {
    if (move_time) {
      double u = random.Uniform01();
      n.start_time = std::max(0.0, RoundTo(n.start_time + (2 * u - 1) * spread, 4));
    }
    if (d > 0) {
      int64_t r = random.UniformInt(0, 2 * d);
      n.velocity = ClampVelocity(std::clamp<int64_t>(n.velocity, -1000, 1000) + r - d);
    }
  }
  return out;
}

std::vector<Note> HarmonizeNotes(const std::vector<Note>& notes, std::string_view root, std::string_view scale,
                                 int64_t interval) {
  std::vector<Note> out;
  const std::vector<int>* intervals = FindScale(scale);
  if (!intervals) return out;
  const int64_t key = PitchClassOf(root).value_or(0);
  const int64_t n = static_cast<int64_t>(intervals->size());
  // Any interval beyond a few hundred degrees leaves 0-127 anyway; the clamp keeps the
  // degree arithmetic far from overflow.
  const int64_t iv = std::clamp<int64_t>(interval, -1000, 1000);
  for (const Note& note : notes) {
    if (note.pitch < 0 || note.pitch > 127) continue;
    const int64_t pc = PositiveMod(note.pitch - key, 12);
    auto it = std::find(intervals->begin(), intervals->end(), pc);
    if (it == intervals->end()) continue;
    const int64_t j = it - intervals->begin();
    const int64_t e = j + iv - 1;
    const int64_t pitch = note.pitch - pc + (*intervals)[PositiveMod(e, n)] + 12 * FloorDiv(e, n);
    if (pitch < 0 || pitch > 127) continue;
    Note h;
    h.pitch = pitch;
    h.start_time = note.start_time;
    h.duration = note.duration;
    h.velocity = SofterBy(note.velocity, 10);
    out.push_back(h);
  }
  return out;
}

}  // namespace velarion::music
