/*
 * Routes every DAW operation of the command surface to one protected hook that returns an error,
 * ignoring the arguments and keeping no state. An operation that a fake leaves alone therefore
 * fails visibly instead of seeming to succeed. Because the hook is virtual, replacing it once
 * changes what happens in all the operations the fake has not overridden.
 */
#pragma once
// A command surface on which every operation fails as "not used here", for tool tests:
// a fake overrides the few operations its test drives, and Unused() to note a call that
// the test did not expect.

#include "tools/tool.h"

namespace velarion::tools::testing {

// Still abstract: HasCapability is not defined here, so a fake must supply it before it can be
// created. ByName() and DrumNotes() keep their null defaults, which tells callers that neither
// optional way is offered.
class UnusedCommander : public DAWCommander {
 public:
  // The free function AddDrumNotes lands here too as long as DrumNotes() returns null, so a fake
  // for drum tools can catch their notes by overriding this one.
  Status AddNotes(Ctx ctx, int64_t track, int64_t clip, const Json& notes) override { return Unused(); }
  Result<Json> CreateAudioTrack(Ctx ctx, int64_t index, const std::string& name) override { return Unused(); }
  // EnsureClip ignores this failure when the fake denies `can_create_clips`. When the fake grants
  // it, the failure leads to an error or to a read through GetClips.
  Status CreateClip(Ctx ctx, int64_t track, int64_t clip, double length) override { return Unused(); }
  Result<Json> CreateMIDITrack(Ctx ctx, int64_t index, const std::string& name) override { return Unused(); }
  Status DeleteClip(Ctx ctx, int64_t track, int64_t clip) override { return Unused(); }
  Status DeleteTrack(Ctx ctx, int64_t track) override { return Unused(); }
  Status DuplicateTrack(Ctx ctx, int64_t track) override { return Unused(); }
  Status EnsureView(Ctx ctx, const std::string& view) override { return Unused(); }
  Result<Json> EvalPattern(Ctx ctx, const std::string& code) override { return Unused(); }
  Status FireClip(Ctx ctx, int64_t track, int64_t clip) override { return Unused(); }
  Result<Json> GetClipNotes(Ctx ctx, int64_t track, int64_t clip) override { return Unused(); }
  // A fake that tests joining a clip already in the slot has to override this along with a
  // refusing CreateClip, since EnsureClip reads the slot only after a refusal.
  Result<Json> GetClips(Ctx ctx, int64_t track) override { return Unused(); }
  Result<Json> GetDeviceParameters(Ctx ctx, int64_t track, int64_t device) override { return Unused(); }
  Result<Json> GetDevices(Ctx ctx, int64_t track) override { return Unused(); }
  Result<Json> GetMixerState(Ctx ctx, int64_t track) override { return Unused(); }
  Result<Json> GetPatterns(Ctx ctx) override { return Unused(); }
  Result<Json> GetSessionInfo(Ctx ctx) override { return Unused(); }
  // The same Error converts to this Result of a vector just as it does to a Status or a Result of
  // Json.
  Result<std::vector<bool>> GetStepGrid(Ctx ctx, int64_t channel, int64_t pattern) override { return Unused(); }
  Result<Json> GetTrack(Ctx ctx, int64_t track) override { return Unused(); }
  Result<Json> GetTracks(Ctx ctx) override { return Unused(); }
  Result<Json> GetViewState(Ctx ctx) override { return Unused(); }
  Result<Json> LoadBundledDrumKit(Ctx ctx, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override {
    return Unused();
  }
  Result<Json> LoadCustomDrumKit(Ctx ctx, int64_t track, const Json& kit) override { return Unused(); }
  Status LoadDevice(Ctx ctx, int64_t track, const std::string& uri) override { return Unused(); }
  Result<Json> ModifyPattern(Ctx ctx, const std::string& pattern_id, const std::string& transform) override {
    return Unused();
  }
  Status Redo(Ctx ctx) override { return Unused(); }
  Status RemoveNotes(Ctx ctx, int64_t track, int64_t clip, double from_time, double to_time) override {
    return Unused();
  }
  Result<Json> SearchBrowser(Ctx ctx, const std::string& query, const std::string& category) override {
    return Unused();
  }
  // RefuseUnhandledReply passes this error on unchanged, since it looks only inside replies that
  // succeeded.
  Result<Json> SendRawCommand(Ctx ctx, const std::string& command, const Json& params) override { return Unused(); }
  Status SetDeviceEnabled(Ctx ctx, int64_t track, int64_t device, bool on) override { return Unused(); }
  Status SetDeviceParameter(Ctx ctx, int64_t track, int64_t device, const std::string& name, double value) override {
    return Unused();
  }
  Status SetLoop(Ctx ctx, double start, double length, bool on) override { return Unused(); }
  Status SetMetronome(Ctx ctx, bool on) override { return Unused(); }
  Status SetSongPosition(Ctx ctx, double position) override { return Unused(); }
  Status SetStep(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, bool on) override { return Unused(); }
  Status SetStepParams(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, const Json& params) override {
    return Unused();
  }
  Status SetTempo(Ctx ctx, double bpm) override { return Unused(); }
  Status SetTrackColor(Ctx ctx, int64_t track, int64_t color) override { return Unused(); }
  Status SetTrackMute(Ctx ctx, int64_t track, bool muted) override { return Unused(); }
  Status SetTrackName(Ctx ctx, int64_t track, const std::string& name) override { return Unused(); }
  Status SetTrackPan(Ctx ctx, int64_t track, double pan) override { return Unused(); }
  Status SetTrackSolo(Ctx ctx, int64_t track, bool soloed) override { return Unused(); }
  Status SetTrackVolume(Ctx ctx, int64_t track, double level) override { return Unused(); }
  Status SetVizMode(Ctx ctx, const std::string& mode) override { return Unused(); }
  Status StartPlayback(Ctx ctx) override { return Unused(); }
  Status StopClip(Ctx ctx, int64_t track, int64_t clip) override { return Unused(); }
  Status StopPlayback(Ctx ctx) override { return Unused(); }
  Status Undo(Ctx ctx) override { return Unused(); }
  // A pure virtual operation added to DAWCommander needs an override in this class as well;
  // without one, each fake that does not define it stays abstract and no longer compiles where it
  // is created.
  Result<Json> VSTBridgeCommand(Ctx ctx, const std::string& address, const Json& params) override { return Unused(); }

 protected:
  // An override may record the call but must still return an Error, which becomes the result of
  // the operation. It is not told which operation was called, so a fake that needs the name has to
  // override that operation itself.
  virtual Error Unused() { return Error("not used here"); }
};

}  // namespace velarion::tools::testing
