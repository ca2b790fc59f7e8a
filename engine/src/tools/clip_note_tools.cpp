// Clip note tools: list, add, remove, transpose, quantise, clear, humanise and copy the
// notes of a MIDI clip.
//
// Every tool that deletes or rewrites notes keeps a snapshot first and refuses to go on
// without one, so restore_clip_notes can always undo it; a rewrite checks that the old
// notes are gone before it adds the new ones, so a failed removal never doubles a clip.
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/composition_parts.h"
#include "tools/note_protection.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

constexpr const char* kCategory = "composition";
constexpr double kDefaultGridSize = 0.25;
// Used for timing and for velocity, each on its own when its argument is left out.
constexpr double kDefaultHumanizeAmount = 0.3;
// With kHighestPitch this is the range a removal covers when no pitch bounds are given.
constexpr int64_t kLowestPitch = 0;
constexpr int64_t kHighestPitch = 127;
// The schema text for velocity and the add_notes description both state this number, so change all
// three together.
constexpr int64_t kDefaultNoteVelocity = 100;

// Turns a missing DAW into an ordinary error, so each handler can report it under its own step, as
// in "Failed to add notes: no DAW connected". Callers must check ok() before they dereference the
// pointer.
Result<std::shared_ptr<DAWCommander>> CommanderOf(const Session& session) {
  auto commander = session.Commands();
  if (!commander) return Error("no DAW connected");
  return commander;
}

// Sends one note command by name; answers `success` or "Failed to <failure>: <cause>".
ToolResult Run(const ContextPtr& ctx, const Session& session, const std::string& command, const Json& params,
               std::string_view failure, std::string success) {
  auto commander = CommanderOf(session);
  if (!commander.ok()) return Failed(failure, commander.error().text());
  // Only the success of the reply matters here and its content is dropped. A handler that needs
  // the content has to call SendEditCommand itself, as HandleRemoveNotes does.
  auto reply = SendEditCommand(ctx, **commander, command, params);
  if (!reply.ok()) return Failed(failure, reply.error().text());
  return ToolResult::Text(std::move(success));
}

// The base object for clip commands; callers add their own keys to the returned copy.
Json ClipParams(int64_t track, int64_t clip) { return {{"track_index", track}, {"clip_index", clip}}; }

// Reads only, so it needs neither a confirmation nor a snapshot. A missing DAW and a failed read
// are reported as the same step.
Result<ToolResult> HandleGetClipNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  auto commander = CommanderOf(session);
  if (!commander.ok()) return Failed("get clip notes", commander.error().text());
  auto notes = (*commander)->GetClipNotes(ctx, GetInt(args, "track_index"), GetInt(args, "clip_index"));
  if (!notes.ok()) return Failed("get clip notes", notes.error().text());
  return ResultList(*notes);
}

Result<ToolResult> HandleAddNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  // Must stay ahead of the write: once the notes are sent, a mismatch with the track the model
  // expected could no longer be refused.
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  const Json* given = Find(args, "notes");
  // A missing, non-array or empty list is an error. A list that holds only non-objects passes this
  // test and ends as "Added 0 notes" without a write.
  if (!given || !given->is_array() || given->empty()) return ToolResult::Fail("No notes provided");
  Json notes = Json::array();
  for (const Json& entry : *given) {
    if (!entry.is_object()) continue;
    notes.push_back(entry);
    // The default goes into the copy, as the arguments are const. A note with pitch 60, start 0
    // and duration 1 is sent with velocity 100, while a velocity that was given is left as it is.
    if (!notes.back().contains("velocity")) notes.back()["velocity"] = kDefaultNoteVelocity;
  }
  // Nothing to add is not sent: some DAWs treat a note write as replacing the clip, and an
  // empty one would silence it.
  if (!notes.empty()) {
    auto commander = CommanderOf(session);
    if (!commander.ok()) return Failed("add notes", commander.error().text());
    if (auto st = (*commander)->AddNotes(ctx, track, clip, notes); !st.ok()) return Failed("add notes", st.text());
  }
  // Counts the notes that were kept, not the entries given: three entries with one non-object
  // among them report 2.
  return ToolResult::Text(
      fmt::format("Added {} notes to {}, clip {}", notes.size(), TrackLabel(ctx, session, track), clip));
}

// The order is confirmation, snapshot, removal. Each step can end the call, and nothing is deleted
// until the first two have passed.
Result<ToolResult> HandleRemoveNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  const double start = GetNumber(args, "start");
  const double end = GetNumber(args, "end");
  const bool confirm = ConfirmFlag(args);
  // Gets the confirm flag along with the tool, track and clip, and may settle the call by itself.
  // Only when it gives no answer does the handler go on.
  if (auto answer =
          CheckAndSetPendingConfirm(ctx, session, "remove_notes", track, clip, confirm,
                                    fmt::format("This will remove notes from beat {:.2f} to {:.2f}", start, end))) {
    return *answer;
  }
  // A second gate that does not depend on the helper above: without confirm=true the call ends
  // here, whatever the pending state was.
  if (!confirm) {
    return NeedsConfirmation("remove_notes",
                             fmt::format("This will remove notes from beat {:.2f} to {:.2f} in {}, clip {}. Set "
                                         "confirm=true to proceed.",
                                         start, end, TrackLabel(ctx, session, track), clip));
  }
  // Has to come before the command is sent, since afterwards the removed notes could no longer be
  // read from the clip.
  auto saved = SnapshotClipNotes(ctx, session, track, clip);
  if (!saved.ok()) return SnapshotFailed(saved.error());
  // Each bound falls back on its own, so pitch_start 60 alone means 60 to 127. ArgGiven is asked
  // instead of testing for 0, because a pitch_end of 0 is a valid bound that must not widen to
  // 127.
  const int64_t pitch_start = ArgGiven(args, "pitch_start") ? GetInt(args, "pitch_start") : kLowestPitch;
  const int64_t pitch_end = ArgGiven(args, "pitch_end") ? GetInt(args, "pitch_end") : kHighestPitch;
  Json params = ClipParams(track, clip);
  // The tool calls its bounds start and end, but the DAW command takes them as start_time and
  // end_time.
  params["start_time"] = start;
  params["end_time"] = end;
  params["pitch_start"] = pitch_start;
  params["pitch_end"] = pitch_end;
  auto commander = CommanderOf(session);
  if (!commander.ok()) return Failed("remove notes", commander.error().text());
  auto reply = SendEditCommand(ctx, **commander, "remove_notes_range", params);
  if (!reply.ok()) return Failed("remove notes", reply.error().text());
  // A DAW that counts what it removed is quoted; the count of the others is not guessed.
  const Json* removed = Find(*reply, "removed");
  // A reply of {"removed": 5} gives "Removed 5 notes". A missing key or a value that is not a
  // number gives plain "Removed notes", and the null test has to come first because Find returns a
  // pointer.
  std::string what = removed && removed->is_number() ? fmt::format("Removed {} notes", GetInt(*reply, "removed"))
                                                     : std::string("Removed notes");
  return ToolResult::Text(
      fmt::format("{} from beat {:.2f} to {:.2f} (pitch {}-{}). Snapshot saved, use "
                  "restore_clip_notes to undo.",
                  what, start, end, pitch_start, pitch_end));
}

// Goes through the same gates in the same order as HandleRemoveNotes, but for the whole clip, with
// no time or pitch bounds to pass on.
Result<ToolResult> HandleClearClipNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  const bool confirm = ConfirmFlag(args);
  if (auto answer = CheckAndSetPendingConfirm(ctx, session, "clear_clip_notes", track, clip, confirm,
                                              "This will remove ALL notes")) {
    return *answer;
  }
  if (!confirm) {
    return NeedsConfirmation("clear_clip_notes",
                             fmt::format("This will remove ALL notes from {}, clip {}. Set confirm=true to proceed.",
                                         TrackLabel(ctx, session, track), clip));
  }
  // The success text below promises a snapshot, which holds only because a failed one returns
  // here.
  auto saved = SnapshotClipNotes(ctx, session, track, clip);
  if (!saved.ok()) return SnapshotFailed(saved.error());
  return Run(ctx, session, "clear_clip_notes", ClipParams(track, clip), "clear clip notes",
             "All notes cleared from clip (snapshot saved, use restore_clip_notes to undo)");
}

// The notes are not read here: the DAW does the shifting from one command. A negative count moves
// down, so -12 answers "Notes transposed by -12 semitones".
Result<ToolResult> HandleTransposeNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t semitones = GetInt(args, "semitones");
  Json params = ClipParams(GetInt(args, "track_index"), GetInt(args, "clip_index"));
  params["semitones"] = semitones;
  return Run(ctx, session, "transpose_clip_notes", params, "transpose notes",
             fmt::format("Notes transposed by {} semitones", semitones));
}

Result<ToolResult> HandleQuantizeNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  // The schema only accepts a grid above 0, so the fallback is for a missing value and not for a
  // zero.
  const double grid = ArgGiven(args, "grid_size") ? GetNumber(args, "grid_size") : kDefaultGridSize;
  Json params = ClipParams(GetInt(args, "track_index"), GetInt(args, "clip_index"));
  params["grid_size"] = grid;
  // The four decimals affect the answer only: a grid of a third of a beat reads 0.3333 but is sent
  // in full precision.
  return Run(ctx, session, "quantize_clip_notes", params, "quantize notes",
             fmt::format("Notes quantized to {:.4f} beat grid", grid));
}

// The clip's notes as the generators take them; the mute flag rides along so that a
// rewrite does not unmute what the user muted.
std::vector<records::Note> NotesOf(const Json& maps) {
  std::vector<records::Note> notes;
  // Anything but an array counts as no notes, which leads HandleHumanizeNotes down its empty-clip
  // branch, where nothing is removed.
  if (!maps.is_array()) return notes;
  notes.reserve(maps.size());
  for (const Json& m : maps) {
    // Humanizing writes back what is copied here, so a field that must survive a rewrite has to be
    // added both here and in MapsOf.
    records::Note n;
    n.pitch = GetInt(m, "pitch");
    n.start_time = GetNumber(m, "start_time");
    n.duration = GetNumber(m, "duration");
    n.velocity = GetInt(m, "velocity");
    n.mute = GetBool(m, "mute");
    notes.push_back(n);
  }
  return notes;
}

// The way back from NotesOf to the JSON that AddNotes takes. Starting from Json::array() makes an
// empty list come out as [] and not as null.
Json MapsOf(const std::vector<records::Note>& notes) {
  Json maps = Json::array();
  for (const auto& n : notes) {
    Json m = {{"pitch", n.pitch}, {"start_time", n.start_time}, {"duration", n.duration}, {"velocity", n.velocity}};
    // The key is written for muted notes only; the others go out without it.
    if (n.mute) m["mute"] = true;
    maps.push_back(std::move(m));
  }
  return maps;
}

// Reads the notes, works out the varied ones, takes a snapshot, removes the old notes and then
// writes the new. The random source is the caller's and is advanced by use, so a second call on
// the same clip need not give the same result.
Result<ToolResult> HandleHumanizeNotes(const ContextPtr& ctx, Session& session, const Json& args,
                                       music::RandomSource& random) {
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  // The two amounts default separately: timing_amount 0.5 alone leaves velocity at 0.3. An
  // explicit 0 counts as given and is not replaced by the default.
  const double timing = ArgGiven(args, "timing_amount") ? GetNumber(args, "timing_amount") : kDefaultHumanizeAmount;
  const double velocity =
      ArgGiven(args, "velocity_amount") ? GetNumber(args, "velocity_amount") : kDefaultHumanizeAmount;
  auto commander = CommanderOf(session);
  if (!commander.ok()) return Failed("get notes", commander.error().text());
  auto maps = (*commander)->GetClipNotes(ctx, track, clip);
  if (!maps.ok()) return Failed("get notes", maps.error().text());
  const std::vector<records::Note> notes = NotesOf(*maps);
  // Worked out before anything is deleted, so a failed read ends the call with the clip unchanged.
  const Json varied = MapsOf(music::HumanizeNotes(notes, timing, velocity, random));

  // Besides keeping the snapshot, this returns the notes it read, which RewriteWritten needs below
  // should the write go wrong.
  auto saved = SnapshotAndReadClipNotes(ctx, session, track, clip);
  if (!saved.ok()) return SnapshotFailed(saved.error());
  // An empty clip has nothing to rewrite. Removing anyway would wipe a clip whose notes
  // the DAW cannot read back (a Strudel pattern reads as no notes).
  if (notes.empty()) {
    // A hint means that an earlier snapshot is kept for this clip, so the answer becomes a failure
    // that carries it. Without one the call falls through and reports 0 humanized notes.
    if (std::string hint = KeptSnapshotHint(session, track, clip); !hint.empty()) {
      return ToolResult::Fail("The clip holds no notes to humanize" + hint);
    }
  } else {
    // Clears from beat 0 across the whole clip. It has to succeed before AddNotes runs, or the
    // clip would hold the old notes and the varied ones together.
    if (auto st = (*commander)->RemoveNotes(ctx, track, clip, 0, kWholeClipSpan); !st.ok()) {
      return RewriteRemovalFailed(ctx, session, track, clip, st, "remove current notes", "nothing was written");
    }
    Status written = (*commander)->AddNotes(ctx, track, clip, varied);
    // The write status is not judged here: it goes with the snapshot to RewriteWritten, and any
    // answer that comes back replaces the success text.
    if (auto answer = RewriteWritten(ctx, session, track, clip, *saved, written, "write humanized notes")) {
      return *answer;
    }
  }
  // Amounts are rounded to one decimal for the answer only, so 0.34 reads 0.3.
  return ToolResult::Text(
      fmt::format("Humanized {} notes (timing={:.1f}, velocity={:.1f})", notes.size(), timing, velocity));
}

Result<ToolResult> HandleCopyNotesBetweenClips(const ContextPtr& ctx, Session& session, const Json& args) {
  const int64_t source_track = GetInt(args, "source_track");
  const int64_t source_clip = GetInt(args, "source_clip");
  const int64_t dest_track = GetInt(args, "dest_track");
  const int64_t dest_clip = GetInt(args, "dest_clip");
  auto commander = CommanderOf(session);
  // Folds a missing DAW and a failed read into one result, so both get the same advice. Past the
  // check below, commander is known to be valid, which the write further down relies on.
  Result<Json> notes =
      commander.ok() ? (*commander)->GetClipNotes(ctx, source_track, source_clip) : Result<Json>(commander.error());
  if (!notes.ok()) {
    return ToolResult::Fail(fmt::format(
        "Failed to get source notes from {} clip {}: {}. Verify the clip exists and is a MIDI clip using get_clips.",
        TrackLabel(ctx, session, source_track), source_clip, notes.error().text()));
  }
  // A negative bound, or one not given, leaves that side open.
  const double from = ArgGiven(args, "start_time") ? GetNumber(args, "start_time") : -1;
  // An end_time of 0 is a real bound, not an open one: it leaves out every note that starts at
  // beat 0 or later.
  const double to = ArgGiven(args, "end_time") ? GetNumber(args, "end_time") : -1;
  Json kept = Json::array();
  if (notes->is_array()) {
    for (const Json& n : *notes) {
      // Only the start decides, and the window includes its first beat but not its last. From 4 to
      // 8, a note at 4 is copied and one at 8 is not; one that starts at 3.5 and sounds past 4 is
      // left out, and one that starts at 7.5 keeps its full length.
      const double start = GetNumber(n, "start_time");
      if (from >= 0 && start < from) continue;
      if (to >= 0 && start >= to) continue;
      kept.push_back(n);  // at its own beat: a copy, not a move to the clip start
    }
  }
  // As with add_notes, an empty write could replace the destination's notes with nothing.
  if (!kept.empty()) {
    // The notes go out just as the DAW returned them, without the conversion through NotesOf, so
    // fields this code does not know are kept.
    if (auto st = (*commander)->AddNotes(ctx, dest_track, dest_clip, kept); !st.ok()) {
      return Failed("copy notes", st.text());
    }
  }
  // A range that matches nothing is still a success and reports 0 notes, with no write made.
  return ToolResult::Text(fmt::format("Copied {} notes from {}/clip {} to {}/clip {}", kept.size(),
                                      TrackLabel(ctx, session, source_track), source_clip,
                                      TrackLabel(ctx, session, dest_track), dest_clip));
}

// Takes the property by value and returns it, so calls can be nested around Prop. Both bounds are
// inclusive.
Json Bounded(Json prop, int min, int max) {
  prop["minimum"] = min;
  prop["maximum"] = max;
  return prop;
}

// track_index and clip_index, which every tool here but the copy takes, then `more`.
Json ClipProps(std::initializer_list<std::pair<const char*, Json>> more = {}) {
  Json props = {{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
                {"clip_index", AtLeast(Prop("integer", "Clip/slot index"), 0)}};
  // Assignment by key means that an extra named track_index or clip_index would replace the base
  // property.
  for (const auto& [key, schema] : more) props[key] = schema;
  return props;
}

// A note's place and length have no default a model could mean, so they are required; a
// velocity left out is the default one, never the silent 0.
Json NoteItems() {
  // Start may be 0 but duration must be above it, so a note of no length is refused. The upper
  // limits come from kMaxNoteBeats while the descriptions spell the number out, so the texts must
  // be updated if that constant changes.
  return {{"type", "object"},
          {"properties",
           {{"pitch", Bounded(Prop("integer", "MIDI pitch"), 0, 127)},
            {"start_time", AtMost(AtLeast(Prop("number", "Start time in beats (at most 5000)"), 0), kMaxNoteBeats)},
            {"duration", AtMost(Above(Prop("number", "Duration in beats (at most 5000)"), 0), kMaxNoteBeats)},
            {"velocity", Bounded(Prop("integer", "Note velocity (default 100)"), 1, 127)},
            {"mute", Prop("boolean", "Whether the note is muted")}}},
          {"required", {"pitch", "start_time", "duration"}}};
}

}  // namespace

// The random source is kept by reference inside the humanize handler, so it must outlive the
// registry that holds the handler.
void RegisterClipNoteTools(Registry& r, music::RandomSource& random) {
  // The required list for the tools whose other arguments are optional; a tool with more required
  // arguments spells out its own.
  const std::vector<std::string> indices = {"track_index", "clip_index"};
  r.Register(ToolDef{"get_clip_notes", "Get all MIDI notes in a clip.", Schema(ClipProps(), indices), kCategory, "",
                     HandleGetClipNotes});

  Json notes = Prop("array", "Notes to add");
  notes["items"] = NoteItems();
  // The add_notes description repeats this limit for the model, so the two must change together.
  notes["maxItems"] = 4096;
  // track_name is left out of the required list: it feeds the RefuseWrongTrack check at the top of
  // HandleAddNotes.
  r.Register(
      ToolDef{"add_notes",
              "Add MIDI notes to a clip (at most 4096). Each note needs pitch (0-127), start_time (beats, 0 or "
              "more) and duration (beats, above 0); velocity (1-127) is 100 when left out. Pass track_name to "
              "verify targeting.",
              Schema(ClipProps({{"track_name", Prop("string", "Expected track name for verification (optional)")},
                                {"notes", notes}}),
                     {"track_index", "clip_index", "notes"}),
              kCategory, "", HandleAddNotes});
  // confirm is deliberately not required. A call without it has to reach the handler and get the
  // confirmation question instead of a schema refusal.
  r.Register(ToolDef{
      "remove_notes",
      "Remove MIDI notes from a clip within a time and pitch range. DESTRUCTIVE: You MUST ask the user for permission "
      "before calling this tool unless they explicitly requested note removal.",
      Schema(ClipProps({{"start", AtLeast(Prop("number", "Start of time range in beats"), 0)},
                        {"end", AtLeast(Prop("number", "End of time range in beats"), 0)},
                        {"pitch_start", Bounded(Prop("integer", "Start of pitch range (default 0)"), 0, 127)},
                        {"pitch_end", Bounded(Prop("integer", "End of pitch range (default 127)"), 0, 127)},
                        {"confirm", Prop("boolean", "Must be true to confirm deletion")}}),
             {"track_index", "clip_index", "start", "end"}),
      kCategory, "", HandleRemoveNotes});
  // MIDI pitches run from 0 to 127, so 127 semitones either way is the largest shift that can
  // still land on a valid pitch.
  r.Register(ToolDef{
      "transpose_notes", "Transpose all notes in a clip by a number of semitones.",
      Schema(
          ClipProps({{"semitones",
                      Bounded(Prop("integer", "Semitones to transpose (negative for down, -127 to 127)"), -127, 127)}}),
          {"track_index", "clip_index", "semitones"}),
      kCategory, "", HandleTransposeNotes});
  r.Register(ToolDef{
      "quantize_notes", "Quantize notes in a clip to a grid size.",
      Schema(ClipProps(
                 {{"grid_size",
                   Above(Prop("number", "Grid size in beats, above 0 (e.g. 0.25 for 16th notes, 0.5 for 8th)"), 0)}}),
             indices),
      kCategory, "", HandleQuantizeNotes});
  // As with remove_notes, confirm stays optional in the schema, so that an unconfirmed call is
  // answered by the handler.
  r.Register(ToolDef{
      "clear_clip_notes",
      "Remove all notes from a clip (keeps the clip). DESTRUCTIVE: You MUST ask the user for permission before calling "
      "this tool. Only use when the user explicitly asks to rewrite, redo, or start a clip over. For timing fixes use "
      "quantize_notes, for pitch fixes use transpose_notes or harmonize_melody.",
      Schema(ClipProps({{"confirm", Prop("boolean", "Must be true to confirm")}}), indices), kCategory, "",
      HandleClearClipNotes});
  // Registered through a lambda because the handler takes a fifth argument, the random source,
  // which the registry does not pass.
  r.Register(
      ToolDef{"humanize_notes", "Add subtle timing and velocity variations to notes in a clip for a more human feel.",
              Schema(ClipProps({{"timing_amount", Bounded(Prop("number", "Timing variation 0.0-1.0"), 0, 1)},
                                {"velocity_amount", Bounded(Prop("number", "Velocity variation 0.0-1.0"), 0, 1)}}),
                     indices),
              kCategory, "", [&random](const ContextPtr& ctx, Session& session, const Json& args) {
                return HandleHumanizeNotes(ctx, session, args, random);
              }});
  // Four indices of its own replace ClipProps here. The time bounds have no minimum, since the
  // handler reads a negative one as open.
  r.Register(ToolDef{
      "copy_notes_between_clips",
      "Copy MIDI notes from one clip to another, optionally within a time range. Both source and destination must be "
      "MIDI clips that exist (not empty slots). Use get_clips to verify before calling.",
      Schema({{"source_track", AtLeast(Prop("integer", "Source track index"), 0)},
              {"source_clip", AtLeast(Prop("integer", "Source clip index"), 0)},
              {"dest_track", AtLeast(Prop("integer", "Destination track index"), 0)},
              {"dest_clip", AtLeast(Prop("integer", "Destination clip index"), 0)},
              {"start_time", Prop("number", "Copy notes starting from this time (beats)")},
              {"end_time", Prop("number", "Copy notes up to this time (beats)")}},
             {"source_track", "source_clip", "dest_track", "dest_clip"}),
      kCategory, "", HandleCopyNotesBetweenClips});
}

}  // namespace velarion::tools
