#pragma once
// What every tool handler works with: the tool records, the session view handed to
// handlers, and the DAW command surface through which every DAW operation goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "state/store.h"
#include "tools/args.h"

namespace velarion::tools {

// Answers whether the connected DAW offers a capability ("has_session_view", "mixer").
class CapabilityChecker {
 public:
  virtual ~CapabilityChecker() = default;
  virtual bool HasCapability(const std::string& name) const = 0;
};

class ByNameLoader;
class DrumNoteWriter;

// The DAW command surface: plain values and JSON maps in, maps and lists of maps out.
// Records arrive as maps with exactly their JSON keys and every number a double.
class DAWCommander : public CapabilityChecker {
 public:
  using Ctx = const ContextPtr&;
  virtual Status AddNotes(Ctx ctx, int64_t track, int64_t clip, const Json& notes) = 0;
  virtual Result<Json> CreateAudioTrack(Ctx ctx, int64_t index, const std::string& name) = 0;
  virtual Status CreateClip(Ctx ctx, int64_t track, int64_t clip, double length) = 0;
  virtual Result<Json> CreateMIDITrack(Ctx ctx, int64_t index, const std::string& name) = 0;
  virtual Status DeleteClip(Ctx ctx, int64_t track, int64_t clip) = 0;
  virtual Status DeleteTrack(Ctx ctx, int64_t track) = 0;
  virtual Status DuplicateTrack(Ctx ctx, int64_t track) = 0;
  virtual Status EnsureView(Ctx ctx, const std::string& view) = 0;
  virtual Result<Json> EvalPattern(Ctx ctx, const std::string& code) = 0;
  virtual Status FireClip(Ctx ctx, int64_t track, int64_t clip) = 0;
  virtual Result<Json> GetClipNotes(Ctx ctx, int64_t track, int64_t clip) = 0;
  virtual Result<Json> GetClips(Ctx ctx, int64_t track) = 0;
  virtual Result<Json> GetDeviceParameters(Ctx ctx, int64_t track, int64_t device) = 0;
  virtual Result<Json> GetDevices(Ctx ctx, int64_t track) = 0;
  virtual Result<Json> GetMixerState(Ctx ctx, int64_t track) = 0;
  virtual Result<Json> GetPatterns(Ctx ctx) = 0;
  virtual Result<Json> GetSessionInfo(Ctx ctx) = 0;
  virtual Result<std::vector<bool>> GetStepGrid(Ctx ctx, int64_t channel, int64_t pattern) = 0;
  virtual Result<Json> GetTrack(Ctx ctx, int64_t track) = 0;
  virtual Result<Json> GetTracks(Ctx ctx) = 0;
  virtual Result<Json> GetViewState(Ctx ctx) = 0;
  bool HasCapability(const std::string& name) const override = 0;
  virtual Result<Json> LoadBundledDrumKit(Ctx ctx, int64_t track, const std::vector<std::string>& sounds,
                                          const std::string& kit) = 0;
  virtual Result<Json> LoadCustomDrumKit(Ctx ctx, int64_t track, const Json& kit) = 0;
  virtual Status LoadDevice(Ctx ctx, int64_t track, const std::string& uri) = 0;
  virtual Result<Json> ModifyPattern(Ctx ctx, const std::string& pattern_id, const std::string& transform) = 0;
  virtual Status Redo(Ctx ctx) = 0;
  virtual Status RemoveNotes(Ctx ctx, int64_t track, int64_t clip, double from_time, double to_time) = 0;
  virtual Result<Json> SearchBrowser(Ctx ctx, const std::string& query, const std::string& category) = 0;
  // `params` may be null (absent).
  virtual Result<Json> SendRawCommand(Ctx ctx, const std::string& command, const Json& params) = 0;
  virtual Status SetDeviceEnabled(Ctx ctx, int64_t track, int64_t device, bool on) = 0;
  virtual Status SetDeviceParameter(Ctx ctx, int64_t track, int64_t device, const std::string& name, double value) = 0;
  virtual Status SetLoop(Ctx ctx, double start, double length, bool on) = 0;
  virtual Status SetMetronome(Ctx ctx, bool on) = 0;
  virtual Status SetSongPosition(Ctx ctx, double position) = 0;
  virtual Status SetStep(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, bool on) = 0;
  virtual Status SetStepParams(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, const Json& params) = 0;
  virtual Status SetTempo(Ctx ctx, double bpm) = 0;
  virtual Status SetTrackColor(Ctx ctx, int64_t track, int64_t color) = 0;
  virtual Status SetTrackMute(Ctx ctx, int64_t track, bool muted) = 0;
  virtual Status SetTrackName(Ctx ctx, int64_t track, const std::string& name) = 0;
  virtual Status SetTrackPan(Ctx ctx, int64_t track, double pan) = 0;
  virtual Status SetTrackSolo(Ctx ctx, int64_t track, bool soloed) = 0;
  virtual Status SetTrackVolume(Ctx ctx, int64_t track, double level) = 0;
  virtual Status SetVizMode(Ctx ctx, const std::string& mode) = 0;
  virtual Status StartPlayback(Ctx ctx) = 0;
  virtual Status StopClip(Ctx ctx, int64_t track, int64_t clip) = 0;
  virtual Status StopPlayback(Ctx ctx) = 0;
  virtual Status Undo(Ctx ctx) = 0;
  virtual Result<Json> VSTBridgeCommand(Ctx ctx, const std::string& address, const Json& params) = 0;

  // The optional ways below; null where this surface does not offer them.
  virtual ByNameLoader* ByName() { return nullptr; }
  virtual DrumNoteWriter* DrumNotes() { return nullptr; }
};

// One more way to load a device, by name; the engine's command surface always offers it
// and answers with an error on DAWs without it.
class ByNameLoader {
 public:
  virtual ~ByNameLoader() = default;
  virtual Status LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name) = 0;
};

// Notes that are drum hits, written so the DAW plays them as drums; the engine's command
// surface always offers it and writes them as plain notes on DAWs where the track's
// instrument already decides.
class DrumNoteWriter {
 public:
  virtual ~DrumNoteWriter() = default;
  virtual Status AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const Json& notes) = 0;
  // The track was made as a drum track; on DAWs where notes are drums only when written as
  // such, every note later written to it plays as a drum hit.
  virtual void MarkDrumTrack(int64_t track) {}
};

// Writes drum notes through DrumNoteWriter when `commander` offers it, else as plain notes.
Status AddDrumNotes(const ContextPtr& ctx, DAWCommander& commander, int64_t track, int64_t clip, const Json& notes);

// The clip notes go into: a new one, or the one already in the slot and its length when
// the DAW's read gave one.
struct ClipInSlot {
  bool existing = false;
  std::optional<double> length;
};

// Makes sure slot `clip` of `track` holds a clip for notes to go into: creates one of
// `length` beats. When the DAW refuses, the notes may still join the clip already in the
// slot, but only when the DAW's read of the track shows one there and the part (its notes
// end at `part_end`) fits in it: a part longer than that clip would be cut off, unheard, so
// it is refused. Any other refusal (or a read that fails, or a create whose outcome is
// unknown) is the error, naming the DAW's refusal, and the caller sends nothing further. On
// a DAW that makes no clips itself (its notes go into the pattern the write names) the
// refusal is passed over.
Result<ClipInSlot> EnsureClip(const ContextPtr& ctx, DAWCommander& commander, int64_t track, int64_t clip,
                              double length, double part_end);

// What a handler sees of the session.
class Session {
 public:
  virtual ~Session() = default;
  virtual std::string ActiveDAW() const = 0;
  // The current command surface; it stays valid for the call even if the DAW is switched.
  virtual std::shared_ptr<DAWCommander> Commands() const = 0;
  virtual state::StateAccessor* StateSetter() const = 0;
};

// A failure text whose cause is a change of unknown outcome does not say it failed: the DAW
// may have done it, and a caller that reads "Failed" repeats it. "Failed to x: <cause>"
// becomes "Tried to x: <cause>", "<what> failed: <cause>" "<what> has an unknown outcome:
// <cause>", and "Failed: <cause>" "Outcome unknown: <cause>".
std::string NotFailedWhenUnknown(std::string content);

struct ToolResult {
  std::string content;
  Json data;  // an object, or null when absent
  bool is_error = false;

  static ToolResult Text(std::string content) { return ToolResult{std::move(content), nullptr, false}; }
  static ToolResult Fail(std::string content) {
    return ToolResult{NotFailedWhenUnknown(std::move(content)), nullptr, true};
  }
};

// The answer of a tool whose steps go out one after another, stopped at `step` because the
// DAW refused it or its outcome is unknown (nothing is sent after either): "Failed to
// <step>: <cause>; went in before it: <done>; not attempted: <rest>" (see StepsAccount).
// An unknown outcome reads "Tried to <step>: ..." as every failure text does.
ToolResult StepStopped(std::string_view step, const Status& stopped, const std::vector<std::string>& done,
                       const std::vector<std::string>& not_attempted);

using HandlerFunc = std::function<Result<ToolResult>(const ContextPtr& ctx, Session& session, const Json& args)>;

struct ToolDef {
  std::string name;
  std::string description;
  Json parameters;  // JSON Schema object: "type" "object", "properties", optional "required"
  std::string category;
  std::string required_capability;
  HandlerFunc handler;
  // The handler computes its answer in the engine and never waits on a DAW or the network,
  // so a call may run on the thread that received it.
  bool local = false;
};

// A failure answer: `prefix` followed by the error's text.
ToolResult FailWith(std::string_view prefix, const Error& error);
// "Failed to <step>: <cause>" as a failure answer.
ToolResult Failed(std::string_view step, const std::string& cause);
// {"count": n, "items": list} as a result, written with two-space indentation.
ToolResult ResultList(const Json& items);
// A value answered twice: as indented JSON text and as the result's data.
ToolResult Structured(const Json& data);
// The same, with data only when `map` is an object (null otherwise).
ToolResult StructuredMap(const Json& map);
// A DAW's reply as a map: an object as it is, null as {}, anything else as {"result": reply}.
Json ReplyMap(const Json& reply);
// Structured(ReplyMap(reply)): a reply shown to the model whole, that travels as a map.
ToolResult StructuredReply(const Json& reply);

// Some DAWs answer a command they do not know without an error (Strudel replies
// {"status": "ok", "message": "unhandled command: <name>"}). Such a reply is turned into
// that message as an error, so that no tool reports a change that did not happen; any
// other reply passes unchanged.
Result<Json> RefuseUnhandledReply(Result<Json> reply);

// Builds a parameter schema: Schema({{"view", Prop("string", "...")}}, {"view"}). Its
// properties are closed: a key it does not list is refused when the tool is called.
Json Prop(const std::string& type, const std::string& description);
Json Schema(const Json& properties, const std::vector<std::string>& required = {});
// `prop` with a lower bound: AtLeast(Prop("integer", "Track index"), 0); Above excludes it
// (a duration above 0).
Json AtLeast(Json prop, double minimum);
Json Above(Json prop, double minimum);
// `prop` with an upper bound.
Json AtMost(Json prop, double maximum);
// `prop` held to [minimum, maximum]: Within(Prop("number", "Clip gain"), 0, 1).
Json Within(Json prop, double minimum, double maximum);

}  // namespace velarion::tools
