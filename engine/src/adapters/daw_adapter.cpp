#include "adapters/daw_adapter.h"

namespace velarion::adapters {

Json Track::ToJson() const {
  Json j = {{"index", index},          {"type", type},         {"color", color},
            {"is_armed", is_armed},    {"is_muted", is_muted}, {"is_soloed", is_soloed},
            {"volume", volume},        {"pan", pan},           {"device_count", device_count},
            {"clip_count", clip_count}};
  if (!name.empty()) j["name"] = name;
  if (!mix_known) {
    for (const char* key : {"volume", "pan", "color"}) j.erase(key);
  }
  for (const auto& key : unread) j.erase(key);
  return j;
}

Json Clip::ToJson() const {
  Json j = {{"index", index},           {"length", length}, {"is_playing", is_playing}, {"is_recording", is_recording},
            {"is_looping", is_looping}, {"color", color},   {"has_notes", has_notes}};
  if (!name.empty()) j["name"] = name;
  for (const auto& key : unread) j.erase(key);
  return j;
}

Json Device::ToJson() const {
  Json j = {{"index", index}, {"name", name}, {"enabled", enabled}, {"parameter_count", parameter_count}};
  if (!type.empty()) j["type"] = type;
  if (!class_name.empty()) j["class_name"] = class_name;
  return j;
}

Json DeviceParameter::ToJson() const {
  return {{"index", index},
          {"name", name},
          {"value", value},
          {"min_value", min_value},
          {"max_value", max_value},
          {"display_value", display_value},
          {"is_quantized", is_quantized}};
}

Json MixerState::ToJson() const {
  Json j = {{"volume", volume},       {"pan", pan},
            {"is_muted", is_muted},   {"is_soloed", is_soloed},
            {"peak_left", peak_left}, {"peak_right", peak_right}};
  j["sends"] = sends ? Json(*sends) : Json(nullptr);
  if (!meters_known) {
    j.erase("peak_left");
    j.erase("peak_right");
  }
  if (!sends_known) j.erase("sends");
  for (const auto& key : unread) j.erase(key);
  return j;
}

Json BrowserItem::ToJson() const {
  Json j = {{"name", name}, {"uri", uri}, {"is_device", is_device}, {"is_loadable", is_loadable}};
  if (!category.empty()) j["category"] = category;
  if (!type.empty()) j["type"] = type;
  if (file_id != 0) j["file_id"] = file_id;
  return j;
}

Json SessionInfo::ToJson() const {
  Json j = {{"tempo", tempo},
            {"time_signature_num", time_sig_num},
            {"time_signature_den", time_sig_den},
            {"is_playing", is_playing},
            {"is_recording", is_recording},
            {"song_time", song_time},
            {"loop_start", loop_start},
            {"loop_length", loop_length},
            {"loop_enabled", loop_enabled},
            {"track_count", track_count},
            {"scene_count", scene_count},
            {"metronome_enabled", metronome_enabled},
            {"daw_name", daw_name},
            {"daw_version", daw_version}};
  if (!time_signature_known) {
    j.erase("time_signature_num");
    j.erase("time_signature_den");
  }
  if (!loop_region_known) {
    j.erase("loop_start");
    j.erase("loop_length");
  }
  for (const auto& key : unread) j.erase(key);
  return j;
}

void NoteUnread(const Json& reply, std::initializer_list<std::pair<const char*, const char*>> keys,
                std::vector<std::string>& unread) {
  for (const auto& [reply_key, map_key] : keys) {
    const Json* v = Find(reply, reply_key);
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
  j["supported_categories"] = supported_categories ? Json(*supported_categories) : Json(nullptr);
  return j;
}

bool DAWCapabilities::Has(const std::string& name) const {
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
  if (auto it = kFlags.find(name); it != kFlags.end()) return this->*(it->second);
  if (!supported_categories) return false;
  auto it = supported_categories->find(name);
  return it != supported_categories->end() && it->second;
}

std::map<std::string, bool> Categories(std::initializer_list<const char*> names) {
  std::map<std::string, bool> out;
  for (const char* n : names) out[n] = true;
  return out;
}

}  // namespace velarion::adapters
