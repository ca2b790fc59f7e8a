#pragma once
// The Ableton Live adapter: each operation becomes one or a few commands to the Live
// Remote Script over the TCP link, with fixed defaults for whatever a reply lacks.
// Browser searches use Live's own browser database when one is found on disk, loading
// has a browser-path fallback for misrouted samples, and the Max for Live VST bridge is
// probed at connect time and set up on first use otherwise.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "adapters/ableton/remote_script_link.h"
#include "adapters/ableton/vst_bridge.h"
#include "adapters/daw_adapter.h"
#include "browserdb/db.h"
#include "common/log.h"

namespace velarion::adapters::ableton {

// Construction knobs. The defaults are the production values; tests shorten the waits,
// move the bridge to free ports and point the browser database at a fixture folder.
struct AdapterOptions {
  std::shared_ptr<log::Logger> logger;  // base logger; the process default when null
  LinkOptions link;
  BridgePorts bridge_ports;
  Clock::duration probe_timeout = std::chrono::seconds(2);
  // Connect returns once the Remote Script's link is up, and the bridge device's probe
  // answers later on a task of its own (its capabilities appear when it does): engine
  // start-up serves without waiting out a device that is not there.
  bool probe_bridge_in_background = false;
  // The folder standing for %LOCALAPPDATA%; nullopt looks it up in the environment.
  std::optional<std::string> browser_data_folder;
};

class Adapter final : public DAWAdapter, public ByNameLoader, public VSTCommander, public BackgroundProbe {
 public:
  // Returns once the bridge device's probe (at most its probe_timeout) has ended.
  void WaitForProbes() override { JoinProbe(); }
  // Makes the link (unconnected) and opens the browser database when there is one.
  Adapter(std::string host, int64_t port, AdapterOptions options = {});
  ~Adapter() override;

  Status AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) override;
  Status Connect(const ContextPtr& ctx) override;
  Result<Track> CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Result<Clip> CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) override;
  Result<Track> CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) override;
  Status DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status DeleteTrack(const ContextPtr& ctx, int64_t track) override;
  Status Disconnect(const ContextPtr& ctx) override;
  // The map holds "context" (the hint as given) and "changes" (a list of texts).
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
  // The song position of GetSessionInfo.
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
  // "set_track_send" with "track_index", "send_index" and "value".
  Status SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) override;
  Status SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) override;
  Status SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) override;
  Status StartPlayback(const ContextPtr& ctx) override;
  Status StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) override;
  Status StopPlayback(const ContextPtr& ctx) override;
  Status Undo(const ContextPtr& ctx) override;

  // Searches the Remote Script's browser for `name` (without a preset or set file
  // extension) and loads the first loadable hit that Live accepts.
  Status LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name) override;

  // One request to the Max for Live VST bridge, setting the bridge up first when no
  // answering one is held. `timeout` zero waits the bridge's default of 10 s.
  Result<Json> VSTBridgeCommand(const ContextPtr& ctx, const std::string& address, const Json& params,
                                Clock::duration timeout) override;

  // The link's address, for logs and tests.
  const std::string& LinkAddress() const { return tcp_.address(); }
  // Whether a browser database handle is held.
  bool HasBrowserDB();

 private:
  Result<Json> Send(const ContextPtr& ctx, const std::string& command, const Json& params,
                    Clock::duration read_timeout = Clock::duration::zero(),
                    const net::ReplyShape& shape = net::ReplyShape::Any());
  Status Run(const ContextPtr& ctx, const std::string& command, const Json& params);
  Result<Json> TrackInfo(const ContextPtr& ctx, int64_t track);
  Result<Track> CreateTrack(const ContextPtr& ctx, const char* command, const char* type, int64_t index,
                            const std::string& name);
  // Pings `bridge`; true when the device answered with something other than null.
  Status Ping(const ContextPtr& ctx, VSTBridge& bridge);
  // Probes the bridge device (binding its port when no bridge is held); true when it answered.
  bool ProbeBridge(const ContextPtr& ctx);
  void SetCapabilities(bool bridge_answered);
  // Waits for a background probe still running.
  void JoinProbe();
  std::shared_ptr<browserdb::DB> BrowserDB();

  const AdapterOptions options_;
  std::shared_ptr<log::Logger> base_logger_;
  std::shared_ptr<log::Logger> logger_;
  RemoteScriptLink tcp_;

  // Serialises bridge set-up (the probe in Connect, the first VSTBridgeCommand) so two
  // tasks never bind twice. Taken before state_mu_, never after it.
  std::mutex bridge_setup_mu_;
  // Guards the fields below; held only for reads and writes, never across I/O, so that
  // GetCapabilities always answers from memory.
  std::mutex state_mu_;
  std::shared_ptr<VSTBridge> vst_bridge_;
  bool bridge_answered_ = false;  // the held bridge's last probe got an answer
  DAWCapabilities caps_;
  std::shared_ptr<browserdb::DB> browser_db_;

  // The background probe, and a context that ends it when the adapter goes.
  std::mutex probe_mu_;
  std::thread probe_thread_;
  ContextPtr probe_ctx_;
  CancelFunc cancel_probe_;
};

// The adapter for engine start-up: the Remote Script at host:port (port 0 means 9877).
std::unique_ptr<Adapter> NewAdapter(const std::string& host, int64_t port);

}  // namespace velarion::adapters::ableton
