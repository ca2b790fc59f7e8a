/*
 * Carries out DAW operations through one adapter and hands the results back as JSON or a status.
 * Typed adapter methods do much of the work, and MapOf and MapsOf turn the records they return
 * into JSON. Commands known only by name go through Raw, which refuses unhandled commands and
 * reads that bring no data. Optional features are found by casting the adapter to an interface,
 * with an error, a fallback or no action when it is missing. Errors come back as values, nothing
 * is retried here, and no method writes a member of Commander.
 */
#include "session/commander.h"

#include <cmath>

#include "common/text.h"
#include "tools/tool.h"

namespace velarion::session {
namespace {

// Rewrites each number in place as a double, going down through arrays and objects: {"pitch": 60,
// "tags": ["a", 1]} becomes {"pitch": 60.0, "tags": ["a", 1.0]}. It stops at the first infinite or
// NaN value, with what came before already changed, so call it on a copy that is thrown away on
// failure.
Status NumbersToDouble(Json& v) {
  if (v.is_number()) {
    double d = *NumberOf(v);
    if (!std::isfinite(d)) return Error("json: unsupported value: " + FormatDouble(d));
    v = d;
  } else if (v.is_array() || v.is_object()) {
    for (auto& item : v) {
      if (auto st = NumbersToDouble(item); !st.ok()) return st;
    }
  }
  return Status::Ok();
}

template <typename T>
Result<Json> MapOf(const Result<T>& record) {
  if (!record.ok()) return record.error();
  return RecordToMap(record->ToJson());
}

// A failed read stays an error and does not become an empty list.
template <typename T>
Result<Json> MapsOf(const Result<std::vector<T>>& records) {
  if (!records.ok()) return records.error();
  return RecordsToMaps(*records);
}

// For commands whose reply is of no use to the caller: the value goes, the error stays.
Status Dropped(const Result<Json>& r) { return r.ok() ? Status::Ok() : Status(r.error()); }

}  // namespace

// Works on a copy, so the caller's record keeps its integers.
Result<Json> RecordToMap(const Json& record_json) {
  Json copy = record_json;
  if (auto st = NumbersToDouble(copy); !st.ok()) return st.error();
  return copy;
}

// Reads back the keys that records::Note writes, except note_id: a note written from a map does
// not carry the id it was read with.
adapters::Note NoteFromMap(const Json& map) {
  adapters::Note n;
  n.pitch = GetInt(map, "pitch");
  n.start_time = GetNumber(map, "start_time");
  n.duration = GetNumber(map, "duration");
  n.velocity = GetInt(map, "velocity");
  // A rewrite or restore must not unmute what the user muted.
  n.mute = GetBool(map, "mute");
  return n;
}

// Whether a read's reply holds nothing a read is for: null, `{}`, or only the words every
// acknowledgement carries (`{"status": "ok"}`), which any command's reply could be.
namespace {
bool CarriesNoData(const Json& reply) {
  if (reply.is_null()) return true;
  if (!reply.is_object()) return false;
  // One other key is enough to count as data: {"status": "ok", "tempo": 120} gives false,
  // {"status": "ok"} gives true, and {} skips the loop and gives true.
  for (auto it = reply.begin(); it != reply.end(); ++it) {
    if (it.key() != "status" && it.key() != "success" && it.key() != "ok" && it.key() != "message") return false;
  }
  return true;
}
}  // namespace

// Every tool's command by name comes through here, so this is where a DAW's "unhandled
// command" answer becomes the failure it is.
// A read answered with nothing of what it reads is no empty result: the DAW said nothing.
Result<Json> Commander::Raw(Ctx ctx, const std::string& command, const Json& params) {
  // The refusal comes first, so an unhandled command is reported as that and not as a reply
  // without data.
  auto reply = tools::RefuseUnhandledReply(adapter_->SendRawCommand(ctx, command, params, std::nullopt));
  // Only names starting with "get_" are held to this, as a bare {"status": "ok"} is a full answer
  // to a write. A new read command with another prefix would not be checked.
  if (reply.ok() && command.starts_with("get_") && CarriesNoData(*reply)) {
    if (reply->is_null() || reply->empty()) return Errorf("the DAW's reply to {} was empty", Quote(command));
    return Errorf("the DAW's reply to {} carried no data, only {}", Quote(command), WriteJson(*reply));
  }
  return reply;
}

Status Commander::AddNotes(Ctx ctx, int64_t track, int64_t clip, const Json& notes) {
  std::vector<adapters::Note> list;
  // Anything but an array gives an empty list, and the adapter is still called with it.
  if (notes.is_array()) {
    for (const auto& n : notes) list.push_back(NoteFromMap(n));
  }
  return adapter_->AddNotes(ctx, track, clip, list);
}

Status Commander::AddDrumNotes(const ContextPtr& ctx, int64_t track, int64_t clip, const Json& notes) {
  auto* drums = dynamic_cast<adapters::DrumNoteWriter*>(adapter_.get());
  // Elsewhere the track's instrument decides how a pitch sounds: plain notes are right.
  if (!drums) return AddNotes(ctx, track, clip, notes);
  std::vector<adapters::Note> list;
  if (notes.is_array()) {
    for (const auto& n : notes) list.push_back(NoteFromMap(n));
  }
  return drums->AddDrumNotes(ctx, track, clip, list);
}

// Does nothing on an adapter without DrumNoteWriter, where AddDrumNotes writes plain notes anyway.
void Commander::MarkDrumTrack(int64_t track) {
  if (auto* drums = dynamic_cast<adapters::DrumNoteWriter*>(adapter_.get())) drums->MarkDrumTrack(track);
}

Result<Json> Commander::CreateAudioTrack(Ctx ctx, int64_t index, const std::string& name) {
  return MapOf(adapter_->CreateAudioTrack(ctx, index, name));
}

Status Commander::CreateClip(Ctx ctx, int64_t track, int64_t clip, double length) {
  auto r = adapter_->CreateClip(ctx, track, clip, length);
  return r.ok() ? Status::Ok() : Status(r.error());
}

Result<Json> Commander::CreateMIDITrack(Ctx ctx, int64_t index, const std::string& name) {
  return MapOf(adapter_->CreateMIDITrack(ctx, index, name));
}

Status Commander::DeleteClip(Ctx ctx, int64_t track, int64_t clip) { return adapter_->DeleteClip(ctx, track, clip); }
Status Commander::DeleteTrack(Ctx ctx, int64_t track) { return adapter_->DeleteTrack(ctx, track); }

Status Commander::DuplicateTrack(Ctx ctx, int64_t track) {
  return Dropped(Raw(ctx, "duplicate_track", {{"track_index", track}}));
}

Status Commander::EnsureView(Ctx ctx, const std::string& view) {
  return Dropped(adapter_->EnsureView(ctx, view, adapters::ViewTarget{}));
}

Result<Json> Commander::EvalPattern(Ctx ctx, const std::string& code) {
  return Raw(ctx, "eval_pattern", {{"code", code}});
}

Status Commander::FireClip(Ctx ctx, int64_t track, int64_t clip) { return adapter_->FireClip(ctx, track, clip); }

Result<Json> Commander::GetClipNotes(Ctx ctx, int64_t track, int64_t clip) {
  return MapsOf(adapter_->GetClipNotes(ctx, track, clip));
}

Result<Json> Commander::GetClips(Ctx ctx, int64_t track) { return MapsOf(adapter_->GetClips(ctx, track)); }

Result<Json> Commander::GetDeviceParameters(Ctx ctx, int64_t track, int64_t device) {
  return MapsOf(adapter_->GetDeviceParameters(ctx, track, device));
}

Result<Json> Commander::GetDevices(Ctx ctx, int64_t track) { return MapsOf(adapter_->GetDevices(ctx, track)); }

Result<Json> Commander::GetMixerState(Ctx ctx, int64_t track) { return MapOf(adapter_->GetMixerState(ctx, track)); }

Result<Json> Commander::GetPatterns(Ctx ctx) {
  // Raw has already turned down null, {} and bare acknowledgements, so what remains to check is
  // the list itself.
  auto reply = Raw(ctx, "get_patterns", nullptr);
  if (!reply.ok()) return reply.error();
  Json out = Json::array();
  const Json* patterns = Find(*reply, "patterns");
  // A reply without the list is no empty list.
  if (!patterns || !patterns->is_array()) {
    return Errorf("the DAW's reply to {} has no \"patterns\" list", Quote("get_patterns"));
  }
  for (const auto& p : *patterns) {
    // Entries that are not objects are left out, so the result can be shorter than the list:
    // [{"id": 1}, 3] gives [{"id": 1}]. A list that is present but empty is a valid answer.
    if (p.is_object()) out.push_back(p);
  }
  return out;
}

Result<Json> Commander::GetSessionInfo(Ctx ctx) { return MapOf(adapter_->GetSessionInfo(ctx)); }

Result<std::vector<bool>> Commander::GetStepGrid(Ctx ctx, int64_t channel, int64_t pattern) {
  auto reply = Raw(ctx, "get_grid_bits", {{"channel", channel}, {"pattern", pattern}});
  if (!reply.ok()) return reply.error();
  const Json* list = Find(*reply, "grid");
  // Takes "steps" when "grid" is missing or is not an array; when both are arrays, "grid" wins.
  if (!list || !list->is_array()) list = Find(*reply, "steps");
  std::vector<bool> out;
  // A reply without the grid is no empty grid.
  if (!list || !list->is_array()) return Errorf("the DAW's reply to {} has no \"grid\"", Quote("get_grid_bits"));
  // Each entry yields one bit, so positions keep their meaning. Only a JSON true is on: [true, 1,
  // false] gives on, off, off.
  for (const auto& v : *list) out.push_back(v.is_boolean() && v.get<bool>());
  return out;
}

Result<Json> Commander::GetTrack(Ctx ctx, int64_t track) { return MapOf(adapter_->GetTrack(ctx, track)); }
Result<Json> Commander::GetTracks(Ctx ctx) { return MapsOf(adapter_->GetTracks(ctx)); }
Result<Json> Commander::GetViewState(Ctx ctx) {
  // This read goes to the adapter's own method and not through Raw, so the check for a reply
  // without data is made again here.
  auto state = adapter_->GetViewState(ctx);
  if (state.ok() && CarriesNoData(*state)) {
    if (state->is_null() || state->empty()) return Errorf("the DAW's reply to {} was empty", Quote("get_view_state"));
    return Errorf("the DAW's reply to {} carried no data, only {}", Quote("get_view_state"), WriteJson(*state));
  }
  return state;
}

bool Commander::HasCapability(const std::string& name) const {
  // The flag wins without asking the adapter, and only for this one name; it can add the
  // capability but not take it away.
  if (name == "has_vst_bridge" && force_vst_bridge_) return true;
  return adapter_->GetCapabilities().Has(name);
}

Result<Json> Commander::LoadBundledDrumKit(Ctx ctx, int64_t track, const std::vector<std::string>& sounds,
                                           const std::string& kit) {
  // Support is decided by the interface the adapter implements, not by the name of a DAW.
  auto* loader = dynamic_cast<adapters::DrumKitLoader*>(adapter_.get());
  if (!loader) return Error("load_drum_kit is only supported on REAPER");
  return loader->LoadBundledDrumKit(ctx, track, sounds, kit);
}

Result<Json> Commander::LoadCustomDrumKit(Ctx ctx, int64_t track, const Json& kit) {
  auto* loader = dynamic_cast<adapters::CustomDrumLoader*>(adapter_.get());
  if (!loader) return Error("custom drum kit loading is only supported on REAPER");
  return loader->LoadCustomDrumKit(ctx, track, kit);
}

Status Commander::LoadDevice(Ctx ctx, int64_t track, const std::string& uri) {
  return adapter_->LoadDevice(ctx, track, uri);
}

Result<Json> Commander::ModifyPattern(Ctx ctx, const std::string& pattern_id, const std::string& transform) {
  return Raw(ctx, "modify_pattern", {{"pattern_id", pattern_id}, {"transform", transform}});
}

Status Commander::Redo(Ctx ctx) { return adapter_->Redo(ctx); }

Status Commander::RemoveNotes(Ctx ctx, int64_t track, int64_t clip, double from_time, double to_time) {
  // Pitch 128 is the exclusive upper end: a span of 127 would leave pitch 127 behind.
  return adapter_->RemoveNotes(ctx, track, clip, from_time, to_time, 0, 128);
}

Result<Json> Commander::SearchBrowser(Ctx ctx, const std::string& query, const std::string& category) {
  return MapsOf(adapter_->SearchBrowser(ctx, query, category));
}

// Gives free-form commands the same refusals as the built-in ones, since both go through Raw.
Result<Json> Commander::SendRawCommand(Ctx ctx, const std::string& command, const Json& params) {
  return Raw(ctx, command, params);
}

Status Commander::SetDeviceEnabled(Ctx ctx, int64_t track, int64_t device, bool on) {
  return adapter_->SetDeviceEnabled(ctx, track, device, on);
}

Status Commander::SetDeviceParameter(Ctx ctx, int64_t track, int64_t device, const std::string& name, double value) {
  return adapter_->SetDeviceParameter(ctx, track, device, name, value);
}

Status Commander::SetLoop(Ctx ctx, double start, double length, bool on) {
  return adapter_->SetLoop(ctx, start, length, on);
}

Status Commander::SetMetronome(Ctx ctx, bool on) { return Dropped(Raw(ctx, "set_metronome", {{"enabled", on}})); }

Status Commander::SetSongPosition(Ctx ctx, double position) { return adapter_->SetSongPosition(ctx, position); }

Status Commander::SetStep(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, bool on) {
  return Dropped(Raw(ctx, "set_grid_bit", {{"channel", channel}, {"pattern", pattern}, {"step", step}, {"value", on}}));
}

Status Commander::SetStepParams(Ctx ctx, int64_t channel, int64_t pattern, int64_t step, const Json& params) {
  Json all = {{"channel", channel}, {"pattern", pattern}, {"step", step}};
  // The caller's fields are written over the address, so params must not hold "channel", "pattern"
  // or "step": {"step": 3} would replace the step argument. A value that is not an object adds
  // nothing, and the command still goes out.
  if (params.is_object()) {
    for (auto it = params.begin(); it != params.end(); ++it) all[it.key()] = it.value();
  }
  return Dropped(Raw(ctx, "set_step_params", all));
}

// The tempo and track setters hand their values over unchanged: nothing is clamped or checked for
// range here, and the adapter's status is the result.
Status Commander::SetTempo(Ctx ctx, double bpm) { return adapter_->SetTempo(ctx, bpm); }
Status Commander::SetTrackColor(Ctx ctx, int64_t track, int64_t color) {
  return adapter_->SetTrackColor(ctx, track, color);
}
Status Commander::SetTrackMute(Ctx ctx, int64_t track, bool muted) { return adapter_->SetTrackMute(ctx, track, muted); }
Status Commander::SetTrackName(Ctx ctx, int64_t track, const std::string& name) {
  return adapter_->SetTrackName(ctx, track, name);
}
Status Commander::SetTrackPan(Ctx ctx, int64_t track, double pan) { return adapter_->SetTrackPan(ctx, track, pan); }
Status Commander::SetTrackSolo(Ctx ctx, int64_t track, bool soloed) {
  return adapter_->SetTrackSolo(ctx, track, soloed);
}
Status Commander::SetTrackVolume(Ctx ctx, int64_t track, double level) {
  return adapter_->SetTrackVolume(ctx, track, level);
}

Status Commander::SetVizMode(Ctx ctx, const std::string& mode) {
  return Dropped(Raw(ctx, "strudel_viz", {{"mode", mode}}));
}

Status Commander::StartPlayback(Ctx ctx) { return adapter_->StartPlayback(ctx); }
Status Commander::StopClip(Ctx ctx, int64_t track, int64_t clip) { return adapter_->StopClip(ctx, track, clip); }
Status Commander::StopPlayback(Ctx ctx) { return adapter_->StopPlayback(ctx); }
Status Commander::Undo(Ctx ctx) { return adapter_->Undo(ctx); }

Result<Json> Commander::VSTBridgeCommand(Ctx ctx, const std::string& address, const Json& params) {
  // Without the interface nothing is sent and the caller gets an error.
  auto* bridge = dynamic_cast<adapters::VSTCommander*>(adapter_.get());
  if (!bridge) return Error("VST bridge not supported on this DAW adapter");
  return bridge->VSTBridgeCommand(ctx, address, params, Clock::duration::zero());
}

Status Commander::LoadDeviceByName(const ContextPtr& ctx, int64_t track, const std::string& name) {
  // Unlike LoadDevice, which calls the adapter directly with a uri, this needs an optional
  // interface; the name is passed on without being resolved here.
  auto* loader = dynamic_cast<adapters::ByNameLoader*>(adapter_.get());
  if (!loader) return Error("adapter does not support LoadDeviceByName");
  return loader->LoadDeviceByName(ctx, track, name);
}

}  // namespace velarion::session
