#pragma once
// The REAPER adapter: drives REAPER through its extension over the TCP link, and turns a
// track into a drum instrument from the kits the engine carries or from the user's own
// samples (one ReaSamplOmatic5000 per sound).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/daw_adapter.h"
#include "adapters/reaper/reaper_link.h"
#include "common/log.h"

namespace velarion::adapters::reaper {

inline constexpr int64_t kDefaultPort = 9877;

// REAPER's volume is a linear gain; the engine's levels run from 0 to 1 on the curve the
// volume tools describe: 0 silent, 0.5 -6 dB, 0.72 -3 dB, 0.85 unity (0 dB), 1.0 +6 dB,
// the dB straight between those points and the gain linear below 0.5. Both directions
// use the one curve, so writing back a level read changes nothing.
inline constexpr double kUnityLevel = 0.85;
double LevelFromGain(double gain);   // 0 for no gain; above +6 dB reads as 1
double GainFromLevel(double level);  // 0 for levels of 0 and below; above 1 as 1 (+6 dB)

struct AdapterOptions {
  LinkTimeouts timeouts;
  // Where the built-in kits' samples are written; empty means ~/.velarion/drums.
  std::string drum_folder;
  std::shared_ptr<log::Logger> link_logger;     // default: component "reaper.tcp"
  std::shared_ptr<log::Logger> adapter_logger;  // default: component "reaper.adapter"
};

class Adapter final : public DAWAdapter, public DrumKitLoader, public CustomDrumLoader {
 public:
  // An unconnected adapter for the extension at host:port (port 0 means 9877).
  Adapter(std::string host, int64_t port, AdapterOptions options = {});

  ReaperLink& link() { return tcp_; }

  // Loads `sounds` of a built-in kit ("808", "lofi", "boombap"; empty means "808") onto
  // `track`, one sampler per sound. Sounds the kit lacks are skipped. Result:
  // {"status":"ok","loaded":[{"sound","note","fx_index"}...],
  //  "message":"Loaded N drum sounds onto track T"}.
  Result<Json> LoadBundledDrumKit(const ContextPtr& ctx, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override;
  // Loads the user's samples, an object from sound name to file path. Only existing
  // regular files with an audio extension are sent to REAPER. Result as above, entries
  // with "path", message "Loaded N custom drum samples onto track T".
  Result<Json> LoadCustomDrumKit(const ContextPtr& ctx, int64_t track, const Json& kit) override;

  Status AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) override;
  Status Connect(const ContextPtr& ctx) override;
  Result<Track> CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Result<Clip> CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) override;
  Result<Track> CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Status DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status DeleteTrack(const ContextPtr& ctx, int64_t track) override;
  Status Disconnect(const ContextPtr& ctx) override;
  Result<Json> EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) override;
  Status FireClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  DAWCapabilities GetCapabilities() override;
  Result<std::vector<Note>> GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Result<std::vector<Clip>> GetClips(const ContextPtr& ctx, int64_t track) override;
  Result<std::vector<DeviceParameter>> GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                           int64_t device) override;
  Result<std::vector<Device>> GetDevices(const ContextPtr& ctx, int64_t track) override;
  Result<MixerState> GetMixerState(const ContextPtr& ctx, int64_t track) override;
  Result<SessionInfo> GetSessionInfo(const ContextPtr& ctx) override;
  Result<double> GetSongPosition(const ContextPtr& ctx) override;
  Result<Track> GetTrack(const ContextPtr& ctx, int64_t track) override;
  Result<std::vector<Track>> GetTracks(const ContextPtr& ctx) override;
  Result<Json> GetViewState(const ContextPtr& ctx) override;
  Result<bool> IsConnected(const ContextPtr& ctx) override;
  Status LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) override;
  Status Redo(const ContextPtr& ctx) override;
  Status RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                     int64_t from_pitch, int64_t to_pitch) override;
  Result<std::vector<BrowserItem>> SearchBrowser(const ContextPtr& ctx, const std::string& query,
                                                 const std::string& category) override;
  Result<Json> SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                              std::optional<double> timeout_seconds) override;
  Status SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) override;
  Status SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                            double value) override;
  Status SetLoop(const ContextPtr& ctx, double start, double length, bool on) override;
  Status SetSongPosition(const ContextPtr& ctx, double position) override;
  Status SetTempo(const ContextPtr& ctx, double bpm) override;
  Status SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) override;
  Status SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) override;
  Status SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) override;
  Status SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) override;
  Status SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) override;
  Status SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) override;
  Status SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) override;
  Status StartPlayback(const ContextPtr& ctx) override;
  Status StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status StopPlayback(const ContextPtr& ctx) override;
  Status Undo(const ContextPtr& ctx) override;

 private:
  Status Send(const ContextPtr& ctx, const std::string& command, const Json& params);
  Status Action(const ContextPtr& ctx, int64_t id);
  Result<Track> CreateTrack(const ContextPtr& ctx, int64_t index, const std::string& name, const char* type);
  // One sampler on `track` playing `path` on `note` alone; returns its place in the chain.
  Result<int64_t> LoadSampler(const ContextPtr& ctx, int64_t track, const std::string& sound, const std::string& path,
                              int note);

  ReaperLink tcp_;
  std::string drum_folder_;
  std::shared_ptr<log::Logger> logger_;
  mutable std::mutex caps_mu_;
  DAWCapabilities caps_;  // empty until the first successful Connect
};

// The adapter that start-up and "switch_daw" create.
std::unique_ptr<Adapter> NewAdapter(const std::string& host, int64_t port);

}  // namespace velarion::adapters::reaper
