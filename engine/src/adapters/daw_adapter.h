#pragma once
// The one interface through which the engine drives a DAW, and the plain records that
// cross it. Each record's JSON form (snake_case keys, some omitted when empty) is what
// tools see, so ToJson is binding.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "records/note.h"

namespace velarion::adapters {

// "midi", "audio", "return", "master" or "group".
using TrackType = std::string;

// In the records a DAW's reads fill, each figure is held as read: empty where the DAW did
// not report it (a track it just created, described only by its place; a reply that
// lacks the key), and the map then leaves it out rather than present a default as read.
// Figures the engine derives from what the DAW sent (a count of the slots it listed) are
// read figures too. Each has its own empty default, so a record built from its first
// fields leaves the rest unread.

struct Track {
  int64_t index = 0;
  std::string name;
  TrackType type;
  std::optional<int64_t> color = {};
  std::optional<bool> is_armed = {};
  std::optional<bool> is_muted = {};
  std::optional<bool> is_soloed = {};
  std::optional<double> volume = {};
  std::optional<double> pan = {};
  std::optional<int64_t> device_count = {};
  std::optional<int64_t> clip_count = {};
  Json ToJson() const;
};

struct Clip {
  int64_t index = 0;
  std::string name;
  double length = 0;
  bool is_playing = false;
  bool is_recording = false;
  bool is_looping = false;
  int64_t color = 0;
  bool has_notes = false;
  // Map keys of the figures the DAW did not report: the map leaves them out rather than
  // present a default as read.
  std::vector<std::string> unread = {};
  Json ToJson() const;
};

using records::Note;

struct Device {
  int64_t index = 0;
  std::string name;
  std::string type;
  std::optional<bool> enabled = {};
  std::string class_name;
  std::optional<int64_t> parameter_count = {};
  Json ToJson() const;
};

struct DeviceParameter {
  int64_t index = 0;
  std::string name;
  std::optional<double> value = {};
  std::optional<double> min_value = {};
  std::optional<double> max_value = {};
  std::string display_value;  // left out when empty
  std::optional<bool> is_quantized = {};
  Json ToJson() const;
};

struct MixerState {
  std::optional<double> volume = {};
  std::optional<double> pan = {};
  std::optional<bool> is_muted = {};
  std::optional<bool> is_soloed = {};
  std::optional<std::vector<double>> sends = {};
  std::optional<double> peak_left = {};
  std::optional<double> peak_right = {};
  Json ToJson() const;
};

struct BrowserItem {
  std::string name;
  std::string uri;
  std::string category;
  std::string type;
  bool is_device = false;
  bool is_loadable = false;
  int64_t file_id = 0;
  Json ToJson() const;
};

struct SessionInfo {
  std::optional<double> tempo = {};
  std::optional<int64_t> time_sig_num = {};
  std::optional<int64_t> time_sig_den = {};
  std::optional<bool> is_playing = {};
  std::optional<bool> is_recording = {};
  std::optional<double> song_time = {};
  std::optional<double> loop_start = {};
  std::optional<double> loop_length = {};
  std::optional<bool> loop_enabled = {};
  std::optional<int64_t> track_count = {};
  std::optional<int64_t> scene_count = {};
  std::optional<bool> metronome_enabled = {};
  std::string daw_name;
  std::string daw_version;
  Json ToJson() const;
};

struct DAWCapabilities {
  std::string daw_name;
  std::string daw_version;
  bool can_create_tracks = false;
  bool can_delete_tracks = false;
  bool can_write_notes = false;
  bool can_edit_notes = false;
  bool can_load_devices = false;
  bool can_edit_audio_clips = false;
  bool can_write_automation = false;
  bool can_edit_arrangement = false;
  bool has_session_view = false;
  bool has_return_tracks = false;
  bool has_device_racks = false;
  bool has_scenes = false;
  bool has_step_sequencer = false;
  bool has_vst_bridge = false;
  bool supports_udp_realtime = false;
  bool supports_osc = false;
  int64_t max_realtime_rate_hz = 0;
  std::optional<std::map<std::string, bool>> supported_categories;  // absent encodes as null
  Json ToJson() const;

  // The answer for one capability name: a flag key, "has_drum_rack" (device racks),
  // "can_audio_to_midi" (audio-clip editing), "can_create_clips" and "sets_loop_region" (as
  // tracks), else a category of the map. The forced VST bridge is the command surface's
  // business and not handled here.
  bool Has(const std::string& name) const;
};

// A figure of a DAW's reply as read: empty where `reply` lacks `key`, or holds null or a
// value of another kind there.
std::optional<double> ReadNumber(const Json& reply, std::string_view key);
std::optional<int64_t> ReadInt(const Json& reply, std::string_view key);
std::optional<bool> ReadBool(const Json& reply, std::string_view key);

// Adds to `unread` the map key of each {reply key, map key} pair whose reply key `reply`
// lacks or holds as null.
void NoteUnread(const Json& reply, std::initializer_list<std::pair<const char*, const char*>> keys,
                std::vector<std::string>& unread);

// A category map with every given name set to true.
std::map<std::string, bool> Categories(std::initializer_list<const char*> names);

// Optional trailing arguments of EnsureView.
struct ViewTarget {
  std::optional<int64_t> track;
  std::optional<int64_t> clip;
  std::optional<int64_t> device;
};

class DAWAdapter {
 public:
  virtual ~DAWAdapter() = default;

  virtual Status AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) = 0;
  virtual Status Connect(const ContextPtr& ctx) = 0;
  virtual Result<Track> CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) = 0;
  virtual Result<Clip> CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) = 0;
  virtual Result<Track> CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) = 0;
  virtual Status DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) = 0;
  virtual Status DeleteTrack(const ContextPtr& ctx, int64_t track) = 0;
  virtual Status Disconnect(const ContextPtr& ctx) = 0;
  virtual Result<Json> EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) = 0;
  virtual Status FireClip(const ContextPtr& ctx, int64_t track, int64_t clip) = 0;
  virtual DAWCapabilities GetCapabilities() = 0;
  virtual Result<std::vector<Note>> GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) = 0;
  virtual Result<std::vector<Clip>> GetClips(const ContextPtr& ctx, int64_t track) = 0;
  virtual Result<std::vector<DeviceParameter>> GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                                   int64_t device) = 0;
  virtual Result<std::vector<Device>> GetDevices(const ContextPtr& ctx, int64_t track) = 0;
  virtual Result<MixerState> GetMixerState(const ContextPtr& ctx, int64_t track) = 0;
  virtual Result<SessionInfo> GetSessionInfo(const ContextPtr& ctx) = 0;
  virtual Result<double> GetSongPosition(const ContextPtr& ctx) = 0;
  virtual Result<Track> GetTrack(const ContextPtr& ctx, int64_t track) = 0;
  virtual Result<std::vector<Track>> GetTracks(const ContextPtr& ctx) = 0;
  virtual Result<Json> GetViewState(const ContextPtr& ctx) = 0;
  virtual Result<bool> IsConnected(const ContextPtr& ctx) = 0;
  virtual Status LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) = 0;
  virtual Status Redo(const ContextPtr& ctx) = 0;
  virtual Status RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                             int64_t from_pitch, int64_t to_pitch) = 0;
  virtual Result<std::vector<BrowserItem>> SearchBrowser(const ContextPtr& ctx, const std::string& query,
                                                         const std::string& category) = 0;
  // `params` may be null (absent); `timeout_seconds` absent means the adapter's default.
  virtual Result<Json> SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                      std::optional<double> timeout_seconds) = 0;
  virtual Status SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) = 0;
  virtual Status SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                                    double value) = 0;
  virtual Status SetLoop(const ContextPtr& ctx, double start, double length, bool on) = 0;
  virtual Status SetSongPosition(const ContextPtr& ctx, double position) = 0;
  virtual Status SetTempo(const ContextPtr& ctx, double bpm) = 0;
  virtual Status SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) = 0;
  virtual Status SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) = 0;
  virtual Status SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) = 0;
  virtual Status SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) = 0;
  virtual Status SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) = 0;
  virtual Status SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) = 0;
  virtual Status SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) = 0;
  virtual Status StartPlayback(const ContextPtr& ctx) = 0;
  virtual Status StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) = 0;
  virtual Status StopPlayback(const ContextPtr& ctx) = 0;
  virtual Status Undo(const ContextPtr& ctx) = 0;
};

// Optional extras that some adapters carry; callers find them with dynamic_cast.

class ByNameLoader {
 public:
  virtual ~ByNameLoader() = default;
  virtual Status LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name) = 0;
};

// Writes notes that are drum hits (a drum grid, a drum generator). Adapters whose tracks
// turn any pitch into sound through their instrument do not need it; the others play
// these as drums instead of pitched tones.
class DrumNoteWriter {
 public:
  virtual ~DrumNoteWriter() = default;
  virtual Status AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) = 0;
  // The track was made as a drum track: every note later written to it is a drum hit.
  virtual void MarkDrumTrack(int64_t track) {}
};

class VSTCommander {
 public:
  virtual ~VSTCommander() = default;
  // `timeout` zero means the bridge's default.
  virtual Result<Json> VSTBridgeCommand(const ContextPtr& ctx, const std::string& address, const Json& params,
                                        Clock::duration timeout) = 0;
};

class DrumKitLoader {
 public:
  virtual ~DrumKitLoader() = default;
  virtual Result<Json> LoadBundledDrumKit(const ContextPtr& ctx, int64_t track, const std::vector<std::string>& sounds,
                                          const std::string& kit) = 0;
};

class CustomDrumLoader {
 public:
  virtual ~CustomDrumLoader() = default;
  virtual Result<Json> LoadCustomDrumKit(const ContextPtr& ctx, int64_t track, const Json& kit) = 0;
};

// An adapter that probes for optional parts of the DAW (a bridge device) after Connect
// returns. Waiting returns once no probe is running; each probe is bounded by its own
// time-out.
class BackgroundProbe {
 public:
  virtual ~BackgroundProbe() = default;
  virtual void WaitForProbes() = 0;
};

// Sends one message map to every connected interface client.
using BroadcastFunc = std::function<Status(const ContextPtr& ctx, const Json& message)>;

class BroadcastSetter {
 public:
  virtual ~BroadcastSetter() = default;
  virtual void SetBroadcast(BroadcastFunc fn) = 0;
};

}  // namespace velarion::adapters
