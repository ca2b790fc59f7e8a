// Clip tools: whole clips, audio clips and warp markers. Apart from creating a clip, the
// DAW does the work through named commands; these handlers pick the command, copy the
// arguments the model gave, and word the answer.
#include <fmt/format.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "tools/composition_parts.h"
#include "tools/targeting.h"

namespace velarion::tools {
namespace {

// RegisterClipTools puts this category on each tool it registers, and the registration test
// compares against the literal word, so a change here must be made there too.
constexpr const char* kCategory = "composition";
constexpr double kDefaultClipLength = 4.0;

// The two indices every clip command starts with, always integers whatever the model sent.
Json ClipParams(const Json& args) {
  return {{"track_index", GetInt(args, "track_index")}, {"clip_index", GetInt(args, "clip_index")}};
}

// Copies the named arguments the model gave, unchanged and whatever their type: checking
// them is the DAW's business, and an absent key must stay absent so the DAW keeps its value.
Json WithPresent(Json params, const Json& args, const std::vector<const char*>& keys) {
  for (const char* key : keys) {
    // Find gives a pointer that is null for a missing key, so loop_end alone yields a map with
    // loop_end and no loop_start, rather than one with a made-up zero.
    if (const Json* v = Find(args, key)) params[key] = *v;
  }
  return params;
}

// Asks the session for its commander on each call, so a handler that sends two commands looks it
// up twice. Going through SendEditCommand means a reply that reports an error comes back as a
// failed Result, not as data.
Result<Json> Send(const ContextPtr& ctx, Session& session, const std::string& command, const Json& params) {
  auto commander = session.Commands();
  if (!commander) return Error("no DAW connected");
  return SendEditCommand(ctx, *commander, command, params);
}

// Sends one command; answers `success`, or, when `success` is empty, the DAW's reply map.
ToolResult Run(const ContextPtr& ctx, Session& session, const std::string& command, const Json& params,
               std::string_view failure, std::string_view success) {
  auto reply = Send(ctx, session, command, params);
  // The failure phrase follows "Failed to" in the answer: "reverse clip" with the error "link
  // down" reads "Failed to reverse clip: link down".
  if (!reply.ok()) return Failed(failure, reply.error().text());
  if (!success.empty()) return ToolResult::Text(std::string(success));
  // A reply that is not a map is wrapped under "result", so [1,2] is answered as {"result":[1,2]}
  // and the structured answer keeps the shape of a map.
  return Structured(reply->is_object() ? *reply : Json{{"result", *reply}});
}

// Creates the clip through the commander's own CreateClip rather than a named command, so it
// bypasses Send and has to do its own check for a missing commander. It is also the one handler
// here that verifies track_name.
Result<ToolResult> HandleCreateClip(const ContextPtr& ctx, Session& session, const Json& args) {
  // Must come before the creation: a call for track 1 with the name of track 0 is answered with
  // the refusal, and no clip is left behind on the wrong track.
  if (auto refused = RefuseWrongTrack(ctx, session, args)) return *refused;
  const int64_t track = GetInt(args, "track_index");
  const int64_t clip = GetInt(args, "clip_index");
  // Only an absent length gets the default. Zero and negative lengths are turned away by the
  // schema, which asks for a number above 0.
  const double length = ArgGiven(args, "length") ? GetNumber(args, "length") : kDefaultClipLength;
  auto commander = session.Commands();
  if (!commander) return Failed("create clip", "no DAW connected");
  if (auto st = commander->CreateClip(ctx, track, clip, length); !st.ok()) return Failed("create clip", st.text());
  // The rounding to one decimal is in the text only: a length of 2.75 is passed to the DAW as it
  // is and reads "2.8 beats" here.
  return ToolResult::Text(
      fmt::format("Created clip on {}, slot {} ({:.1f} beats)", TrackLabel(ctx, session, track), clip, length));
}

// Sends up to two commands, the rename first and the colour second. The text of the successful
// rename is kept, because it is either the whole answer or the first half of a partial failure.
Result<ToolResult> HandleSetClipName(const ContextPtr& ctx, Session& session, const Json& args) {
  const std::string name = GetString(args, "name");
  Json params = ClipParams(args);
  params["name"] = name;
  ToolResult renamed = Run(ctx, session, "set_clip_name", params, "set clip name", "Clip renamed to " + Quote(name));
  // Leaves early in two cases: the rename failed, so the colour must not be tried, or no colour
  // was asked for and the rename is the whole job.
  if (renamed.is_error || !ArgGiven(args, "color_index")) return renamed;
  // The rename stands either way, but the model asked for a colour too and must not be
  // told all went well when it did not.
  auto coloured = Send(ctx, session, "set_clip_color", WithPresent(ClipParams(args), args, {"color_index"}));
  if (!coloured.ok()) {
    // Marked as a failure although the rename went through. For the name V the text reads: Clip
    // renamed to "V", but failed to set clip color: link down.
    return ToolResult::Fail(renamed.content + ", but failed to set clip color: " + coloured.error().text());
  }
  return renamed;
}

// Splits one request over two commands, the looping switch and then the loop points, and sends
// just those the arguments call for. The lists given to StepStopped name what was done before the
// failure and what was not attempted.
Result<ToolResult> HandleSetClipLoop(const ContextPtr& ctx, Session& session, const Json& args) {
  // Tests that the argument is there, not that it is true: looping=false still has to send the
  // command that switches looping off.
  const bool looping = ArgGiven(args, "looping");
  // Either end is enough. With loop_end 8 alone, the command carries loop_end and the DAW keeps
  // its own loop start.
  const bool points = ArgGiven(args, "loop_start") || ArgGiven(args, "loop_end");
  // A failure of the second command leaves the first one's change in place: the answer says so.
  if (looping) {
    auto sent = Send(ctx, session, "set_clip_looping", WithPresent(ClipParams(args), args, {"looping"}));
    if (!sent.ok()) {
      // This is the first step, so the list of finished work is empty. The loop points are named
      // as not attempted only if the call asked for them.
      return StepStopped("set clip looping", sent.status(), {},
                         points ? std::vector<std::string>{"the loop points"} : std::vector<std::string>{});
    }
  }
  if (points) {
    auto sent =
        Send(ctx, session, "set_clip_loop_points", WithPresent(ClipParams(args), args, {"loop_start", "loop_end"}));
    if (!sent.ok()) {
      // This is the last step, so nothing is left unattempted. The looping switch is listed as
      // done only if it was sent above.
      return StepStopped("set clip loop points", sent.status(),
                         looping ? std::vector<std::string>{"the looping switch"} : std::vector<std::string>{}, {});
    }
  }
  // Also reached when the call has none of the three arguments; then no command goes out and the
  // answer is the same.
  return ToolResult::Text("Clip loop settings updated");
}

// target_clip_index is optional: without it the command carries just the two source indices and
// the choice of slot is left to the DAW.
Result<ToolResult> HandleDuplicateClip(const ContextPtr& ctx, Session& session, const Json& args) {
  return Run(ctx, session, "duplicate_clip", WithPresent(ClipParams(args), args, {"target_clip_index"}),
             "duplicate clip", "Clip duplicated");
}

// One command carries whichever of the four properties were given. Ranges such as gain from 0 to 1
// are set in the tool's schema and are not checked again here.
Result<ToolResult> HandleSetClipProperties(const ContextPtr& ctx, Session& session, const Json& args) {
  return Run(ctx, session, "set_clip_properties",
             WithPresent(ClipParams(args), args, {"warp_mode", "gain", "start_marker", "end_marker"}),
             "set clip properties", "Clip properties updated");
}

// One action word of a tool that picks its command by `action`.
struct ClipAction {
  std::string_view word;
  const char* command;
  // Arguments copied into the command if present. Others are dropped, so a "reverse" call that
  // also has pitch_coarse sends the indices alone.
  std::vector<const char*> pass_through;
  std::string_view failure;
  std::string_view success;  // empty: answer the DAW's reply map
};

// The words must agree with the action enum in RegisterClipTools. A word added only here is
// refused by the schema before the handler runs.
const ClipAction kAudioClipActions[] = {
    {"get_info", "get_audio_clip_info", {}, "get audio clip info", ""},
    {"reverse", "reverse_clip", {}, "reverse clip", "Audio clip reversed"},
    {"set_pitch", "set_clip_pitch", {"pitch_coarse", "pitch_fine"}, "set clip pitch", "Audio clip pitch updated"},
    {"set_warp", "set_clip_warp", {"warp_enabled"}, "set clip warp", "Audio clip warp settings updated"},
};

// Each action takes its own share of the time arguments: "add" pairs beat_time with sample_time,
// while "move" pairs it with new_beat_time and leaves sample_time out.
const ClipAction kWarpMarkerActions[] = {
    {"add", "add_warp_marker", {"beat_time", "sample_time"}, "add warp marker", "Warp marker added"},
    {"move", "move_warp_marker", {"beat_time", "new_beat_time"}, "move warp marker", "Warp marker moved"},
    {"remove", "remove_warp_marker", {"beat_time"}, "remove warp marker", "Warp marker removed"},
    {"get_all", "get_warp_markers", {}, "get warp markers", ""},
};

// Action words match exactly: "Reverse" is not "reverse".
template <size_t N>
ToolResult RunAction(const ContextPtr& ctx, Session& session, const Json& args, const ClipAction (&actions)[N],
                     std::string_view unknown) {
  const std::string word = GetString(args, "action");
  for (const ClipAction& a : actions) {
    if (a.word == word) {
      return Run(ctx, session, a.command, WithPresent(ClipParams(args), args, a.pass_through), a.failure, a.success);
    }
  }
  // Reached when no row matches, which for a registered tool means a word that its schema allows
  // but its table lacks.
  return ToolResult::Fail(std::string(unknown) + word);
}

Result<ToolResult> HandleAudioClipProperties(const ContextPtr& ctx, Session& session, const Json& args) {
  return RunAction(ctx, session, args, kAudioClipActions, "Unknown audio clip action: ");
}

Result<ToolResult> HandleWarpMarkerControl(const ContextPtr& ctx, Session& session, const Json& args) {
  return RunAction(ctx, session, args, kWarpMarkerActions, "Unknown warp marker action: ");
}

// Unlike the optional arguments elsewhere, conversion_type is sent even when the model left it
// out, because the answer names the extraction that was used.
Result<ToolResult> HandleAudioToMIDI(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string type = GetString(args, "conversion_type");
  if (type.empty()) type = "melody";
  Json params = ClipParams(args);
  params["conversion_type"] = type;
  return Run(ctx, session, "audio_to_midi", params, "convert audio to MIDI",
             "Audio converted to MIDI using '" + type + "' extraction");
}

// Builds the two properties that every tool here shares. The description of the clip index is a
// parameter because duplicate_clip has to say that it means the source slot.
Json Indices(const char* clip_description) {
  return {{"track_index", AtLeast(Prop("integer", "Track index"), 0)},
          {"clip_index", AtLeast(Prop("integer", clip_description), 0)}};
}

// Works on its own copy of the properties. A key that is already there is replaced, so an entry in
// `more` wins over one from Indices.
Json With(Json props, std::initializer_list<std::pair<const char*, Json>> more) {
  for (const auto& [key, schema] : more) props[key] = schema;
  return props;
}

Json Enum(const std::string& type, const std::string& description, std::initializer_list<const char*> values) {
  Json p = Prop(type, description);
  // Set to an array before the loop, so "enum" is a list even when no values are passed. The order
  // of the values is the order the model sees.
  p["enum"] = Json::array();
  for (const char* v : values) p["enum"].push_back(v);
  return p;
}

}  // namespace

// Sits outside the unnamed namespace, so it can be linked from other source files. It turns
// replies that arrived but report a problem into errors, which lets callers test ok() alone.
Result<Json> SendEditCommand(const ContextPtr& ctx, DAWCommander& commander, const std::string& command,
                             const Json& params) {
  // A DAW may answer status "ok" with the message "unhandled command: ..."; this step makes that a
  // failure before the status is looked at.
  auto reply = RefuseUnhandledReply(commander.SendRawCommand(ctx, command, params));
  // Errors pass through untouched, and a reply that is not a map has no status to inspect, so it
  // counts as success.
  if (!reply.ok() || !reply->is_object()) return reply;
  const std::string message = GetString(*reply, "message");
  if (GetString(*reply, "status") == "error") {
    // The DAW's own message is preferred. Without one, a refused reverse_clip reads "the DAW
    // refused reverse_clip".
    return Error(message.empty() ? "the DAW refused " + command : message);
  }
  return reply;
}

void RegisterClipTools(Registry& r) {
  const char* clip = "Clip/slot index";
  // The required list for tools whose other arguments are all optional. Tools that also need a
  // name or an action spell out their own list.
  const std::vector<std::string> indices = {"track_index", "clip_index"};
  r.Register(ToolDef{
      "create_clip", "Create an empty MIDI clip in a track's clip slot. Pass track_name to verify targeting.",
      Schema(With(Indices(clip), {{"track_name", Prop("string", "Expected track name for verification (optional)")},
                                  {"length", Above(Prop("number", "Clip length in beats (default 4.0)"), 0)}}),
             indices),
      kCategory, "", HandleCreateClip});
  r.Register(
      ToolDef{"set_clip_name", "Set a clip's name and optionally its color.",
              Schema(With(Indices(clip), {{"name", Prop("string", "New clip name")},
                                          {"color_index", AtLeast(Prop("integer", "Optional clip color index"), 0)}}),
                     {"track_index", "clip_index", "name"}),
              kCategory, "", HandleSetClipName});
  // None of the three loop arguments is required, so a call with only the indices passes the
  // schema and reaches the handler.
  r.Register(ToolDef{"set_clip_loop", "Set clip looping state, start, and end points.",
                     Schema(With(Indices(clip), {{"looping", Prop("boolean", "Enable/disable looping")},
                                                 {"loop_start", AtLeast(Prop("number", "Loop start in beats"), 0)},
                                                 {"loop_end", AtLeast(Prop("number", "Loop end in beats"), 0)}}),
                            indices),
                     kCategory, "", HandleSetClipLoop});
  r.Register(ToolDef{"duplicate_clip", "Duplicate a clip to another slot.",
                     Schema(With(Indices("Source clip/slot index"),
                                 {{"target_clip_index", AtLeast(Prop("integer", "Target clip/slot index"), 0)}}),
                            indices),
                     kCategory, "", HandleDuplicateClip});
  r.Register(ToolDef{
      "set_clip_properties", "Set clip properties like warp mode, gain, and start/end markers.",
      Schema(
          With(Indices(clip), {{"warp_mode", Enum("string", "Warp mode",
                                                  {"beats", "tones", "texture", "repitch", "complex", "complex_pro"})},
                               {"gain", Within(Prop("number", "Clip gain (0.0-1.0)"), 0, 1)},
                               {"start_marker", AtLeast(Prop("number", "Start marker position"), 0)},
                               {"end_marker", AtLeast(Prop("number", "End marker position"), 0)}}),
          indices),
      kCategory, "", HandleSetClipProperties});
  // One schema serves all four actions, so pitch_coarse is accepted next to "reverse" as well.
  // Which arguments matter for an action is decided by its row in kAudioClipActions.
  r.Register(ToolDef{
      "audio_clip_properties", "Get info, reverse, set pitch, or toggle warp on an audio clip.",
      Schema(
          With(Indices(clip),
               {{"action", Enum("string", "Action", {"get_info", "reverse", "set_pitch", "set_warp"})},
                {"pitch_coarse", Within(Prop("integer", "Pitch coarse adjustment in semitones (-48 to 48)"), -48, 48)},
                {"pitch_fine", Within(Prop("number", "Pitch fine adjustment in cents (-50 to 50)"), -50, 50)},
                {"warp_enabled", Prop("boolean", "Enable/disable warping")}}),
          {"track_index", "clip_index", "action"}),
      kCategory, "", HandleAudioClipProperties});
  r.Register(ToolDef{
      "warp_marker_control",
      "Manage warp markers on audio clips: add, move, remove, or list warp markers for time-stretching control.",
      Schema(With(Indices(clip),
                  {{"action", Enum("string", "Warp marker action", {"add", "move", "remove", "get_all"})},
                   {"beat_time", AtLeast(Prop("number", "Beat time position of the warp marker"), 0)},
                   {"sample_time", AtLeast(Prop("number", "Sample time position for the warp marker"), 0)},
                   {"new_beat_time", AtLeast(Prop("number", "New beat time position (for move action)"), 0)}}),
             {"track_index", "clip_index", "action"}),
      kCategory, "", HandleWarpMarkerControl});
  // The only tool here that names a required capability; the others leave that field empty.
  r.Register(ToolDef{
      "audio_to_midi",
      "Convert an audio clip to MIDI using the DAW's audio analysis (melody, harmony, or drums extraction).",
      Schema(
          With(Indices(clip), {{"conversion_type", Enum("string", "Conversion type", {"melody", "harmony", "drums"})}}),
          indices),
      kCategory, "can_audio_to_midi", HandleAudioToMIDI});
}

}  // namespace velarion::tools
