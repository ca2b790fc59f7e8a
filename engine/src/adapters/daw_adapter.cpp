/*
 * Turns the DAW records into the JSON maps that tools see, and reads single figures out of a DAW's
 * reply. Both halves keep one rule: a figure that was not reported stays empty on the way in and
 * gets no key on the way out. Clip keeps the same rule by another route, with plain fields and a
 * list of keys to drop. The capability record is encoded here too, and can be asked about one
 * capability by name.
 */
#include "adapters/daw_adapter.h"

namespace velarion::adapters {

namespace {

// Sets `key` to the figure when it was read.
template <typename T>
void PutRead(Json& j, const char* key, const std::optional<T>& v) {
  // The test is on the optional, not on its value, so a volume of 0 or a mute of false that was
  // read is still written.
  if (v) j[key] = *v;
}

}  // namespace

Json Track::ToJson() const {
  // Index and type are written even at their defaults, while an empty name counts as not known and
  // gets no key.
  Json j = {{"index", index}, {"type", type}};
  if (!name.empty()) j["name"] = name;
  PutRead(j, "color", color);
  PutRead(j, "is_armed", is_armed);
  PutRead(j, "is_muted", is_muted);
  PutRead(j, "is_soloed", is_soloed);
  PutRead(j, "volume", volume);
  PutRead(j, "pan", pan);
  PutRead(j, "device_count", device_count);
  PutRead(j, "clip_count", clip_count);
  return j;
}

Json Clip::ToJson() const {
  Json j = {{"index", index},           {"length", length}, {"is_playing", is_playing}, {"is_recording", is_recording},
            {"is_looping", is_looping}, {"color", color},   {"has_notes", has_notes}};
  if (!name.empty()) j["name"] = name;
  // The fields are plain values, so a missing colour has already gone in as 0. A pattern whose
  // unread list holds "color" loses that key again here.
  for (const auto& key : unread) j.erase(key);
  return j;
}

Json Device::ToJson() const {
  Json j = {{"index", index}, {"name", name}};
  PutRead(j, "enabled", enabled);
  PutRead(j, "parameter_count", parameter_count);
  if (!type.empty()) j["type"] = type;
  if (!class_name.empty()) j["class_name"] = class_name;
  return j;
}

Json DeviceParameter::ToJson() const {
  Json j = {{"index", index}, {"name", name}};
  PutRead(j, "value", value);
  PutRead(j, "min_value", min_value);
  PutRead(j, "max_value", max_value);
  if (!display_value.empty()) j["display_value"] = display_value;
  PutRead(j, "is_quantized", is_quantized);
  return j;
}

Json MixerState::ToJson() const {
  Json j = Json::object();
  PutRead(j, "volume", volume);
  PutRead(j, "pan", pan);
  PutRead(j, "is_muted", is_muted);
  PutRead(j, "is_soloed", is_soloed);
  PutRead(j, "sends", sends);
  PutRead(j, "peak_left", peak_left);
  PutRead(j, "peak_right", peak_right);
  return j;
}

Json BrowserItem::ToJson() const {
  Json j = {{"name", name}, {"uri", uri}, {"is_device", is_device}, {"is_loadable", is_loadable}};
  if (!category.empty()) j["category"] = category;
  if (!type.empty()) j["type"] = type;
  // Zero stands for no file id and is left out.
  if (file_id != 0) j["file_id"] = file_id;
  return j;
}

Json SessionInfo::ToJson() const {
  Json j = {{"daw_name", daw_name}, {"daw_version", daw_version}};
  PutRead(j, "tempo", tempo);
  PutRead(j, "time_signature_num", time_sig_num);
  PutRead(j, "time_signature_den", time_sig_den);
  PutRead(j, "is_playing", is_playing);
  PutRead(j, "is_recording", is_recording);
  PutRead(j, "song_time", song_time);
  PutRead(j, "loop_start", loop_start);
  PutRead(j, "loop_length", loop_length);
  PutRead(j, "loop_enabled", loop_enabled);
  PutRead(j, "track_count", track_count);
  PutRead(j, "scene_count", scene_count);
  PutRead(j, "metronome_enabled", metronome_enabled);
  return j;
}

std::optional<double> ReadNumber(const Json& reply, std::string_view key) {
  const Json* v = Find(reply, key);
  return v ? NumberOf(*v) : std::nullopt;
}

std::optional<int64_t> ReadInt(const Json& reply, std::string_view key) {
  // GetInt gives back a plain integer, which cannot say that the key was missing. ReadNumber
  // therefore decides first whether there is a number at all.
  if (!ReadNumber(reply, key)) return std::nullopt;
  return GetInt(reply, key);
}

std::optional<bool> ReadBool(const Json& reply, std::string_view key) {
  const Json* v = Find(reply, key);
  // Only a JSON true or false counts; a 1 or the text "true" gives empty.
  if (!v || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

void NoteUnread(const Json& reply, std::initializer_list<std::pair<const char*, const char*>> keys,
                std::vector<std::string>& unread) {
  for (const auto& [reply_key, map_key] : keys) {
    const Json* v = Find(reply, reply_key);
    // Looks only for a missing or null value; one of the wrong type is not noted. The two names of
    // a pair may differ, and it is the map's name that must be stored, since Clip::ToJson erases
    // by it.
    if (!v || v->is_null()) unread.emplace_back(map_key);
  }
}

Json DAWCapabilities::ToJson() const {
  Json j = {{"daw_name", daw_name},
            {"can_create_tracks", can_create_tracks},
            {"can_delete_tracks", can_delete_tracks},
            {"can_write_notes", can_write_notes},
            {"can_edit_notes", can_edit_notes},
            {"can_load_devices", can_load_devices},
            {"can_edit_audio_clips", can_edit_audio_clips},
            {"can_write_automation", can_write_automation},
            {"can_edit_arrangement", can_edit_arrangement},
            {"has_session_view", has_session_view},
            {"has_return_tracks", has_return_tracks},
            {"has_device_racks", has_device_racks},
            {"has_scenes", has_scenes},
            {"has_step_sequencer", has_step_sequencer},
            {"has_vst_bridge", has_vst_bridge},
            {"supports_udp_realtime", supports_udp_realtime},
            {"supports_osc", supports_osc},
            {"max_realtime_rate_hz", max_realtime_rate_hz}};
  if (!daw_version.empty()) j["daw_version"] = daw_version;
  // The key is present even without a map: null says that no categories were given, which differs
  // from an empty map.
  j["supported_categories"] = supported_categories ? Json(*supported_categories) : Json(nullptr);
  return j;
}

bool DAWCapabilities::Has(const std::string& name) const {
  // Built once, on the first call. The entries are member pointers, not values, so the one table
  // serves every record. A flag added to the struct needs a line here as well as in ToJson, or Has
  // will not find it under its own name. The last four entries are further names for flags listed
  // above them.
  static const std::map<std::string, bool DAWCapabilities::*> kFlags = {
      {"can_create_tracks", &DAWCapabilities::can_create_tracks},
      {"can_delete_tracks", &DAWCapabilities::can_delete_tracks},
      {"can_write_notes", &DAWCapabilities::can_write_notes},
      {"can_edit_notes", &DAWCapabilities::can_edit_notes},
      {"can_load_devices", &DAWCapabilities::can_load_devices},
      {"can_edit_audio_clips", &DAWCapabilities::can_edit_audio_clips},
      {"can_write_automation", &DAWCapabilities::can_write_automation},
      {"can_edit_arrangement", &DAWCapabilities::can_edit_arrangement},
      {"has_session_view", &DAWCapabilities::has_session_view},
      {"has_return_tracks", &DAWCapabilities::has_return_tracks},
      {"has_device_racks", &DAWCapabilities::has_device_racks},
      {"has_scenes", &DAWCapabilities::has_scenes},
      {"has_step_sequencer", &DAWCapabilities::has_step_sequencer},
      {"has_vst_bridge", &DAWCapabilities::has_vst_bridge},
      {"supports_udp_realtime", &DAWCapabilities::supports_udp_realtime},
      {"supports_osc", &DAWCapabilities::supports_osc},
      {"has_drum_rack", &DAWCapabilities::has_device_racks},
      {"can_audio_to_midi", &DAWCapabilities::can_edit_audio_clips},
      // The DAWs that create tracks create clips in them; FL Studio makes neither.
      {"can_create_clips", &DAWCapabilities::can_create_tracks},
      // The same DAWs keep a loop region; FL Studio keeps only a loop mode.
      {"sets_loop_region", &DAWCapabilities::can_create_tracks},
  };
  // Flags are looked up before categories, so a category with a flag's name would never be
  // reached. For FL Studio, "can_create_clips" leads to can_create_tracks and gives false.
  if (auto it = kFlags.find(name); it != kFlags.end()) return this->*(it->second);
  if (!supported_categories) return false;
  auto it = supported_categories->find(name);
  // A name that is neither a flag nor a category gives false, not an error.
  return it != supported_categories->end() && it->second;
}

std::map<std::string, bool> Categories(std::initializer_list<const char*> names) {
  std::map<std::string, bool> out;
  for (const char* n : names) out[n] = true;
  return out;
}

}  // namespace velarion::adapters
