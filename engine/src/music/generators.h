#pragma once
// Note generators that never touch a DAW: drum patterns from style templates, bass lines,
// humanising and harmony notes. Times are beats from the clip start; generated start
// times and durations are rounded to 4 decimals. The notes made here carry pitch, start,
// duration and velocity only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "records/note.h"

namespace velarion::music {

// No generator call may produce more notes than this; callers refuse larger requests. The
// bar-filling generators stop one note past it, so the caller sees the overflow.
inline constexpr size_t kMaxGeneratedNotes = 4096;

// Where random variation comes from. Handed in so tests can fix the sequence.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Uniform in [0, 1).
  virtual double Uniform01() = 0;
  // Uniform over the integers lo..hi inclusive; lo when hi < lo.
  virtual int64_t UniformInt(int64_t lo, int64_t hi) = 0;
};

// One Mersenne Twister behind a mutex: any number of tool calls may draw at once.
class LockedRandom : public RandomSource {
 public:
  explicit LockedRandom(uint64_t seed) : engine_(seed) {}
  double Uniform01() override;
  int64_t UniformInt(int64_t lo, int64_t hi) override;

 private:
  std::mutex mu_;
  std::mt19937_64 engine_;
};

// The process-wide generator, seeded once from the system's entropy on first use and
// never reseeded, so variation differs from run to run.
RandomSource& ProcessRandom();

// The triad of the key on `tonic` (a MIDI pitch) in `scale`: its first, third and fifth
// degrees as numerals read them (a scale without seven degrees through the major or minor
// key it colours). Pitches may pass 127; callers keep those in range. An unknown scale
// gives the tonic alone.
std::vector<int> KeyTriad(int64_t tonic, std::string_view scale);

// General MIDI drum note of a template part ("kick" 36, "snare" 38, "hihat" 42, ...).
std::optional<int> DrumNoteFor(std::string_view part);
// The style names of the drum templates, in table order.
std::vector<std::string_view> DrumStyles();

// The style's template (unknown styles take "basic"), one 4/4 bar of sixteenth steps (the
// jazz template eighth-note triplets), repeated for every bar of `length` beats at the
// template's own step size; a note that would start at or after `length` is left out.
// Swing > 0 delays odd steps by step x swing / 2;
// hi-hats sit 15 below the velocity with even steps 10 louder; velocities end up in 1-127.
// Notes come grouped by part.
std::vector<records::Note> GenerateDrumPattern(std::string_view style, int64_t velocity, double length, double swing);

// A bass line over two octaves of the scale from `root` in `octave`: the style's one-bar
// figure repeated for every bar of `length` beats (notes from `length` on left out).
// Styles: basic (root quarter notes), octave (quarters jumping an octave), syncopated
// (six off-beat-leaning hits), arpeggiated (the key's triad twice), walking (eight eighth
// notes up the scale); any other name plays basic. Errors: those of
// GetScalePitches, unchanged.
Result<std::vector<records::Note>> GenerateBassLine(std::string_view root, std::string_view scale,
                                                    std::string_view style, int64_t velocity, int64_t octave,
                                                    double length);

// A copy of `notes` (same order, every field kept) with starts moved by up to
// 0.05 x timing_amount beats either way (never below 0) and velocities by up to
// 15 x velocity_amount (kept in 1-127). Per note the timing draw comes first.
std::vector<records::Note> HumanizeNotes(const std::vector<records::Note>& notes, double timing_amount,
                                         double velocity_amount, RandomSource& random = ProcessRandom());

// Harmony notes only, one per melody note whose pitch is in the scale: `interval` counts
// like a musical interval (1 unison, 3 a third, 8 the octave of a seven-note scale) and
// intervals below 1 step downward. Same start and duration, velocity 10 softer (at least
// 1). Unknown scales give none; unknown roots count as C; results outside 0-127 and melody
// notes outside 0-127 are skipped.
std::vector<records::Note> HarmonizeNotes(const std::vector<records::Note>& notes, std::string_view root,
                                          std::string_view scale, int64_t interval);

}  // namespace velarion::music
