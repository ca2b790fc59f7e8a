// Clip launch and arrangement tools: launching, stopping, listing and deleting Session
// View clips and scenes, and editing clips and stretches of time on the Arrangement
// timeline. Times are beats and indices are the DAW link's, passed on as read.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "common/text.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

// Group name given to Register with each tool in this section, kept in one place so that the tools
// cannot drift into different groups through a typo.
constexpr const char* kCategory = "arrangement";
// Capability named when registering the tools that work on Session View slots and scenes. It
// covers duplicate_to_arrangement too, because its source is a session slot. Tools that touch only
// the timeline pass an empty string in the same place.
constexpr const char* kSessionView = "has_session_view";

// Puts the step that failed in front of the DAW link's own words, so an error text "track not
// found" reads "Failed to fire clip: track not found".
std::string Failed(std::string_view what, const Error& cause) { return std::string(what) + ": " + cause.text(); }

// Copies an optional argument as the model sent it, only when it was sent.
void CopyIfPresent(Json& params, const Json& args, const char* key, const char* as = nullptr) {
  // The value goes over without conversion or a made-up default, so an option left out stays
  // absent from the command. `as` renames the key on the way: duplicate_to_arrangement takes
  // arrangement_position but sends it as "time".
  if (const Json* v = Find(args, key)) params[as ? as : key] = *v;
}

// ---- Session View ----

Result<ToolResult> HandleFireClip(const ContextPtr& ctx, Session& session, const Json& args) {
  // Both indices are required by the schema given at registration, and the registry refuses
  // missing or mistyped ones before a handler runs, so the handlers here read them without
  // checking again.
  int64_t track = GetInt(args, "track_index");
  int64_t slot = GetInt(args, "slot_index");
  // A refusal by the DAW becomes a failed ToolResult, not an error of the outer Result: the call
  // itself ran, and the model gets the reason as text it can act on. The other handlers follow the
  // same rule.
  if (Status st = session.Commands()->FireClip(ctx, track, slot); !st.ok()) {
    return ToolResult::Fail(Failed("Failed to fire clip", st.error()));
  }
  // The label is asked for only once the launch has succeeded, so a failed call does no work for
  // it.
  return ToolResult::Text(fmt::format("Clip fired: {}, slot {}", TrackLabel(ctx, session, track), slot));
}

// Same flow as HandleFireClip, for one slot. Stopping everything at once is a separate command,
// sent by HandleStopAllClips.
Result<ToolResult> HandleStopClip(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t track = GetInt(args, "track_index");
  int64_t slot = GetInt(args, "slot_index");
  if (Status st = session.Commands()->StopClip(ctx, track, slot); !st.ok()) {
    return ToolResult::Fail(Failed("Failed to stop clip", st.error()));
  }
  return ToolResult::Text(fmt::format("Clip stopped: {}, slot {}", TrackLabel(ctx, session, track), slot));
}

Result<ToolResult> HandleGetClips(const ContextPtr& ctx, Session& session, const Json& args) {
  auto clips = session.Commands()->GetClips(ctx, GetInt(args, "track_index"));
  if (!clips.ok()) return ToolResult::Fail(Failed("Failed to get clips", clips.error()));
  // A successful reply that is not an array is answered as an empty list, so ResultList is handed
  // an array in either case.
  return ResultList(clips->is_array() ? *clips : Json::array());
}

Result<ToolResult> HandleDeleteClip(const ContextPtr& ctx, Session& session, const Json& args) {
  // The schema requires confirm but accepts either boolean, so confirm=false gets this far. It has
  // to be turned away here, before the delete is sent.
  if (!ConfirmFlag(args)) return ToolResult::Fail("Deletion requires confirm=true");
  int64_t track = GetInt(args, "track_index");
  int64_t slot = GetInt(args, "slot_index");
  if (Status st = session.Commands()->DeleteClip(ctx, track, slot); !st.ok()) {
    return ToolResult::Fail(Failed("Failed to delete clip", st.error()));
  }
  return ToolResult::Text(fmt::format("Clip deleted: {}, slot {}", TrackLabel(ctx, session, track), slot));
}

Result<ToolResult> HandleStopAllClips(const ContextPtr& ctx, Session& session, const Json&) {
  // This command has no method of its own on the command interface, so it goes by name; nullptr
  // stands for having no parameters.
  auto reply = session.Commands()->SendRawCommand(ctx, "stop_all_clips", nullptr);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to stop all clips", reply.error()));
  return ToolResult::Text("All clips stopped");
}

Result<ToolResult> HandleGetPlayingClips(const ContextPtr& ctx, Session& session, const Json&) {
  auto reply = session.Commands()->SendRawCommand(ctx, "get_playing_clips", nullptr);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to get playing clips", reply.error()));
  // The reply is handed on as data and not summed up in a sentence, so the model can read the
  // individual clips from it.
  return StructuredReply(*reply);
}

Result<ToolResult> HandleSelectScene(const ContextPtr& ctx, Session& session, const Json& args) {
  int64_t scene = GetInt(args, "scene_index");
  // The index goes out under the same key the tool takes. Whether such a scene exists is left to
  // the DAW, whose error comes back through Failed.
  auto reply = session.Commands()->SendRawCommand(ctx, "select_scene", {{"scene_index", scene}});
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to select scene", reply.error()));
  return ToolResult::Text(fmt::format("Scene {} selected", scene));
}

Result<ToolResult> HandleSetClipFollowActions(const ContextPtr& ctx, Session& session, const Json& args) {
  // Chances and action names are the DAW's to judge; the schema only advises the model.
  Json params = {{"track_index", GetInt(args, "track_index")}, {"clip_index", GetInt(args, "clip_index")}};
  // Each of these is optional, and only those sent are added. A call with just chance_a=80 sends
  // track_index, clip_index and chance_a, and says nothing about the other five settings.
  for (const char* key : {"action_a", "action_b", "chance_a", "chance_b", "follow_time", "linked"}) {
    CopyIfPresent(params, args, key);
  }
  auto reply = session.Commands()->SendRawCommand(ctx, "set_clip_follow_actions", params);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to set follow actions", reply.error()));
  return ToolResult::Text("Clip follow actions updated");
}

// ---- Arrangement View ----

Result<ToolResult> HandleCreateArrangementClip(const ContextPtr& ctx, Session& session, const Json& args) {
  // Must stay ahead of the command: a filled result is the finished answer and ends the call with
  // nothing created. The whole args object is passed because this handler reads the optional
  // track_name nowhere else.
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  std::string type = GetString(args, "clip_type");
  // clip_type is optional. Filling in the default here, and not only when the command is chosen,
  // also makes the closing message read "Arrangement midi clip created".
  if (type.empty()) type = "midi";
  // Only the exact word picks audio; anything else the model writes gets the safe default.
  const char* command = type == "audio" ? "create_arrangement_audio_clip" : "create_arrangement_midi_clip";
  // Both create commands take the same three parameters, so only the command name depends on the
  // clip type.
  Json params = {{"track_index", GetInt(args, "track_index")},
                 {"start_time", GetNumber(args, "start_time")},
                 {"length", GetNumber(args, "length")}};
  auto reply = session.Commands()->SendRawCommand(ctx, command, params);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to create arrangement clip", reply.error()));
  return ToolResult::Text("Arrangement " + type + " clip created");
}

Result<ToolResult> HandleGetArrangementClips(const ContextPtr& ctx, Session& session, const Json& args) {
  Json params = {{"track_index", GetInt(args, "track_index")}};
  // The two ends of the range are independent: a call with only end_time=16 sends that bound and
  // no start, where a default would put a filter in the command that the model never asked for.
  CopyIfPresent(params, args, "start_time");
  CopyIfPresent(params, args, "end_time");
  auto reply = session.Commands()->SendRawCommand(ctx, "get_arrangement_clips", params);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to get arrangement clips", reply.error()));
  return StructuredReply(*reply);
}

Result<ToolResult> HandleEditArrangementClip(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string action = GetString(args, "action");
  // The track check comes first, so a wrong track is reported even for a bad action.
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  Json params = {{"track_index", GetInt(args, "track_index")}, {"clip_index", GetInt(args, "clip_index")}};
  // Every branch below either sets all three of these or returns. A new action must do the same,
  // since the shared code at the end uses command and then one of the two messages without a null
  // check.
  const char* command = nullptr;
  const char* done = nullptr;
  const char* failed = nullptr;
  if (action == "move") {
    // Only the option that belongs to the chosen action is copied. A length sent along with a move
    // is dropped, as is a position sent with a resize.
    CopyIfPresent(params, args, "position");
    command = "move_arrangement_clip";
    done = "Arrangement clip moved";
    failed = "Failed to move arrangement clip";
  } else if (action == "resize") {
    CopyIfPresent(params, args, "length");
    // Resizing has no command of its own; it goes through the general property setter, with length
    // as the one property sent.
    command = "set_arrangement_clip_properties";
    done = "Arrangement clip resized";
    failed = "Failed to resize arrangement clip";
  } else if (action == "delete") {
    // confirm is optional in this tool's schema because move and resize do not need it, so the
    // demand for it on delete rests on this line.
    if (!ConfirmFlag(args)) return ToolResult::Fail("Delete requires confirm=true");
    command = "delete_arrangement_clip";
    done = "Arrangement clip deleted";
    failed = "Failed to delete arrangement clip";
  } else {
    return ToolResult::Fail("Unknown edit action: " + action);
  }
  auto reply = session.Commands()->SendRawCommand(ctx, command, params);
  if (!reply.ok()) return ToolResult::Fail(Failed(failed, reply.error()));
  return ToolResult::Text(done);
}

// True when GetClips lists `clip`; a listing that cannot be read counts as holding it, so
// a flaky read never blocks the copy.
bool SlotHoldsClip(const ContextPtr& ctx, Session& session, int64_t track, int64_t clip) {
  auto clips = session.Commands()->GetClips(ctx, track);
  // Here a failed read lets the duplicate go ahead, and the DAW's own answer to that command then
  // decides the outcome.
  if (!clips.ok()) return true;
  if (!clips->is_array()) return false;
  for (const auto& entry : *clips) {
    const Json* index = Find(entry, "index");
    // Indices can arrive as floating-point numbers, so 2.0 is cut to 2 before the comparison. An
    // entry with no index, or one that yields no number, counts as index 0.
    int64_t at = index ? TruncToInt64(NumberOf(*index).value_or(0)) : 0;
    if (at == clip) return true;
  }
  // Reached when no listed index matches, which includes an empty list. The caller then refuses
  // the copy.
  return false;
}

Result<ToolResult> HandleDuplicateToArrangement(const ContextPtr& ctx, Session& session, const Json& args) {
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  // Read once and used for the slot check, the parameters and both messages, so the slot that was
  // checked is the slot that is duplicated.
  int64_t track = GetInt(args, "track_index");
  int64_t clip = GetInt(args, "clip_index");
  // Live duplicates an empty slot without complaint and the model then believes it worked.
  if (!SlotHoldsClip(ctx, session, track, clip)) {
    // The text names get_clips so that the model has a next step and does not simply repeat the
    // same call.
    return ToolResult::Fail(
        fmt::format("No clip in slot {} on {}. Use get_clips to check which slots have clips before duplicating.", clip,
                    TrackLabel(ctx, session, track)));
  }
  Json params = {{"track_index", track}, {"clip_index", clip}};
  // The command knows the destination as "time". When the model gives none, the key is left out
  // and the choice of position falls to the DAW.
  CopyIfPresent(params, args, "arrangement_position", "time");
  auto reply = session.Commands()->SendRawCommand(ctx, "duplicate_clip_to_arrangement", params);
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed to duplicate to arrangement", reply.error()));
  return ToolResult::Text(
      fmt::format("Clip from {} slot {} duplicated to arrangement", TrackLabel(ctx, session, track), clip));
}

// The three time operations, each sent as a command of its own name. Taking the action
// text as a command name would let the model send any command through this tool, past
// the confirmation that deleting time needs.
constexpr std::array<std::string_view, 3> kTimeOperations = {"insert_silence", "delete_time", "duplicate_time"};

Result<ToolResult> HandleArrangementTimeOps(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string action = GetString(args, "action");
  bool known = false;
  // The comparison is exact, so different case or a stray space is refused. A match matters beyond
  // this check, because the same text is sent below as the command name.
  for (auto op : kTimeOperations) known = known || action == op;
  if (!known) return ToolResult::Fail("Unknown time operation: " + action);
  double start = GetNumber(args, "start_time");
  double duration = GetNumber(args, "duration");
  // Only delete_time asks first; the other two go straight on. Start and duration are read above
  // this point so that the question can quote them: start_time 16 and duration 8 give "from beat
  // 16.00 (duration 8.00 beats)". Nothing has been sent when it returns.
  if (action == "delete_time" && !ConfirmFlag(args)) {
    return NeedsConfirmation(
        "arrangement_time_ops",
        fmt::format("This will delete time from beat {:.2f} (duration {:.2f} beats). Set confirm=true to proceed.",
                    start, duration));
  }
  auto reply = session.Commands()->SendRawCommand(ctx, action, {{"start_time", start}, {"duration", duration}});
  if (!reply.ok()) return ToolResult::Fail(Failed("Failed", reply.error()));
  return ToolResult::Text("Arrangement time operation '" + action + "' completed");
}

// Works on its own copy of the property and returns it, replacing an earlier "enum" if there was
// one. The values keep the order in which they are listed.
Json Enum(Json prop, std::initializer_list<const char*> values) {
  prop["enum"] = Json::array();
  for (const char* v : values) prop["enum"].push_back(v);
  return prop;
}

// Both ends are included: 0 and 100 pass, while the registry refuses -1 and 101 before the handler
// runs.
Json Percent(const std::string& description) {
  Json prop = Prop("integer", description);
  prop["minimum"] = 0;
  prop["maximum"] = 100;
  return prop;
}

}  // namespace

// Each entry gives the name, the model's description, the schema with its required keys, the
// group, the capability and the handler. A key the handler reads must also be in the schema, since
// the registry refuses names that a tool does not declare.
void RegisterArrangementTools(Registry& r) {
  const Json track_index = AtLeast(Prop("integer", "Track index"), 0);
  // Not in the required list of any tool that offers it. Those are the three tools whose handlers
  // call RefuseWrongTrack.
  const Json track_name = Prop("string", "Expected track name for verification (optional)");
  const Json slot = AtLeast(Prop("integer", "Clip slot index"), 0);
  r.Register({"fire_clip", "Launch/trigger a clip in session view.",
              Schema({{"track_index", track_index}, {"slot_index", slot}}, {"track_index", "slot_index"}), kCategory,
              kSessionView, HandleFireClip});
  r.Register({"stop_clip", "Stop a playing clip in session view.",
              Schema({{"track_index", track_index}, {"slot_index", slot}}, {"track_index", "slot_index"}), kCategory,
              kSessionView, HandleStopClip});
  r.Register({"get_clips",
              "Get all clips/slots in a track (session view). Returns each slot's has_clip, has_notes, length, and "
              "playing status; a field the DAW did not report (a clip's length among them) is left out. Call this on "
              "each track BEFORE using duplicate_to_arrangement to verify a clip exists "
              "in the target slot.",
              Schema({{"track_index", track_index}}, {"track_index"}), kCategory, kSessionView, HandleGetClips});
  // confirm is among the required keys, so a call that leaves it out is refused by the registry,
  // and one that sends false is refused by HandleDeleteClip.
  r.Register({"delete_clip",
              "Delete a clip from a session view track slot. DESTRUCTIVE: You MUST ask the user for permission before "
              "calling this tool. Never delete clips unprompted.",
              Schema({{"track_index", track_index},
                      {"slot_index", slot},
                      {"confirm", Prop("boolean", "Must be true to confirm deletion")}},
                     {"track_index", "slot_index", "confirm"}),
              kCategory, kSessionView, HandleDeleteClip});
  r.Register({"stop_all_clips", "Stop all currently playing clips in session view.", Schema({}), kCategory,
              kSessionView, HandleStopAllClips});
  r.Register({"get_playing_clips", "Get a list of all currently playing or triggered clips in session view.",
              Schema({}), kCategory, kSessionView, HandleGetPlayingClips});
  r.Register({"select_scene", "Select a scene in Session View.",
              Schema({{"scene_index", AtLeast(Prop("integer", "Scene index"), 0)}}, {"scene_index"}), kCategory,
              kSessionView, HandleSelectScene});
  r.Register({"create_arrangement_clip",
              "Create a clip at a specific beat position in the arrangement view. Pass track_name to verify targeting.",
              Schema({{"track_index", track_index},
                      {"track_name", track_name},
                      {"start_time", AtLeast(Prop("number", "Start position in beats"), 0)},
                      {"length", Above(Prop("number", "Clip length in beats"), 0)},
                      {"clip_type", Enum(Prop("string", "Clip type"), {"midi", "audio"})}},
                     {"track_index", "start_time", "length"}),
              kCategory, "", HandleCreateArrangementClip});
  r.Register({"get_arrangement_clips",
              "Get clips in the arrangement view for a track, optionally filtered by time range.",
              Schema({{"track_index", track_index},
                      {"start_time", AtLeast(Prop("number", "Filter: start time in beats"), 0)},
                      {"end_time", AtLeast(Prop("number", "Filter: end time in beats"), 0)}},
                     {"track_index"}),
              kCategory, "", HandleGetArrangementClips});
  // One required list serves all three actions, so it holds only what they share. position, length
  // and confirm each matter to a single action and stay optional.
  r.Register({"edit_arrangement_clip",
              "Move, resize, or delete a clip in arrangement view. Pass track_name to verify targeting.",
              Schema({{"track_index", track_index},
                      {"track_name", track_name},
                      {"clip_index", AtLeast(Prop("integer", "Clip index"), 0)},
                      {"action", Enum(Prop("string", "Action"), {"move", "resize", "delete"})},
                      {"position", AtLeast(Prop("number", "New position in beats (for move)"), 0)},
                      {"length", Above(Prop("number", "New length in beats (for resize)"), 0)},
                      {"confirm", Prop("boolean", "Required for delete action")}},
                     {"track_index", "clip_index", "action"}),
              kCategory, "", HandleEditArrangementClip});
  r.Register({"set_clip_follow_actions",
              "Set follow actions on a clip (what happens when the clip finishes playing). Controls clip chaining "
              "behavior in session view.",
              Schema({{"track_index", track_index},
                      {"clip_index", AtLeast(Prop("integer", "Clip/slot index"), 0)},
                      {"action_a", Prop("string",
                                        "First follow action (e.g. 'play_next', 'play_previous', 'play_first', "
                                        "'play_last', 'play_any', 'play_other', 'stop', 'play_again')")},
                      {"action_b", Prop("string", "Second follow action")},
                      {"chance_a", Percent("Chance for action A (0-100)")},
                      {"chance_b", Percent("Chance for action B (0-100)")},
                      {"follow_time", AtLeast(Prop("number", "Follow time in beats"), 0)},
                      {"linked", Prop("boolean", "Link follow action to clip end")}},
                     {"track_index", "clip_index"}),
              kCategory, kSessionView, HandleSetClipFollowActions});
  r.Register(
      {"duplicate_to_arrangement",
       "Duplicate a session clip to the arrangement view at a specific time position. The clip slot must "
       "contain a clip (call get_clips first to verify). Fails on empty slots. Pass track_name to verify "
       "targeting.",
       Schema(
           {{"track_index", track_index},
            {"track_name", track_name},
            {"clip_index", AtLeast(Prop("integer", "Session clip/slot index"), 0)},
            {"arrangement_position",
             AtLeast(Prop("number", "Destination time in beats in the arrangement (default: current position)"), 0)}},
           {"track_index", "clip_index"}),
       kCategory, kSessionView, HandleDuplicateToArrangement});
  // The action list repeats kTimeOperations, and the two must change together. An operation added
  // only here would be answered with "Unknown time operation"; one added only there would be
  // refused by the registry as outside the enum.
  r.Register(
      {"arrangement_time_ops", "Insert silence, delete time, or duplicate time in the arrangement.",
       Schema({{"action", Enum(Prop("string", "Time operation"), {"insert_silence", "delete_time", "duplicate_time"})},
               {"start_time", AtLeast(Prop("number", "Start position in beats"), 0)},
               {"duration", Above(Prop("number", "Duration in beats"), 0)},
               {"confirm", Prop("boolean", "Must be true to confirm destructive operations")}},
              {"action", "start_time", "duration"}),
       kCategory, "", HandleArrangementTimeOps});
}

}  // namespace velarion::tools
