// Creative tools: generators that write drum patterns, chord progressions, bass lines,
// arpeggios and Euclidean rhythms into a clip, the scale list, and harmonising or snapping
// a clip's notes to a scale. Notes come from the music module; the DAW is reached only
// through the session's command surface.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/text.h"
#include "music/generators.h"
#include "music/theory.h"
#include "tools/device_tools.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

using music::kMaxGeneratedNotes;
using records::Note;

// Sizes the model may ask of the Euclidean generator; larger values are refused, not cut.
constexpr int64_t kMaxEuclideanSize = 64;

struct Target {
  int64_t track = 0;
  int64_t clip = 0;
};

// Checks the track is the one the model meant (a refusal is the answer), then reads the
// target.
std::optional<ToolResult> ReadTarget(const ContextPtr& ctx, Session& session, const Json& args, Target& target) {
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return refused;
  target.track = GetInt(args, "track_index");
  target.clip = GetInt(args, "clip_index");
  return std::nullopt;
}

// A key as every tool reads it: the root's spelling ("F#", "Cb") and the scale's table name.
struct Key {
  std::string root;
  std::string scale;
};

// Reads `root` (default C) and `scale_name` through the music module's one reader of each.
// A name it cannot read is refused before anything reaches the DAW: a guessed key would put
// wrong notes in the clip under a message that looks like success.
std::optional<ToolResult> ReadKey(const Json& args, const char* scale_default, std::string_view failure, Key& key) {
  std::string root = ArgTextOr(args, "root", "C");
  std::string scale = ArgTextOr(args, "scale_name", scale_default);
  const music::ScaleDef* def = music::ParseScaleName(scale);
  if (!def) {
    return ToolResult::Fail(std::string(failure) + ": unknown scale: " + scale + " (get_scales lists the scale names)");
  }
  auto note = music::ParseNoteName(root);
  if (!note) {
    return ToolResult::Fail(std::string(failure) + ": unknown note name: " + root +
                            " (a letter A-G with an optional # or b, no octave)");
  }
  key.root = note->spelling;
  key.scale = std::string(def->name);
  return std::nullopt;
}

// The registry adds the beat ceiling; the note cap is this file's, so it is said here.
constexpr const char* kClipLengthText =
    "Clip length in beats (default 4.0); a clip holds at most 4096 generated notes, so a busy part is refused "
    "sooner";

ToolResult TooManyNotes() {
  return ToolResult::Fail(fmt::format(
      "Refusing to generate more than {} notes in one call; use a shorter clip_length or a longer note_length",
      kMaxGeneratedNotes));
}

ToolResult BadNoteLength(double note_length) {
  return ToolResult::Fail("note_length must be greater than 0 (got " + FormatDouble(note_length) + ")");
}

Json NoteMap(const Note& n) {
  return Json{{"pitch", n.pitch}, {"start_time", n.start_time}, {"duration", n.duration}, {"velocity", n.velocity}};
}

Json NoteMaps(const std::vector<Note>& notes) {
  Json maps = Json::array();
  for (const auto& n : notes) maps.push_back(NoteMap(n));
  return maps;
}

Note MakeNote(int64_t pitch, double start, double duration, int64_t velocity) {
  Note n;
  n.pitch = pitch;
  n.start_time = music::RoundTo(start, 4);
  n.duration = music::RoundTo(duration, 4);
  n.velocity = velocity;
  return n;
}

// Generated clips are whole 4/4 bars, so they loop in time with every other clip.
constexpr double kBeatsPerBar = 4.0;

// `beats` rounded up to whole bars, at least one bar. The small allowance keeps a length
// that is a bar but for rounding from growing another bar.
double WholeBars(double beats) {
  if (!(beats > kBeatsPerBar)) return kBeatsPerBar;
  return std::ceil(beats / kBeatsPerBar - 1e-9) * kBeatsPerBar;
}

// A length the caller gave, rounded up to whole bars; a length that is not a positive
// number is refused.
std::optional<ToolResult> ReadClipLength(const Json& args, double& length) {
  double given = ArgFloatOr(args, "clip_length", kBeatsPerBar);
  if (!(given > 0) || !std::isfinite(given)) {
    return ToolResult::Fail("clip_length must be a positive number of beats (got " + FormatDouble(given) + ")");
  }
  length = WholeBars(given);
  return std::nullopt;
}

// The one writer behind every generator: makes sure the clip exists, then adds all notes
// in a single call, as drum hits when `drums`. Existing notes stay; generated ones are
// added beside them. The clip is `clip_length` beats when given (whole bars; a note
// reaching past its end is cut there, one starting at or after it dropped), else the
// notes' span rounded up to whole bars.
ToolResult WriteNotesToClip(const ContextPtr& ctx, Session& session, const Target& target, std::vector<Note> notes,
                            bool drums = false, std::optional<double> clip_length = std::nullopt) {
  if (notes.size() > kMaxGeneratedNotes) return TooManyNotes();
  double length = 0;
  if (clip_length) {
    length = *clip_length;
    std::erase_if(notes, [&](const Note& n) { return n.start_time >= length - 1e-9; });
    for (auto& n : notes) n.duration = std::min(n.duration, music::RoundTo(length - n.start_time, 4));
  } else {
    for (const auto& n : notes) length = std::max(length, n.start_time + n.duration);
    length = WholeBars(length);
  }
  double part_end = 0;
  for (const auto& n : notes) part_end = std::max(part_end, n.start_time + n.duration);
  auto commander = session.Commands();
  auto slot = EnsureClip(ctx, *commander, target.track, target.clip, length, part_end);
  if (!slot.ok()) return Failed("create clip", slot.error().text() + "; no notes were written");
  Status st = drums ? AddDrumNotes(ctx, *commander, target.track, target.clip, NoteMaps(notes))
                    : commander->AddNotes(ctx, target.track, target.clip, NoteMaps(notes));
  if (!st.ok()) {
    // A clip made stays: the answer says so, so that a retry writes into it rather than
    // making another.
    std::vector<std::string> done;
    if (!slot->existing)
      done.push_back(fmt::format("the {}-beat clip made in slot {}", FormatDouble(length), target.clip));
    return StepStopped("write notes", st, done, {});
  }
  Json data = {{"status", "ok"},
               {"note_count", notes.size()},
               {"track", target.track},
               {"track_name", TrackLabel(ctx, session, target.track)},
               {"clip", target.clip}};
  // Notes that joined the clip already there are described by that clip, not the one asked for.
  if (slot->existing) {
    data["existing_clip"] = true;
    data["message"] = "The slot already held a clip: the notes went into it, beside its own.";
  }
  if (!slot->existing || slot->length) {
    const double slot_length = slot->existing ? *slot->length : length;
    data["clip_length"] = slot_length;
    data["bar_count"] = static_cast<int64_t>(std::llround(slot_length / kBeatsPerBar));
  }
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

// ---- Handlers ----

Result<ToolResult> HandleGenerateDrumPattern(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  std::string style = ArgTextOr(args, "style", "basic");
  double length = 0;
  if (auto refused = ReadClipLength(args, length)) return *refused;
  int64_t velocity = ArgIntOr(args, "velocity", 100);
  double swing = ArgFloatOr(args, "swing", 0.0);
  return WriteNotesToClip(ctx, session, target, music::GenerateDrumPattern(style, velocity, length, swing), true,
                          length);
}

Result<ToolResult> HandleGenerateChordProgression(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  std::string progression = ArgTextOr(args, "progression", "");
  double note_length = ArgFloatOr(args, "note_length", 4.0);
  int64_t velocity = ArgIntOr(args, "velocity", 90);
  if (!(note_length > 0)) return BadNoteLength(note_length);
  Key key;
  if (auto refused = ReadKey(args, "major", "Failed to parse progression", key)) return *refused;

  std::vector<std::string> leading_tone;
  auto chords = music::ParseChordProgression(progression, key.root, key.scale, 4, &leading_tone);
  if (!chords.ok()) {
    std::string cause = chords.error().text();
    // A numeral it could not read is answered with how numerals are written, so the model
    // can mend the call instead of guessing.
    if (cause.rfind("chord ", 0) == 0) cause += " (" + std::string(music::kNumeralSpellings) + ")";
    return ToolResult::Fail("Failed to parse progression: " + cause);
  }
  // Each chord lasts note_length: the chords together must fit a generated clip.
  const double total = static_cast<double>(chords->size()) * note_length;
  if (total > kMaxGeneratedBeats) {
    return ToolResult::Fail(fmt::format(
        "{} chords of {} beats last {} beats, past the {} beats a generated clip holds; use fewer chords or a "
        "shorter note_length (nothing was written)",
        chords->size(), FormatDouble(note_length), FormatDouble(total), FormatDouble(kMaxGeneratedBeats)));
  }
  std::vector<Note> notes;
  for (size_t i = 0; i < chords->size(); ++i) {
    for (int pitch : (*chords)[i]) {
      if (notes.size() == kMaxGeneratedNotes) return TooManyNotes();
      notes.push_back(MakeNote(pitch, static_cast<double>(i) * note_length, 0.9 * note_length, velocity));
    }
  }
  ToolResult written = WriteNotesToClip(ctx, session, target, notes);
  // The caller asked for a scale without seven degrees; say which key the numerals meant.
  std::string_view read_on = music::NumeralScaleOf(key.scale).read_on;
  if (!written.is_error && !read_on.empty()) {
    written.data["numerals_read_on"] = key.root + " " + std::string(read_on);
    written.content = WriteJsonIndent(written.data, 2);
  }
  // The leading-tone chords of a minor key come from its harmonic minor.
  if (!written.is_error && !leading_tone.empty()) {
    Json read = Json::object();
    for (const auto& numeral : leading_tone) read[numeral] = key.root + " harmonic_minor";
    written.data["chords_read_on"] = std::move(read);
    written.content = WriteJsonIndent(written.data, 2);
  }
  return written;
}

Result<ToolResult> HandleGenerateBassLine(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  Key key;
  if (auto refused = ReadKey(args, "minor", "Failed to generate bass line", key)) return *refused;
  std::string style = ArgTextOr(args, "pattern_type", "basic");
  double length = 0;
  if (auto refused = ReadClipLength(args, length)) return *refused;
  int64_t velocity = ArgIntOr(args, "velocity", 100);
  auto notes = music::GenerateBassLine(key.root, key.scale, style, velocity, 2, length);
  if (!notes.ok()) return ToolResult::Fail("Failed to generate bass line: " + notes.error().text());
  return WriteNotesToClip(ctx, session, target, std::move(*notes), false, length);
}

Result<ToolResult> HandleGenerateArpeggio(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  std::string pattern = ArgTextOr(args, "pattern", "up");
  int64_t octave_range = ArgIntOr(args, "octave_range", 2);
  double note_length = ArgFloatOr(args, "note_length", 0.25);
  int64_t velocity = ArgIntOr(args, "velocity", 90);
  if (!(note_length > 0)) return BadNoteLength(note_length);
  if (pattern != "up" && pattern != "down" && pattern != "up_down" && pattern != "random") {
    return ToolResult::Fail("unknown arpeggio pattern: " + pattern + " (up, down, up_down or random)");
  }
  if (octave_range < 1 || octave_range > 4) {
    return ToolResult::Fail(fmt::format("octave_range must be between 1 and 4 (got {})", octave_range));
  }
  double clip_length = 0;
  if (auto refused = ReadClipLength(args, clip_length)) return *refused;
  Key key;
  if (auto refused = ReadKey(args, "major", "Failed to get scale", key)) return *refused;

  auto tonic = music::NoteNameToMidi(key.root, 4);
  if (!tonic.ok()) return ToolResult::Fail("Failed to get scale: " + tonic.error().text());
  // The key's triad (through the major or minor key on short scales), stacked over
  // `octave_range` octaves.
  const std::vector<int> triad = music::KeyTriad(*tonic, key.scale);
  std::vector<int> pool;
  for (int64_t o = 0; o < octave_range; ++o) {
    for (int tone : triad) {
      if (tone + 12 * o <= 127) pool.push_back(static_cast<int>(tone + 12 * o));
    }
  }
  if (pool.empty()) {
    return ToolResult::Fail(
        fmt::format("Failed to get scale: octave_range {} gives no pitches within 0-127", octave_range));
  }

  std::vector<int> sequence = pool;
  if (pattern == "down") {
    std::reverse(sequence.begin(), sequence.end());
  } else if (pattern == "up_down") {
    // Back down without repeating the top or the bottom: pool[n-2] .. pool[1].
    for (size_t i = pool.size() - 1; i-- > 1;) sequence.push_back(pool[i]);
  }

  // Start times are counted, not summed, so long fills do not drift.
  std::vector<Note> notes;
  size_t count = 0;
  auto start_of = [&](size_t k) { return static_cast<double>(k) * note_length; };
  while (start_of(count) < clip_length) {
    if (count == kMaxGeneratedNotes) return TooManyNotes();
    int pitch = sequence[count % sequence.size()];
    if (pattern == "random") {
      pitch = pool[static_cast<size_t>(music::ProcessRandom().UniformInt(0, static_cast<int64_t>(pool.size()) - 1))];
    }
    notes.push_back(MakeNote(pitch, start_of(count), 0.9 * note_length, velocity));
    ++count;
  }
  return WriteNotesToClip(ctx, session, target, std::move(notes), false, clip_length);
}

Result<ToolResult> HandleGenerateEuclideanRhythm(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  int64_t hits = ArgIntOr(args, "hits", 0);
  int64_t steps = ArgIntOr(args, "steps", 0);
  int64_t rotation = ArgIntOr(args, "rotation", 0);
  int64_t pitch = ArgIntOr(args, "pitch", 36);
  int64_t velocity = ArgIntOr(args, "velocity", 100);
  if (steps < 0 || steps > kMaxEuclideanSize) {
    return ToolResult::Fail(fmt::format("steps must be between 0 and {} (got {})", kMaxEuclideanSize, steps));
  }
  if (hits > kMaxEuclideanSize) {
    return ToolResult::Fail(fmt::format("hits must be at most {} (got {})", kMaxEuclideanSize, hits));
  }
  std::vector<bool> rhythm = music::EuclideanRhythm(hits, steps, rotation);
  std::vector<Note> notes;
  if (!rhythm.empty()) {
    // The rhythm always fills one four-beat bar, whatever the step count.
    const double step = 4.0 / static_cast<double>(rhythm.size());
    for (size_t i = 0; i < rhythm.size(); ++i) {
      if (rhythm[i]) notes.push_back(MakeNote(pitch, static_cast<double>(i) * step, 0.8 * step, velocity));
    }
  }
  // A pitch is a drum hit only where the track is a drum track (the DAW knows, through its
  // drum kit or, on Strudel, through the track having been made as one); elsewhere it is a
  // note, so a melodic pitch never turns into a cowbell.
  return WriteNotesToClip(ctx, session, target, notes);
}

Result<ToolResult> HandleGetScales(const ContextPtr&, Session&, const Json&) {
  std::vector<std::string> names = music::SortedScaleNames();
  Json data = {{"scales", names}, {"count", names.size()}};
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

// A clip note as the command surface reports it; values of the wrong type read as 0,
// a missing velocity as 100.
Note NoteFromMap(const Json& m) {
  Note n;
  const Json* pitch = Find(m, "pitch");
  n.pitch = pitch && pitch->is_number() ? TruncToInt64(pitch->get<double>()) : 0;
  n.start_time = GetNumber(m, "start_time");
  n.duration = GetNumber(m, "duration");
  const Json* velocity = Find(m, "velocity");
  n.velocity = velocity && velocity->is_number() ? TruncToInt64(velocity->get<double>()) : 100;
  n.mute = GetBool(m, "mute");
  return n;
}

Result<ToolResult> HandleHarmonizeMelody(const ContextPtr& ctx, Session& session, const Json& args) {
  Target target;
  if (auto refused = ReadTarget(ctx, session, args, target)) return *refused;
  std::string action = ArgTextOr(args, "action", "harmonize");
  int64_t interval = ArgIntOr(args, "interval", 3);
  Key key;
  const bool quantize = action == "quantize_to_scale";
  if (auto refused =
          ReadKey(args, "major", quantize ? "Failed to quantize to scale" : "Failed to harmonize melody", key)) {
    return *refused;
  }
  const std::string& root = key.root;
  const std::string& scale = key.scale;

  auto commander = session.Commands();
  auto maps = commander->GetClipNotes(ctx, target.track, target.clip);
  if (!maps.ok()) return ToolResult::Fail("Failed to get clip notes: " + maps.error().text());
  std::vector<Note> notes;
  if (maps->is_array()) {
    for (const auto& m : *maps) notes.push_back(NoteFromMap(m));
  }
  if (notes.empty()) {
    return ToolResult::Fail("No notes found in clip" + KeptSnapshotHint(session, target.track, target.clip));
  }

  if (quantize) {
    // Rewriting a clip without a backup would make the change impossible to undo.
    auto saved = SnapshotAndReadClipNotes(ctx, session, target.track, target.clip);
    if (!saved.ok()) return SnapshotFailed(saved.error());
    Json quantized = Json::array();
    for (const auto& n : notes) {
      Json m = NoteMap(n);
      m["pitch"] = music::QuantizePitchToScale(n.pitch, root, scale);
      if (n.mute) m["mute"] = true;
      quantized.push_back(std::move(m));
    }
    // The adapter's own removal sends the keys its DAW reads; a raw command's keys are one
    // DAW's, and another may read them as an empty span and remove nothing.
    Status removed = commander->RemoveNotes(ctx, target.track, target.clip, 0, kWholeClipSpan);
    // Adding the snapped notes after a failed removal would double every note.
    if (!removed.ok()) {
      return RewriteRemovalFailed(ctx, session, target.track, target.clip, removed, "remove notes before quantizing",
                                  "no notes were added");
    }
    Status written = commander->AddNotes(ctx, target.track, target.clip, quantized);
    if (auto answer =
            RewriteWritten(ctx, session, target.track, target.clip, *saved, written, "write quantized notes")) {
      return *answer;
    }
    return ToolResult::Text(fmt::format("Quantized {} notes to {} {} scale on {}, clip {}", notes.size(), root, scale,
                                        TrackLabel(ctx, session, target.track), target.clip));
  }

  std::vector<Note> harmony = music::HarmonizeNotes(notes, root, scale, interval);
  if (auto st = commander->AddNotes(ctx, target.track, target.clip, NoteMaps(harmony)); !st.ok()) {
    return ToolResult::Fail("Failed to add harmony notes: " + st.text());
  }
  return ToolResult::Text(fmt::format("Added {} harmony notes (interval={}, scale={} {}) to {}, clip {}",
                                      harmony.size(), interval, root, scale, TrackLabel(ctx, session, target.track),
                                      target.clip));
}

// ---- Definitions ----

Json WithEnum(Json prop, std::vector<std::string> values) {
  prop["enum"] = std::move(values);
  return prop;
}

template <typename T>
Json Bounded(Json prop, T min, T max) {
  prop["minimum"] = min;
  prop["maximum"] = max;
  return prop;
}

Json TrackIndexProp(const char* description = "Track index") { return AtLeast(Prop("integer", description), 0); }
Json TrackNameProp() { return Prop("string", "Expected track name for verification (optional)"); }
Json ClipIndexProp() { return AtLeast(Prop("integer", "Clip/slot index"), 0); }
Json VelocityProp(const char* description) { return Bounded(Prop("integer", description), 1, 127); }

std::vector<ToolDef> GeneratorTools() {
  return {
      {"generate_drum_pattern",
       "Generate a drum pattern in a clip using built-in templates (basic, house, hiphop, dnb, trap, jazz, rock, "
       "latin): the style's one-bar groove, repeated in every bar of clip_length. Pass track_name to verify "
       "targeting.",
       Schema({{"track_index", TrackIndexProp("Track index with drum instrument")},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"style", WithEnum(Prop("string", "Drum pattern style"),
                                  {"basic", "house", "hiphop", "dnb", "trap", "jazz", "rock", "latin"})},
               {"clip_length", Prop("number", kClipLengthText)},
               {"velocity", VelocityProp("Base velocity")},
               {"swing", Bounded(Prop("number", "Swing amount (0.0-1.0)"), 0, 1)}},
              {"track_index", "clip_index"}),
       "creative", "", HandleGenerateDrumPattern},
      {"generate_chord_progression",
       "Generate a chord progression using Roman numeral notation (e.g. I-V-vi-IV) in a given key and scale. Pass "
       "track_name to verify targeting.",
       Schema({{"track_index", TrackIndexProp()},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"root", Prop("string", "Root note (default C)")},
               {"scale_name", Prop("string", "Scale name (default major)")},
               {"progression", Prop("string", "Roman numeral chord progression (e.g. 'I-V-vi-IV')")},
               {"note_length",
                AtMost(Prop("number",
                            "Duration per chord in beats (default 4.0); the chords together last at most 4000 beats "
                            "and hold at most 4096 notes"),
                       kMaxGeneratedBeats)},
               {"velocity", VelocityProp("Note velocity")}},
              {"track_index", "clip_index", "progression"}),
       "creative", "", HandleGenerateChordProgression},
      {"generate_bass_line",
       "Generate a bass line pattern in a given key and scale: the pattern's one-bar figure, repeated in every bar "
       "of clip_length. Pass track_name to verify targeting.",
       Schema({{"track_index", TrackIndexProp()},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"root", Prop("string", "Root note (default C)")},
               {"scale_name", Prop("string", "Scale name (default minor)")},
               {"pattern_type", WithEnum(Prop("string", "Bass pattern type"),
                                         {"basic", "walking", "arpeggiated", "octave", "syncopated"})},
               {"clip_length", Prop("number", kClipLengthText)},
               {"velocity", VelocityProp("Note velocity")}},
              {"track_index", "clip_index"}),
       "creative", "", HandleGenerateBassLine},
      {"generate_arpeggio",
       "Generate an arpeggio pattern from a chord in a given key. Pass track_name to verify targeting.",
       Schema({{"track_index", TrackIndexProp()},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"root", Prop("string", "Root note (default C)")},
               {"scale_name", Prop("string", "Scale name (default major)")},
               {"pattern", WithEnum(Prop("string", "Arpeggio pattern"), {"up", "down", "up_down", "random"})},
               {"octave_range", Bounded(Prop("integer", "Number of octaves to span"), 1, 4)},
               {"note_length", Prop("number", "Duration of each note in beats")},
               {"clip_length", Prop("number", kClipLengthText)},
               {"velocity", VelocityProp("Note velocity")}},
              {"track_index", "clip_index"}),
       "creative", "", HandleGenerateArpeggio},
      {"generate_euclidean_rhythm",
       "Generate a Euclidean rhythm pattern (Bjorklund algorithm) distributing hits evenly across steps. Pass "
       "track_name to verify targeting.",
       Schema({{"track_index", TrackIndexProp()},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"hits", Bounded(Prop("integer", "Number of hits"), 1, 64)},
               {"steps", Bounded(Prop("integer", "Total steps"), 2, 64)},
               {"rotation", Bounded(Prop("integer", "Pattern rotation offset in steps (-64 to 64)"), -64, 64)},
               {"pitch", Bounded(Prop("integer", "MIDI pitch for hits (default 36 = kick)"), 0, 127)},
               {"velocity", VelocityProp("Note velocity")}},
              {"track_index", "clip_index", "hits", "steps"}),
       "creative", "", HandleGenerateEuclideanRhythm},
  };
}

std::vector<ToolDef> ScaleTools() {
  return {
      {"get_scales", "Return all available scale names from the music theory module.", Schema({}), "creative", "",
       HandleGetScales, true},
      {"harmonize_melody",
       "Read notes from a clip and add harmony notes at scale intervals, or quantize existing notes to the nearest "
       "scale degree. Pass track_name to verify targeting.",
       Schema({{"track_index", TrackIndexProp()},
               {"track_name", TrackNameProp()},
               {"clip_index", ClipIndexProp()},
               {"action", WithEnum(Prop("string", "Action to perform"), {"harmonize", "quantize_to_scale"})},
               {"root", Prop("string", "Root note (default C)")},
               {"scale_name", Prop("string", "Scale name (default major)")},
               {"interval", Bounded(Prop("integer", "Harmony interval in scale degrees (default 3 = thirds)"), 1, 7)}},
              {"track_index", "clip_index"}),
       "creative", "", HandleHarmonizeMelody},
  };
}

}  // namespace

void RegisterCreativeTools(Registry& r) {
  RegisterDeviceTools(r);
  for (auto& def : GeneratorTools()) r.Register(std::move(def));
  for (auto& def : ScaleTools()) r.Register(std::move(def));
}

}  // namespace velarion::tools
