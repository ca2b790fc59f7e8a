// Note protection tools: snapshots of a clip's notes, the Create-mode confirmation gate,
// and restoring the latest snapshot.
#include "tools/note_protection.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string TrackClip(int64_t track, int64_t clip) { return "t" + std::to_string(track) + ":c" + std::to_string(clip); }

// A lost marker only means a later snapshot may follow the clip again.
void SetKept(const Session& session, int64_t track, int64_t clip, bool kept) {
  if (state::StateAccessor* store = session.StateSetter()) {
    (void)store->Set(KeptSnapshotKey(track, clip), kept ? std::to_string(UnixSeconds()) : "");
  }
}

size_t CountOf(const Json& notes) { return notes.is_array() ? notes.size() : 0; }

}  // namespace

std::string NoteSnapshotKey(int64_t track, int64_t clip) {
  return "note_snapshot:" + TrackClip(track, clip) + ":latest";
}

std::string NoteSnapshotKeyAt(int64_t track, int64_t clip, int64_t unix_seconds) {
  return "note_snapshot:" + TrackClip(track, clip) + ":" + std::to_string(unix_seconds);
}

std::string NotePendingKey(std::string_view tool_name, int64_t track, int64_t clip) {
  return "note_pending:" + std::string(tool_name) + ":" + TrackClip(track, clip);
}

std::string KeptSnapshotKey(int64_t track, int64_t clip) { return "note_snapshot:" + TrackClip(track, clip) + ":kept"; }

bool SnapshotKept(const Session& session, int64_t track, int64_t clip) {
  state::StateAccessor* store = session.StateSetter();
  if (!store) return false;
  auto marker = store->Get(KeptSnapshotKey(track, clip));
  if (!marker.ok() || marker->empty()) return false;
  // A marker without a snapshot keeps nothing: the next snapshot is saved.
  auto latest = store->Get(NoteSnapshotKey(track, clip));
  return latest.ok() && !latest->empty();
}

std::string KeptSnapshotHint(const Session& session, int64_t track, int64_t clip) {
  if (!SnapshotKept(session, track, clip)) return "";
  return " (an earlier rewrite of it was not carried out for sure: restore_clip_notes brings back the notes it "
         "held)";
}

bool IsCreateMode(const ContextPtr& ctx) {
  if (!ctx) return false;
  auto mode = ctx->ValueAs<std::string>(kAppModeContextKey);
  return mode && *mode == "create";
}

bool ConfirmFlag(const Json& args) { return ArgTrue(args, "confirm"); }

Result<int64_t> SnapshotClipNotes(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip) {
  auto notes = SnapshotAndReadClipNotes(ctx, session, track, clip);
  if (!notes.ok()) return notes.error();
  return static_cast<int64_t>(notes->size());
}

Result<Json> SnapshotAndReadClipNotes(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip) {
  auto commander = session.Commands();
  if (!commander) return Error("failed to read clip notes for snapshot: no DAW connected");
  auto notes = commander->GetClipNotes(ctx, track, clip);
  if (!notes.ok()) return notes.error().Wrap("failed to read clip notes for snapshot");
  if (!notes->is_array()) return Error("failed to read clip notes for snapshot: the DAW answered no note list");
  state::StateAccessor* store = session.StateSetter();
  if (!store) return Error("failed to save note snapshot: no state store");
  std::string text = WriteJson(*notes);
  // The clip may be one a failed rewrite emptied: its notes are in the snapshot kept.
  if (!SnapshotKept(session, track, clip)) {
    if (auto st = store->Set(NoteSnapshotKey(track, clip), text); !st.ok()) {
      return st.error().Wrap("failed to save note snapshot");
    }
  }
  // The timestamped copy is history only; the latest key is what restoring needs.
  (void)store->Set(NoteSnapshotKeyAt(track, clip, UnixSeconds()), text);
  return std::move(*notes);
}

ToolResult RewriteRemovalFailed(const ContextPtr&, const Session& session, int64_t track, int64_t clip,
                                const Status& removal, std::string_view step, std::string_view nothing_done) {
  // A refusal does not prove the clip untouched: a DAW may take out some notes and then
  // stop. Either way the snapshot holds what the clip held, and must outlive the clip.
  SetKept(session, track, clip, true);
  if (!OutcomeUnknown(removal.text())) {
    return ToolResult::Fail(
        fmt::format("Failed to {}: {}; {}. The DAW may have removed some of the clip's notes before refusing: "
                    "restore_clip_notes brings them back (it clears the clip first)",
                    step, removal.text(), nothing_done));
  }
  return ToolResult::Fail(fmt::format(
      "Failed to {}: {}; the clip's notes may have been removed, and restore_clip_notes brings them back; {}", step,
      removal.text(), nothing_done));
}

namespace {

// What a failed rewrite's write leaves, and what brings the notes back: `restoring` is
// restore_clip_notes itself, whose snapshot is not the notes the clip held.
std::optional<ToolResult> RewriteOutcome(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip,
                                         const Json& held, const Status& written, std::string_view step,
                                         bool restoring) {
  if (written.ok()) {
    SetKept(session, track, clip, false);
    return std::nullopt;
  }
  // Whatever follows, the snapshot is the one copy sure to hold the user's notes.
  SetKept(session, track, clip, true);
  const size_t count = CountOf(held);
  const std::string failed = fmt::format("Failed to {}: {}", step, written.text());
  const std::string restore = restoring
                                  ? "calling restore_clip_notes again brings the snapshot back (it clears the clip "
                                    "first)"
                                  : "restore_clip_notes brings them back (it clears the clip first)";
  const std::string held_text = count == 0 ? "the clip held no notes before it"
                                           : fmt::format("the clip's {} notes were removed before it", count);
  if (OutcomeUnknown(written.text())) {
    // The new notes may be in the clip: nothing more is sent, lest anything double.
    return ToolResult::Fail(fmt::format("{}; {}, and {}", failed, held_text, restore));
  }
  // A refused write may have put part of its notes in: putting back is done as a restore
  // does it, the clip cleared first, so that nothing doubles.
  auto commander = session.Commands();
  Status cleared =
      commander ? commander->RemoveNotes(ctx, track, clip, 0, kWholeClipSpan) : Status(Error("no DAW connected"));
  Status put_back = !cleared.ok() || count == 0 ? cleared : commander->AddNotes(ctx, track, clip, held);
  if (put_back.ok()) {
    return ToolResult::Fail(
        fmt::format("{}; the clip was cleared, in case part of it went in, and {}; {}", failed,
                    count == 0 ? std::string("it is empty again, as it was")
                               : fmt::format("the {} notes removed before it were put back", count),
                    restoring ? "the snapshot is kept, and calling restore_clip_notes again brings it back"
                              : "the snapshot is kept, and restore_clip_notes brings them back"));
  }
  const Status& stopped = put_back;
  const char* how = OutcomeUnknown(stopped.text()) ? "has an unknown outcome" : "failed too";
  // Built whole: the write itself was refused, whatever became of the putting back.
  return ToolResult{
      fmt::format("{}; {}, and {} {} ({}): {}", failed, held_text,
                  cleared.ok() ? "putting them back (the clip cleared first)" : "clearing the clip to put them back",
                  how, stopped.text(), restore),
      nullptr, true};
}

}  // namespace

std::optional<ToolResult> RewriteWritten(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip,
                                         const Json& removed, const Status& written, std::string_view step) {
  return RewriteOutcome(ctx, session, track, clip, removed, written, step, false);
}

ToolResult SnapshotFailed(const Error& cause) {
  return ToolResult::Fail("Failed to save note snapshot: " + cause.text() + "; nothing was changed");
}

ToolResult NeedsConfirmation(const std::string& action, const std::string& message, const Json& extra) {
  Json data = extra.is_object() ? extra : Json::object();
  data["status"] = "needs_confirmation";
  data["action"] = action;
  data["message"] = message;
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

std::optional<ToolResult> CheckAndSetPendingConfirm(const ContextPtr& ctx, const Session& session,
                                                    const std::string& tool_name, int64_t track, int64_t clip,
                                                    bool confirm, const std::string& description) {
  if (!IsCreateMode(ctx)) return std::nullopt;
  state::StateAccessor* store = session.StateSetter();
  const std::string key = NotePendingKey(tool_name, track, clip);
  bool pending = false;
  if (store) {
    auto marker = store->Get(key);
    pending = marker.ok() && !marker->empty();
  }
  if (pending && confirm) {
    if (store) (void)store->Set(key, "");
    return std::nullopt;
  }
  auto saved = SnapshotClipNotes(ctx, session, track, clip);
  // Neither going ahead nor promising an undo is honest without a saved snapshot.
  if (!saved.ok()) return SnapshotFailed(saved.error());
  if (confirm) return std::nullopt;
  // A lost marker only means the next unconfirmed call asks again.
  if (store) (void)store->Set(key, std::to_string(UnixSeconds()));
  std::string message = description + " on " + TrackLabel(ctx, session, track) + ", clip " + std::to_string(clip) +
                        " (" + std::to_string(*saved) +
                        " notes). A snapshot was saved automatically. Set confirm=true to proceed, or use "
                        "restore_clip_notes to undo later.";
  return NeedsConfirmation(tool_name, message,
                           Json{{"note_count", *saved}, {"snapshot_key", NoteSnapshotKey(track, clip)}});
}

Result<ToolResult> HandleRestoreClipNotes(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t clip = GetInt(args, "clip_index");
  std::string text;
  if (state::StateAccessor* store = session.StateSetter()) {
    auto stored = store->Get(NoteSnapshotKey(track, clip));
    if (stored.ok()) text = std::move(*stored);
  }
  if (text.empty()) {
    return ToolResult::Fail("No note snapshot found for track " + std::to_string(track) + ", clip " +
                            std::to_string(clip) +
                            ". Snapshots are created automatically before destructive note operations.");
  }
  auto parsed = ParseJson(text);
  if (!parsed.ok()) return ToolResult::Fail("Failed to parse snapshot data: " + parsed.error().text());
  const Json& notes = *parsed;
  if (!notes.is_array() || !std::all_of(notes.begin(), notes.end(), [](const Json& n) { return n.is_object(); })) {
    return ToolResult::Fail("Failed to parse snapshot data: the snapshot is not a list of notes");
  }
  auto commander = session.Commands();
  if (!commander) return ToolResult::Fail("Failed to restore notes: no DAW connected");
  // What the clip holds now goes back when the DAW refuses the snapshot's notes. A DAW that
  // cannot read them still gets its snapshot restored, as before.
  Json current = Json::array();
  if (auto read = commander->GetClipNotes(ctx, track, clip); read.ok() && read->is_array()) current = std::move(*read);
  // Adding on top of notes that are still there would double them.
  if (auto st = commander->RemoveNotes(ctx, track, clip, 0, kWholeClipSpan); !st.ok()) {
    return RewriteRemovalFailed(ctx, session, track, clip, st, "remove current notes", "nothing was restored");
  }
  Status added = notes.empty() ? Status::Ok() : commander->AddNotes(ctx, track, clip, notes);
  if (auto answer = RewriteOutcome(ctx, session, track, clip, current, added, "restore notes", true)) return *answer;
  return ToolResult::Text("Restored " + std::to_string(notes.size()) + " notes from snapshot to " +
                          TrackLabel(ctx, session, track) + ", clip " + std::to_string(clip));
}

void RegisterNoteProtectionTools(Registry& r) {
  r.Register(
      ToolDef{"restore_clip_notes",
              "Restore MIDI notes from the most recent auto-snapshot. Use this to undo an unwanted note change (clear, "
              "remove, overwrite, humanize, quantize).",
              Schema({{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
                      {"clip_index", AtLeast(Prop("integer", "Clip/slot index"), 0)}},
                     {"track_index", "clip_index"}),
              "composition", "", HandleRestoreClipNotes});
}

}  // namespace velarion::tools
