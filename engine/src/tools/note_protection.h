#pragma once
// Note protection: a clip's notes are saved to the state store before any tool destroys
// them, `restore_clip_notes` brings the latest save back, and in the app's Create mode a
// destructive note edit first asks the model to confirm.
//
// How a destructive note tool uses this (after its own argument checks and the track
// check, before anything is sent that changes notes):
//
//   if (auto answer = CheckAndSetPendingConfirm(ctx, session, "clear_clip_notes", track, clip,
//                                               ConfirmFlag(args), "This will remove ALL notes")) {
//     return *answer;   // needs_confirmation, or a failed snapshot: nothing was changed
//   }
//   auto saved = SnapshotClipNotes(ctx, session, track, clip);
//   if (!saved.ok()) return SnapshotFailed(saved.error());
//   ... now remove or rewrite the notes ...
//
// A destructive edit never goes ahead without its backup: when the snapshot cannot be
// saved the tool answers SnapshotFailed and sends nothing destructive.
//
// Stored values (text): "note_snapshot:t%d:c%d:latest" holds the clip's latest snapshot,
// a compact JSON list of the note maps GetClipNotes gave (mute and note_id kept);
// "note_snapshot:t%d:c%d:%d" a copy under the Unix second it was taken;
// "note_pending:%s:t%d:c%d" the confirmation marker of one tool on one clip (non-empty
// while a confirmation is pending); "note_snapshot:t%d:c%d:kept" is non-empty while the
// latest snapshot holds notes of a rewrite that did not go in (its removal or write refused,
// perhaps in part, or of unknown outcome) and no later rewrite has gone in.
//
// A rewrite (remove the clip's notes, write new ones) goes through RewriteRemovalFailed and
// RewriteWritten: the user is never left without the notes it removed. A DAW may carry out
// part of a removal or a write and then refuse, so any rewrite that does not go in keeps
// its snapshot: a later snapshot of the clip, which may hold part of the notes or part of
// the new ones, would replace them. It is kept until a later rewrite of the clip (or a
// restore) goes in. A refused write puts the removed notes back as a restore does (the clip
// cleared first); after a removal or write of unknown outcome nothing more is sent. Every
// such answer says that restore_clip_notes brings the notes back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace velarion::tools {

// A removal from beat 0 over this many beats reaches every note a clip can hold.
inline constexpr double kWholeClipSpan = 10000;

// The context key under which chat turns put the user's app mode ("learn" or "create").
inline constexpr const char* kAppModeContextKey = "velarion.app_mode";

// "note_snapshot:t<track>:c<clip>:latest".
std::string NoteSnapshotKey(int64_t track, int64_t clip);
// "note_snapshot:t<track>:c<clip>:<unix seconds>".
std::string NoteSnapshotKeyAt(int64_t track, int64_t clip, int64_t unix_seconds);
// "note_pending:<tool>:t<track>:c<clip>".
std::string NotePendingKey(std::string_view tool_name, int64_t track, int64_t clip);
// "note_snapshot:t<track>:c<clip>:kept".
std::string KeptSnapshotKey(int64_t track, int64_t clip);

// True only when the call's context carries the app mode "create" (as a std::string).
// Direct tool calls, lesson recipes and MCP calls carry none.
bool IsCreateMode(const ContextPtr& ctx);

// The `confirm` argument: true only when it is the JSON boolean true.
bool ConfirmFlag(const Json& args);

// Saves the clip's current notes under the latest key and a timestamped copy; answers the
// number of notes saved. While the clip's kept marker is set the latest key is left as it
// is (it holds the notes a failed rewrite removed). Errors: "failed to read clip notes for
// snapshot: <cause>", "failed to save note snapshot: <cause>" (the latest key could not be
// written; the timestamped copy is best effort and never reported).
Result<int64_t> SnapshotClipNotes(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip);
// The same, answering the note maps it read: what a rewrite removes, and puts back when its
// write is refused.
Result<Json> SnapshotAndReadClipNotes(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip);

// Whether the clip's latest snapshot is kept for notes a failed rewrite removed.
bool SnapshotKept(const Session& session, int64_t track, int64_t clip);
// The sentence a tool adds when it finds the clip empty while its snapshot is kept:
// " (an earlier rewrite of it was not carried out for sure: restore_clip_notes brings back
// the notes it held)"; empty when the snapshot is not kept.
std::string KeptSnapshotHint(const Session& session, int64_t track, int64_t clip);

// The answer when the removal before a rewrite was not carried out for sure: refused,
// "Failed to <step>: <cause>; <nothing_done>. The DAW may have removed some of the clip's
// notes before refusing: restore_clip_notes brings them back ..."; of unknown outcome, the
// same saying the notes may have been removed. The snapshot is kept either way, and
// nothing further is sent.
ToolResult RewriteRemovalFailed(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip,
                                const Status& removal, std::string_view step, std::string_view nothing_done);

// What follows the write of a rewrite whose removal of `removed` (the note maps the clip
// held) went in. nullopt when the write went in (the kept marker is cleared: the snapshot
// may follow the clip again). Otherwise the snapshot is kept. When the DAW refused the
// write, the clip is cleared and `removed` written back, and the answer says so, or, when
// either is refused too or its outcome is unknown, says the notes were removed and that
// restore_clip_notes brings them back. When the write's outcome is unknown nothing more is
// sent (the new notes may be in the clip) and the answer says the same. The answer begins
// "Failed to <step>: <cause>".
std::optional<ToolResult> RewriteWritten(const ContextPtr& ctx, const Session& session, int64_t track, int64_t clip,
                                         const Json& removed, const Status& written, std::string_view step);

// The answer when a snapshot failed before a destructive edit:
// "Failed to save note snapshot: <cause>; nothing was changed" (error flag set).
ToolResult SnapshotFailed(const Error& cause);

// The confirmation answer shared by destructive tools: data {status "needs_confirmation",
// action, message} plus the keys of `extra`, and the same map as indented JSON; no error
// flag. The session turns the data status into the call's status.
ToolResult NeedsConfirmation(const std::string& action, const std::string& message, const Json& extra = Json());

// The Create-mode gate before a destructive note edit. nullopt means "go on"; otherwise
// return the answer unchanged. Outside Create mode it does nothing. In Create mode:
//  - a pending marker and `confirm` true: clears the marker and goes on (the snapshot was
//    taken when confirmation was asked);
//  - otherwise it snapshots the clip; a failed snapshot answers SnapshotFailed;
//  - then `confirm` true goes on, and `confirm` false sets the marker and answers
//    NeedsConfirmation with `note_count` and `snapshot_key`, the message reading
//    "<description> on <track label>, clip <clip> (<n> notes). A snapshot was saved
//    automatically. Set confirm=true to proceed, or use restore_clip_notes to undo later."
std::optional<ToolResult> CheckAndSetPendingConfirm(const ContextPtr& ctx, const Session& session,
                                                    const std::string& tool_name, int64_t track, int64_t clip,
                                                    bool confirm, const std::string& description);

// The `restore_clip_notes` handler: removes the clip's notes and adds the latest snapshot
// back (mute flags included). The removal is checked first, so a failed removal adds
// nothing; it is a rewrite like the others, so a refused write clears the clip and puts
// back the notes it held. The snapshot is never replaced by it. Never returns an error value; failures
// are error results.
Result<ToolResult> HandleRestoreClipNotes(const ContextPtr& ctx, Session& session, const Json& args);

}  // namespace velarion::tools
