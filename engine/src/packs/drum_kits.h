#pragma once
// The drum kits that the engine carries: a General MIDI note per drum-sound name, three
// kits of one-shot samples compiled into the program, and the code that puts one sample
// on disk where a DAW can load it.
//
// The tables are fixed at start-up and only read afterwards, so any thread may use them.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace velarion::packs {

// The General MIDI note a drum-sound name plays on ("kick" 36, "snare" 38, ...); names are
// exact and case-sensitive. nullopt for a name without a row.
std::optional<int> GMNote(std::string_view sound);

// Every row of the note table, in table order.
struct GMNoteRow {
  const char* sound;
  int note;
};
const std::vector<GMNoteRow>& GMNoteTable();

// The kit names, in table order: "808", "lofi", "boombap".
std::vector<std::string> KitNames();

// The sound names of a kit, in table order; nullopt for an unknown kit.
std::optional<std::vector<std::string>> KitSounds(std::string_view kit);

// The sample file name of one sound of a kit ("hihat" in "808" is "hat_closed.wav");
// nullopt when the kit or the sound is unknown.
std::optional<std::string> KitSampleFile(std::string_view kit, std::string_view sound);

// A file of the compiled-in tree by its path ("drums/808/kick.wav"); nullopt when absent.
std::optional<std::string_view> EmbeddedFile(std::string_view path);

// Every path of the compiled-in tree, in tree order.
std::vector<std::string> EmbeddedPaths();

// Where extracted samples go by default: ~/.velarion/drums.
Result<std::string> DefaultDrumSampleFolder();

struct ExtractedSample {
  std::string path;  // destination/<kit>/<file>
  int note = 0;
};

// Writes the sample of `sound` from `kit` to destination/<kit>/<file> and returns its path
// and GM note. The folders are made private to the user (mode 0700) and the file is
// written under a temporary name and renamed into place, so a reader never sees half a
// file and a link planted at the final name is replaced, not followed.
// Errors: "unknown drum kit \"x\" (available: 808, lofi, boombap)",
// "unknown drum sound \"x\" in kit \"808\" (available: [clap conga_hi ...])",
// "no GM note for \"x\"", "reading embedded drums/...: ...", or the file system's error.
Result<ExtractedSample> ExtractDrumSampleFromKit(const std::string& kit, const std::string& sound,
                                                 const std::string& destination);

}  // namespace velarion::packs
