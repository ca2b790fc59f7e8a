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
// The table row a caller's scale name means: surrounding blanks dropped, letter case
// ignored, blanks and dashes read as underscores ("Natural Minor", "whole-tone"), and the
// common other names ("ionian", "minor pentatonic", "minor blues", "jazz minor"). Null
// when it means none. Every tool reads scale names through this, so none of them can
// take a name another refuses.
const ScaleDef* ParseScaleName(std::string_view name);
// The intervals of ParseScaleName's row, or null.
const std::vector<int>* FindScale(std::string_view name);
// Scale names sorted by byte value, as get_scales lists them.
std::vector<std::string> SortedScaleNames();

// Chord qualities ("major", "min7", ...) to intervals above the chord root; null if unknown.
const std::vector<int>* FindChordType(std::string_view quality);

// A note name as a caller wrote it, read: one letter A-G in either case and at most one
// accidental (# or the sign \u266f, b or the sign \u266d, B after the letter as a flat too),
// surrounding blanks dropped. `from_c` is the letter's semitone above C plus the
// accidental, so Cb is -1 and B# is 12: the letter fixes the octave, as in scientific
// pitch names (Cb4 is 59, B#4 is 72).
struct NoteName {
  int pitch_class = 0;   // 0-11
  int from_c = 0;        // -1..12
  std::string spelling;  // letter upper-cased, accidental as # or b: "F#", "Cb"
};
// Null for anything else: no octave digits, no double accidentals, no other letters.
// Every tool reads note names through this.
std::optional<NoteName> ParseNoteName(std::string_view text);

// Pitch class 0-11 of a name ParseNoteName reads.
std::optional<int> PitchClassOf(std::string_view name);

// The note in `octave` (from_c + 12 x octave + 12), saturating; not range-checked.
// Error: "unknown note name: <name>" with the name as given.
Result<int64_t> NoteNameToMidi(std::string_view name, int64_t octave);

// The scale from `root` in `octave` upward over `octave_count` octaves, then the root
// `octave_count` octaves up; only pitches within 0-127 are kept, ascending. An octave
// count of 0 or below gives just that closing root (when it lies in range). The scale is
// checked before the root. Errors: "unknown scale: <s>", "unknown note name: <n>".
Result<std::vector<int>> GetScalePitches(std::string_view root, std::string_view scale, int64_t octave,
                                         int64_t octave_count);

// The seven degrees numerals are counted on in `scale`: the scale's own when it has seven,
// else the key's major scale when the scale holds a major third and no minor one, else its
// natural minor (pentatonic, blues, whole tone, ...). `read_on` names the scale used in
// place of the caller's, empty when it is the caller's own. Null for an unknown scale.
struct NumeralScale {
  const std::vector<int>* degrees = nullptr;
  std::string_view read_on;
};
NumeralScale NumeralScaleOf(std::string_view scale);

// One chord from a numeral as teachers write it: I-VII in upper case (major) or i-vii in
// lower case (minor), a leading b/# (or the signs) borrowing a root a semitone off the
// tonic's major scale, and a suffix: 7 (dominant seventh after an upper-case numeral,
// minor seventh after a lower-case one), maj7 (major seventh; minor-major after lower
// case), m7/min7, dim or \u00b0 or o, dim7 or \u00b07 or o7, \u00f87 or \u00f8 or m7b5
// (half-diminished), + or aug, sus2, sus4. A plain lower-case numeral whose triad on the
// key's own degrees is diminished (vii in major, ii in minor) is that diminished triad, and
// with 7 the key's own seventh chord there (half-diminished; diminished in harmonic minor);
// no other quality comes from the scale. Notes outside 0-127 are dropped. Errors: those of
// GetScalePitches, "unknown roman numeral ..." and "cannot read ... after ..." naming the
// part not understood. In a natural minor key (and the short scales read on it) vii\u00b0
// and vii\u00b07 are the leading-tone chords of harmonic minor (A minor: G#-B-D, G#-B-D-F),
// as V is major there; `leading_tone_out`, when given, says whether the numeral was one.
Result<std::vector<int>> RomanToChord(std::string_view numeral, std::string_view root, std::string_view scale,
                                      int64_t octave, bool* leading_tone_out = nullptr);

// How numerals are written, for a refusal to show the model.
inline constexpr std::string_view kNumeralSpellings =
    "numerals are I-VII or i-vii, optionally after b or #, then nothing, 7, maj7, m7, \u00b0 (o, dim), "
    "\u00b07 (o7, dim7), \u00f87 (m7b5), + (aug), sus2 or sus4";

// A progression longer than this many chords is refused: four-note chords then fill the
// generated-note cap.
inline constexpr size_t kMaxProgressionChords = 1024;

// "I-V-vi-IV", "I V vi IV" and "I - V - vi - IV" all give four chords: pieces are split at
// dashes and blanks, empty pieces skipped. Errors: "chord \"<piece>\": <cause>" for the
// first bad piece, or a refusal of more than kMaxProgressionChords chords. An empty text
// gives no chords.
// `leading_tone_chords`, when given, receives each piece read as a leading-tone chord.
Result<std::vector<std::vector<int>>> ParseChordProgression(std::string_view text, std::string_view root,
                                                            std::string_view scale, int64_t octave,
                                                            std::vector<std::string>* leading_tone_chords = nullptr);

// The largest step count EuclideanRhythm computes; more gives an empty rhythm.
inline constexpr int64_t kMaxEuclideanSteps = 1024;

// Bjorklund's even distribution of `hits` over `steps` (true = hit), rotated left by
// `rotation` (negative counts from the end). hits >= steps gives all hits, hits < 1 all
// rests; steps <= 0 or above kMaxEuclideanSteps give an empty list.
std::vector<bool> EuclideanRhythm(int64_t hits, int64_t steps, int64_t rotation);

// Snaps a pitch to the nearest degree of the scale on `root` (ties to the lower interval of
// the table), staying within 6 semitones of the pitch. The answer is always a scale tone
// within 0-127: at the range edges it takes the nearest scale tone inside the range. An
// unknown scale returns the pitch unchanged and an unknown root counts as C: the tools
// check both names before they read a clip.
int64_t QuantizePitchToScale(int64_t pitch, std::string_view root, std::string_view scale);

// Rounds to `places` decimals, halves away from zero; non-finite values pass through.
double RoundTo(double value, int places);

// Floor division and a modulo in 0..d-1 for d > 0, so negative degrees and pitches wrap
// the musical way (-1 mod 7 is 6, in the octave below).
int64_t FloorDiv(int64_t n, int64_t d);
int64_t PositiveMod(int64_t n, int64_t d);

}  // namespace velarion::music
