#pragma once
// Music theory over fixed tables: note names, scales, chords written as Roman numerals,
// progressions, Euclidean rhythms and snapping pitches onto a scale. Everything here is a
// pure function over read-only tables, safe to call from any number of tool calls at once.
//
// Pitches are MIDI note numbers with middle C = C4 = 60, so pitch = pitch class +
// 12 x octave + 12. Octaves and counts come straight from the model, so every function
// takes 64-bit values and saturates instead of overflowing.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velarion::music {

// One row of the scale table: intervals in semitones above the root, ascending, 0 first.
struct ScaleDef {
  std::string_view name;
  std::vector<int> intervals;
};

// The twenty scales in table order.
const std::vector<ScaleDef>& Scales();
// The scale's intervals, or null when the name (exact, case-sensitive) is unknown.
const std::vector<int>* FindScale(std::string_view name);
// Scale names sorted by byte value, as get_scales lists them.
std::vector<std::string> SortedScaleNames();

// Chord qualities ("major", "min7", ...) to intervals above the chord root; null if unknown.
const std::vector<int>* FindChordType(std::string_view quality);

// Pitch class 0-11 of a note name: C D E F G A B, flats Db Eb Gb Ab Bb, sharps C# D# F#
// G# A#. Nothing else (no lower case, no E#, no octave digits).
std::optional<int> PitchClassOf(std::string_view name);

// pitch class + 12 x octave + 12, saturating; not range-checked.
// Error: "unknown note name: <name>".
Result<int64_t> NoteNameToMidi(std::string_view name, int64_t octave);

// The scale from `root` in `octave` upward over `octave_count` octaves, then the root
// `octave_count` octaves up; only pitches within 0-127 are kept, ascending. An octave
// count of 0 or below gives just that closing root (when it lies in range). The scale is
// checked before the root. Errors: "unknown scale: <s>", "unknown note name: <n>".
Result<std::vector<int>> GetScalePitches(std::string_view root, std::string_view scale, int64_t octave,
                                         int64_t octave_count);

// One chord from a numeral such as I, vi, V7, viidim, IVmaj7, Isus4, bVII, #iv: the degree
// comes from the numeral, moved a semitone by a leading b or #, the quality from its suffix or
// else its case (upper major, lower minor), never from the scale. Notes outside 0-127 are dropped. Errors: those of
// GetScalePitches, and "unknown roman numeral" for anything that is not I-VII / i-vii.
Result<std::vector<int>> RomanToChord(std::string_view numeral, std::string_view root, std::string_view scale,
                                      int64_t octave);

// A progression longer than this many chords is refused: four-note chords then fill the
// generated-note cap.
inline constexpr size_t kMaxProgressionChords = 1024;

// "I-V-vi-IV", "I V vi IV" and "I - V - vi - IV" all give four chords: pieces are split at
// dashes and blanks, empty pieces skipped. Errors: "chord \"<piece>\": <cause>" for the
// first bad piece, or a refusal of more than kMaxProgressionChords chords. An empty text
// gives no chords.
Result<std::vector<std::vector<int>>> ParseChordProgression(std::string_view text, std::string_view root,
                                                            std::string_view scale, int64_t octave);

// The largest step count EuclideanRhythm computes; more gives an empty rhythm.
inline constexpr int64_t kMaxEuclideanSteps = 1024;

// Bjorklund's even distribution of `hits` over `steps` (true = hit), rotated left by
// `rotation` (negative counts from the end). hits >= steps gives all hits, hits < 1 all
// rests; steps <= 0 or above kMaxEuclideanSteps give an empty list.
std::vector<bool> EuclideanRhythm(int64_t hits, int64_t steps, int64_t rotation);

// Snaps a pitch to the nearest degree of the scale on `root` (ties to the lower interval of
// the table), staying within 6 semitones of the pitch. The answer is always a scale tone
// within 0-127: at the range edges it takes the nearest scale tone inside the range. An
// unknown scale returns the pitch unchanged; an unknown root counts as C.
int64_t QuantizePitchToScale(int64_t pitch, std::string_view root, std::string_view scale);

// Rounds to `places` decimals, halves away from zero; non-finite values pass through.
double RoundTo(double value, int places);

// Floor division and a modulo in 0..d-1 for d > 0, so negative degrees and pitches wrap
// the musical way (-1 mod 7 is 6, in the octave below).
int64_t FloorDiv(int64_t n, int64_t d);
int64_t PositiveMod(int64_t n, int64_t d);

}  // namespace velarion::music
