#pragma once
// A command surface that records every operation, and a session around it, for tests of
// tool families that are called through a registry as the session calls them.

#include <map>
#include <set>
#include <string>

#include "tools/registry.h"
#include "tools/testing/fake_session.h"

namespace velarion::tools::testing::recording {

// Records every operation as one line ("EnsureView mixer", "raw select_track {...}").
// Operations named in `failing` fail with `failures[name]`, "link down" by default; raw
// commands and pattern calls answer `replies[name]`, {} by default.
class RecordingDaw : public DAWCommander {
 public:
  std::set<std::string> failing;
  std::map<std::string, std::string> failures;
  std::map<std::string, Json> replies;
  std::vector<std::string> calls;

  Status EnsureView(Ctx, const std::string& view) override { return Done("EnsureView " + view, "EnsureView"); }
  Result<Json> GetViewState(Ctx) override { return Reply("GetViewState", "GetViewState"); }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    return Reply("raw " + command + " " + WriteJson(params), command);
  }
  Result<Json> EvalPattern(Ctx, const std::string& code) override {
    return Reply("EvalPattern " + code, "EvalPattern");
  }
  Result<Json> GetPatterns(Ctx) override { return Reply("GetPatterns", "GetPatterns"); }
  Result<Json> ModifyPattern(Ctx, const std::string& id, const std::string& transform) override {
    return Reply("ModifyPattern " + id + " " + transform, "ModifyPattern");
  }
  Status SetVizMode(Ctx, const std::string& mode) override { return Done("SetVizMode " + mode, "SetVizMode"); }
  Status StopPlayback(Ctx) override { return Done("StopPlayback", "StopPlayback"); }
  bool HasCapability(const std::string&) const override { return true; }

  // Not used by these tools.
  Status AddNotes(Ctx, int64_t, int64_t, const Json&) override { return Unused(); }
  Result<Json> CreateAudioTrack(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status CreateClip(Ctx, int64_t, int64_t, double) override { return Unused(); }
  Result<Json> CreateMIDITrack(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status DeleteClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status DeleteTrack(Ctx, int64_t) override { return Unused(); }
  Status DuplicateTrack(Ctx, int64_t) override { return Unused(); }
  Status FireClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClipNotes(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetClips(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetDeviceParameters(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetDevices(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetMixerState(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetSessionInfo(Ctx) override { return Unused(); }
  Result<std::vector<bool>> GetStepGrid(Ctx, int64_t, int64_t) override { return Unused(); }
  Result<Json> GetTrack(Ctx, int64_t) override { return Unused(); }
  Result<Json> GetTracks(Ctx) override { return Reply("GetTracks", "GetTracks"); }
  Result<Json> LoadBundledDrumKit(Ctx, int64_t, const std::vector<std::string>&, const std::string&) override {
    return Unused();
  }
  Result<Json> LoadCustomDrumKit(Ctx, int64_t, const Json&) override { return Unused(); }
  Status LoadDevice(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status Redo(Ctx) override { return Unused(); }
  Status RemoveNotes(Ctx, int64_t, int64_t, double, double) override { return Unused(); }
  Result<Json> SearchBrowser(Ctx, const std::string&, const std::string&) override { return Unused(); }
  Status SetDeviceEnabled(Ctx, int64_t, int64_t, bool) override { return Unused(); }
  Status SetDeviceParameter(Ctx, int64_t, int64_t, const std::string&, double) override { return Unused(); }
  Status SetLoop(Ctx, double, double, bool) override { return Unused(); }
  Status SetMetronome(Ctx, bool) override { return Unused(); }
  Status SetSongPosition(Ctx, double) override { return Unused(); }
  Status SetStep(Ctx, int64_t, int64_t, int64_t, bool) override { return Unused(); }
  Status SetStepParams(Ctx, int64_t, int64_t, int64_t, const Json&) override { return Unused(); }
  Status SetTempo(Ctx, double) override { return Unused(); }
  Status SetTrackColor(Ctx, int64_t, int64_t) override { return Unused(); }
  Status SetTrackMute(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackName(Ctx, int64_t, const std::string&) override { return Unused(); }
  Status SetTrackPan(Ctx, int64_t, double) override { return Unused(); }
  Status SetTrackSolo(Ctx, int64_t, bool) override { return Unused(); }
  Status SetTrackVolume(Ctx, int64_t, double) override { return Unused(); }
  Status StartPlayback(Ctx) override { return Unused(); }
  Status StopClip(Ctx, int64_t, int64_t) override { return Unused(); }
  Status Undo(Ctx) override { return Unused(); }
  Result<Json> VSTBridgeCommand(Ctx, const std::string&, const Json&) override { return Unused(); }

 private:
  Status Done(std::string call, const std::string& name) {
    calls.push_back(std::move(call));
    if (failing.contains(name)) return Failure(name);
    return Status::Ok();
  }
  Result<Json> Reply(std::string call, const std::string& name) {
    calls.push_back(std::move(call));
    if (failing.contains(name)) return Failure(name);
    auto it = replies.find(name);
    return it == replies.end() ? Json::object() : it->second;
  }
  Error Failure(const std::string& name) const {
    auto it = failures.find(name);
    return Error(it == failures.end() ? "link down" : it->second);
  }
  Error Unused() {
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<RecordingDaw, false>;

}  // namespace velarion::tools::testing::recording
