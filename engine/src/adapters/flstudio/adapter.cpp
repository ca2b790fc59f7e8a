/*
 * Drives FL Studio over two links: a controller script, which must be there, and an optional
 * native plug-in reached over TCP, which note writing needs. Calls pass through Send, which picks
 * the link by the command's name, and the replies are turned into the shared records. Channels
 * stand for tracks and patterns for clips. What FL Studio cannot do is refused at once with a
 * text, without sending anything. The plug-in may appear late, so its state and the capabilities
 * that follow from it are kept together under mu_ and renewed when a later try succeeds.
 */
#include "adapters/flstudio/adapter.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <functional>

#include "adapters/capabilities.h"
#include "adapters/flstudio/commands.h"
#include "common/steps.h"
#include "common/text.h"

namespace velarion::adapters::flstudio {
namespace {

constexpr const char* kDawName = "FL Studio";
// Used by Send, on either link, for commands to which CommandTimeout gives no time of their own.
constexpr auto kScriptTimeout = std::chrono::seconds(5);

// FL Studio's window ids for the view hints, and the windows' names.
struct ViewRow {
  std::string_view view;
  int form_id;
  const char* window;
};
// Two views may share a window: "session" and "device_chain" both open form 1, the Channel Rack.
// EnsureView takes the first row that matches.
constexpr std::array<ViewRow, 6> kViews = {{
    {"mixer", 0, "Mixer"},
    {"session", 1, "Channel Rack"},
    {"device_chain", 1, "Channel Rack"},
    {"timeline", 2, "Playlist"},
    {"note_editor", 3, "Piano Roll"},
    {"browser", 4, "Browser"},
}};

// The objects of a reply's list; a missing list or one of another type counts as empty.
std::vector<Json> Objects(const Json& reply, std::string_view key) {
  std::vector<Json> out;
  const Json* list = Find(reply, key);
  if (!list || !list->is_array()) return out;
  for (const auto& item : *list) {
    // Items that are not objects are passed over, so callers can read keys from each item without
    // checking its type.
    if (item.is_object()) out.push_back(item);
  }
  return out;
}

// The index comes from the caller, who has already settled it; it is not read from the channel
// again here. Every channel is given the type "midi".
Track TrackFrom(const Json& channel, int64_t index) {
  Track t;
  t.index = index;
  t.name = GetString(channel, "name");
  t.type = "midi";
  t.color = ReadInt(channel, "color");
  t.is_muted = ReadBool(channel, "muted");
  t.is_soloed = ReadBool(channel, "solo");
  t.volume = ReadNumber(channel, "volume");
  t.pan = ReadNumber(channel, "pan");
  // The script gives no device or clip count for a channel: none is given as read.
  return t;
}

Error Refuse(const char* text) { return Error(text); }

// A read whose reply lacks what it is read for carries no figures: an empty reply is not a
// song at 120 BPM, nor an empty channel list.
Status NeedKey(const Json& reply, const char* command, const char* key) {
  // Asks only whether the key is there. Its value may still be null or of another type, which the
  // reads that follow turn into empty figures or an empty list.
  if (Find(reply, key)) return Status::Ok();
  return Errorf("FL Studio's reply to {} has no {}", Quote(command), Quote(key));
}

}  // namespace

Adapter::Adapter(std::shared_ptr<Connection> script, std::optional<TCPOptions> plugin, ScriptOptions script_options,
                 std::shared_ptr<log::Logger> logger)
    : script_(std::move(script), script_options),
      logger_(logger ? std::move(logger) : log::Component("flstudio.adapter")) {
  // With no options or an empty host, tcp_ stays null and the adapter works with the script alone.
  // Any use of tcp_ must therefore test it or come after a successful PluginUp. A port of 0 means
  // kPluginPort.
  if (plugin && !plugin->host.empty()) {
    tcp_ = std::make_unique<PluginLink>(plugin->host, plugin->port == 0 ? kPluginPort : plugin->port, plugin->link);
  }
}

Adapter::~Adapter() = default;

std::shared_ptr<Adapter> NewAdapter(std::shared_ptr<Connection> script, std::optional<TCPOptions> plugin) {
  return std::make_shared<Adapter>(std::move(script), std::move(plugin));
}

// Says whether plug-in commands can be sent, dialling if the link is not yet marked as up.
// Commands for the plug-in go through here first, so a true result also means that tcp_ is not
// null.
bool Adapter::PluginUp(const ContextPtr& ctx) {
  if (!tcp_) return false;
  {
    // The lock covers only the look at the flag. The dial below runs without it, so
    // GetCapabilities does not wait for a slow connect.
    std::lock_guard lock(mu_);
    if (tcp_available_) return true;
  }
  // The bridge plug-in is usually added in FL Studio after the engine is serving: a link
  // that was down at connect is tried again whenever the plug-in is wanted.
  if (Status st = tcp_->Connect(ctx); !st.ok()) {
    logger_->Debug("native plugin TCP still not available", {{"error", st.error()}});
    return false;
  }
  {
    // Flag and capabilities change under one lock, so no reader sees the link up beside a record
    // that still denies note writing.
    std::lock_guard lock(mu_);
    tcp_available_ = true;
    caps_ = FLStudioCapabilities(true);
  }
  logger_->Info("connected to FL Studio native plugin via TCP (it started after the engine)");
  return true;
}

Result<Json> Adapter::Send(const ContextPtr& ctx, const std::string& command, const Json& params) {
  auto timeout = CommandTimeout(command).value_or(kScriptTimeout);
  // The one place where typed calls choose their link. A plug-in command fails here when the link
  // cannot be made; it is not passed to the script instead.
  if (IsPluginCommand(command)) {
    if (!PluginUp(ctx)) return Errorf("command {} requires the Velarion native plugin (not connected)", Quote(command));
    return tcp_->SendCommand(ctx, command, params, timeout);
  }
  return script_.SendCommand(ctx, command, params, timeout);
}

Status Adapter::SendIgnoringReply(const ContextPtr& ctx, const std::string& command, const Json& params) {
  // Only the reply's content is dropped; a failed send or a refused command still comes back as
  // the error.
  auto reply = Send(ctx, command, params);
  return reply.ok() ? Status::Ok() : Status(reply.error());
}

// ---- links ----

Status Adapter::Connect(const ContextPtr& ctx) {
  // The script link is required: if it fails, the plug-in is not tried and the stored state stays
  // as it was.
  if (Status st = script_.Connect(ctx); !st.ok()) return Wrapf(st.error(), "connect to FL Studio controller script");
  bool available = false;
  if (tcp_) {
    // A missing plug-in does not fail the connect. It only leaves available false, and the warning
    // says what is lost.
    if (Status st = tcp_->Connect(ctx); !st.ok()) {
      logger_->Warn("native plugin TCP not available (note writing disabled)", {{"error", st.error()}});
    } else {
      available = true;
      logger_->Info("connected to FL Studio native plugin via TCP");
    }
  }
  {
    // Written in both cases, so connecting again while the plug-in is down also takes note writing
    // out of the capabilities.
    std::lock_guard lock(mu_);
    tcp_available_ = available;
    caps_ = FLStudioCapabilities(available);
  }
  logger_->Info("connected to FL Studio controller script", {{"tcp_available", available}});
  return Status::Ok();
}

Status Adapter::Disconnect(const ContextPtr&) {
  if (tcp_) tcp_->Disconnect();
  script_.Disconnect();
  return Status::Ok();
}

Result<bool> Adapter::IsConnected(const ContextPtr& ctx) {
  // The answer speaks for the script link alone; the outcome of the plug-in try below does not
  // change it.
  bool up = script_.IsConnected();
  // Every tool call asks this first: a plug-in that started listening since is taken up
  // here, so the tools and the capabilities the interface shows include note writing.
  if (up && tcp_) {
    bool wanted = false;
    {
      std::lock_guard lock(mu_);
      // Spaces the tries at least kPluginRetryEvery apart. The time is stored under the same lock
      // that made the decision, so a second caller arriving meanwhile sees a fresh time and does
      // not dial as well.
      wanted = !tcp_available_ && Clock::now() - last_plugin_try_ >= kPluginRetryEvery;
      if (wanted) last_plugin_try_ = Clock::now();
    }
    if (wanted) {
      // The caller is waiting for a plain yes or no, so the try gets a short limit of its own. A
      // null context is replaced, because the limit needs a parent.
      auto [bounded, cancel] = Context::WithTimeout(ctx ? ctx : Context::Background(), kPluginRetryDial);
      // The result can be ignored: on success PluginUp has already stored the new state.
      PluginUp(bounded);
      cancel();
    }
  }
  return up;
}

DAWCapabilities Adapter::GetCapabilities() {
  std::lock_guard lock(mu_);
  // While no record has been stored, one is built from the flag, so the call also works before
  // Connect.
  return caps_ ? *caps_ : FLStudioCapabilities(tcp_available_);
}

Result<Json> Adapter::SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                     std::optional<double> timeout_seconds) {
  Clock::duration timeout = Clock::duration::zero();
  // An absent, infinite, NaN, zero or negative figure leaves the time-out at zero, which is handed
  // to the link as no figure given. A value of 1.5 becomes one and a half seconds in the clock's
  // own ticks.
  if (timeout_seconds && std::isfinite(*timeout_seconds) && *timeout_seconds > 0) {
    timeout = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*timeout_seconds));
  }
  // Two status commands are sent to the plug-in by name here, in addition to those IsPluginCommand
  // knows.
  if (IsPluginCommand(command) || command == "get_bridge_status" || command == "get_transport_cache") {
    if (!PluginUp(ctx)) return Errorf("command {} requires the Velarion native plugin (not connected)", Quote(command));
    return tcp_->SendCommand(ctx, command, params, timeout);
  }
  return script_.SendCommand(ctx, command, params, timeout);
}

// ---- transport ----

Result<SessionInfo> Adapter::GetSessionInfo(const ContextPtr& ctx) {
  auto reply = Send(ctx, "get_session_info");
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_session_info", "tempo"); !st.ok()) return st.error();
  const Json& r = *reply;
  SessionInfo s;
  s.tempo = ReadNumber(r, "tempo");
  s.time_sig_num = ReadInt(r, "time_sig_num");
  s.time_sig_den = ReadInt(r, "time_sig_den");
  s.is_playing = ReadBool(r, "playing");
  s.is_recording = ReadBool(r, "recording");
  s.song_time = ReadNumber(r, "position");
  s.loop_start = ReadNumber(r, "loop_start");
  s.loop_length = ReadNumber(r, "loop_length");
  s.loop_enabled = ReadBool(r, "loop_enabled");
  s.track_count = ReadInt(r, "channel_count");
  // FL Studio has no scenes: no count is given as read.
  s.metronome_enabled = ReadBool(r, "metronome");
  s.daw_name = kDawName;
  // A reply without a version falls back to fl_version_.
  s.daw_version = GetString(r, "version", fl_version_);
  return s;
}

Result<double> Adapter::GetSongPosition(const ContextPtr& ctx) {
  // There is no command of its own for the position; it is taken from the session reply. The call
  // therefore also fails when that reply has no tempo.
  auto info = GetSessionInfo(ctx);
  if (!info.ok()) return info.error();
  if (!info->song_time) return Errorf("FL Studio's reply to {} gave no position", Quote("get_session_info"));
  return *info->song_time;
}

Status Adapter::SetTempo(const ContextPtr& ctx, double bpm) {
  return SendIgnoringReply(ctx, "set_tempo", {{"bpm", bpm}});
}

Status Adapter::StartPlayback(const ContextPtr& ctx) { return SendIgnoringReply(ctx, "start_playback"); }
Status Adapter::StopPlayback(const ContextPtr& ctx) { return SendIgnoringReply(ctx, "stop_playback"); }

Status Adapter::SetLoop(const ContextPtr& ctx, double start, double length, bool on) {
  // FL Studio's script can only switch loop mode; a region it was asked for would be
  // silently lost, so it is refused instead. Switching the loop off loses no region.
  if (on && (start != 0 || length != 0)) {
    return Errorf(
        "FL Studio cannot set the loop region (start {}, length {}); call set_loop with enabled alone to only "
        "switch loop mode",
        FormatDouble(start), FormatDouble(length));
  }
  return SendIgnoringReply(ctx, "set_loop_mode", {{"mode", on ? 1 : 0}});
}

Status Adapter::SetSongPosition(const ContextPtr& ctx, double position) {
  return SendIgnoringReply(ctx, "set_song_position", {{"position", position}});
}

Status Adapter::Undo(const ContextPtr& ctx) { return SendIgnoringReply(ctx, "undo"); }
Status Adapter::Redo(const ContextPtr& ctx) { return SendIgnoringReply(ctx, "redo"); }

// ---- channels (tracks) ----

Result<Json> Adapter::Channels(const ContextPtr& ctx) { return Send(ctx, "get_channels"); }

Result<std::vector<Track>> Adapter::GetTracks(const ContextPtr& ctx) {
  auto reply = Channels(ctx);
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_channels", "channels"); !st.ok()) return st.error();
  std::vector<Track> tracks;
  for (const auto& ch : Objects(*reply, "channels")) tracks.push_back(TrackFrom(ch, GetInt(ch, "index", 0)));
  return tracks;
}

Result<Track> Adapter::GetTrack(const ContextPtr& ctx, int64_t index) {
  // Reads the whole channel list and searches it, so one track costs as much as GetTracks.
  auto reply = Channels(ctx);
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_channels", "channels"); !st.ok()) return st.error();
  for (const auto& ch : Objects(*reply, "channels")) {
    // A channel that does not say its index is nobody's, not channel -1.
    const Json* at = Find(ch, "index");
    auto number = at ? NumberOf(*at) : std::nullopt;
    if (number && TruncToInt64(*number) == index) return TrackFrom(ch, index);
  }
  return Errorf("channel {} not found", index);
}

// Refused without a look at the arguments and without a message to the script, so the answer is
// the same whether or not FL Studio is connected.
Result<Track> Adapter::CreateMIDITrack(const ContextPtr&, int64_t, const std::string&) {
  return Refuse("FL Studio cannot create channels programmatically; use FL Studio's UI to add channels");
}

Result<Track> Adapter::CreateAudioTrack(const ContextPtr&, int64_t, const std::string&) {
  return Refuse("FL Studio cannot create channels programmatically; use FL Studio's UI to add channels");
}

Status Adapter::DeleteTrack(const ContextPtr&, int64_t) {
  return Refuse("FL Studio cannot delete channels programmatically");
}

Status Adapter::SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) {
  return SendIgnoringReply(ctx, "set_channel_name", {{"index", track}, {"name", name}});
}

Status Adapter::SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) {
  return SendIgnoringReply(ctx, "set_channel_color", {{"index", track}, {"color", color}});
}

Status Adapter::SelectChannel(const ContextPtr& ctx, int64_t index) {
  return SendIgnoringReply(ctx, "select_channel", {{"index", index}});
}

Status Adapter::SelectPattern(const ContextPtr& ctx, int64_t index) {
  return SendIgnoringReply(ctx, "select_pattern", {{"index", index}});
}

// ---- patterns (clips) and notes ----

Result<std::vector<Clip>> Adapter::GetClips(const ContextPtr& ctx, int64_t) {
  // The track argument is unused: patterns are asked for without a channel, so every track gives
  // the same list.
  auto reply = Send(ctx, "get_patterns");
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_patterns", "patterns"); !st.ok()) return st.error();
  std::vector<Clip> clips;
  for (const auto& p : Objects(*reply, "patterns")) {
    Clip c;
    c.index = GetInt(p, "index", 0);
    c.name = GetString(p, "name");
    // A missing length or colour leaves a plain value in the record. The NoteUnread call below is
    // what keeps that value out of the JSON.
    c.length = GetNumber(p, "length");
    c.color = GetInt(p, "color");
    // The script gives a pattern's name and place, and its length and colour only where
    // it reports them; nothing of its state or notes.
    c.unread = {"is_playing", "is_recording", "is_looping", "has_notes"};
    NoteUnread(p, {{"length", "length"}, {"color", "color"}}, c.unread);
    clips.push_back(std::move(c));
  }
  return clips;
}

Result<Clip> Adapter::CreateClip(const ContextPtr&, int64_t, int64_t, double) {
  return Refuse("FL Studio cannot create patterns programmatically");
}

Status Adapter::DeleteClip(const ContextPtr&, int64_t, int64_t) {
  return Refuse("FL Studio cannot delete patterns programmatically");
}

Status Adapter::FireClip(const ContextPtr&, int64_t, int64_t) {
  return Refuse("FL Studio clip triggering requires Performance Mode and is not supported");
}

Status Adapter::StopClip(const ContextPtr&, int64_t, int64_t) {
  return Refuse("FL Studio clip stopping requires Performance Mode and is not supported");
}

Result<std::vector<Note>> Adapter::GetClipNotes(const ContextPtr&, int64_t, int64_t) {
  return Refuse("FL Studio cannot read piano roll note data; notes can only be written, not read back");
}

Status Adapter::RemoveNotes(const ContextPtr&, int64_t, int64_t, double, double, int64_t, int64_t) {
  return Refuse("FL Studio cannot remove individual notes programmatically");
}

Status Adapter::AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) {
  // The plug-in's note write carries no mute, so a muted note would sound: it is refused
  // before anything is written.
  for (size_t i = 0; i < notes.size(); ++i) {
    if (notes[i].mute) {
      return Errorf(
          "FL Studio cannot write a muted note (note {}, pitch {} at beat {}); nothing was written. Leave out the "
          "muted notes, or write them without mute",
          i, notes[i].pitch, FormatDouble(notes[i].start_time));
    }
  }
  // Checked before the channel is selected, so a write that cannot happen does not change the
  // selection in FL Studio.
  if (!PluginUp(ctx)) {
    return Errorf("cannot write notes: Velarion native plugin (TCP:{}) is not connected",
                  tcp_ ? tcp_->port() : kPluginPort);
  }
  if (Status st = SelectChannel(ctx, track); !st.ok()) return st;
  // There is at least one batch even for an empty list, so such a call still sends one write and
  // reports its result.
  const std::vector<Json> batches = NoteBatches(notes);
  size_t written = 0;
  for (size_t i = 0; i < batches.size(); ++i) {
    Status st = SendIgnoringReply(ctx, "write_notes", {{"pattern", clip}, {"channel", track}, {"notes", batches[i]}});
    if (st.ok()) {
      written += batches[i].size();
      continue;
    }
    // With a single line there is nothing before or after it to account for, so the error is
    // returned as it came.
    if (batches.size() == 1) return st;
    // The earlier lines are in the pattern: a retry of the whole write would double them.
    // The later ones were never sent, whatever became of this one.
    size_t unsent = 0;
    for (size_t j = i + 1; j < batches.size(); ++j) unsent += batches[j].size();
    std::string before =
        written == 0 ? std::string()
                     : fmt::format("; {} of {} notes were written before it (lines 1-{})", written, notes.size(), i);
    std::string rest;
    if (i + 1 < batches.size()) {
      rest = fmt::format(
          "; {} ({} notes) {} not sent",
          i + 2 == batches.size() ? fmt::format("line {}", i + 2) : fmt::format("lines {}-{}", i + 2, batches.size()),
          unsent, i + 2 == batches.size() ? "was" : "were");
    }
    // A refusal and a lost reply are told apart because after a lost reply the notes of this line
    // may be in the pattern or not.
    return Errorf("line {} of {} ({} notes) {}: {}{}{}", i + 1, batches.size(), batches[i].size(),
                  OutcomeUnknown(st.text()) ? "got no telling reply" : "was refused", st.text(), before, rest);
  }
  return Status::Ok();
}

// The plug-in drops a request line over 256 KiB (answering with an error), so a large
// write goes out as several, each well under it; later lines add to the pattern.
std::vector<Json> NoteBatches(const std::vector<Note>& notes) {
  std::vector<Json> batches;
  Json list = Json::array();
  size_t bytes = 0;
  for (const auto& n : notes) {
    Json note = {{"pitch", n.pitch}, {"start", n.start_time}, {"duration", n.duration}, {"velocity", n.velocity}};
    // The size is that of the note's own JSON text, plus one for the comma between notes.
    size_t size = WriteJson(note).size() + 1;
    // A batch is closed before the note that would pass the byte limit, or once it holds
    // kMaxNotesPerBatch notes. With that count as M and notes short enough, 2M + 1 notes give
    // batches of M, M and 1. The test for an empty list lets one oversized note go out alone and
    // prevents an empty batch ahead of it.
    if (!list.empty() && (bytes + size > kMaxNoteBatchBytes || list.size() == kMaxNotesPerBatch)) {
      batches.push_back(std::move(list));
      list = Json::array();
      bytes = 0;
    }
    bytes += size;
    list.push_back(std::move(note));
  }
  // Sends off the last, partly filled batch. With no notes it adds one empty array, so callers can
  // rely on the result having at least one entry.
  if (!list.empty() || batches.empty()) batches.push_back(std::move(list));
  return batches;
}

// ---- devices ----

Result<std::vector<Device>> Adapter::GetDevices(const ContextPtr& ctx, int64_t track) {
  auto reply = Send(ctx, "get_plugin_info", {{"channel", track}, {"slot", -1}});
  if (!reply.ok()) return reply.error();
  // An empty name is an empty channel; a reply without one says nothing of the channel.
  if (Status st = NeedKey(*reply, "get_plugin_info", "name"); !st.ok()) return st.error();
  // The result holds at most one device, the plug-in of the channel itself, at index 0.
  std::vector<Device> devices;
  std::string name = GetString(*reply, "name");
  if (name.empty()) return devices;
  Device d;
  d.index = 0;
  d.name = name;
  // The script gives one name, which serves as both the shown name and the class name.
  d.class_name = name;
  d.type = "instrument";
  // The script does not say whether the plug-in is bypassed.
  d.parameter_count = ReadInt(*reply, "param_count");
  devices.push_back(std::move(d));
  return devices;
}

Result<std::vector<DeviceParameter>> Adapter::GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                                  int64_t device) {
  auto reply = Send(ctx, "get_plugin_params", {{"channel", track}, {"slot", device}});
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_plugin_params", "params"); !st.ok()) return st.error();
  std::vector<DeviceParameter> params;
  for (const auto& p : Objects(*reply, "params")) {
    DeviceParameter dp;
    dp.index = GetInt(p, "index", 0);
    dp.name = GetString(p, "name");
    // The script gives no range and no quantisation: none is given as read.
    dp.value = ReadNumber(p, "value");
    // The text is made here from the number: 0.5 shows as "0.500". Without a value it stays empty,
    // and the map leaves it out.
    if (dp.value) dp.display_value = fmt::format("{:.3f}", *dp.value);
    params.push_back(std::move(dp));
  }
  return params;
}

Status Adapter::SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                                   double value) {
  // The list is read anew on each call, because the script wants a place and the caller gives a
  // name. Each set therefore costs two commands.
  auto params = GetDeviceParameters(ctx, track, device);
  if (!params.ok()) return Wrapf(params.error(), "get device parameters");
  for (size_t i = 0; i < params->size(); ++i) {
    // Names are compared exactly, and the first match wins when two parameters share a name. A
    // match on the third entry is sent as param 2.
    if ((*params)[i].name != name) continue;
    // The script addresses parameters by their place in the list it gave, not by "index".
    return SendIgnoringReply(
        ctx, "set_plugin_param",
        {{"channel", track}, {"slot", device}, {"param", static_cast<int64_t>(i)}, {"value", value}});
  }
  return Errorf("parameter {} not found on device {}", Quote(name), device);
}

Status Adapter::SetDeviceEnabled(const ContextPtr&, int64_t, int64_t, bool) {
  return Refuse("set_device_enabled is not directly supported in FL Studio");
}

Status Adapter::LoadDevice(const ContextPtr&, int64_t, const std::string&) {
  return Refuse("FL Studio cannot load plugins programmatically");
}

Result<std::vector<BrowserItem>> Adapter::SearchBrowser(const ContextPtr&, const std::string&, const std::string&) {
  return Refuse("FL Studio browser does not support programmatic search");
}

// ---- mixer ----

Result<MixerState> Adapter::GetMixerState(const ContextPtr& ctx, int64_t track) {
  // The number is sent as a mixer track here and in the volume, pan, mute and solo calls, whereas
  // the name, colour and device calls send theirs as a channel.
  auto reply = Send(ctx, "get_mixer_track", {{"track", track}});
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_mixer_track", "volume"); !st.ok()) return st.error();
  const Json& r = *reply;
  MixerState m;
  m.volume = ReadNumber(r, "volume");
  m.pan = ReadNumber(r, "pan");
  m.is_muted = ReadBool(r, "muted");
  m.is_soloed = ReadBool(r, "solo");
  if (const Json* sends = Find(r, "sends"); sends && sends->is_array()) {
    // Set as soon as the reply has a list, so an empty list shows as an empty array while a
    // missing one leaves the key out.
    m.sends = std::vector<double>();
    for (const auto& s : *sends) {
      if (auto v = NumberOf(s)) m.sends->push_back(*v);
    }
  }
  m.peak_left = ReadNumber(r, "peak_left");
  m.peak_right = ReadNumber(r, "peak_right");
  return m;
}

Status Adapter::SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) {
  return SendIgnoringReply(ctx, "set_mixer_volume", {{"track", track}, {"volume", level}});
}

Status Adapter::SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) {
  return SendIgnoringReply(ctx, "set_mixer_pan", {{"track", track}, {"pan", pan}});
}

Status Adapter::SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) {
  return SendIgnoringReply(ctx, "set_mixer_mute", {{"track", track}, {"muted", muted}});
}

Status Adapter::SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) {
  return SendIgnoringReply(ctx, "set_mixer_solo", {{"track", track}, {"solo", soloed}});
}

Status Adapter::SetTrackSend(const ContextPtr&, int64_t, int64_t, double) {
  return Refuse("FL Studio cannot set send levels programmatically");
}

// ---- views ----

Result<Json> Adapter::GetViewState(const ContextPtr& ctx) {
  auto reply = Send(ctx, "get_focused_window");
  if (!reply.ok()) return reply.error();
  if (Status st = NeedKey(*reply, "get_focused_window", "window"); !st.ok()) return st.error();
  return Json{{"focused_window", GetString(*reply, "window")}, {"daw", kDawName}};
}

Result<Json> Adapter::EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) {
  // The view asked for is there only when FL Studio says it did each step; a refused or
  // unanswered step fails the call, names what was done before it and what was not
  // attempted, and nothing is sent after it.
  struct Step {
    std::string doing;  // as the failure names it
    std::string done;   // as the answer's changes name it
    std::function<Status()> send;
  };
  // The steps are first gathered and then run, so that a failure can also name those not yet
  // reached. The lambdas hold ctx by reference, which is sound because they run before this call
  // returns.
  std::vector<Step> steps;
  for (const auto& row : kViews) {
    if (row.view != view) continue;
    const int64_t form = row.form_id;
    steps.push_back(
        {fmt::format("opening the {}", row.window), fmt::format("opened the {}", row.window), [this, &ctx, form] {
           return SendIgnoringReply(ctx, "show_window", {{"form_id", form}});
         }});
    break;
  }
  // A channel is selected for whatever view was asked, but a pattern only for the note editor.
  if (target.track) {
    const int64_t channel = *target.track;
    steps.push_back({fmt::format("selecting channel {}", channel), fmt::format("selected channel {}", channel),
                     [this, &ctx, channel] { return SelectChannel(ctx, channel); }});
  }
  // For "note_editor" with track 2 and clip 5 the steps are: open the Piano Roll, select channel
  // 2, select pattern 5. If the second fails, the account holds "opened the Piano Roll" as done
  // and "selecting pattern 5" as not attempted.
  if (view == "note_editor" && target.clip) {
    const int64_t pattern = *target.clip;
    steps.push_back({fmt::format("selecting pattern {}", pattern), fmt::format("selected pattern {}", pattern),
                     [this, &ctx, pattern] { return SelectPattern(ctx, pattern); }});
  }
  Json changes = Json::array();
  std::vector<std::string> done;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (Status st = steps[i].send(); !st.ok()) {
      std::vector<std::string> rest;
      for (size_t j = i + 1; j < steps.size(); ++j) rest.push_back(steps[j].doing);
      return Errorf("FL Studio, {}: {}; {}", steps[i].doing, st.text(), StepsAccount(done, rest));
    }
    // Recorded only after the step succeeded: done feeds the failure text, and changes feeds the
    // answer.
    done.push_back(steps[i].done);
    changes.push_back(steps[i].done);
  }
  return Json{{"context", view}, {"changes", std::move(changes)}};
}

}  // namespace velarion::adapters::flstudio
