#include "adapters/reaper/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

#include "adapters/capabilities.h"
#include "common/text.h"

namespace velarion::adapters::reaper {
namespace {

// REAPER's own command ids for the actions the adapter runs.
constexpr int64_t kActionPlay = 1007;
constexpr int64_t kActionStop = 1016;
constexpr int64_t kActionUndo = 40029;
constexpr int64_t kActionRedo = 40030;

constexpr const char* kDawName = "REAPER";

// Reads one list of the reply. Anything that is not an array is an empty list, and
// elements that are not objects are skipped: the extension's replies are trusted for
// shape only as far as the engine can check them.
template <typename T, typename Fill>
std::vector<T> ReadList(const Json& reply, const char* key, Fill fill) {
  std::vector<T> out;
  const Json* list = Find(reply, key);
  if (!list || !list->is_array()) return out;
  for (const Json& e : *list) {
    if (!e.is_object()) continue;
    out.push_back(fill(e));
  }
  return out;
}

Track ReadTrack(const Json& e) {
  Track t;
  t.type = "midi";
  t.index = GetInt(e, "index");
  t.name = GetString(e, "name");
  if (auto v = ReadNumber(e, "volume")) t.volume = LevelFromGain(*v);
  t.pan = ReadNumber(e, "pan");
  t.is_armed = ReadBool(e, "is_armed");
  t.is_muted = ReadBool(e, "is_muted");
  t.is_soloed = ReadBool(e, "is_soloed");
  t.device_count = ReadInt(e, "device_count");
  t.clip_count = ReadInt(e, "clip_count");
  if (GetNumber(e, "folder_depth") > 0) t.type = "group";
  t.color = ReadInt(e, "color");
  return t;
}

Clip ReadClip(const Json& e) {
  Clip c;
  c.index = GetInt(e, "index");
  c.name = GetString(e, "name");
  c.length = GetNumber(e, "length");
  c.is_playing = GetBool(e, "is_playing");
  c.is_recording = GetBool(e, "is_recording");
  c.is_looping = GetBool(e, "is_looping");
  c.color = GetInt(e, "color");
  c.has_notes = GetBool(e, "has_notes");
  // What the extension's reply lacks is left out.
  NoteUnread(e,
             {{"length", "length"},
              {"is_playing", "is_playing"},
              {"is_recording", "is_recording"},
              {"is_looping", "is_looping"},
              {"color", "color"},
              {"has_notes", "has_notes"}},
             c.unread);
  return c;
}

Note ReadNote(const Json& e) {
  Note n;
  n.pitch = GetInt(e, "pitch");
  n.start_time = GetNumber(e, "start_time");
  n.duration = GetNumber(e, "duration");
  n.velocity = GetInt(e, "velocity");
  n.mute = GetBool(e, "mute");
  return n;
}

Device ReadDevice(const Json& e) {
  Device d;
  d.index = GetInt(e, "index");
  d.name = GetString(e, "name");
  d.class_name = d.name;
  d.type = GetString(e, "type");
  d.enabled = ReadBool(e, "enabled");
  d.parameter_count = ReadInt(e, "parameter_count");
  return d;
}

DeviceParameter ReadParameter(const Json& e) {
  DeviceParameter p;
  p.index = GetInt(e, "index");
  p.name = GetString(e, "name");
  // The extension gives no range: none is given as read.
  if (const Json* v = Find(e, "value"); v && v->is_number()) {
    p.value = v->get<double>();
    p.display_value = fmt::format("{:.3f}", *p.value);
  }
  return p;
}

}  // namespace

namespace {

// The fader curve the volume tools describe to the model: level -> dB at its points, the
// dB straight between them. Below the first point the gain falls linearly to silence at 0.
struct LevelPoint {
  double level;
  double db;
};
// "-6 dB" and "+6 dB" are a half and a double of the gain, "-3 dB" half the power.
constexpr double kDoubleDb = 6.020599913279624;  // 20 log10(2)
constexpr LevelPoint kLevelCurve[] = {{0.5, -kDoubleDb}, {0.72, -kDoubleDb / 2}, {kUnityLevel, 0}, {1.0, kDoubleDb}};

double DbFromGain(double gain) { return 20 * std::log10(gain); }
double GainFromDb(double db) { return std::pow(10.0, db / 20); }

}  // namespace

double LevelFromGain(double gain) {
  if (!(gain > 0)) return 0;
  const double db = DbFromGain(gain);
  const LevelPoint& first = kLevelCurve[0];
  if (db <= first.db) return first.level * gain / GainFromDb(first.db);
  for (size_t i = 1; i < std::size(kLevelCurve); ++i) {
    const LevelPoint& a = kLevelCurve[i - 1];
    const LevelPoint& b = kLevelCurve[i];
    if (db <= b.db) return a.level + (b.level - a.level) * (db - a.db) / (b.db - a.db);
  }
  return 1.0;  // louder than the top of the curve reads as its top
}

double GainFromLevel(double level) {
  if (!(level > 0)) return 0;
  if (level >= 1.0) return 2.0;  // the top of the range, +6 dB, exactly
  const LevelPoint& first = kLevelCurve[0];
  if (level <= first.level) return GainFromDb(first.db) * level / first.level;
  for (size_t i = 1; i < std::size(kLevelCurve); ++i) {
    const LevelPoint& a = kLevelCurve[i - 1];
    const LevelPoint& b = kLevelCurve[i];
    if (level <= b.level) return GainFromDb(a.db + (b.db - a.db) * (level - a.level) / (b.level - a.level));
  }
  return GainFromDb(kLevelCurve[std::size(kLevelCurve) - 1].db);
}

Adapter::Adapter(std::string host, int64_t port, AdapterOptions options)
    : tcp_(std::move(host), port == 0 ? kDefaultPort : port, options.timeouts, std::move(options.link_logger)),
      drum_folder_(std::move(options.drum_folder)),
      logger_(options.adapter_logger ? std::move(options.adapter_logger) : log::Component("reaper.adapter")) {}

std::unique_ptr<Adapter> NewAdapter(const std::string& host, int64_t port) {
  return std::make_unique<Adapter>(host, port);
}

Status Adapter::Send(const ContextPtr& ctx, const std::string& command, const Json& params) {
  return tcp_.SendCommand(ctx, command, params, AcknowledgementReply()).status();
}

Status Adapter::Action(const ContextPtr& ctx, int64_t id) { return Send(ctx, "action", {{"id", id}}); }

// --- Connection ---

Status Adapter::Connect(const ContextPtr& ctx) {
  if (auto st = tcp_.Connect(ctx); !st.ok()) return st;
  DAWCapabilities caps = ReaperCapabilities();
  // The version is a nicety: a link that cannot answer yet still counts as connected.
  if (auto info = tcp_.SendCommand(ctx, "get_session_info", Json(), SessionReply()); info.ok()) {
    if (std::string v = GetString(*info, "daw_version"); !v.empty()) caps.daw_version = v;
  }
  std::lock_guard lock(caps_mu_);
  caps_ = std::move(caps);
  return Status::Ok();
}

Status Adapter::Disconnect(const ContextPtr&) {
  tcp_.Disconnect();
  return Status::Ok();
}

Result<bool> Adapter::IsConnected(const ContextPtr&) { return tcp_.IsConnected(); }

DAWCapabilities Adapter::GetCapabilities() {
  std::lock_guard lock(caps_mu_);
  if (!caps_.daw_name.empty()) return caps_;
  return ReaperCapabilities();
}

// --- Transport ---

Result<SessionInfo> Adapter::GetSessionInfo(const ContextPtr& ctx) {
  auto reply = tcp_.SendCommand(ctx, "get_session_info", Json(), SessionReply());
  if (!reply.ok()) return reply.error();
  SessionInfo s;
  s.daw_name = kDawName;
  // The extension reports neither the time signature nor the loop's region, and REAPER
  // has no scenes: they stay unread.
  s.tempo = ReadNumber(*reply, "tempo");
  s.is_playing = ReadBool(*reply, "is_playing");
  s.is_recording = ReadBool(*reply, "is_recording");
  s.loop_enabled = ReadBool(*reply, "loop_enabled");
  s.track_count = ReadInt(*reply, "track_count");
  s.daw_version = GetString(*reply, "daw_version");
  // The extension reports the play cursor in seconds; the engine counts in beats.
  if (auto cursor = ReadNumber(*reply, "cursor_position"); cursor && s.tempo && *s.tempo > 0) {
    s.song_time = *cursor * *s.tempo / 60;
  }
  s.metronome_enabled = ReadBool(*reply, "metronome_enabled");
  return s;
}

Result<double> Adapter::GetSongPosition(const ContextPtr& ctx) {
  auto info = GetSessionInfo(ctx);
  if (!info.ok()) return info.error();
  if (!info->song_time) return Errorf("REAPER's reply to {} gave no play cursor", Quote("get_session_info"));
  return *info->song_time;
}

Status Adapter::SetTempo(const ContextPtr& ctx, double bpm) { return Send(ctx, "set_tempo", {{"bpm", bpm}}); }
Status Adapter::StartPlayback(const ContextPtr& ctx) { return Action(ctx, kActionPlay); }
Status Adapter::StopPlayback(const ContextPtr& ctx) { return Action(ctx, kActionStop); }
Status Adapter::Undo(const ContextPtr& ctx) { return Action(ctx, kActionUndo); }
Status Adapter::Redo(const ContextPtr& ctx) { return Action(ctx, kActionRedo); }

Status Adapter::SetLoop(const ContextPtr& ctx, double start, double length, bool on) {
  return Send(ctx, "set_loop", {{"start", start}, {"length", length}, {"enabled", on}});
}

Status Adapter::SetSongPosition(const ContextPtr& ctx, double position) {
  return Send(ctx, "set_position", {{"beats", position}});
}

// --- Tracks ---

Result<std::vector<Track>> Adapter::GetTracks(const ContextPtr& ctx) {
  auto reply = tcp_.SendCommand(ctx, "get_tracks", Json(), ListingReply("tracks"));
  if (!reply.ok()) return reply.error();
  return ReadList<Track>(*reply, "tracks", ReadTrack);
}

Result<Track> Adapter::GetTrack(const ContextPtr& ctx, int64_t track) {
  auto tracks = GetTracks(ctx);
  if (!tracks.ok()) return tracks.error();
  for (const Track& t : *tracks) {
    if (t.index == track) return t;
  }
  return Errorf("track {} not found", track);
}

Result<Track> Adapter::CreateTrack(const ContextPtr& ctx, int64_t index, const std::string& name, const char* type) {
  auto reply = tcp_.SendCommand(ctx, "create_midi_track", {{"index", index}, {"name", name}}, AcknowledgementReply());
  if (!reply.ok()) return reply.error();
  // Whatever comes next for the new track (its instrument, its notes) needs its place.
  if (const Json* at = Find(*reply, "index"); !at || !at->is_number()) {
    return Error("REAPER created a track but did not say where; nothing else was changed");
  }
  Track t;
  t.index = GetInt(*reply, "index");
  t.name = name;
  t.type = type;
  // The acknowledgement says where the track went, not how it is mixed (REAPER's defaults
  // for new tracks are the user's to set): its figures stay unread.
  return t;
}

Result<Track> Adapter::CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  return CreateTrack(ctx, index, name, "midi");
}

// The extension has one command for new tracks; in REAPER every track takes audio and MIDI.
Result<Track> Adapter::CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  return CreateTrack(ctx, index, name, "audio");
}

Status Adapter::DeleteTrack(const ContextPtr& ctx, int64_t track) {
  return Send(ctx, "delete_track", {{"index", track}});
}

Status Adapter::SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) {
  return Send(ctx, "set_track_name", {{"index", track}, {"name", name}});
}

Status Adapter::SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) {
  return Send(ctx, "set_track_color", {{"index", track}, {"color", color}});
}

// --- Clips and notes ---

Result<std::vector<Clip>> Adapter::GetClips(const ContextPtr& ctx, int64_t track) {
  auto reply = tcp_.SendCommand(ctx, "get_clips", {{"track_index", track}}, ListingReply("clips"));
  if (!reply.ok()) return reply.error();
  return ReadList<Clip>(*reply, "clips", ReadClip);
}

Result<Clip> Adapter::CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) {
  if (auto st = Send(ctx, "create_clip", {{"track_index", track}, {"slot_index", clip}, {"length", length}});
      !st.ok()) {
    return st.error();
  }
  Clip c;
  c.index = clip;
  c.length = length;
  return c;
}

Status Adapter::DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  return Send(ctx, "delete_clip", {{"track_index", track}, {"clip_index", clip}});
}

Status Adapter::FireClip(const ContextPtr&, int64_t, int64_t) {
  return Error("REAPER has no session view; use StartPlayback() with SetSongPosition() to play from a specific point");
}

Status Adapter::StopClip(const ContextPtr&, int64_t, int64_t) {
  return Error("REAPER has no session view; use StopPlayback() to stop");
}

Result<std::vector<Note>> Adapter::GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) {
  auto reply =
      tcp_.SendCommand(ctx, "get_clip_notes", {{"track_index", track}, {"clip_index", clip}}, ListingReply("notes"));
  if (!reply.ok()) return reply.error();
  return ReadList<Note>(*reply, "notes", ReadNote);
}

// The extension takes the notes as one JSON text inside the parameters.
Status Adapter::AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) {
  Json list = Json::array();
  for (const Note& n : notes) {
    list.push_back({{"pitch", n.pitch},
                    {"start_time", n.start_time},
                    {"duration", n.duration},
                    {"velocity", n.velocity},
                    {"mute", n.mute}});
  }
  return Send(ctx, "add_notes", {{"track_index", track}, {"clip_index", clip}, {"notes", WriteJson(list)}});
}

// The extension's pitch_end is the highest pitch, inclusive, and it refuses anything over
// 127; callers that clear a whole clip pass the exclusive end 128 that suits a span.
constexpr int64_t kHighestPitch = 127;

Status Adapter::RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                            int64_t from_pitch, int64_t to_pitch) {
  return Send(ctx, "remove_notes",
              {{"track_index", track},
               {"clip_index", clip},
               {"start", from_time},
               {"end", to_time},
               {"pitch_start", from_pitch},
               {"pitch_end", std::min<int64_t>(to_pitch, kHighestPitch)}});
}

// --- Devices ---

Result<std::vector<Device>> Adapter::GetDevices(const ContextPtr& ctx, int64_t track) {
  auto reply = tcp_.SendCommand(ctx, "get_devices", {{"track_index", track}}, ListingReply("devices"));
  if (!reply.ok()) return reply.error();
  return ReadList<Device>(*reply, "devices", ReadDevice);
}

Result<std::vector<DeviceParameter>> Adapter::GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                                  int64_t device) {
  auto reply = tcp_.SendCommand(ctx, "get_device_parameters", {{"track_index", track}, {"device_index", device}},
                                ListingReply("parameters"));
  if (!reply.ok()) return reply.error();
  return ReadList<DeviceParameter>(*reply, "parameters", ReadParameter);
}

// The extension sets parameters by position; callers name them.
Status Adapter::SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                                   double value) {
  auto params = GetDeviceParameters(ctx, track, device);
  if (!params.ok()) return params.error().Wrap("get device parameters");
  for (const DeviceParameter& p : *params) {
    if (p.name != name) continue;
    return Send(ctx, "set_device_parameter",
                {{"track_index", track}, {"device_index", device}, {"param_index", p.index}, {"value", value}});
  }
  return Errorf("parameter {} not found on device {}", Quote(name), device);
}

Status Adapter::SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) {
  return Send(ctx, "set_device_enabled", {{"track_index", track}, {"device_index", device}, {"enabled", on}});
}

Status Adapter::LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) {
  auto reply = tcp_.SendCommand(ctx, "load_device", {{"track_index", track}, {"uri", uri}}, AcknowledgementReply());
  if (!reply.ok()) return reply.error();
  if (auto fx = NumberOf(reply->value("fx_index", Json())); fx && *fx < 0) {
    return Errorf("plugin {} not found in REAPER", Quote(uri));
  }
  return Status::Ok();
}

// --- Mixer ---

Result<MixerState> Adapter::GetMixerState(const ContextPtr& ctx, int64_t track) {
  auto reply = tcp_.SendCommand(ctx, "get_mixer_state", {{"track_index", track}}, MixerReply());
  if (!reply.ok()) return reply.error();
  MixerState m;
  if (auto v = ReadNumber(*reply, "volume")) m.volume = LevelFromGain(*v);
  m.pan = ReadNumber(*reply, "pan");
  m.is_muted = ReadBool(*reply, "is_muted");
  m.is_soloed = ReadBool(*reply, "is_soloed");
  if (const Json* sends = Find(*reply, "sends"); sends && sends->is_array()) {
    m.sends.emplace();
    for (const Json& s : *sends) m.sends->push_back(LevelFromGain(NumberOf(s).value_or(0)));
  }
  // The extension's meters, as a rule, are not in its reply.
  m.peak_left = ReadNumber(*reply, "peak_left");
  m.peak_right = ReadNumber(*reply, "peak_right");
  return m;
}

Status Adapter::SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) {
  return Send(ctx, "set_track_volume", {{"track_index", track}, {"value", GainFromLevel(level)}});
}

Status Adapter::SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) {
  return Send(ctx, "set_track_pan", {{"track_index", track}, {"value", pan}});
}

Status Adapter::SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) {
  return Send(ctx, "set_track_mute", {{"track_index", track}, {"muted", muted}});
}

Status Adapter::SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) {
  return Send(ctx, "set_track_solo", {{"track_index", track}, {"soloed", soloed}});
}

// The extension has no command for send levels, and guessing one could change something
// else in the user's project.
Status Adapter::SetTrackSend(const ContextPtr&, int64_t, int64_t, double) {
  return Error("REAPER adapter does not support SetTrackSend");
}

// --- Browser, views and raw commands ---

Result<std::vector<BrowserItem>> Adapter::SearchBrowser(const ContextPtr&, const std::string&, const std::string&) {
  return std::vector<BrowserItem>{};
}

Result<Json> Adapter::GetViewState(const ContextPtr& ctx) { return tcp_.SendCommand(ctx, "get_view_state"); }

Result<Json> Adapter::EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) {
  Json params = {{"context", view}};
  if (target.track) params["track_index"] = *target.track;
  if (target.clip) params["clip_index"] = *target.clip;
  if (target.device) params["device_index"] = *target.device;
  return tcp_.SendCommand(ctx, "set_view", params, AcknowledgementReply());
}

// The link's own deadlines bound every command, so the caller's time-out is not needed.
Result<Json> Adapter::SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                     std::optional<double>) {
  // A command that changes something must say what became of it: an empty reply does not.
  if (!command.starts_with("get_")) return tcp_.SendCommand(ctx, command, params, net::ReplyShape{{}, {}, true});
  return tcp_.SendCommand(ctx, command, params);
}

}  // namespace velarion::adapters::reaper
