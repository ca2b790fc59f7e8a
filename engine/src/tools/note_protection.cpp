// Note protection tools: snapshots of a clip's notes, the Create-mode confirmation gate,
// and restoring the latest snapshot.
#include "tools/note_protection.h"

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

bool IsCreateMode(const ContextPtr& ctx) {
  if (!ctx) return false;
  auto mode = ctx->ValueAs<std::string>(kAppModeContextKey);
  return mode && *mode == "create";
}

bool ConfirmFlag(const Json& args) { return ArgTrue(args, "confirm"); }

Result<int64_t> SnapshotClipNotes(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip) {
  auto commander = session.Commands();
  if (!commander) return Error("failed to read clip notes for snapshot: no DAW connected");
  auto notes = commander->GetClipNotes(ctx, track, clip);
  if (!notes.ok()) return notes.error().Wrap("failed to read clip notes for snapshot");
  if (!notes->is_array()) return Error("failed to read clip notes for snapshot: the DAW answered no note list");
  state::StateAccessor* store = session.StateSetter();
  if (!store) return Error("failed to save note snapshot: no state store");
  std::string text = WriteJson(*notes);
  if (auto st = store->Set(NoteSnapshotKey(track, clip), text); !st.ok()) {
    return st.error().Wrap("failed to save note snapshot");
  }
  // The timestamped copy is history only; the latest key is what restoring needs.
  (void)store->Set(NoteSnapshotKeyAt(track, clip, UnixSeconds()), text);
  return static_cast<int64_t>(notes->size());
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
  // Adding on top of notes that are still there would double them.
  if (auto st = commander->RemoveNotes(ctx, track, clip, 0, kWholeClipSpan); !st.ok()) {
    return ToolResult::Fail("Failed to remove current notes: " + st.text() + "; nothing was restored");
  }
  if (!notes.empty()) {
    if (auto st = commander->AddNotes(ctx, track, clip, notes); !st.ok()) {
      return ToolResult::Fail("Failed to restore notes: " + st.text());
    }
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
