#pragma once
// Turning engine values into Strudel code text. Everything written here ends up inside
// code that the browser evaluates, so numbers never go through a locale: a decimal comma
// would read as a stack separator in mini-notation.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/daw_adapter.h"
#include "common/error.h"

namespace velarion::adapters::strudel {

// Strudel's empty pattern; a pattern whose code is exactly this plays nothing.
inline constexpr const char* kSilence = "silence";

// Onsets and ends are snapped to this grid, 1/240 beat: it holds triplets, quintuplets and
// 1/16 beat exactly, and the tenths of a beat that generated notes end on (they last 0.8
// or 0.9 of their step), so weights stay small whole numbers. A note shorter than one
// step lasts one step.
inline constexpr int64_t kTicksPerBeat = 240;
// One Strudel cycle is one 4/4 bar: the host sets cycles per second to BPM / 60 / 4.
inline constexpr int64_t kBeatsPerCycle = 4;
// The last beat a note may end on (4096 bars); later ones are refused, not written.
inline constexpr double kMaxNoteEndBeats = 16384;
// The largest code a write may produce. The host evaluates it in the page on every
// change, so a write that would exceed this is refused rather than sent.
inline constexpr size_t kMaxCodeBytes = 256 * 1024;

// The velocity the note tools give a note that names none; notes all at it are written
// without a velocity.
inline constexpr int64_t kDefaultVelocity = 100;

// How written notes should sound: pitched through note(...), or as drum hits whose
// General MIDI pitches pick sample names played through s(...).
enum class NoteSound { kPitched, kDrums };

// The value with exactly two decimals and a point: 0.8 gives "0.80", 0.125 gives "0.12"
// (ties to even, as C's "%.2f" does).
std::string FormatFixed2(double value);

// The sample name of the host's local drum map ("bd", "sn", "hh", "ho", "cp", "cb", "cr")
// that plays a General MIDI drum pitch. The map has no toms, rides or hand percussion,
// so those take the nearest sound it has; pitches outside the drum range still get one.
std::string_view DrumSoundFor(int64_t pitch);

// The notes as Strudel code that plays each one at its start time, for its duration, one
// cycle per bar:
// - no notes (or only muted ones) give "silence";
// - a pitched run in list order that starts at beat 0, has each note start where the one
//   before ends, fills exactly one bar in steps of a quarter beat, all at one velocity,
//   keeps the plain sequence form note("c4 e4@0.50 g4@2.00") (weights in beats);
// - anything else is one sequence per voice, each spanning the whole pattern: rests as
//   "~", notes sharing onset, end and velocity as one chord "[c4,e4,g4]", weights in the
//   voice's own step (the largest that divides every length in it), voices joined by
//   ", " inside one string; a pattern of several bars is slowed to one cycle per bar.
//   Velocities that differ become .velocity(...) patterns of the same shape (then each
//   voice is its own note(...) inside stack(...)); one velocity for all adds nothing
//   when it is kDefaultVelocity and one .velocity(v/127) after the notes otherwise.
// Drum notes take the same shapes through s(...), one voice or more per sample name.
// Muted notes do not sound and are left out. A pitch outside 0..127, a start or duration
// that is negative or not a finite number, a note ending after kMaxNoteEndBeats, or code
// longer than kMaxCodeBytes is refused with an error naming the note or the size.
// `min_bars` is the loop the notes are written into: a pattern whose notes end sooner
// still lasts that many bars, resting after its last note, as a longer clip does.
Result<std::string> NotesToMiniNotation(const std::vector<Note>& notes, NoteSound sound = NoteSound::kPitched,
                                        int64_t min_bars = 1);

}  // namespace velarion::adapters::strudel
