#pragma once
// The text grid notation in which the model writes notes into a clip and reads them back.
//
// A grid is a block of lines; each note row is a label, a bar "|" and one character per
// step: "KK|x---x---|x---x---|" for drums, "C4|oooo----|" or "60|o---|" for melodies.
// Further bars only separate measures and take no time. Lines starting with "#" are
// comments; rendered grids end with a ruler line ("  |1 2 3 4 |") that the parsers skip.
//
// Everything here is a pure function over tables built once at start-up, so any number of
// tool calls may use it at once. The text comes from the model and is treated as hostile:
// rows are matched by hand (no regular-expression engine on long lines), every count is
// bounded, and nothing a grid says can make these functions allocate without limit.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/note.h"

namespace velarion::music {

using records::Note;

// Compiling stops at this many notes; a grid that says more is refused by its caller.
inline constexpr size_t kMaxGridNotes = 4096;
// A rendered row holds at most this many step cells; longer clips are cut to whole bars
// and the text says so, so a note ending at beat 1e12 costs no more than a short clip.
inline constexpr int64_t kMaxRenderCells = 1024;

// Row label to MIDI note, beside the built-in drum labels. Keys are compared upper-cased.
using CustomLabels = std::map<std::string, int64_t>;
// MIDI note to the label the drum renderer shows for it, instead of the built-in one.
using CustomNames = std::map<int64_t, std::string>;

// One pad of a drum rack.
struct DrumPad {
  int64_t note = 0;
  std::string name;
};

// One rendered row split for tool results: "KK" and "|o---o---|".
struct GridRow {
  std::string label;
  std::string pattern;
};

// The notes of a grid and what compiling made of it.
struct CompiledGrid {
  std::vector<Note> notes;
  bool drum = false;            // the reading used: drum rows or melodic rows
  int64_t dropped_rows = 0;     // rows naming a pitch outside 0..127, left out entirely
  bool too_many_notes = false;  // stopped at kMaxGridNotes; `notes` holds the first ones
  int64_t step_count = 0;       // steps of the longest row read, rests included
};

// A rendering and whether it had to leave bars out.
struct RenderedGrid {
  std::string text;
  bool truncated = false;
};

// Compiles grid text. The two characters backslash and "n" count as a line break (models
// often send grids JSON-escaped twice). A present `drum` decides the reading; otherwise
// the grid is a drum grid as soon as one line starts with a known drum label and a bar.
// Steps per beat below 1 count as 1. Never fails: unusable lines are skipped.
CompiledGrid CompileGrid(std::string_view text, std::optional<bool> drum, int64_t steps_per_beat,
                         const CustomLabels& custom_labels = {});

// Drum rows only: every struck step is one note one step long, its velocity from the
// symbol (O 127, X 120, * 110, o 100, x 90, + 85, . 50; anything else rests).
CompiledGrid ParseDrumGrid(std::string_view text, int64_t steps_per_beat, const CustomLabels& custom_labels = {});

// Melodic rows only (note name with optional octave, or a MIDI number): a run of note
// symbols (o O x * .) is one held note whose first symbol sets the velocity. Indented rows
// are read like any other; the ruler cannot match a row.
CompiledGrid ParseMelodicGrid(std::string_view text, int64_t default_octave, int64_t steps_per_beat);

// Renders notes; a present `drum` decides the form, otherwise IsDrumTrack does. Only
// pitches 0..127 get rows. No notes render as "(empty)".
RenderedGrid RenderGrid(const std::vector<Note>& notes, std::optional<bool> drum, int64_t steps_per_beat,
                        const CustomNames& custom_names = {});
// One row per pitch in the fixed drum order, only start steps marked; `bars` absent lets
// the notes decide.
RenderedGrid RenderDrumGrid(const std::vector<Note>& notes, int64_t steps_per_beat, std::optional<int64_t> bars,
                            const CustomNames& custom_names = {});
// One row per pitch, highest first, held notes drawn as runs.
RenderedGrid RenderMelodicGrid(const std::vector<Note>& notes, int64_t steps_per_beat, std::optional<int64_t> bars);

// The bars a rendering of notes ending at `end` beats takes: a bar entered by at least a
// tenth of a beat counts whole; at least 1.
int64_t BarsForEnd(double end);

// Splits rendered text into rows, in line order. Only lines with a label before their
// first bar are rows, so the ruler is dropped; rows labelled by a number are kept.
std::vector<GridRow> GridToRows(std::string_view text);

// Labels for a drum rack's pads from keywords in their names ("Kick 1" -> KK); the first
// pad to claim a label keeps it.
CustomLabels BuildLabelMapFromPads(const std::vector<DrumPad>& pads);

// Guesses from pitches and lengths whether notes are a drum part.
bool IsDrumTrack(const std::vector<Note>& notes);

}  // namespace velarion::music
