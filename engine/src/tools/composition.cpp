// Composition tools: a clip's notes written and read as text grids.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "music/grid_notation.h"
#include "tools/composition_parts.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

// Grid steps are eighth notes: two per beat, eight per 4/4 bar.
constexpr int64_t kStepsPerBeat = 2;
constexpr double kDefaultClipLength = 4.0;

// The pads of a `get_drum_pads` reply; nullopt when it has no `pads` list. Reading keeps
// only pads that are usable as names (a name and a note above 0).
std::optional<std::vector<music::DrumPad>> PadsFromResult(const Json& result, bool for_reading) {
  const Json* list = Find(result, "pads");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<music::DrumPad> pads;
  for (const auto& entry : *list) {
    if (!entry.is_object()) continue;
    music::DrumPad pad;
    if (const Json* note = Find(entry, "note")) pad.note = TruncToInt64(NumberOf(*note).value_or(0));
    pad.name = GetString(entry, "name");
    if (for_reading && (pad.name.empty() || pad.note <= 0)) continue;
    pads.push_back(std::move(pad));
  }
  return pads;
}

std::optional<music::CustomLabels> BuildLabelMapFromResult(const Json& result) {
  auto pads = PadsFromResult(result, false);
  if (!pads) return std::nullopt;
  return music::BuildLabelMapFromPads(*pads);
}

// Only ASCII letters can head a drum row, so only such labels can name one.
bool IsRowLabel(const std::string& label) {
  return !label.empty() && std::all_of(label.begin(), label.end(),
                                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

std::string Upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// Labels turned round into names for rendering. Only labels a drum row can carry are
// used, upper-cased as rows match them; of several labels on one pitch the first in key
// order names it.
music::CustomNames InvertLabels(const music::CustomLabels& labels) {
  music::CustomNames names;
  for (const auto& [label, note] : labels) {
    if (IsRowLabel(label)) names.emplace(note, Upper(label));
  }
  return names;
}

std::optional<music::CustomNames> BuildPitchToLabelFromResult(const Json& result) {
  auto pads = PadsFromResult(result, true);
  if (!pads) return std::nullopt;
  return InvertLabels(music::BuildLabelMapFromPads(*pads));
}

// Asks the DAW for the rack's pads when the call names a device; no answer is no labels.
std::optional<Json> DrumPadListing(const ContextPtr& ctx, DAWCommander& commander, const Json& args) {
  if (!ArgGiven(args, "device_index")) return std::nullopt;
  Json params = {{"track_index", GetInt(args, "track_index")}, {"device_index", GetInt(args, "device_index")}};
  auto reply = commander.SendRawCommand(ctx, "get_drum_pads", params);
  if (!reply.ok() || !reply->is_object()) return std::nullopt;
  return *reply;
}

Json NotesToMaps(const std::vector<music::Note>& notes) {
  Json list = Json::array();
  for (const auto& n : notes) {
    list.push_back(
        {{"pitch", n.pitch}, {"start_time", n.start_time}, {"duration", n.duration}, {"velocity", n.velocity}});
  }
  return list;
}

std::vector<music::Note> NotesFromMaps(const Json& maps) {
  std::vector<music::Note> notes;
  if (!maps.is_array()) return notes;
  for (const auto& m : maps) {
    music::Note n;
    n.pitch = GetInt(m, "pitch");
    n.start_time = GetNumber(m, "start_time");
    n.duration = GetNumber(m, "duration");
    n.velocity = GetInt(m, "velocity");
    n.mute = GetBool(m, "mute");
    notes.push_back(n);
  }
  return notes;
}

double LatestEnd(const std::vector<music::Note>& notes) {
  double end = 0;
  for (const auto& n : notes) end = std::max(end, n.start_time + n.duration);
  return end;
}

Json RowsJson(const std::string& grid) {
  auto rows = music::GridToRows(grid);
  if (rows.empty()) return nullptr;
  Json list = Json::array();
  for (const auto& r : rows) list.push_back({{"label", r.label}, {"pattern", r.pattern}});
  return list;
}

// What the model may pass in `pitch_overrides`: whole numbers by label, kept as written.
music::CustomLabels OverridesFrom(const Json& args) {
  music::CustomLabels overrides;
  const Json* map = Find(args, "pitch_overrides");
  if (!map || !map->is_object()) return overrides;
  for (const auto& [label, value] : map->items()) {
    if (auto number = NumberOf(value)) overrides[label] = TruncToInt64(*number);
  }
  return overrides;
}

// Pad labels with the overrides laid over them. An override replaces a pad label of the
// same spelling in any letter case, since rows match labels upper-cased.
music::CustomLabels MergeLabels(music::CustomLabels pads, const music::CustomLabels& overrides) {
  for (const auto& [label, note] : overrides) {
    std::erase_if(pads, [&](const auto& entry) { return Upper(entry.first) == Upper(label); });
  }
  pads.insert(overrides.begin(), overrides.end());
  return pads;
}

std::optional<ToolResult> RefuseGrid(const music::CompiledGrid& compiled) {
  if (compiled.too_many_notes) {
    return ToolResult::Fail("Grid has more than " + std::to_string(music::kMaxGridNotes) +
                            " notes; nothing was written");
  }
  if (compiled.notes.empty()) return ToolResult::Fail("Grid has no note rows; nothing was written");
  return std::nullopt;
}

Result<ToolResult> HandleWriteMIDIGrid(const ContextPtr& ctx, Session& session, const Json& args) {
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  const std::string grid = GetString(args, "grid");

  bool clear_existing = true;
  if (const Json* v = Find(args, "clear_existing"); v && !v->is_null()) {
    if (!v->is_boolean()) return ToolResult::Fail("clear_existing must be true or false; nothing was written");
    clear_existing = v->get<bool>();
  }

  // Compiled once before the DAW is asked anything: pad labels only move rows to other
  // pitches, they never make an empty grid playable.
  const music::CustomLabels overrides = OverridesFrom(args);
  music::CompiledGrid compiled = music::CompileGrid(grid, std::nullopt, kStepsPerBeat, overrides);
  if (auto refused = RefuseGrid(compiled)) return *refused;

  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to write notes: no DAW connected");

  music::CustomLabels labels = overrides;
  if (auto listing = DrumPadListing(ctx, *commander, args)) {
    if (auto pads = BuildLabelMapFromResult(*listing); pads && !pads->empty()) {
      labels = MergeLabels(std::move(*pads), overrides);
      compiled = music::CompileGrid(grid, std::nullopt, kStepsPerBeat, labels);
      if (auto refused = RefuseGrid(compiled)) return *refused;
    }
  }

  // The clip holds every step the grid writes, in whole bars; a length the caller gives
  // must hold them too, or nothing is written.
  const double grid_beats = static_cast<double>(compiled.step_count) / kStepsPerBeat;
  double length = std::max(kDefaultClipLength, std::ceil(grid_beats / kDefaultClipLength) * kDefaultClipLength);
  if (ArgGiven(args, "length")) {
    const double given = GetNumber(args, "length");
    if (!(given > 0) || !std::isfinite(given)) {
      return ToolResult::Fail("length must be a positive number of beats; nothing was written");
    }
    if (given < LatestEnd(compiled.notes) - 1e-9) {
      return ToolResult::Fail("The grid's notes reach beat " + FormatDouble(LatestEnd(compiled.notes)) +
                              ", past length " + FormatDouble(given) + " (a step is an eighth note, " +
                              std::to_string(compiled.step_count) + " steps are " + FormatDouble(grid_beats) +
                              " beats); nothing was written");
    }
    length = given;
  }
  // The slot may already hold a clip; writing into that one is what the model wants.
  auto slot = EnsureClip(ctx, *commander, track, clip, length, LatestEnd(compiled.notes));
  if (!slot.ok()) return Failed("create clip", slot.error().text() + "; nothing was written");

  // A clip made stays whatever follows: said, so that a retry writes into it rather than
  // making another.
  const std::string made =
      slot->existing ? std::string() : fmt::format("the {}-beat clip made in slot {}", FormatDouble(length), clip);
  auto naming_the_clip = [&](ToolResult answer) {
    if (!made.empty()) answer.content += ". The " + made.substr(4) + " before it stays";
    return answer;
  };
  Json removed = Json::array();
  if (clear_existing) {
    auto saved = SnapshotAndReadClipNotes(ctx, session, track, clip);
    if (!saved.ok()) return naming_the_clip(SnapshotFailed(saved.error()));
    if (auto st = commander->RemoveNotes(ctx, track, clip, 0, kWholeClipSpan); !st.ok()) {
      return naming_the_clip(
          RewriteRemovalFailed(ctx, session, track, clip, st, "clear existing notes", "nothing was written"));
    }
    removed = std::move(*saved);
  }
  // Drum rows are drum hits, whatever pitches their labels stand for.
  Status written = compiled.drum ? AddDrumNotes(ctx, *commander, track, clip, NotesToMaps(compiled.notes))
                                 : commander->AddNotes(ctx, track, clip, NotesToMaps(compiled.notes));
  if (clear_existing) {
    if (auto answer = RewriteWritten(ctx, session, track, clip, removed, written, "write notes")) {
      return naming_the_clip(*answer);
    }
  } else if (!written.ok()) {
    return StepStopped("write notes", written, made.empty() ? std::vector<std::string>{} : std::vector{made}, {});
  }

  const double end = LatestEnd(compiled.notes);
  // Rendered with the reading compiling chose, so the rows show what was written.
  auto rendered = music::RenderGrid(compiled.notes, compiled.drum, kStepsPerBeat, InvertLabels(labels));
  Json data = {{"note_count", compiled.notes.size()}, {"notes_end", end}, {"rows", RowsJson(rendered.text)}};
  // Notes that joined the clip already there are described by that clip, not the one asked for.
  if (slot->existing) {
    data["existing_clip"] = true;
    data["message"] = clear_existing ? "The slot already held a clip: its notes were replaced by these."
                                     : "The slot already held a clip: the notes went into it, beside its own.";
  }
  if (!slot->existing || slot->length) {
    const double clip_length = slot->existing ? *slot->length : length;
    data["length"] = clip_length;
    data["bar_count"] = music::BarsForEnd(clip_length);
  }
  if (compiled.dropped_rows > 0) data["dropped_rows"] = compiled.dropped_rows;
  if (rendered.truncated) data["truncated"] = true;
  return Structured(data);
}

Result<ToolResult> HandleReadMIDIGrid(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to get clip notes: no DAW connected");
  auto maps = commander->GetClipNotes(ctx, track, clip);
  if (!maps.ok()) return ToolResult::Fail("Failed to get clip notes: " + maps.error().text());
  std::vector<music::Note> notes = NotesFromMaps(*maps);

  music::CustomNames names;
  if (auto listing = DrumPadListing(ctx, *commander, args)) {
    if (auto found = BuildPitchToLabelFromResult(*listing)) names = std::move(*found);
  }
  auto rendered = music::RenderGrid(notes, std::nullopt, kStepsPerBeat, names);

  int64_t bar_count = TruncToInt64((LatestEnd(notes) + 3.9) * 0.25);
  if (notes.empty()) {
    bar_count = 0;
  } else if (bar_count < 1) {
    bar_count = 1;
  }
  Json data = {{"grid", rendered.text},
               {"rows", RowsJson(rendered.text)},
               {"note_count", notes.size()},
               {"bar_count", bar_count}};
  if (rendered.truncated) data["truncated"] = true;
  return Structured(data);
}

Json IntegerMap(const std::string& description) {
  return {{"type", "object"},
          {"description", description},
          {"additionalProperties", {{"type", "integer"}, {"minimum", 0}, {"maximum", 127}}}};
}

}  // namespace

void RegisterCompositionTools(Registry& r) {
  r.Register(ToolDef{
      "write_midi_grid",
      "Write MIDI notes using ASCII grid notation. Each line: LABEL|steps| where steps are velocity symbols (x=90, "
      "o=100, O=127, .=50, -=rest). For drums: KK=kick, SN=snare, HC=hihat. For melody: use note names (C4, F#3) "
      "or MIDI numbers. Pass track_name to verify targeting.",
      Schema(
          {{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
           {"track_name", Prop("string", "Expected track name for verification (optional)")},
           {"clip_index", AtLeast(Prop("integer", "Clip/slot index"), 0)},
           {"grid", Prop("string", "ASCII grid notation string")},
           {"length", AtMost(Above(Prop("number",
                                        "Clip length in beats (default: the grid's steps, eighth notes, in whole 4/4 "
                                        "bars; at most 4000)"),
                                   0),
                             kMaxGeneratedBeats)},
           {"clear_existing", Prop("boolean", "Clear existing notes before writing (default true)")},
           {"device_index", AtLeast(Prop("integer", "Drum Rack device index for auto pad mapping"), 0)},
           {"pitch_overrides", IntegerMap("Manual pitch overrides for labels (MIDI pitches 0-127)")}},
          {"track_index", "clip_index", "grid"}),
      "composition", "", HandleWriteMIDIGrid});
  r.Register(ToolDef{
      "read_midi_grid",
      "Read a clip's MIDI notes as ASCII grid notation. Shows the pattern visually with drum labels or note names.",
      Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
              {"clip_index", AtLeast(Prop("integer", "Clip/slot index"), 0)},
              {"device_index", AtLeast(Prop("integer", "Drum Rack device index for pad name labels"), 0)}},
             {"track_index", "clip_index"}),
      "composition", "", HandleReadMIDIGrid});
  RegisterClipNoteTools(r);
  RegisterClipTools(r);
}

}  // namespace velarion::tools
