/*
 * Turns each DAW operation that the tools under test drive into one line of text and passes it to
 * a single helper, which logs the line and then picks a failure, a scripted answer or a default.
 * The script and the log are public members of one object: a test fills the first before the run
 * and reads the second after it. Commands leave the track list as it is, so a track deleted or
 * renamed here still reads back as before. The remaining operations skip the script, leave a fixed
 * line in the same log and fail. A derived class adds loading by name over the same log and
 * script.
 */
#pragma once
// A command surface that logs every call and answers from a script, and a session around
// it, for tests of the track, instrument and browser tools.

#include <map>
#include <set>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"

namespace velarion::tools::testing::scripted {

// A DAW that logs every call as one line, such as `LoadDevice(4, "x")` or
// `SendRawCommand(arm_track, {"track_index":1})`, and answers from a script: a call whose
// line or operation name is in `failing` fails with "<operation> failed", one in `errors`
// with the text it maps to; otherwise its answer comes from `answers` by line, then by
// operation name, then a default.
class ScriptedDaw : public DAWCommander {
 public:
  // GetTrack matches entries by their `index` key, not by their position in the array.
  Json tracks = Json::array();  // what GetTrack and GetTracks read
  // A lookup does not use an entry up: the same answer comes back on each matching call until the
  // test replaces it. Operations that return a Status drop the value, so for them only `failing`
  // and `errors` change the outcome.
  std::map<std::string, Json> answers;
  std::set<std::string> failing;
  std::map<std::string, std::string> errors;
  // While `can_create_clips` is missing here, EnsureClip passes over a refused CreateClip and
  // returns an empty ClipInSlot. A test that wants the refusal reported has to add that name.
  std::set<std::string> caps = {"has_drum_rack", "can_load_devices"};
  std::vector<std::string> calls;

  bool HasCapability(const std::string& name) const override { return caps.contains(name); }

  Result<Json> GetTracks(Ctx) override { return Call("GetTracks", "GetTracks()", tracks); }
  Result<Json> GetTrack(Ctx, int64_t track) override {
    Json found;
    for (const auto& t : tracks) {
      // The loop runs on after a match, so of two entries with the same index the later one is
      // returned.
      if (GetInt(t, "index") == track) found = t;
    }
    auto r = Call("GetTrack", fmt::format("GetTrack({})", track), found);
    // Checked after Call, so that a lookup of a missing track is logged too and a scripted failure
    // or answer comes first. With only index 0 in `tracks`, GetTrack(7) logs `GetTrack(7)` and
    // fails with "no track 7"; a scripted null answer ends the same way.
    if (r.ok() && r->is_null()) return Error("no track " + std::to_string(track));
    return r;
  }
  Result<Json> CreateMIDITrack(Ctx, int64_t index, const std::string& name) override {
    // The default reply names track 4 whatever index was asked for, so a test can tell whether a
    // tool goes on with the index from the reply or with the one it sent. It is a double because
    // numbers from a DAW arrive as doubles.
    return Call("CreateMIDITrack", fmt::format("CreateMIDITrack({}, {})", index, Quote(name)),
                Json{{"index", 4.0}, {"name", name}, {"type", "midi"}});
  }
  Result<Json> CreateAudioTrack(Ctx, int64_t index, const std::string& name) override {
    return Call("CreateAudioTrack", fmt::format("CreateAudioTrack({}, {})", index, Quote(name)),
                Json{{"index", 4.0}, {"name", name}, {"type", "audio"}});
  }
  Status SetTrackName(Ctx, int64_t track, const std::string& name) override {
    return Call("SetTrackName", fmt::format("SetTrackName({}, {})", track, Quote(name))).status();
  }
  Status SetTrackColor(Ctx, int64_t track, int64_t color) override {
    return Call("SetTrackColor", fmt::format("SetTrackColor({}, {})", track, color)).status();
  }
  Status DeleteTrack(Ctx, int64_t track) override {
    return Call("DeleteTrack", fmt::format("DeleteTrack({})", track)).status();
  }
  Status DuplicateTrack(Ctx, int64_t track) override {
    return Call("DuplicateTrack", fmt::format("DuplicateTrack({})", track)).status();
  }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    // The command name is no key by itself: an entry under `SendRawCommand` covers every raw
    // command, and scripting just one takes its whole line, parameters included.
    return Call("SendRawCommand", fmt::format("SendRawCommand({}, {})", command, WriteJson(params)),
                Json{{"status", "ok"}});
  }
  Result<Json> SearchBrowser(Ctx, const std::string& query, const std::string& category) override {
    return Call("SearchBrowser", fmt::format("SearchBrowser({}, {})", Quote(query), Quote(category)), Json::array());
  }
  Status LoadDevice(Ctx, int64_t track, const std::string& uri) override {
    return Call("LoadDevice", fmt::format("LoadDevice({}, {})", track, Quote(uri))).status();
  }
  Result<Json> GetDevices(Ctx, int64_t track) override {
    return Call("GetDevices", fmt::format("GetDevices({})", track), Json::array());
  }
  Result<Json> LoadBundledDrumKit(Ctx, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override {
    // The sounds are logged as a JSON list and the kit name without quotes, so a key for one exact
    // call has to be spelled that way.
    return Call("LoadBundledDrumKit", fmt::format("LoadBundledDrumKit({}, {}, {})", track, WriteJson(sounds), kit),
                Json{{"status", "ok"}});
  }
  Result<Json> LoadCustomDrumKit(Ctx, int64_t track, const Json& kit) override {
    return Call("LoadCustomDrumKit", fmt::format("LoadCustomDrumKit({}, {})", track, WriteJson(kit)),
                Json{{"status", "ok"}});
  }

  // Not used by these tools: a call shows up in the log as a fault.
  Status AddNotes(Ctx, int64_t, int64_t, const Json&) override { return Unused(); }
  Status CreateClip(Ctx, int64_t, int64_t, double) override { return Unused(); }
  Status DeleteClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status EnsureView(Ctx, const std::string&) override { return Unused(); }
  Result<Json> EvalPattern(Ctx, const std::string&) override { return Unused(); }
  Status FireClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClipNotes(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClips(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetDeviceParameters(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetMixerState(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetPatterns(Ctx) override { return Unused(); }
  Result<Json> GetSessionInfo(Ctx) override { return Unused(); }
  Result<std::vector<bool>> GetStepGrid(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetViewState(Ctx) override { return Unused(); }
  Result<Json> ModifyPattern(Ctx, const std::string&, const std::string&) override { return Unused(); }
  Status Redo(Ctx) override { return Unused(); }
  Status RemoveNotes(Ctx, int64_t, int64_t, double, double) override { return Unused(); }
  Status SetDeviceEnabled(Ctx, int64_t, int64_t, bool) override { return Unused(); }
  Status SetDeviceParameter(Ctx, int64_t, int64_t, const std::string&, double) override { return Unused(); }
  Status SetLoop(Ctx, double, double, bool) override { return Unused(); }
  Status SetMetronome(Ctx, bool) override { return Unused(); }
  Status SetSongPosition(Ctx, double) override { return Unused(); }
  Status SetStep(Ctx, int64_t, int64_t, int64_t, bool) override { return Unused(); }
  Status SetStepParams(Ctx, int64_t, int64_t, int64_t, const Json&) override { return Unused(); }
  Status SetTempo(Ctx, double) override { return Unused(); }
  Status SetTrackMute(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackPan(Ctx, int64_t, double) override { return Unused(); }
  Status SetTrackSolo(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackVolume(Ctx, int64_t, double) override { return Unused(); }
  Status SetVizMode(Ctx, const std::string&) override { return Unused(); }
  Status StartPlayback(Ctx) override { return Unused(); }
  Status StopClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status StopPlayback(Ctx) override { return Unused(); }
  Status Undo(Ctx) override { return Unused(); }
  Result<Json> VSTBridgeCommand(Ctx, const std::string&, const Json&) override { return Unused(); }

 protected:
  // Logs before it consults the script, so a call that fails is in `calls` as well. `failing`
  // outranks `errors`, and both outrank `answers`.
  Result<Json> Call(const std::string& op, const std::string& line, Json fallback = Json::object()) {
    calls.push_back(line);
    if (failing.contains(line) || failing.contains(op)) return Error(op + " failed");
    // The exact line is tried before the operation name. With both `LoadDevice` and `LoadDevice(4,
    // "x")` in `errors`, loading x on track 4 fails with the text of the second, and other loads
    // with that of the first.
    for (const auto& key : {line, op}) {
      if (auto it = errors.find(key); it != errors.end()) return Error(it->second);
    }
    if (auto it = answers.find(line); it != answers.end()) return it->second;
    if (auto it = answers.find(op); it != answers.end()) return it->second;
    return fallback;
  }

 private:
  // Does not go through Call, so no script entry can make these operations succeed. The Error it
  // returns converts to a Status as well as to a Result, which lets one helper serve both kinds of
  // override. The logged line does not say which operation was called.
  Error Unused() {
    calls.push_back("unexpected call");
    return Error("not used here");
  }
};

// The engine's command surface, which can also load by name.
class ScriptedDawByName : public ScriptedDaw, public ByNameLoader {
 public:
  // The base surface returns null here, so this override is what tells a tool that loading by name
  // is on offer.
  ByNameLoader* ByName() override { return this; }
  Status LoadDeviceByName(const ContextPtr&, int64_t track, const std::string& name) override {
    return Call("LoadDeviceByName", fmt::format("LoadDeviceByName({}, {})", track, Quote(name))).status();
  }
};

using FakeSession = testing::FakeSession<ScriptedDaw, false>;

}  // namespace velarion::tools::testing::scripted
