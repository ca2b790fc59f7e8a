#pragma once
// The DAW adapter for FL Studio. It keeps two links: the controller script (SysEx over a
// loopback MIDI port pair), which reads and changes the project, and the bridge plug-in
// (JSON lines over TCP), the only way to write notes. FL Studio's channels are the
// adapter's tracks, its patterns the clips, a channel's generator its one device, and a
// mixer insert is addressed by the same integer as a track.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/daw_adapter.h"
#include "adapters/flstudio/commands.h"
#include "adapters/flstudio/midi_connection.h"
#include "adapters/flstudio/plugin_link.h"
#include "adapters/flstudio/script_connection.h"
#include "common/log.h"

namespace velarion::adapters::flstudio {

// Where the bridge plug-in listens. Start-up passes the DAW host and kPluginPort; tests
// pass a port of their own.
struct TCPOptions {
  std::string host;
  int port = 0;  // 0: kPluginPort
  PluginLinkOptions link;
};

// A note write is sent as lists of at most this many notes and bytes of JSON each, so
// every request line stays well under the plug-in's 256 KiB line limit.
inline constexpr size_t kMaxNotesPerBatch = 2000;
inline constexpr size_t kMaxNoteBatchBytes = 192 * 1024;
// The `notes` lists of a write, in order; one empty list for no notes.
std::vector<Json> NoteBatches(const std::vector<Note>& notes);

class Adapter final : public DAWAdapter {
 public:
  // Without `plugin` (or with an empty host) the adapter has no plug-in link and cannot
  // write notes.
  explicit Adapter(std::shared_ptr<Connection> script, std::optional<TCPOptions> plugin = std::nullopt,
                   ScriptOptions script_options = {}, std::shared_ptr<log::Logger> logger = nullptr);
  ~Adapter() override;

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

  // Select a channel in the Channel Rack, or a pattern.
  Status SelectChannel(const ContextPtr& ctx, int64_t index);
  Status SelectPattern(const ContextPtr& ctx, int64_t index);

 private:
  // Routes one command: plug-in commands to the plug-in link (refused when it is down),
  // everything else to the script, each with the command's own time-out.
  Result<Json> Send(const ContextPtr& ctx, const std::string& command, const Json& params = nullptr);
  Status SendIgnoringReply(const ContextPtr& ctx, const std::string& command, const Json& params = nullptr);
  // Whether the plug-in link is up, connecting it first when it is not.
  bool PluginUp(const ContextPtr& ctx);
  // How often the connection check tries a plug-in link that is down, and how long a try
  // may take (the note-writing calls try each time they need it).
  static constexpr Clock::duration kPluginRetryEvery = std::chrono::seconds(1);
  static constexpr Clock::duration kPluginRetryDial = std::chrono::milliseconds(500);
  Result<Json> Channels(const ContextPtr& ctx);

  ScriptConnection script_;
  std::unique_ptr<PluginLink> tcp_;
  const std::shared_ptr<log::Logger> logger_;
  const std::string fl_version_;  // the DAW version when the script reports none

  mutable std::mutex mu_;  // guards the connection outcome below
  std::optional<DAWCapabilities> caps_;
  bool tcp_available_ = false;
  Clock::time_point last_plugin_try_{};
};

// Start-up's constructor: the script link over `script`, and the plug-in link at
// `plugin` when given with a host.
std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Connection> script, std::optional<TCPOptions> plugin);

}  // namespace velarion::adapters::flstudio
