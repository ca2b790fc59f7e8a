#include "tools/tool_sets.h"

namespace velarion::tools {

const std::set<std::string>& ReadOnlyTools() {
  static const std::set<std::string> kSet = {
      "get_session_info",      "get_tracks",     "get_clips",     "get_clip_notes",       "get_devices",
      "get_device_parameters", "read_midi_grid", "get_progress",  "get_teaching_context", "list_lessons",
      "list_raw_commands",     "get_drum_pads",  "search_browser"};
  return kSet;
}

const std::set<std::string>& LessonAlwaysAllowedTools() {
  static const std::set<std::string> kSet = {"get_progress",
                                             "list_lessons",
                                             "get_teaching_context",
                                             "get_session_info",
                                             "get_tracks",
                                             "get_clip_notes",
                                             "read_midi_grid",
                                             "get_drum_pads",
                                             "get_devices",
                                             "get_device_parameters",
                                             "create_midi_track",
                                             "create_audio_track",
                                             "create_clip",
                                             "create_drum_track",
                                             "create_instrument_track",
                                             "search_browser",
                                             "load_device",
                                             "set_tempo",
                                             "add_notes",
                                             "write_midi_grid",
                                             "get_step_grid",
                                             "set_step",
                                             "set_steps_batch",
                                             "set_step_params",
                                             "eval_pattern",
                                             "setup_send_return",
                                             "get_vst_params",
                                             "list_vsts"};
  return kSet;
}

std::set<std::string> LessonAlwaysAllowedTools(const std::string& daw_name) {
  std::set<std::string> out;
  for (const auto& t : LessonAlwaysAllowedTools()) {
    if (ToolWorksOn(t, daw_name)) out.insert(t);
  }
  return out;
}

bool ToolWorksOn(const std::string& tool, const std::string& daw_name) {
  // The Strudel tools act only on Strudel's patterns and turn every other DAW down.
  static const std::set<std::string> kStrudelOnly = {"eval_pattern", "get_patterns", "modify_pattern", "hush",
                                                     "set_viz_mode"};
  // The drum kits compiled into the engine load only into REAPER; the command surface has no
  // kit loader for any other DAW.
  static const std::set<std::string> kReaperOnly = {"load_drum_kit"};
  // Clip slots and their copy into the arrangement are Live's Session view.
  static const std::set<std::string> kSessionView = {"duplicate_to_arrangement", "get_clips", "fire_clip", "stop_clip",
                                                     "fire_scene"};
  // Strudel's link refuses these whatever the arguments: it has no devices, browser,
  // automation, arrangement timeline, sends or returns, clip copies or undo history, and its
  // patterns loop on their own cycle clock.
  static const std::set<std::string> kNotOnStrudel = {
      // devices, instruments and the browser
      "load_device", "set_device_parameter", "set_device_parameters_batch", "set_device_enabled",
      "get_device_parameters", "load_device_preset", "create_instrument_track", "search_browser", "load_drum_kit",
      "generate_preset", "snapshot_device", "get_browser_tree", "preview_browser_item", "load_sample", "delete_device",
      // automation and the arrangement timeline
      "create_automation", "get_clip_automation", "clear_automation", "get_arrangement_clips",
      "create_arrangement_clip", "edit_arrangement_clip", "arrangement_time_ops", "cue_point_control",
      "recording_control", "warp_marker_control", "audio_clip_properties",
      // clips, tracks and routing beyond one pattern per track
      "duplicate_clip", "set_clip_name", "set_clip_properties", "clear_clip_notes", "quantize_notes", "transpose_notes",
      "duplicate_track", "group_tracks", "freeze_track", "arm_track", "set_track_color", "set_track_send",
      "set_track_routing", "setup_send_return", "get_return_tracks",
      // the transport's timeline and history
      "set_loop", "set_metronome", "set_playback_position", "get_song_position", "set_time_signature", "undo", "redo"};
  // FL Studio's links add no channels, patterns or plug-ins, search no browser, switch no
  // effect slot and read no piano-roll notes back, so every note edit that reads the notes
  // first (or keeps a snapshot of them) is refused with them. Transposing and quantizing in
  // place go to the controller script unchecked: with no way to read the result, they are
  // withheld too.
  static const std::set<std::string> kNotOnFLStudio = {
      // channels, patterns, plug-ins and the browser
      "create_clip", "create_midi_track", "create_audio_track", "create_drum_track", "create_instrument_track",
      "delete_track", "load_device", "search_browser", "load_drum_kit", "set_device_enabled", "setup_send_return",
      // notes read back, and the edits that need them
      "get_clip_notes", "read_midi_grid", "write_midi_grid", "humanize_notes", "harmonize_melody",
      "copy_notes_between_clips", "remove_notes", "clear_clip_notes", "transpose_notes", "quantize_notes"};
  std::string name;
  for (char c : daw_name) name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (kStrudelOnly.count(tool)) return name == "strudel";
  if (kReaperOnly.count(tool)) return name == "reaper";
  if (name != "strudel" && name != "fl studio" && name != "reaper") return true;
  if (kSessionView.count(tool)) return false;
  if (name == "strudel") return !kNotOnStrudel.count(tool);
  if (name == "fl studio") return !kNotOnFLStudio.count(tool);
  return true;
}

const std::set<std::string>& SmallModelTools() {
  static const std::set<std::string> kSet = {"play",
                                             "stop",
                                             "set_tempo",
                                             "set_loop",
                                             "set_metronome",
                                             "create_midi_track",
                                             "create_audio_track",
                                             "set_track_name",
                                             "set_track_color",
                                             "create_drum_track",
                                             "create_instrument_track",
                                             "create_clip",
                                             "add_notes",
                                             "write_midi_grid",
                                             "generate_drum_pattern",
                                             "set_track_volume",
                                             "set_track_pan",
                                             "set_track_send",
                                             "set_track_mute",
                                             "set_track_solo",
                                             "search_browser",
                                             "load_device",
                                             "set_device_parameter",
                                             "get_session_info",
                                             "get_tracks",
                                             "get_track_info",
                                             "get_clip_notes",
                                             "read_midi_grid",
                                             "list_lessons",
                                             "start_lesson",
                                             "next_step",
                                             "get_progress",
                                             "get_teaching_context",
                                             "eval_pattern",
                                             "get_patterns",
                                             "modify_pattern",
                                             "hush",
                                             "set_viz_mode"};
  return kSet;
}

}  // namespace velarion::tools
