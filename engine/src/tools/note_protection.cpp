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

// A removal from beat 0 over this many beats reaches every note a clip can hold.
constexpr double kWholeClipSpan = 10000;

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
  return " (an earlier rewrite removed its notes and its new notes did not go in: restore_clip_notes brings them "
         "back)";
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
  if (!OutcomeUnknown(removal.text())) {
    return ToolResult::Fail(fmt::format("Failed to {}: {}; {}", step, removal.text(), nothing_done));
  }
  SetKept(session, track, clip, true);
  return ToolResult::Fail(fmt::format(
      "Failed to {}: {}; the clip's notes may have been removed, and restore_clip_notes brings them back; {}", step,
      removal.text(), nothing_done));
}

std::optional<ToolResult> RewriteWritten(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip,
                                         const Json& removed, const Status& written, std::string_view step) {
  if (written.ok()) {
    SetKept(session, track, clip, false);
    return std::nullopt;
  }
  const size_t count = CountOf(removed);
  std::string failed = fmt::format("Failed to {}: {}", step, written.text());
  if (count == 0) return ToolResult::Fail(std::move(failed));
  if (OutcomeUnknown(written.text())) {
    // The new notes may be in the clip: writing the old ones too could double it.
    SetKept(session, track, clip, true);
    return ToolResult::Fail(fmt::format(
        "{}; the clip's {} notes were removed before it, and restore_clip_notes brings them back (it clears the "
        "clip first)",
        failed, count));
  }
  auto commander = session.Commands();
  Status put_back = commander ? commander->AddNotes(ctx, track, clip, removed) : Status(Error("no DAW connected"));
  if (put_back.ok())
    return ToolResult::Fail(fmt::format("{}; the {} notes removed before it were put back", failed, count));
  SetKept(session, track, clip, true);
  // Built whole: the write itself was refused, whatever became of the putting back.
  return ToolResult{
      fmt::format("{}; the clip's {} notes were removed before it, and putting them back {} ({}): "
                  "restore_clip_notes brings them back (it clears the clip first)",
                  failed, count, OutcomeUnknown(put_back.text()) ? "has an unknown outcome" : "failed too",
                  put_back.text()),
      nullptr, true};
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
  if (added.ok()) {
    SetKept(session, track, clip, false);
  } else if (OutcomeUnknown(added.text()) || CountOf(current) == 0) {
    // The snapshot is what the user asked back: a clip left empty must not replace it.
    SetKept(session, track, clip, true);
    return ToolResult::Fail(
        fmt::format("Failed to restore notes: {}; {}calling restore_clip_notes again brings the "
                    "snapshot back (it clears the clip first)",
                    added.text(), OutcomeUnknown(added.text()) ? "the clip's notes were removed before it; " : ""));
  } else if (Status put_back = commander->AddNotes(ctx, track, clip, current); put_back.ok()) {
    return ToolResult::Fail(fmt::format("Failed to restore notes: {}; the {} notes the clip held were put back",
                                        added.text(), CountOf(current)));
  } else {
    SetKept(session, track, clip, true);
    return ToolResult{
        fmt::format("Failed to restore notes: {}; the {} notes the clip held were removed before it, "
                    "and putting them back {} ({}); calling restore_clip_notes again brings the "
                    "snapshot back (it clears the clip first)",
                    added.text(), CountOf(current),
                    OutcomeUnknown(put_back.text()) ? "has an unknown outcome" : "failed too", put_back.text()),
        nullptr, true};
  }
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
