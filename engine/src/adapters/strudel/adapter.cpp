#include "adapters/strudel/adapter.h"

#include <cmath>
#include <exception>
#include <mutex>
#include <utility>

#include "adapters/strudel/notation.h"
#include "common/text.h"

namespace velarion::adapters::strudel {
namespace {

constexpr const char* kDawName = "Strudel";
constexpr const char* kDawVersion = "1.3.0";
constexpr const char* kMainPattern = "main";
constexpr const char* kGeneratedIdPrefix = "pattern_";
constexpr double kClipLengthBeats = 4.0;
// A pattern's level before any is set: Strudel's own gain of 1.
constexpr double kUnityGain = 1.0;

bool IsEmptyCode(const std::string& code) { return code.empty() || code == kSilence; }

// Every broadcast is {"type": ..., "data": {...}}; the interface dispatches on the type.
Json Message(const char* type, Json data = Json::object()) { return Json{{"type", type}, {"data", std::move(data)}}; }

// Delivers one message outside the model lock. No function installed (MCP mode) is not a
// failure: the model is the truth and nobody is listening.
Status Send(const ContextPtr& ctx, const BroadcastFunc& fn, const Json& message) {
  if (!fn) return Status::Ok();
  try {
    return fn(ctx, message);
  } catch (const std::exception& e) {
    // The function belongs to the transport layer; its exceptions must not escape here.
    return Errorf("broadcast {}: {}", message.value("type", ""), e.what());
  }
}

Error PatternTaken(const std::string& id) { return Errorf("pattern {} already exists", Quote(id)); }

Error NotFinite(const char* what) { return Errorf("{} is not a finite number", what); }

// Without a broadcast function (MCP mode) no Strudel page can attach, so nothing is heard.
constexpr const char* kNoPage = "no Strudel page is attached in this mode, so nothing plays";

}  // namespace

DAWCapabilities StrudelCapabilities() {
  DAWCapabilities c;
  c.daw_name = kDawName;
  c.daw_version = kDawVersion;
  c.can_create_tracks = true;
  c.can_delete_tracks = true;
  c.can_write_notes = true;
  c.max_realtime_rate_hz = 0;
  c.supported_categories = Categories({"transport", "tracks", "notes", "mixer"});
  return c;
}

Adapter::Adapter(BroadcastFunc broadcast, std::shared_ptr<log::Logger> logger, std::shared_ptr<TempoKeeper> tempo)
    : caps_(StrudelCapabilities()),
      logger_(logger ? std::move(logger) : log::Component("strudel.adapter")),
      broadcast_(std::move(broadcast)),
      tempo_keeper_(std::move(tempo)) {
  if (!tempo_keeper_) return;
  if (auto kept = tempo_keeper_->Load(); kept && std::isfinite(*kept) && *kept > 0) {
    tempo_ = *kept;
    tempo_set_ = true;
  }
}

std::unique_ptr<Adapter> NewAdapter(BroadcastFunc broadcast, std::shared_ptr<TempoKeeper> tempo) {
  return std::make_unique<Adapter>(std::move(broadcast), nullptr, std::move(tempo));
}

void Adapter::SetBroadcast(BroadcastFunc fn) {
  std::unique_lock lock(mu_);
  broadcast_ = std::move(fn);
}

// ---- model helpers (mu_ held) ----

Result<std::string> Adapter::IdAtLocked(int64_t track) const {
  if (track < 0 || track >= static_cast<int64_t>(order_.size())) {
    return Errorf("no pattern at index {} (have {} patterns)", track, order_.size());
  }
  return order_[static_cast<size_t>(track)];
}

Track Adapter::TrackAtLocked(size_t position) const {
  Track t;
  t.index = static_cast<int64_t>(position);
  t.name = order_[position];
  t.type = "midi";
  auto mix = mix_.find(t.name);
  t.volume = mix != mix_.end() && mix->second.volume ? *mix->second.volume : kUnityGain;
  t.pan = mix != mix_.end() && mix->second.pan ? *mix->second.pan : 0;
  // Each pattern is one looping clip and holds no device. Strudel has no colours or arming,
  // and a mute or solo is sent to the page without being kept: none of those is given.
  t.device_count = 0;
  t.clip_count = 1;
  return t;
}

Result<std::vector<Note>> Adapter::ReadableNotesLocked(const std::string& id) const {
  const std::string& code = patterns_.at(id);
  auto written = written_.find(id);
  if (written != written_.end() && written->second.code == code) return written->second.notes;
  if (IsEmptyCode(code)) return std::vector<Note>{};
  return Errorf(
      "pattern {} holds code that was changed since the engine wrote it from notes (by eval_pattern or "
      "modify_pattern), so it cannot be read as notes; nothing was changed",
      Quote(id));
}

std::string Adapter::MixerSuffixLocked(const std::string& id) const {
  auto mix = mix_.find(id);
  if (mix == mix_.end()) return "";
  std::string out;
  if (mix->second.volume) out += ".gain(" + FormatFixed2(*mix->second.volume) + ")";
  // Strudel pans from 0 (left) to 1 (right).
  if (mix->second.pan) out += ".pan(" + FormatFixed2((*mix->second.pan + 1) * 0.5) + ")";
  return out;
}

Error Adapter::Unsupported(const char* what) {
  return Errorf("Strudel cannot {}: its patterns loop on their own cycle clock; nothing was changed", what);
}

std::string Adapter::BuildStackLocked() const {
  std::vector<const std::string*> codes;
  for (const auto& id : order_) {
    const std::string& code = patterns_.at(id);
    if (!IsEmptyCode(code)) codes.push_back(&code);
  }
  if (codes.empty()) return kSilence;
  if (codes.size() == 1) return *codes.front();
  std::string out = "stack(";
  for (size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) out += ", ";
    out += *codes[i];
  }
  out += ")";
  return out;
}

// Counting the patterns alone would hand out a name that is still in use after a deletion
// (pattern_0, pattern_1, delete the first, and the count says pattern_1 again).
std::string Adapter::FreeGeneratedIdLocked() const {
  for (size_t n = 0;; ++n) {
    std::string id = kGeneratedIdPrefix + std::to_string(n);
    if (!patterns_.contains(id)) return id;
  }
}

// ---- connection ----

Status Adapter::Connect(const ContextPtr& ctx) {
  {
    std::unique_lock lock(mu_);
    connected_ = true;
  }
  logger_->Info("Strudel adapter connected (in-process)");
  return Status::Ok();
}

Status Adapter::Disconnect(const ContextPtr& ctx) {
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    connected_ = false;
    playing_ = false;
    fn = broadcast_;
  }
  // Going away must not fail because the interface missed the hush.
  if (Status st = Send(ctx, fn, Message("strudel_hush")); !st.ok()) {
    logger_->Warn("Hush on disconnect failed", {{"error", st}});
  }
  return Status::Ok();
}

Result<bool> Adapter::IsConnected(const ContextPtr& ctx) {
  std::shared_lock lock(mu_);
  return connected_;
}

DAWCapabilities Adapter::GetCapabilities() { return caps_; }

// ---- transport ----

Result<SessionInfo> Adapter::GetSessionInfo(const ContextPtr& ctx) {
  std::shared_lock lock(mu_);
  SessionInfo info;
  info.tempo = tempo_;
  // Strudel counts cycles, not bars of a signature, and has no loop region: neither is given.
  info.is_playing = playing_;
  info.track_count = static_cast<int64_t>(patterns_.size());
  // Strudel has no recording, loop switch, scenes or metronome, and its page keeps its
  // cycle clock to itself: none of those is given.
  info.daw_name = kDawName;
  info.daw_version = kDawVersion;
  return info;
}

Status Adapter::SetTempo(const ContextPtr& ctx, double bpm) {
  BroadcastFunc fn;
  {
    std::lock_guard saving(tempo_save_mu_);
    {
      std::unique_lock lock(mu_);
      tempo_ = bpm;
      tempo_set_ = true;
      fn = broadcast_;
    }
    // A tempo that could not be kept still plays; only a restart would lose it.
    if (tempo_keeper_) {
      if (Status st = tempo_keeper_->Save(bpm); !st.ok()) logger_->Warn("Strudel tempo not kept", {{"error", st}});
    }
  }
  return Send(ctx, fn, Message("strudel_tempo", {{"bpm", bpm}}));
}

Status Adapter::StartPlayback(const ContextPtr& ctx) {
  std::string code;
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    code = BuildStackLocked();
    fn = broadcast_;
  }
  // Nothing to play: leave the interface as it is rather than evaluating silence, and
  // say so rather than report a start that did not happen.
  if (code == kSilence) return Error("nothing to play: every pattern is empty; write notes or a pattern first");
  if (!fn) return Errorf("{}; the patterns are stored", kNoPage);
  if (Status st = Send(ctx, fn, Message("strudel_eval", {{"code", code}})); !st.ok()) return st;
  std::unique_lock lock(mu_);
  playing_ = true;
  return Status::Ok();
}

Status Adapter::StopPlayback(const ContextPtr& ctx) {
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    fn = broadcast_;
  }
  // `playing` mirrors what the interface was last told, so it only clears once told.
  if (Status st = Send(ctx, fn, Message("strudel_hush")); !st.ok()) return st;
  std::unique_lock lock(mu_);
  playing_ = false;
  return Status::Ok();
}

Result<double> Adapter::GetSongPosition(const ContextPtr& ctx) {
  // The Strudel host keeps its own cycle clock and never reports it back.
  return 0.0;
}

Status Adapter::SetSongPosition(const ContextPtr& ctx, double position) { return Unsupported("move the playhead"); }
Status Adapter::SetLoop(const ContextPtr& ctx, double start, double length, bool on) {
  return Unsupported("set a loop region");
}
Status Adapter::Undo(const ContextPtr& ctx) {
  return Error(
      "Strudel keeps no undo history; nothing was changed (restore_clip_notes brings back notes saved before a "
      "change)");
}
Status Adapter::Redo(const ContextPtr& ctx) { return Error("Strudel keeps no undo history; nothing was changed"); }

// ---- tracks (patterns) ----

Result<std::vector<Track>> Adapter::GetTracks(const ContextPtr& ctx) {
  std::shared_lock lock(mu_);
  std::vector<Track> out;
  out.reserve(order_.size());
  for (size_t i = 0; i < order_.size(); ++i) out.push_back(TrackAtLocked(i));
  return out;
}

Result<Track> Adapter::GetTrack(const ContextPtr& ctx, int64_t track) {
  std::shared_lock lock(mu_);
  auto id = IdAtLocked(track);
  if (!id.ok()) return id.error();
  return TrackAtLocked(static_cast<size_t>(track));
}

Result<Track> Adapter::CreateMIDITrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  // New patterns always go to the end: the order is the stack order, not a mixer layout.
  std::unique_lock lock(mu_);
  std::string id = name.empty() ? FreeGeneratedIdLocked() : name;
  if (patterns_.contains(id)) return PatternTaken(id);
  patterns_.emplace(id, kSilence);
  written_[id] = Written{{}, kSilence, kSilence};
  mix_.erase(id);
  loop_bars_.erase(id);
  order_.push_back(id);
  // No message: an empty pattern plays nothing until code arrives.
  return TrackAtLocked(order_.size() - 1);
}

Result<Track> Adapter::CreateAudioTrack(const ContextPtr& ctx, int64_t index, const std::string& name) {
  return CreateMIDITrack(ctx, index, name);
}

Status Adapter::DeleteTrack(const ContextPtr& ctx, int64_t track) {
  std::string id;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    patterns_.erase(id);
    drum_ids_.erase(id);
    written_.erase(id);
    mix_.erase(id);
    loop_bars_.erase(id);
    order_.erase(order_.begin() + track);
    fn = broadcast_;
  }
  return Send(ctx, fn, Message("strudel_remove", {{"id", id}}));
}

Status Adapter::SetTrackName(const ContextPtr& ctx, int64_t track, const std::string& name) {
  std::string old_id;
  std::string code;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    // An empty id would be a pattern the interface cannot address.
    if (name.empty()) return Errorf("pattern name must not be empty");
    old_id = std::move(*found);
    if (name != old_id && patterns_.contains(name)) return PatternTaken(name);
    auto node = patterns_.extract(old_id);
    code = node.mapped();
    node.key() = name;
    patterns_.insert(std::move(node));
    if (drum_ids_.erase(old_id) > 0) drum_ids_.insert(name);
    if (auto w = written_.extract(old_id)) {
      w.key() = name;
      written_.insert(std::move(w));
    }
    if (auto m = mix_.extract(old_id)) {
      m.key() = name;
      mix_.insert(std::move(m));
    }
    if (auto l = loop_bars_.extract(old_id)) {
      l.key() = name;
      loop_bars_.insert(std::move(l));
    }
    order_[static_cast<size_t>(track)] = name;
    fn = broadcast_;
  }
  // The interface keys patterns by id, so a rename is a removal plus a new pattern.
  if (Status st = Send(ctx, fn, Message("strudel_remove", {{"id", old_id}})); !st.ok()) {
    logger_->Warn("Announcing renamed pattern's removal failed", {{"id", old_id}, {"error", st}});
  }
  return Send(ctx, fn, Message("strudel_pattern", {{"id", name}, {"code", code}}));
}

Status Adapter::SetTrackColor(const ContextPtr& ctx, int64_t track, int64_t color) {
  return Unsupported("colour a pattern");
}

// ---- clips: each pattern is one looping clip ----

Result<std::vector<Clip>> Adapter::GetClips(const ContextPtr& ctx, int64_t track) {
  std::shared_lock lock(mu_);
  auto id = IdAtLocked(track);
  if (!id.ok()) return id.error();
  bool has_code = !IsEmptyCode(patterns_.at(*id));
  Clip c;
  c.index = 0;
  c.name = *id;
  // The loop the pattern plays: the bars of the notes the engine wrote into it, and at
  // least the loop its clip was made with (one bar when none was).
  int64_t bars = 1;
  if (auto loop = loop_bars_.find(*id); loop != loop_bars_.end()) bars = loop->second;
  if (auto notes = ReadableNotesLocked(*id); notes.ok()) {
    for (const Note& n : *notes) {
      if (!n.mute)
        bars = std::max(bars, static_cast<int64_t>(std::ceil((n.start_time + n.duration) / kBeatsPerCycle - 1e-9)));
    }
  }
  c.length = kClipLengthBeats * static_cast<double>(bars);
  c.is_playing = playing_ && has_code;
  c.is_looping = true;
  c.has_notes = has_code;
  c.unread = {"is_recording", "color"};
  return std::vector<Clip>{c};
}

Result<Clip> Adapter::CreateClip(const ContextPtr& ctx, int64_t track, int64_t clip, double length) {
  std::unique_lock lock(mu_);
  auto id = IdAtLocked(track);
  if (!id.ok()) return id.error();
  if (std::isfinite(length) && length > kMaxNoteEndBeats) {
    return Errorf("a Strudel pattern loops over at most {} beats; {} is longer", kMaxNoteEndBeats,
                  FormatFixed2(length));
  }
  // A loop shorter than the notes it holds grows to them when they are written.
  if (std::isfinite(length) && length > 0) {
    loop_bars_[*id] = static_cast<int64_t>(std::ceil(length / kBeatsPerCycle - 1e-9));
  }
  Clip c;
  c.index = 0;
  c.name = *id;
  c.length = length;
  c.is_looping = true;
  c.unread = {"is_recording", "color"};
  return c;
}

Status Adapter::DeleteClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  std::string id;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    patterns_[id] = kSilence;
    written_[id] = Written{{}, kSilence, kSilence};
    loop_bars_.erase(id);
    fn = broadcast_;
  }
  return Send(ctx, fn, Message("strudel_pattern", {{"id", id}, {"code", kSilence}}));
}

Status Adapter::FireClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  // Strudel has no per-clip launch; firing plays the whole stack.
  return StartPlayback(ctx);
}

Status Adapter::StopClip(const ContextPtr& ctx, int64_t track, int64_t clip) {
  std::string id;
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    fn = broadcast_;
  }
  return Send(ctx, fn, Message("strudel_mute", {{"id", id}}));
}

// ---- notes ----

Result<std::vector<Note>> Adapter::GetClipNotes(const ContextPtr& ctx, int64_t track, int64_t clip) {
  std::shared_lock lock(mu_);
  auto id = IdAtLocked(track);
  if (!id.ok()) return id.error();
  return ReadableNotesLocked(*id);
}

Status Adapter::AddNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) {
  // Notes on a drum track are drum hits whichever tool writes them.
  bool drums = false;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    drums = found.ok() && drum_ids_.contains(*found);
  }
  return AddDrumsOr(ctx, track, notes, drums ? NoteSound::kDrums : NoteSound::kPitched);
}

void Adapter::MarkDrumTrack(int64_t track) {
  std::unique_lock lock(mu_);
  if (auto found = IdAtLocked(track); found.ok()) drum_ids_.insert(std::move(*found));
}

Status Adapter::AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const std::vector<Note>& notes) {
  return AddDrumsOr(ctx, track, notes, NoteSound::kDrums);
}

Status Adapter::AddDrumsOr(const ContextPtr& ctx, int64_t track, const std::vector<Note>& notes, NoteSound sound) {
  // The call's own notes are checked before they join the pattern's, so a refusal numbers
  // them as the caller sent them.
  {
    std::shared_lock lock(mu_);
    if (auto found = IdAtLocked(track); !found.ok()) return found.error();
  }
  if (auto checked = NotesToMiniNotation(notes, sound); !checked.ok()) return checked.error();
  // Added beside the notes the pattern holds, as in a clip.
  return WriteNotes(
      ctx, track,
      [&](std::vector<Note> held) {
        held.insert(held.end(), notes.begin(), notes.end());
        return held;
      },
      sound);
}

Status Adapter::WriteNotes(const ContextPtr& ctx, int64_t track, const NoteEdit& edit, NoteSound sound) {
  std::string id;
  std::string before;
  std::vector<Note> notes;
  int64_t min_bars = 1;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    auto held = ReadableNotesLocked(*found);
    if (!held.ok()) return held.error();
    id = std::move(*found);
    before = patterns_.at(id);
    notes = edit(std::move(*held));
    if (auto loop = loop_bars_.find(id); loop != loop_bars_.end()) min_bars = loop->second;
  }
  // Written outside the lock: a large write must not hold up every other call.
  auto notation = NotesToMiniNotation(notes, sound, min_bars);
  if (!notation.ok()) return notation.error();
  std::string code;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto it = patterns_.find(id);
    if (it == patterns_.end() || it->second != before) {
      return Errorf("pattern {} changed while the notes were written; nothing was changed", Quote(id));
    }
    code = *notation;
    if (code != kSilence) code += MixerSuffixLocked(id);
    it->second = code;
    written_[id] = Written{std::move(notes), std::move(*notation), code};
    fn = broadcast_;
  }
  return Send(ctx, fn, Message("strudel_pattern", {{"id", id}, {"code", code}}));
}

Status Adapter::RemoveNotes(const ContextPtr& ctx, int64_t track, int64_t clip, double from_time, double to_time,
                            int64_t from_pitch, int64_t to_pitch) {
  return RemoveNotesCounted(ctx, track, from_time, to_time, from_pitch, to_pitch).status();
}

Result<size_t> Adapter::RemoveNotesCounted(const ContextPtr& ctx, int64_t track, double from_time, double to_time,
                                           int64_t from_pitch, int64_t to_pitch) {
  bool drums = false;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    drums = found.ok() && drum_ids_.contains(*found);
  }
  size_t removed = 0;
  // The end time and the end pitch are exclusive, as in the DAWs' clips.
  Status written = WriteNotes(
      ctx, track,
      [&](std::vector<Note> held) {
        removed = std::erase_if(held, [&](const Note& n) {
          return n.start_time >= from_time && n.start_time < to_time && n.pitch >= from_pitch && n.pitch < to_pitch;
        });
        return held;
      },
      drums ? NoteSound::kDrums : NoteSound::kPitched);
  if (!written.ok()) return written.error();
  return removed;
}

// ---- mixer ----

Result<MixerState> Adapter::GetMixerState(const ContextPtr& ctx, int64_t track) {
  std::shared_lock lock(mu_);
  auto id = IdAtLocked(track);
  if (!id.ok()) return id.error();
  Track t = TrackAtLocked(static_cast<size_t>(track));
  MixerState m;
  m.volume = t.volume;
  m.pan = t.pan;
  // Strudel has no meters and no sends, and keeps no mute or solo: none of those is given.
  return m;
}

Status Adapter::AppendCall(const ContextPtr& ctx, int64_t track, const char* method, double value) {
  std::string id;
  std::string code;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    const bool gain = std::string_view(method) == "gain";
    Mix& mix = mix_[id];
    (gain ? mix.volume : mix.pan) = value;
    std::string& stored = patterns_.at(id);
    auto written = written_.find(id);
    if (written != written_.end() && written->second.code == stored) {
      // Code the engine wrote is written again with the settings after the notes, so it
      // stays readable as notes and a second setting replaces the first.
      if (written->second.base == kSilence) return Status::Ok();
      stored = written->second.base + MixerSuffixLocked(id);
      written->second.code = stored;
    } else {
      // ".gain()" on silence would make a non-empty pattern out of nothing.
      if (IsEmptyCode(stored)) return Status::Ok();
      stored += ".";
      stored += method;
      stored += "(" + FormatFixed2(gain ? value : (value + 1) * 0.5) + ")";
    }
    code = stored;
    fn = broadcast_;
  }
  return Send(ctx, fn, Message("strudel_pattern", {{"id", id}, {"code", code}}));
}

Status Adapter::SetTrackVolume(const ContextPtr& ctx, int64_t track, double level) {
  if (!std::isfinite(level)) return NotFinite("volume");
  return AppendCall(ctx, track, "gain", level);
}

Status Adapter::SetTrackPan(const ContextPtr& ctx, int64_t track, double pan) {
  if (!std::isfinite(pan)) return NotFinite("pan");
  return AppendCall(ctx, track, "pan", pan);
}

// Mute and solo keep no state here: the interface applies them to what it plays.
Status Adapter::SetTrackMute(const ContextPtr& ctx, int64_t track, bool muted) {
  std::string id;
  std::string code;
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    code = patterns_.at(id);
    fn = broadcast_;
  }
  if (muted) return Send(ctx, fn, Message("strudel_mute", {{"id", id}}));
  return Send(ctx, fn, Message("strudel_pattern", {{"id", id}, {"code", code}}));
}

Status Adapter::SetTrackSolo(const ContextPtr& ctx, int64_t track, bool soloed) {
  std::string id;
  std::string code;
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    auto found = IdAtLocked(track);
    if (!found.ok()) return found.error();
    id = std::move(*found);
    code = patterns_.at(id);
    fn = broadcast_;
  }
  const char* type = soloed ? "strudel_solo" : "strudel_pattern";
  return Send(ctx, fn, Message(type, {{"id", id}, {"code", code}}));
}

Status Adapter::SetTrackSend(const ContextPtr& ctx, int64_t track, int64_t send, double level) {
  // Strudel has no sends; like the other mixer settings it has no equivalent for, ignored.
  return Status::Ok();
}

// ---- devices, browser and views: Strudel has none of these ----

namespace {

// A device call that did nothing must not read as done: the sound lives in the pattern code.
Error NoDevices() {
  return Error(
      "Strudel has no devices: shape the sound in the pattern code instead (for example .lpf(800), .room(0.3) or "
      ".gain(0.8) with eval_pattern)");
}

}  // namespace

Result<std::vector<Device>> Adapter::GetDevices(const ContextPtr& ctx, int64_t track) { return std::vector<Device>{}; }

Result<std::vector<DeviceParameter>> Adapter::GetDeviceParameters(const ContextPtr& ctx, int64_t track,
                                                                  int64_t device) {
  return NoDevices();
}

Status Adapter::SetDeviceParameter(const ContextPtr& ctx, int64_t track, int64_t device, const std::string& name,
                                   double value) {
  return NoDevices();
}

Status Adapter::SetDeviceEnabled(const ContextPtr& ctx, int64_t track, int64_t device, bool on) { return NoDevices(); }

Status Adapter::LoadDevice(const ContextPtr& ctx, int64_t track, const std::string& uri) { return NoDevices(); }

Result<std::vector<BrowserItem>> Adapter::SearchBrowser(const ContextPtr& ctx, const std::string& query,
                                                        const std::string& category) {
  return std::vector<BrowserItem>{};
}

Result<Json> Adapter::GetViewState(const ContextPtr& ctx) {
  std::shared_lock lock(mu_);
  return Json{{"view", "strudel"}, {"patterns", patterns_.size()}};
}

Result<Json> Adapter::EnsureView(const ContextPtr& ctx, const std::string& view, const ViewTarget& target) {
  return Json{{"status", "ok"}, {"view", "strudel"}};
}

// ---- raw commands from the Strudel tools ----

const std::map<std::string, Adapter::RawHandler, std::less<>>& Adapter::RawHandlers() {
  static const std::map<std::string, RawHandler, std::less<>> kHandlers = {
      {"eval_pattern", &Adapter::RawEvalPattern},
      {"get_patterns", &Adapter::RawGetPatterns},
      {"modify_pattern", &Adapter::RawModifyPattern},
      {"hush", &Adapter::RawHush},
      {"strudel_viz", &Adapter::RawViz},
      {"remove_notes", &Adapter::RawRemoveNotes},
      {"remove_notes_range", &Adapter::RawRemoveNotesRange},
      {"keep_code", &Adapter::RawKeepCode},
      {"get_kept_code", &Adapter::RawGetKept},
      {"get_tempo", &Adapter::RawGetTempo},
  };
  return kHandlers;
}

Result<Json> Adapter::SendRawCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                                     std::optional<double> timeout_seconds) {
  const Json& p = params.is_null() ? Json::object() : params;
  const auto& handlers = RawHandlers();
  if (auto it = handlers.find(command); it != handlers.end()) return (this->*(it->second))(ctx, p);

  // Unknown commands that carry code are still played, so a tool that names its command
  // differently is not silently lost; the model does not learn about them.
  std::string code = GetString(p, "code");
  if (code.empty()) return Json{{"status", "ok"}, {"message", "unhandled command: " + command}};
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    fn = broadcast_;
  }
  if (Status st = Send(ctx, fn, Message("strudel_eval", {{"code", code}})); !st.ok()) return st.error();
  return Json{{"status", "ok"}};
}

Result<Json> Adapter::RawEvalPattern(const ContextPtr& ctx, const Json& params) {
  std::string code = GetString(params, "code");
  if (code.empty()) return Json{{"status", "error"}, {"message", "no code provided"}};
  const bool lesson = ctx && ctx->ValueAs<bool>(kLessonCodeKey).value_or(false);
  BroadcastFunc fn;
  bool kept = false;
  Json kept_list;
  {
    std::unique_lock lock(mu_);
    auto it = patterns_.find(kMainPattern);
    // A lesson's code never throws away the learner's: what "main" held is kept first, where
    // the page offers it back, and does not play along with the lesson's.
    if (lesson && it != patterns_.end() && !main_is_lesson_ && it->second != code && it->second != "silence" &&
        !it->second.empty()) {
      kept = KeepLocked(it->second);
      kept_list = kept_;
    }
    if (it == patterns_.end()) order_.push_back(kMainPattern);
    patterns_[kMainPattern] = code;
    main_is_lesson_ = lesson;
    playing_ = static_cast<bool>(broadcast_);
    fn = broadcast_;
  }
  if (!fn) {
    Json stored = {{"status", "ok"},
                   {"playing", false},
                   {"message", std::string(kNoPage) + "; the pattern is stored as " + Quote(kMainPattern)}};
    if (kept) stored["kept_code"] = true;
    return stored;
  }
  if (kept) (void)Send(ctx, fn, Message("strudel_kept", {{"codes", kept_list}}));
  // The code evaluated alone, as the user wrote it, not stacked with the other patterns.
  if (Status st = Send(ctx, fn, Message("strudel_eval", {{"code", code}})); !st.ok()) return st.error();
  if (kept) return Json{{"status", "ok"}, {"kept_code", true}};
  return Json{{"status", "ok"}};
}

bool Adapter::KeepLocked(const std::string& code) {
  if (!kept_.empty() && kept_.back() == code) return false;
  std::erase(kept_, code);
  kept_.push_back(code);
  if (kept_.size() > kMaxKeptCodes) kept_.erase(kept_.begin());
  return true;
}

Result<Json> Adapter::RawKeepCode(const ContextPtr& ctx, const Json& params) {
  std::string code = GetString(params, "code");
  // Bounded as a frame is: a kept code is the learner's text, not a file.
  if (code.size() > 256 * 1024) return Json{{"status", "error"}, {"message", "code too long to keep"}};
  const Json* flag = Find(params, "draft");
  const bool draft = flag && flag->is_boolean() && flag->get<bool>();
  BroadcastFunc fn;
  Json list;
  bool changed = false;
  {
    std::unique_lock lock(mu_);
    if (draft) {
      draft_ = code;
    } else {
      if (code.find_first_not_of(" \t\r\n") != std::string::npos) changed = KeepLocked(code);
      if (draft_ == code) draft_.clear();
    }
    list = kept_;
    fn = broadcast_;
  }
  if (changed) (void)Send(ctx, fn, Message("strudel_kept", {{"codes", list}}));
  return Json{{"status", "ok"}, {"codes", list}};
}

Result<Json> Adapter::RawGetKept(const ContextPtr& ctx, const Json& params) {
  std::shared_lock lock(mu_);
  return Json{{"status", "ok"}, {"codes", kept_}, {"draft", draft_}};
}

Result<Json> Adapter::RawGetTempo(const ContextPtr& ctx, const Json& params) {
  std::shared_lock lock(mu_);
  Json out = {{"status", "ok"}};
  if (tempo_set_) out["bpm"] = tempo_;
  return out;
}

Result<Json> Adapter::RawGetPatterns(const ContextPtr& ctx, const Json& params) {
  std::shared_lock lock(mu_);
  Json list = Json::array();
  for (size_t i = 0; i < order_.size(); ++i) {
    list.push_back({{"id", order_[i]}, {"index", i}, {"code", patterns_.at(order_[i])}});
  }
  return Json{{"status", "ok"}, {"patterns", std::move(list)}};
}

Result<Json> Adapter::RawModifyPattern(const ContextPtr& ctx, const Json& params) {
  std::string id = GetString(params, "pattern_id");
  std::string transform = GetString(params, "transform");
  std::string code;
  std::string stack;
  BroadcastFunc fn;
  {
    std::unique_lock lock(mu_);
    auto it = patterns_.find(id);
    if (it == patterns_.end()) return Json{{"status", "error"}, {"message", "unknown pattern: " + id}};
    // A transform is a method call such as ".fast(2)", so plain concatenation chains it.
    it->second += transform;
    if (id == kMainPattern && !(ctx && ctx->ValueAs<bool>(kLessonCodeKey).value_or(false))) main_is_lesson_ = false;
    code = it->second;
    stack = BuildStackLocked();
    fn = broadcast_;
  }
  if (Status st = Send(ctx, fn, Message("strudel_eval", {{"code", stack}})); !st.ok()) return st.error();
  return Json{{"status", "ok"}, {"code", code}};
}

Result<Json> Adapter::RawHush(const ContextPtr& ctx, const Json& params) {
  if (Status st = StopPlayback(ctx); !st.ok()) return st.error();
  return Json(nullptr);  // no result map, only the outcome
}

Result<Json> Adapter::RawRemoveNotes(const ContextPtr& ctx, const Json& params) {
  const int64_t track = GetInt(params, "track_index");
  if (Status st = RemoveNotes(ctx, track, GetInt(params, "clip_index"), GetNumber(params, "start_time"),
                              GetNumber(params, "end_time", 10000), 0, 128);
      !st.ok()) {
    return st.error();
  }
  return Json{{"status", "ok"}};
}

// The remove_notes tool's span: its pitch range counts both ends, as the tool says.
Result<Json> Adapter::RawRemoveNotesRange(const ContextPtr& ctx, const Json& params) {
  const Json* pitch_start = Find(params, "pitch_start");
  const Json* pitch_end = Find(params, "pitch_end");
  auto removed = RemoveNotesCounted(ctx, GetInt(params, "track_index"), GetNumber(params, "start_time"),
                                    GetNumber(params, "end_time"), pitch_start ? GetInt(params, "pitch_start") : 0,
                                    pitch_end ? GetInt(params, "pitch_end") + 1 : 128);
  if (!removed.ok()) return removed.error();
  return Json{{"status", "ok"}, {"removed", *removed}};
}

Result<Json> Adapter::RawViz(const ContextPtr& ctx, const Json& params) {
  BroadcastFunc fn;
  {
    std::shared_lock lock(mu_);
    fn = broadcast_;
  }
  Json msg = Message("strudel_viz", {{"mode", GetString(params, "mode")}});
  if (Status st = Send(ctx, fn, msg); !st.ok()) return st.error();
  return Json{{"status", "ok"}};
}

}  // namespace velarion::adapters::strudel
