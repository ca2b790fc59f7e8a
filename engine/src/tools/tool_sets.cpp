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
