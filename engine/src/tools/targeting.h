#pragma once
// Track targeting shared by every tool family that addresses a track by index.
//
// The model picks tracks by index, and its picture of the layout goes stale as tracks are
// added, deleted or reordered between calls. A tool that takes an optional `track_name`
// checks it before changing anything, so a call aimed at the wrong track is refused with a
// hint instead of editing someone else's part. Result texts name tracks with TrackLabel.
//
// These helpers read the DAW only through the session's command surface, pass the call's
// context on (it carries the deadline), keep no state and never fail: a track that cannot
// be read gives the plain label, and a check that cannot read the track lets the call on.
//
// The contract for a tool with `track_name`:
//   if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
// before the first command that changes anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tools/tool.h"

namespace velarion::tools {

// "Track 3 (Bass)" when the track at `track` has a name, else "Track 3". The number is
// always `track` as given. Costs one GetTrack.
std::string TrackLabel(const ContextPtr& ctx, const Session& session, int64_t track);

// TrackLabel for a tool about to send a command to `track` (named `arg` in its arguments),
// or the refusal when the track lies past the session's end, so that nothing is sent:
//   track_index 10000: the session has 4 tracks (0-3)
// Costs one GetTrack, and one GetTracks only when that track cannot be read; a list that
// cannot be read, or that holds the index, lets the call on with the plain label.
Result<std::string> TrackLabelBeforeCommand(const ContextPtr& ctx, const Session& session, std::string_view arg,
                                            int64_t track);

// Empty when the call may go on: no expected name, the track cannot be read, the track
// has no name, or one lower-cased name contains the other ("bass" accepts "Sub Bass",
// "Sub Bass 2" accepts "Sub Bass"). Otherwise the refusal text for the model:
//   Track 2 is "Keys", not "Drums". Did you mean track 5? Call get_tracks to verify current layout.
//   Track 2 is "Keys", not "Drums". Call get_tracks to find the correct index.
// Costs no read without an expected name, one GetTrack, and one GetTracks on a mismatch.
std::string ValidateTrackTarget(const ContextPtr& ctx, const Session& session, int64_t track,
                                const std::string& expected_name);

// The `index` of the first track (in GetTracks order) whose lower-cased name contains, or
// is contained in, the lower-cased `name`; tracks without a numeric index are passed over.
// -1 when none matches or the tracks cannot be read. A nameless track matches any name.
int64_t FindTrackByName(const ContextPtr& ctx, const Session& session, const std::string& name);

// The whole contract in one call: reads `track_index` (GetInt) and `track_name` (text only
// when it is a JSON string) from `args`, runs ValidateTrackTarget, and answers the refusal
// as an error result with no data, or nullopt to go on.
std::optional<ToolResult> RefuseWrongTrack(const ContextPtr& ctx, const Session& session, const Json& args);

// Unicode lower-case mapping, character by character, as track names are compared: Latin,
// Greek, Cyrillic, Armenian, Georgian and full-width letters; other characters and
// invalid bytes stay as they are.
std::string LowerName(std::string_view text);

}  // namespace velarion::tools
