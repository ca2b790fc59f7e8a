/*
 * Turns each call on the adapter into a named JSON command for Ableton Live, sent over one TCP
 * link, and reads the reply into the engine's track, clip, note, device and mixer types. Calls
 * pass through Send, or through Run when only success matters. Beside the link stand two optional
 * helpers: a local browser database and a VST bridge that is probed at Connect and again on
 * demand. state_mu_ guards the shared pointers, flags and capabilities; bridge_setup_mu_ puts
 * bridge setup and teardown in line, and is taken first where both are held.
 */
#include "adapters/ableton/adapter.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "adapters/capabilities.h"
#include "common/steps.h"
#include "common/text.h"

namespace velarion::adapters::ableton {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// ---- reading replies -------------------------------------------------------------

TrackType ParseTrackType(const Json& t) {
  // The order is the priority, since the first flag that reads true decides. A group track that
  // also reports has_midi_input is a "group", because is_foldable and is_group_track stand before
  // the MIDI flags.
  static const std::pair<const char*, const char*> kFlags[] = {
      {"is_return_track", "return"}, {"is_master", "master"}, {"is_foldable", "group"},   {"is_group_track", "group"},
      {"is_midi_track", "midi"},     {"is_midi", "midi"},     {"has_midi_input", "midi"},
  };
  for (const auto& [key, type] : kFlags) {
    if (GetBool(t, key)) return type;
  }
  // Audio has no flag of its own in the table, so a track with none of the flags set ends here.
  return "audio";
}

// The clip count the Remote Script gave, else the clips of the slots it listed; nothing
// when it gave neither.
std::optional<int64_t> ClipCount(const Json& t) {
  if (const Json* c = Find(t, "clip_count")) {
    // Only a count above zero settles the matter. With clip_count 0 and one listed slot that has a
    // clip, the code goes on to the slots and answers 1.
    if (auto v = NumberOf(*c); v && *v > 0) return TruncToInt64(*v);
  }
  const Json* slots = Find(t, "clip_slots");
  // With no slot list to count, the field is read a second time: this lets a reported 0 come back
  // as 0, while a reply without the field gives nothing.
  if (!slots || !slots->is_array()) return ReadInt(t, "clip_count");
  int64_t n = 0;
  for (const Json& slot : *slots) {
    if (slot.is_object() && GetBool(slot, "has_clip")) ++n;
  }
  return n;
}

// `default_index` stands in when the reply names no index: GetTrack passes the index it asked for,
// GetTracks passes 0. Figures read with ReadInt and ReadNumber are optional, so a volume that Live
// left out stays unknown and does not turn into 0.
Track TrackFrom(const Json& t, int64_t default_index) {
  Track track;
  track.index = GetInt(t, "index", default_index);
  track.name = GetString(t, "name");
  track.type = ParseTrackType(t);
  track.color = ReadInt(t, "color");
  track.is_armed = ReadBool(t, "arm");
  track.is_muted = ReadBool(t, "mute");
  track.is_soloed = ReadBool(t, "solo");
  track.volume = ReadNumber(t, "volume");
  track.pan = ReadNumber(t, "pan");
  // Without a device list the count is left alone, so "not told" stays apart from a listed count
  // of 0.
  if (const Json* devices = Find(t, "devices"); devices && devices->is_array()) {
    track.device_count = static_cast<int64_t>(devices->size());
  }
  track.clip_count = ClipCount(t);
  return track;
}

// The elements of list `key` that are objects, in order.
std::vector<const Json*> Objects(const Json& result, const char* key) {
  // The pointers lead into `result`, which must outlive them and stay unchanged; callers keep the
  // reply in a local for the whole loop. A missing key and an empty list both give an empty
  // vector, which is why callers that must tell them apart run NeedKey first.
  std::vector<const Json*> out;
  const Json* list = Find(result, key);
  if (!list || !list->is_array()) return out;
  for (const Json& item : *list) {
    if (item.is_object()) out.push_back(&item);
  }
  return out;
}

// A read whose reply lacks what it is read for carries no figures: an empty reply is not
// an empty track or an empty clip.
Status NeedKey(const Json& result, const char* command, const char* key) {
  if (Find(result, key)) return Status::Ok();
  return Errorf("Live's reply to {} has no {}", Quote(command), Quote(key));
}

// Names the device type of a hit from the local database; hits that come over TCP carry their own
// type text. Codes outside the three cases, such as 3, give "unknown" and do not fail the search.
std::string DeviceTypeName(int64_t device_type) {
  switch (device_type) {
    case 1:
      return "instrument";
    case 2:
      return "audio_effect";
    case 4:
      return "midi_effect";
    default:
      return "unknown";
  }
}

// The integer after the last "FileId_", read as C's "%d" reads it: leading white space,
// an optional sign, then at least one digit.
std::optional<int64_t> FileIdOf(const std::string& uri) {
  // The search runs from the end, so an earlier "FileId_" inside the text does not matter.
  // "query:Samples#FileId_42" gives 42, and so does "FileId_+42abc", because reading stops at the
  // first character that is not a digit.
  size_t at = uri.rfind("FileId_");
  if (at == std::string::npos) return std::nullopt;
  // 7 is the length of "FileId_".
  size_t i = at + 7;
  while (i < uri.size() && std::isspace(static_cast<unsigned char>(uri[i]))) ++i;
  size_t start = i;
  if (i < uri.size() && (uri[i] == '+' || uri[i] == '-')) ++i;
  size_t digits = i;
  while (i < uri.size() && std::isdigit(static_cast<unsigned char>(uri[i]))) ++i;
  // A sign with no digit after it, or no digit at all, is not a number.
  if (i == digits) return std::nullopt;
  std::string text = uri.substr(start, i - start);
  // std::from_chars takes a leading minus but not a plus, so the plus has to go before the
  // conversion.
  if (text[0] == '+') text.erase(0, 1);
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits ends here as no id, not as a clipped or wrapped one that would
  // name another file.
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The length is compared first because the subtraction is unsigned: with a suffix longer than the
// text it would wrap round to a huge offset.
bool EndsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whole milliseconds, cut off and not rounded: 1.9 ms is logged as 1.
int64_t ElapsedMs(Clock::time_point start) { return duration_cast<milliseconds>(Clock::now() - start).count(); }

// ---- views -----------------------------------------------------------------------

struct ViewRow {
  // Compared for equality with the view name given to EnsureView.
  const char* hint;
  std::vector<const char*> views;  // "set_view" targets, in order
  const char* change;              // nullptr: no change text of its own
};

// Built once, on first use, and handed out by reference, so callers must not expect a copy of
// their own. EnsureView stops at the first row whose hint matches, so a hint belongs in one row
// only. A row with two views becomes two commands: "browser" shows Session first and then Browser.
const std::vector<ViewRow>& ViewTable() {
  static const std::vector<ViewRow> rows = {
      {"session", {"Session"}, "switched to Session View"},
      {"mixer", {"Session"}, "switched to the mixer view"},
      {"browser", {"Session", "Browser"}, "opened the Browser"},
      {"timeline", {"Arranger"}, "Switched to Arrangement View"},
      {"note_editor", {"Detail", "Detail/Clip"}, nullptr},
      {"device_chain", {"Detail", "Detail/DeviceChain"}, "opened the device chain view"},
  };
  return rows;
}

}  // namespace

// ---- life cycle ----------------------------------------------------------------------

Adapter::Adapter(std::string host, int64_t port, AdapterOptions options)
    : options_(std::move(options)),
      base_logger_(options_.logger ? options_.logger : log::Default()),
      logger_(base_logger_->With({{"component", "ableton.adapter"}})),
      tcp_(std::move(host), port, base_logger_, options_.link) {
  // A folder given in the options is opened as it is; without one, DB::Open is left to find the
  // data itself.
  auto db = options_.browser_data_folder ? browserdb::DB::Open(logger_, *options_.browser_data_folder)
                                         : browserdb::DB::Open(logger_);
  // A missing database does not stop the adapter from being built. browser_db_ stays null, and
  // SearchBrowser takes that as the sign to ask Live over TCP.
  if (!db.ok()) {
    logger_->Debug("ableton browser database not available, using TCP fallback", {{"err", db.error()}});
    return;
  }
  browser_db_ = std::shared_ptr<browserdb::DB>(std::move(*db));
  logger_->Info("ableton browser database available", {{"path", browser_db_->Path()}});
}

// The order matters. Cancelling first lets a running probe end early, joining comes next because
// the probe thread uses this object and may still store a bridge, and only then is the bridge
// pointer settled enough to be disconnected. cancel_probe_ is empty when no background probe was
// ever started, hence the test.
Adapter::~Adapter() {
  if (cancel_probe_) cancel_probe_();
  JoinProbe();
  if (vst_bridge_) vst_bridge_->Disconnect();
}

// Port 0 means the default, 9877; any other port is passed on unchanged. The bridge probe is put
// in the background so that Connect need not wait for the answer of the probe it starts.
std::unique_ptr<Adapter> NewAdapter(const std::string& host, int64_t port) {
  AdapterOptions options;
  options.probe_bridge_in_background = true;
  options.link.prove_step = true;
  options.link.quiet = Clock::duration::zero();
  return std::make_unique<Adapter>(host, port == 0 ? 9877 : port, std::move(options));
}

// The joinable test covers an adapter that never started a probe and one whose probe was already
// joined; joining such a thread would throw.
void Adapter::JoinProbe() {
  std::lock_guard lock(probe_mu_);
  if (probe_thread_.joinable()) probe_thread_.join();
}

// Success means that the device really answered: a null reply counts as a failure, just as a send
// error does. The wait is bounded by probe_timeout, which also bounds how long callers hold
// bridge_setup_mu_ for the ping.
Status Adapter::Ping(const ContextPtr& ctx, VSTBridge& bridge) {
  auto reply = bridge.SendCommand(ctx, "/vst/ping", Json(), options_.probe_timeout);
  if (!reply.ok()) return reply.error();
  if (reply->is_null()) return Error("VST bridge answered null");
  return Status::Ok();
}

Status Adapter::Connect(const ContextPtr& ctx) {
  // Only the TCP link decides whether Connect succeeds; a silent bridge merely leaves its
  // capabilities off.
  if (Status st = tcp_.Connect(ctx); !st.ok()) return st;
  if (!options_.probe_bridge_in_background) {
    SetCapabilities(ProbeBridge(ctx));
    return Status::Ok();
  }
  bool answered_before;
  {
    // On a second Connect the last known answer is published at once, so the bridge capabilities
    // do not flicker off while the new probe runs. On a first Connect there is no bridge and the
    // value is false.
    std::lock_guard lock(state_mu_);
    answered_before = vst_bridge_ && bridge_answered_;
  }
  SetCapabilities(answered_before);
  std::lock_guard lock(probe_mu_);
  // An earlier probe must be joined before the assignment below, because assigning to a
  // std::thread that is still joinable ends the program. probe_mu_ stays held until the new thread
  // is in place, so two Connects cannot both replace it; the probe itself does not take that lock.
  if (probe_thread_.joinable()) probe_thread_.join();
  // The probe may outlive this call, so it runs on a context derived from Background and not on
  // the caller's. The context is made once and shared by later probes, and the destructor cancels
  // it.
  if (!probe_ctx_) std::tie(probe_ctx_, cancel_probe_) = Context::WithCancel(Context::Background());
  probe_thread_ = std::thread([this, ctx = probe_ctx_] {
    bool answered = ProbeBridge(ctx);
    // ProbeBridge has released its locks by now, so taking bridge_setup_mu_ again does not block
    // on itself. Holding it here keeps a Disconnect or a lazy setup from running between the check
    // of vst_bridge_ and the update of caps_.
    std::lock_guard setup(bridge_setup_mu_);
    std::lock_guard state(state_mu_);
    // A Disconnect meanwhile dropped the bridge: its capabilities stay off.
    caps_.has_vst_bridge = answered && vst_bridge_ != nullptr;
    caps_.supports_osc = caps_.has_vst_bridge;
  });
  return Status::Ok();
}

// Finds out whether the bridge device answers and records the result. A new bridge is stored only
// if it answers, otherwise it is disconnected and dropped; a bridge already held is kept either
// way, with bridge_answered_ telling whether it can be used. Capabilities are left to the caller.
// bridge_setup_mu_ is held through the ping, so Disconnect and a first VSTBridgeCommand may wait
// for up to the probe timeout.
bool Adapter::ProbeBridge(const ContextPtr& ctx) {
  bool answered = false;
  std::lock_guard setup(bridge_setup_mu_);
  std::shared_ptr<VSTBridge> held;
  {
    // state_mu_ is held just for the copy and not across the ping, so GetCapabilities and
    // BrowserDB do not stall behind a slow device.
    std::lock_guard lock(state_mu_);
    held = vst_bridge_;
  }
  // A bridge kept from an earlier connect still holds the reply port: probe it again
  // rather than binding a second socket that would fail.
  std::shared_ptr<VSTBridge> bridge = held ? held : std::make_shared<VSTBridge>(base_logger_, options_.bridge_ports);
  // The test short-circuits: a held bridge is pinged without a second Connect, and a new one that
  // cannot connect is neither pinged nor stored.
  if (held || bridge->Connect().ok()) {
    Status ping = Ping(ctx, *bridge);
    answered = ping.ok();
    if (answered) {
      logger_->Info("VST bridge device detected");
    } else {
      logger_->Debug("VST bridge device not available", {{"err", ping}});
      // Only a bridge made in this call is shut down, which frees its port for the next try. A
      // held one keeps its socket and may answer later.
      if (!held) bridge->Disconnect();
    }
    std::lock_guard lock(state_mu_);
    if (held || answered) {
      vst_bridge_ = bridge;
      // For a held bridge that went silent this turns the flag off, so the next VSTBridgeCommand
      // pings before it sends.
      bridge_answered_ = answered;
    }
  }
  return answered;
}

// Starts from the full Ableton set each time, so nothing is left over from an earlier connection.
// The new value is built before the lock is taken and swapped in whole.
void Adapter::SetCapabilities(bool bridge_answered) {
  DAWCapabilities caps = AbletonCapabilities();
  caps.has_vst_bridge = bridge_answered;
  caps.supports_osc = bridge_answered;
  std::lock_guard lock(state_mu_);
  caps_ = std::move(caps);
}

// Takes the shared pointers out under both locks, then closes what they point to after the locks
// are released, so other callers do not wait on the shutdown. Taking bridge_setup_mu_ makes it
// wait for a probe or lazy setup under way, which could otherwise store a bridge after the
// teardown.
Status Adapter::Disconnect(const ContextPtr&) {
  tcp_.Disconnect();
  std::shared_ptr<VSTBridge> bridge;
  std::shared_ptr<browserdb::DB> db;
  {
    std::lock_guard setup(bridge_setup_mu_);
    std::lock_guard lock(state_mu_);
    bridge = std::move(vst_bridge_);
    vst_bridge_.reset();
    bridge_answered_ = false;
    // Connect does not reopen the database, so browser searches after a Disconnect go to Live over
    // TCP even if a local database was in use before.
    db = std::move(browser_db_);
    browser_db_.reset();
  }
  if (bridge) bridge->Disconnect();
  if (db) (void)db->Close();
  return Status::Ok();
}

DAWCapabilities Adapter::GetCapabilities() {
  std::lock_guard lock(state_mu_);
  // An empty daw_name marks capabilities that SetCapabilities has not filled yet; until the first
  // Connect the plain Ableton set is returned.
  if (!caps_.daw_name.empty()) return caps_;
  return AbletonCapabilities();
}

Result<bool> Adapter::IsConnected(const ContextPtr&) { return tcp_.IsConnected(); }

bool Adapter::HasBrowserDB() { return BrowserDB() != nullptr; }

// Hands out a shared pointer and not a reference, so the object outlives a Disconnect that drops
// browser_db_ in the middle of a search. Callers should fetch it once and test it for null.
std::shared_ptr<browserdb::DB> Adapter::BrowserDB() {
  std::lock_guard lock(state_mu_);
  return browser_db_;
}

// ---- plumbing --------------------------------------------------------------------

Result<Json> Adapter::Send(const ContextPtr& ctx, const std::string& command, const Json& params,
                           Clock::duration read_timeout, const net::ReplyShape& shape) {
  // The one place where this code calls the TCP link, so whatever must hold for each command to
  // Live belongs here. Callers with no read timeout of their own pass zero.
  return tcp_.SendCommand(ctx, command, params, read_timeout, shape);
}

// For commands whose reply body carries nothing the caller needs: the body is dropped and only
// success or the error is passed on.
Status Adapter::Run(const ContextPtr& ctx, const std::string& command, const Json& params) {
  return Send(ctx, command, params).status();
}

// One reply serves GetTrack, GetClips and GetDevices, each of which then checks for the key it
// needs. GetMixerState sends the same command itself because it passes a reply shape of its own.
Result<Json> Adapter::TrackInfo(const ContextPtr& ctx, int64_t track) {
  return Send(ctx, "get_track_info", {{"track_index", track}});
}

// ---- songs, tracks, clips, notes ---------------------------------------------------

Result<SessionInfo> Adapter::GetSessionInfo(const ContextPtr& ctx) {
  // SessionReply() goes along as the expected shape; there is no NeedKey check afterwards. Numbers
  // that Live omits stay empty in the result, so callers must test them before use.
  auto r = Send(ctx, "get_session_info", Json(), Clock::duration::zero(), SessionReply());
  if (!r.ok()) return r.error();
  const Json& m = *r;
  SessionInfo s;
  s.tempo = ReadNumber(m, "tempo");
  s.time_sig_num = ReadInt(m, "time_signature_numerator");
  s.time_sig_den = ReadInt(m, "time_signature_denominator");
  s.is_playing = ReadBool(m, "is_playing");
  s.is_recording = ReadBool(m, "is_recording");
  s.song_time = ReadNumber(m, "current_song_time");
  s.loop_start = ReadNumber(m, "loop_start");
  s.loop_length = ReadNumber(m, "loop_length");
  s.loop_enabled = ReadBool(m, "loop_on");
  s.track_count = ReadInt(m, "track_count");
  s.scene_count = ReadInt(m, "scene_count");
  s.metronome_enabled = ReadBool(m, "metronome");
  s.daw_name = "Ableton Live";
  s.daw_version = GetString(m, "live_version");
  return s;
}

Result<double> Adapter::GetSongPosition(const ContextPtr& ctx) {
  auto info = GetSessionInfo(ctx);
  if (!info.ok()) return info.error();
  // 0 is a real position, the start of the song, so a missing time has to be an error and cannot
  // default to 0.
  if (!info->song_time) return Errorf("Live's reply to {} gave no song time", Quote("get_session_info"));
  return *info->song_time;
}

Result<std::vector<Track>> Adapter::GetTracks(const ContextPtr& ctx) {
  auto r = Send(ctx, "get_all_tracks_info", Json());
  if (!r.ok()) return r.error();
  if (Status st = NeedKey(*r, "get_all_tracks_info", "tracks"); !st.ok()) return st.error();
  std::vector<Track> tracks;
  for (const Json* t : Objects(*r, "tracks")) tracks.push_back(TrackFrom(*t, 0));
  return tracks;
}

Result<Track> Adapter::GetTrack(const ContextPtr& ctx, int64_t track) {
  auto r = TrackInfo(ctx, track);
  if (!r.ok()) return r.error();
  // "name" serves as the proof that the reply describes a track; without it every figure below
  // would be a default.
  if (Status st = NeedKey(*r, "get_track_info", "name"); !st.ok()) return st.error();
  return TrackFrom(*r, track);
}

// Creates the track, confirms where Live put it, and only then renames it. The caller's index is a
// request: the index in the result is the one from the reply. After an error from the naming step
// the track still exists in Live, so calling again would add a second one.
Result<Track> Adapter::CreateTrack(const ContextPtr& ctx, const char* command, const char* type, int64_t index,
                                   const std::string& name) {
  auto r = Send(ctx, command, {{"index", index}});
  if (!r.ok()) return r.error();
  // The rename (and whatever the caller does next) needs the new track's place.
  if (const Json* at = Find(*r, "index"); !at || !at->is_number()) {
    return Error("Live created a track but did not say where; nothing else was changed");
  }
  Track t;
  t.index = GetInt(*r, "index");
  t.type = type;
  // The acknowledgement says where the track went, not how it is mixed: its figures stay unread.
  if (name.empty()) {
    // With no name asked for there is no second command, and the name Live chose is reported.
    t.name = GetString(*r, "name");
    return t;
  }
  t.name = name;
  // A track under a name the caller did not give is not the track asked for: a later call
  // that names it would be refused as the wrong track.
  if (Status st = Run(ctx, "set_track_name", {{"track_index", t.index}, {"name", name}}); !st.ok()) {
    logger_->Warn("failed to set track name after creation", {{"track", t.index}, {"name", name}, {"err", st}});
    // The two messages differ in what the caller may rely on. After a plain refusal the track
    // surely keeps Live's name; when the reply never came the rename may have gone through, so the
    // text says only that it may keep it.
    if (OutcomeUnknown(st.text())) {
      return Errorf(
          "Live created track {}; naming it {} has an unknown outcome ({}): it may keep the name Live gave it", t.index,
          Quote(name), st.text());
    }
    return Errorf("Live created track {} but did not name it {} ({}); it keeps the name Live gave it", t.index,
                  Quote(name), st.text());
  }
  return t;
}

Result<Track> Adapter::CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  return CreateTrack(ctx, "create_midi_track", "midi", index, name);
}

Result<Track> Adapter::CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  return CreateTrack(ctx, "create_audio_track", "audio", index, name);
}

Status Adapter::DeleteTrack(const ContextPtr& ctx, int64_t track) {
  return Run(ctx, "delete_track", {{"track_index", track}});
}

Result<Clip> Adapter::CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) {
  auto r = Send(ctx, "create_clip", {{"track_index", track}, {"clip_index", clip}, {"length", length}});
  if (!r.ok()) return r.error();
  Clip c;
  c.index = clip;
  c.name = GetString(*r, "name");
  // The length is the one asked for, not one read back; only the name comes from the reply.
  c.length = length;
  return c;
}

Status Adapter::DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  return Run(ctx, "delete_clip", {{"track_index", track}, {"clip_index", clip}});
}

Status Adapter::FireClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  return Run(ctx, "fire_clip", {{"track_index", track}, {"clip_index", clip}});
}

Status Adapter::StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  return Run(ctx, "stop_clip", {{"track_index", track}, {"clip_index", clip}});
}

Result<std::vector<Clip>> Adapter::GetClips(const ContextPtr& ctx, int64_t track) {
  auto r = TrackInfo(ctx, track);
  if (!r.ok()) return r.error();
  if (Status st = NeedKey(*r, "get_track_info", "clip_slots"); !st.ok()) return st.error();
  std::vector<Clip> clips;
  for (const Json* slot : Objects(*r, "clip_slots")) {
    // Empty slots are left out, so a place in the result is not a slot number. With clips in slots
    // 0 and 3 the result has two entries whose index fields are 0 and 3, and later commands must
    // use those.
    if (!GetBool(*slot, "has_clip")) continue;
    const Json* clip = Find(*slot, "clip");
    const Json empty = Json::object();
    // A slot that claims a clip but carries no clip object is still listed, read from an empty
    // object. Both sides of the choice are const Json, so `c` is a reference and not a copy, and
    // `empty` has to live as long as it does.
    const Json& c = clip && clip->is_object() ? *clip : empty;
    Clip out;
    out.index = GetInt(*slot, "index");
    out.name = GetString(c, "name");
    // The 4 is a filler for a clip without a length. The pairs given to NoteUnread below link each
    // reply key to its field name, "looping" to "is_looping" for example, so that callers can tell
    // filler from figures through out.unread.
    out.length = GetNumber(c, "length", 4);
    out.is_playing = GetBool(c, "is_playing");
    out.is_recording = GetBool(c, "is_recording");
    out.is_looping = GetBool(c, "looping", true);
    out.color = GetInt(c, "color");
    out.has_notes = GetBool(c, "has_notes");
    // A clip whose read has no length is not taken as a bar long.
    NoteUnread(c,
               {{"length", "length"},
                {"is_playing", "is_playing"},
                {"is_recording", "is_recording"},
                {"looping", "is_looping"},
                {"color", "color"},
                {"has_notes", "has_notes"}},
               out.unread);
    clips.push_back(std::move(out));
  }
  return clips;
}

// All notes travel in one command, so the call has one outcome for the whole list. note_id is not
// sent.
Status Adapter::AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) {
  Json list = Json::array();
  for (const Note& n : notes) {
    list.push_back({{"pitch", n.pitch},
                    {"start_time", n.start_time},
                    {"duration", n.duration},
                    {"velocity", n.velocity},
                    {"mute", n.mute}});
  }
  return Run(ctx, "add_notes_to_clip", {{"track_index", track}, {"clip_index", clip}, {"notes", std::move(list)}});
}

Result<std::vector<Note>> Adapter::GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) {
  auto r = Send(ctx, "get_clip_notes", {{"track_index", track}, {"clip_index", clip}});
  if (!r.ok()) return r.error();
  if (Status st = NeedKey(*r, "get_clip_notes", "notes"); !st.ok()) return st.error();
  std::vector<Note> notes;
  for (const Json* n : Objects(*r, "notes")) {
    Note note;
    // Fields missing from a note get defaults, pitch 60, a quarter of a beat and velocity 100, so
    // that one thin entry does not lose the whole read. Only a reply with no "notes" key at all is
    // refused.
    note.pitch = GetInt(*n, "pitch", 60);
    note.start_time = GetNumber(*n, "start_time");
    note.duration = GetNumber(*n, "duration", 0.25);
    note.velocity = GetInt(*n, "velocity", 100);
    note.mute = GetBool(*n, "mute");
    if (const Json* id = Find(*n, "note_id")) {
      // The id is set only when the reply holds a number, and a fraction is cut off: 12.0 becomes
      // 12. Otherwise note_id keeps its initial value.
      if (auto v = NumberOf(*id)) note.note_id = TruncToInt64(*v);
    }
    notes.push_back(note);
  }
  return notes;
}

Status Adapter::RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                            int64_t from_pitch, int64_t to_pitch) {
  // The command takes a start and a span where this method takes a start and an end. Times 4 to 8
  // become from_time 4 with time_span 4, and pitches 36 to 48 become from_pitch 36 with pitch_span
  // 12. To cover the single pitch 60, the caller passes 60 and 61.
  return Run(ctx, "remove_notes_range",
             {{"track_index", track},
              {"clip_index", clip},
              {"from_time", from_time},
              {"time_span", to_time - from_time},
              {"from_pitch", from_pitch},
              {"pitch_span", to_pitch - from_pitch}});
}

// ---- devices and mixer -------------------------------------------------------------

Result<std::vector<Device>> Adapter::GetDevices(const ContextPtr& ctx, int64_t track) {
  auto r = TrackInfo(ctx, track);
  if (!r.ok()) return r.error();
  // A track without devices is an empty list under the key, and that succeeds; only a reply
  // without the key is an error.
  if (Status st = NeedKey(*r, "get_track_info", "devices"); !st.ok()) return st.error();
  std::vector<Device> devices;
  for (const Json* d : Objects(*r, "devices")) {
    Device dev;
    dev.index = GetInt(*d, "index");
    dev.name = GetString(*d, "name");
    dev.type = GetString(*d, "type");
    dev.enabled = ReadBool(*d, "is_enabled");
    dev.class_name = GetString(*d, "class_name");
    dev.parameter_count = ReadInt(*d, "parameter_count");
    devices.push_back(std::move(dev));
  }
  return devices;
}

Result<std::vector<DeviceParameter>> Adapter::GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                                  int64_t device) {
  auto r = Send(ctx, "get_device_parameters", {{"track_index", track}, {"device_index", device}});
  if (!r.ok()) return r.error();
  if (Status st = NeedKey(*r, "get_device_parameters", "parameters"); !st.ok()) return st.error();
  std::vector<DeviceParameter> params;
  for (const Json* p : Objects(*r, "parameters")) {
    DeviceParameter dp;
    dp.index = GetInt(*p, "index");
    dp.name = GetString(*p, "name");
    // Value and limits are optional: a parameter whose reply lacks "min" or "max" has an unknown
    // range, not one that starts or ends at 0.
    dp.value = ReadNumber(*p, "value");
    dp.min_value = ReadNumber(*p, "min");
    dp.max_value = ReadNumber(*p, "max");
    dp.display_value = GetString(*p, "display_value");
    dp.is_quantized = ReadBool(*p, "is_quantized");
    params.push_back(std::move(dp));
  }
  return params;
}

Status Adapter::SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) {
  return Run(ctx, "set_device_enabled", {{"track_index", track}, {"device_index", device}, {"enabled", on}});
}

// The device is picked by index but the parameter by its name, so the name should be the one
// GetDeviceParameters reported. The value goes out as given, without being held to the parameter's
// range here.
Status Adapter::SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                                   double value) {
  return Run(ctx, "set_device_parameter",
             {{"track_index", track}, {"device_index", device}, {"parameter_name", name}, {"value", value}});
}

Result<MixerState> Adapter::GetMixerState(const ContextPtr& ctx, int64_t track) {
  auto r = Send(ctx, "get_track_info", {{"track_index", track}}, Clock::duration::zero(), MixerReply());
  if (!r.ok()) return r.error();
  const Json& t = *r;
  MixerState m;
  m.volume = ReadNumber(t, "volume");
  m.pan = ReadNumber(t, "pan");
  m.is_muted = ReadBool(t, "mute");
  m.is_soloed = ReadBool(t, "solo");
  m.peak_left = ReadNumber(t, "peak_left");
  m.peak_right = ReadNumber(t, "peak_right");
  if (const Json* sends = Find(t, "sends"); sends && sends->is_array()) {
    // Setting an empty list before the loop keeps two cases apart: a track with no sends gives an
    // empty list, while a reply without "sends" leaves the field unset.
    m.sends = std::vector<double>{};
    for (const Json& s : *sends) {
      // A send may come as a bare number or as an object with a "value", and the two may be mixed:
      // [0.5, {"value": 0.2}] gives 0.5 and 0.2.
      if (auto v = NumberOf(s))
        m.sends->push_back(*v);
      else if (s.is_object())
        m.sends->push_back(GetNumber(s, "value"));
    }
  }
  return m;
}

Status Adapter::SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) {
  return Run(ctx, "set_track_color", {{"track_index", track}, {"color_index", color}});
}

Status Adapter::SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) {
  return Run(ctx, "set_track_mute", {{"track_index", track}, {"mute", muted}});
}

Status Adapter::SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) {
  return Run(ctx, "set_track_name", {{"track_index", track}, {"name", name}});
}

Status Adapter::SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) {
  return Run(ctx, "set_track_pan", {{"track_index", track}, {"pan", pan}});
}

Status Adapter::SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) {
  return Run(ctx, "set_track_send", {{"track_index", track}, {"send_index", send}, {"value", level}});
}

Status Adapter::SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) {
  return Run(ctx, "set_track_solo", {{"track_index", track}, {"solo", soloed}});
}

Status Adapter::SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) {
  return Run(ctx, "set_track_volume", {{"track_index", track}, {"volume", level}});
}

// ---- transport ---------------------------------------------------------------------

Status Adapter::SetLoop(const ContextPtr& ctx, double start, double length, bool on) {
  return Run(ctx, "set_song_loop", {{"start", start}, {"length", length}, {"enabled", on}});
}

Status Adapter::SetSongPosition(const ContextPtr& ctx, double position) {
  return Run(ctx, "set_song_time", {{"time", position}});
}

Status Adapter::SetTempo(const ContextPtr& ctx, double bpm) { return Run(ctx, "set_tempo", {{"tempo", bpm}}); }

Status Adapter::StartPlayback(const ContextPtr& ctx) { return Run(ctx, "start_playback", Json()); }

Status Adapter::StopPlayback(const ContextPtr& ctx) { return Run(ctx, "stop_playback", Json()); }

Status Adapter::Undo(const ContextPtr& ctx) { return Run(ctx, "undo", Json()); }

Status Adapter::Redo(const ContextPtr& ctx) { return Run(ctx, "redo", Json()); }

// ---- views and raw commands --------------------------------------------------------

Result<Json> Adapter::GetViewState(const ContextPtr& ctx) { return Send(ctx, "get_view_state", Json()); }

// Plans the view switches first and then sends them in order. For "note_editor" with track 1 and
// clip 0 the plan is: show Detail, show Detail/Clip, open clip 0 of track 1, select track 1. A
// view that is not in the table adds no switch and no change text, but the track and device of the
// target are still selected.
Result<Json> Adapter::EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) {
  struct Step {
    std::string what;
    const char* command;
    Json params;
  };
  // The whole list is built before anything is sent, so that a failure can name the steps that
  // were not tried.
  std::vector<Step> steps;
  Json changes = Json::array();
  for (const ViewRow& row : ViewTable()) {
    if (view != row.hint) continue;
    for (const char* name : row.views) {
      steps.push_back({fmt::format("showing {}", Quote(name)), "set_view", {{"action", "show"}, {"view_name", name}}});
    }
    if (row.change) changes.push_back(row.change);
    // Opening a clip needs both indexes, and only the note editor does it; for other views
    // target.clip has no effect.
    if (view == "note_editor" && target.track && target.clip) {
      steps.push_back({fmt::format("opening clip {} of track {} in the editor", *target.clip, *target.track),
                       "set_detail_clip",
                       {{"track_index", *target.track}, {"clip_index", *target.clip}}});
      // Counted from 1 for the reader: index 0 reads "track 1" here, while the step texts used in
      // errors keep the index from 0.
      changes.push_back(fmt::format("opened the MIDI editor for the clip on track {}", *target.track + 1));
    }
    break;
  }
  if (target.track) {
    steps.push_back({fmt::format("selecting track {}", *target.track),
                     "select_track",
                     {{"track_index", *target.track}, {"track_type", "track"}}});
    // A device is addressed within its track, so target.device without target.track is ignored.
    if (target.device) {
      steps.push_back({fmt::format("selecting device {}", *target.device),
                       "select_device_in_view",
                       {{"track_index", *target.track}, {"device_index", *target.device}}});
    }
  }
  // Each switch stands on the one before it, and one of unknown outcome may still be under
  // way: the first that does not go in ends the walk.
  std::vector<std::string> done;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (Status st = Run(ctx, steps[i].command, steps[i].params); !st.ok()) {
      std::vector<std::string> rest;
      // Everything after the failed step is reported as not done. If "browser" with track 2 fails
      // at showing Browser, `done` holds the Session step and `rest` holds the selection of track
      // 2. Steps that went in are not taken back.
      for (size_t j = i + 1; j < steps.size(); ++j) rest.push_back(steps[j].what);
      return Errorf("{}: {}; {}", steps[i].what, st.text(), StepsAccount(done, rest));
    }
    done.push_back(steps[i].what);
  }
  return Json{{"context", view}, {"changes", std::move(changes)}};
}

Result<Json> Adapter::SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                     std::optional<double> timeout_seconds) {
  Clock::duration timeout = Clock::duration::zero();
  if (timeout_seconds) {
    // Goes through whole nanoseconds, so 1.5 seconds becomes 1500000000. With no timeout given,
    // zero is passed on, as in the other calls that set none.
    timeout = duration_cast<Clock::duration>(std::chrono::nanoseconds(TruncToInt64(*timeout_seconds * 1e9)));
  }
  return Send(ctx, command, params, timeout);
}

// ---- browser and loading -----------------------------------------------------------

Result<std::vector<BrowserItem>> Adapter::SearchBrowser(const ContextPtr& ctx, const std::string& query,
                                                        const std::string& category) {
  // Once a database is there it has the last word: a failed search and one without hits both
  // return an empty list, and Live is not asked. The TCP path below runs only when there is no
  // database.
  if (auto db = BrowserDB()) {
    auto results = db->Search(query, category, 50);
    std::vector<BrowserItem> items;
    if (results.ok()) {
      const bool samples = AsciiLower(category) == "samples";
      // Taken by value because category_path is filled in below.
      for (browserdb::Result r : *results) {
        std::string uri;
        if (samples) {
          // A sample's URI is made from its file id alone, so file 42 gives
          // "query:Samples#FileId_42". LoadDevice can read the id back out of that form when Live
          // refuses the URI.
          uri = fmt::format("query:Samples#FileId_{}", r.file_id);
        } else {
          r.category_path = db->LookupCategoryPath(r.file_id);
          uri = browserdb::ConstructURI(r);
          if (uri.empty()) {
            std::string path = db->ConstructBrowserPath(r);
            // The "path:" prefix is an agreement with LoadDevice, which cuts it off and loads by
            // path. Change both together.
            if (!path.empty()) uri = "path:" + path;
          }
        }
        // A hit with neither URI nor path could not be loaded, and the items below are marked
        // loadable, so it is left out.
        if (uri.empty()) continue;
        BrowserItem item;
        item.name = r.name;
        item.uri = uri;
        item.category = r.category_path;
        item.type = DeviceTypeName(r.device_type);
        item.is_device = !samples;
        item.is_loadable = true;
        item.file_id = r.file_id;
        items.push_back(std::move(item));
      }
    }
    if (!items.empty()) {
      logger_->Info(
          "browser search via local DB",
          {{"query", query}, {"category", category}, {"results", items.size()}, {"top_uri", items.front().uri}});
      return items;
    }
    logger_->Info("browser search returned 0 results (DB available, no TCP fallback)",
                  {{"query", query}, {"category", category}});
    return std::vector<BrowserItem>{};
  }

  logger_->Info("browser search falling back to TCP (no local DB)", {{"query", query}, {"category", category}});
  Json params = {{"query", query}};
  // An empty category means no filter, so the key is left out and not sent as an empty text.
  if (!category.empty()) params["category"] = category;
  auto r = Send(ctx, "search_browser", params);
  if (!r.ok()) return r.error();
  // An empty reply is no answer, not a search that found nothing.
  if (Status st = NeedKey(*r, "search_browser", "results"); !st.ok()) return st.error();
  std::vector<BrowserItem> items;
  for (const Json* it : Objects(*r, "results")) {
    BrowserItem item;
    item.name = GetString(*it, "name");
    item.uri = GetString(*it, "uri");
    item.category = GetString(*it, "category");
    item.type = GetString(*it, "type");
    item.is_device = GetBool(*it, "is_device");
    item.is_loadable = GetBool(*it, "is_loadable");
    items.push_back(std::move(item));
  }
  return items;
}

// Loads by browser path when the URI starts with "path:", else by URI, with one further try by
// path for files found in the local database. "path:" addresses have no second way: their failure
// is returned with the path added to the message.
Status Adapter::LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) {
  const auto start = Clock::now();
  if (uri.rfind("path:", 0) == 0) {
    // 5 is the length of "path:".
    const std::string path = uri.substr(5);
    logger_->Info("PERF load device via browser path", {{"load_method", "path"}, {"path", path}, {"track", track}});
    Status st = Run(ctx, "load_browser_item_at_path", {{"track_index", track}, {"path", path}});
    if (!st.ok()) {
      logger_->Warn("PERF path-based load failed",
                    {{"load_method", "path"}, {"path", path}, {"total_ms", ElapsedMs(start)}, {"err", st}});
      return st.error().Wrap("path-based load failed for " + Quote(path));
    }
    logger_->Info("PERF load device succeeded",
                  {{"load_method", "path"}, {"path", path}, {"total_ms", ElapsedMs(start)}});
    return Status::Ok();
  }

  logger_->Info("PERF load device via URI", {{"load_method", "uri"}, {"uri", uri}, {"track", track}});
  Status st = Run(ctx, "load_instrument_or_effect", {{"track_index", track}, {"uri", uri}});
  if (st.ok()) {
    logger_->Info("PERF load device succeeded", {{"load_method", "uri"}, {"uri", uri}, {"total_ms", ElapsedMs(start)}});
    return st;
  }
  // Live's Remote Script cannot load some samples by their query URI; the browser path
  // of the same file, found in the local database, loads them. Not after a load whose
  // reply never came: it may have loaded the sample.
  if (auto db = BrowserDB(); db && uri.find("FileId_") != std::string::npos && !OutcomeUnknown(st.text())) {
    // A URI whose id cannot be read skips the second try, and the first error stands.
    if (auto file_id = FileIdOf(uri)) {
      // Only file_id is set: the path is looked up from the id, and no search hit is at hand to
      // fill the other fields.
      browserdb::Result only_id;
      only_id.file_id = *file_id;
      std::string path = db->ConstructBrowserPath(only_id);
      if (!path.empty()) {
        logger_->Info("PERF trying path-based load for misrouted sample",
                      {{"original_uri", uri}, {"browser_path", path}, {"track", track}});
        if (Run(ctx, "load_browser_item_at_path", {{"track_index", track}, {"path", path}}).ok()) {
          logger_->Info("PERF load device succeeded via browser path",
                        {{"load_method", "browser_path"}, {"path", path}, {"total_ms", ElapsedMs(start)}});
          return Status::Ok();
        }
      }
    }
  }
  logger_->Error("PERF URI-based load failed",
                 {{"load_method", "uri"}, {"uri", uri}, {"total_ms", ElapsedMs(start)}, {"err", st}});
  return st;
}

// Searches Live by name and loads the first hit that goes in. The search always runs over TCP,
// even when the local database is open, so the URIs tried are those Live itself gave.
Status Adapter::LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name_in) {
  std::string name = name_in;
  for (const char* ext : {".adg", ".adv", ".als", ".alp"}) {
    // Browser names are searched without their file ending, so "Bass.adg" becomes "Bass". The
    // comparison is case-sensitive: "Bass.ADG" stays as it is.
    if (EndsWith(name, ext)) name.resize(name.size() - std::char_traits<char>::length(ext));
  }
  auto r = Send(ctx, "search_browser", {{"query", name}});
  if (!r.ok()) return r.error().Wrap("search failed");
  if (Status st = NeedKey(*r, "search_browser", "results"); !st.ok()) return st.error().Wrap("search failed");
  for (const Json* hit : Objects(*r, "results")) {
    const Json* uri = Find(*hit, "uri");
    // Hits without a usable URI, and those not marked loadable, are passed over without a command
    // to Live.
    if (!uri || !uri->is_string() || uri->get<std::string>().empty()) continue;
    if (!GetBool(*hit, "is_loadable")) continue;
    // A plain refusal moves on to the next hit, in the order Live listed them.
    Status st = Run(ctx, "load_instrument_or_effect", {{"track_index", track}, {"uri", *uri}});
    // A load whose reply never came may have loaded it: the next hit could load a second.
    if (st.ok() || OutcomeUnknown(st.text())) return st;
  }
  return Errorf("no loadable device found for {}", Quote(name));
}

// ---- VST bridge --------------------------------------------------------------------

Result<Json> Adapter::VSTBridgeCommand(const ContextPtr& ctx, const std::string& address, const Json& params,
                                       Clock::duration timeout) {
  std::shared_ptr<VSTBridge> bridge;
  {
    std::lock_guard lock(state_mu_);
    // The quick way: a bridge that answered last time is used at once, without a ping. One that is
    // held but silent is left for the slower path, which checks it first.
    if (bridge_answered_) bridge = vst_bridge_;
  }
  if (!bridge) {
    // Setup is done by one task at a time. Without this lock two calls arriving together could
    // each make a bridge and compete for the same reply port.
    std::lock_guard setup(bridge_setup_mu_);
    std::shared_ptr<VSTBridge> held;
    bool answered;
    {
      std::lock_guard lock(state_mu_);
      // Read again under the setup lock, because the task that held it before may have finished
      // the setup while this one waited.
      held = vst_bridge_;
      answered = bridge_answered_;
    }
    if (held && answered) {
      bridge = held;  // another task set it up meanwhile
    } else {
      // A held bridge is reused since it already owns the reply port; only a new one has to
      // connect.
      bridge = held ? held : std::make_shared<VSTBridge>(base_logger_, options_.bridge_ports);
      if (!held) {
        if (Status st = bridge->Connect(); !st.ok()) {
          return Error("VST bridge not available (ensure Velarion_VST.amxd is loaded on a track): " + st.text());
        }
      }
      if (!Ping(ctx, *bridge).ok()) {
        // A new bridge that does not answer gives its port back, so a later call can start afresh.
        // A held one stays for the next try.
        if (!held) bridge->Disconnect();
        return Error("VST bridge not responding (ensure Velarion_VST.amxd is loaded and unlocked)");
      }
      {
        std::lock_guard lock(state_mu_);
        // Stored only after a good ping, so bridge_answered_ is not set for a device that has yet
        // to reply.
        vst_bridge_ = bridge;
        bridge_answered_ = true;
        caps_.has_vst_bridge = true;
      }
      logger_->Info("VST bridge device detected (lazy reconnect)");
    }
  }
  // Sent with no lock held, so a slow device does not block other calls. The local shared pointer
  // keeps the bridge object alive even if Disconnect drops vst_bridge_ meanwhile.
  return bridge->SendCommand(ctx, address, params, timeout);
}

}  // namespace velarion::adapters::ableton
