#pragma once
// The command surface over one DAW adapter: records become JSON maps with every number a
// double, a few operations go out as raw link commands, and the optional extras answer
// with a fixed refusal on adapters that lack them.

#include <atomic>
#include <memory>

#include "adapters/daw_adapter.h"
#include "tools/tool.h"

namespace velarion::session {

class Commander : public tools::DAWCommander, public tools::ByNameLoader, public tools::DrumNoteWriter {
 public:
  explicit Commander(std::shared_ptr<adapters::DAWAdapter> adapter) : adapter_(std::move(adapter)) {}

  // When set, "has_vst_bridge" answers true whatever the adapter says.
  void SetForceVSTBridge(bool on) { force_vst_bridge_ = on; }
  bool ForceVSTBridge() const { return force_vst_bridge_; }
  const std::shared_ptr<adapters::DAWAdapter>& adapter() const { return adapter_; }

  tools::ByNameLoader* ByName() override { return this; }
  tools::DrumNoteWriter* DrumNotes() override { return this; }

  Status AddNotes(Ctx ctx, int64_t track, int64_t clip, const Json& notes) override;
  Result<Json> CreateAudioTrack(Ctx ctx, int64_t index, const std::string& name) override;
  Status CreateClip(Ctx ctx, int64_t track, int64_t clip, double length) override;
  Result<Json> CreateMIDITrack(Ctx ctx, int64_t index, const std::string& name) override;
  Status DeleteClip(Ctx ctx, int64_t track, int64_t clip) override;
  Status DeleteTrack(Ctx ctx, int64_t track) override;
  Status DuplicateTrack(Ctx ctx, int64_t track) override;
  Status EnsureView(Ctx ctx, const std::string& view) override;
  Result<Json> EvalPattern(Ctx ctx, const std::string& code) override;
  Status FireClip(Ctx ctx, int64_t track, int64_t clip) override;
  Result<Json> GetClipNotes(Ctx ctx, int64_t track, int64_t clip) override;
  Result<Json> GetClips(Ctx ctx, int64_t track) override;
  Result<Json> GetDeviceParameters(Ctx ctx, int64_t track, int64_t device) override;
  Result<Json> GetDevices(Ctx ctx, int64_t track) override;
  Result<Json> GetMixerState(Ctx ctx, int64_t track) override;
  Result<Json> GetPatterns(Ctx ctx) override;
  Result<Json> GetSessionInfo(Ctx ctx) override;
  Result<std::vector<bool>> GetStepGrid(Ctx ctx, int64_t channel, int64_t pattern) override;
  Result<Json> GetTrack(Ctx ctx, int64_t track) override;
  Result<Json> GetTracks(Ctx ctx) override;
  Result<Json> GetViewState(Ctx ctx) override;
  bool HasCapability(const std::string& name) const override;
  Result<Json> LoadBundledDrumKit(Ctx ctx, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override;
  Result<Json> LoadCustomDrumKit(Ctx ctx, int64_t track, const Json& kit) override;
  Status LoadDevice(Ctx ctx, int64_t track, const std::string& uri) override;
  Result<Json> ModifyPattern(Ctx ctx, const std::string& pattern_id, const std::string& transform) override;
  Status Redo(Ctx ctx) override;
  Status RemoveNotes(Ctx ctx, int64_t track, int64_t clip, double from_time, double to_time) override;
  Result<Json> SearchBrowser(Ctx ctx, const std::string& query, const std::string& category) override;
  Result<Json> SendRawCommand(Ctx ctx, const std::string& command, const Json& params) override;
  Status SetDeviceEnabled(Ctx ctx, int64_t track, int64_t device, bool on) override;
  Status SetDeviceParameter(Ctx ctx, int64_t track, int64_t device, const std::string& name, double value) override;
  Status SetLoop(Ctx ctx, double start, double length, bool on) override;
  Status SetMetronome(Ctx ctx, bool on) override;
  Status SetSongPosition(Ctx ctx, double position) override;
  Status SetStep(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, bool on) override;
  Status SetStepParams(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, const Json& params) override;
  Status SetTempo(Ctx ctx, double bpm) override;
  Status SetTrackColor(Ctx ctx, int64_t track, int64_t color) override;
  Status SetTrackMute(Ctx ctx, int64_t track, bool muted) override;
  Status SetTrackName(Ctx ctx, int64_t track, const std::string& name) override;
  Status SetTrackPan(Ctx ctx, int64_t track, double pan) override;
  Status SetTrackSolo(Ctx ctx, int64_t track, bool soloed) override;
  Status SetTrackVolume(Ctx ctx, int64_t track, double level) override;
  Status SetVizMode(Ctx ctx, const std::string& mode) override;
  Status StartPlayback(Ctx ctx) override;
  Status StopClip(Ctx ctx, int64_t track, int64_t clip) override;
  Status StopPlayback(Ctx ctx) override;
  Status Undo(Ctx ctx) override;
  Result<Json> VSTBridgeCommand(Ctx ctx, const std::string& address, const Json& params) override;
  Status LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name) override;
  Status AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const Json& notes) override;
  void MarkDrumTrack(int64_t track) override;

 private:
  Result<Json> Raw(Ctx ctx, const std::string& command, const Json& params);

  std::shared_ptr<adapters::DAWAdapter> adapter_;
  std::atomic<bool> force_vst_bridge_{false};
};

// A record's JSON form as a fresh map, with every number turned into a double. A record
// holding a number that JSON cannot carry (NaN, an infinity) is refused.
Result<Json> RecordToMap(const Json& record_json);
// The map form of a list of records; the first record refused ends the list.
template <typename T>
Result<Json> RecordsToMaps(const std::vector<T>& records) {
  Json out = Json::array();
  for (const auto& r : records) {
    auto map = RecordToMap(r.ToJson());
    if (!map.ok()) return map.error();
    out.push_back(std::move(*map));
  }
  return out;
}

// A note map to a record: pitch and velocity truncated toward zero, unusable entries 0.
adapters::Note NoteFromMap(const Json& map);

}  // namespace velarion::session
