/*
 * Answers timing and resend questions about Remote Script commands from name tables built at
 * start-up. Three sets group commands for timing, and their union feeds the default read time-out,
 * while a separate set together with the name prefixes decides what may be sent twice. The two
 * groupings are independent, so a command can be structural and still resendable, as "arm_track"
 * is. The functions only read these constant tables and keep nothing between calls, so they can be
 * called in any order.
 */
#include "adapters/ableton/commands.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace velarion::adapters::ableton {
namespace {

using std::chrono::seconds;
using NameSet = std::unordered_set<std::string_view>;

// Setters and launches.
const NameSet kSetterCommands = {
    "set_tempo",
    "set_track_name",
    "set_clip_name",
    "set_track_color",
    "set_clip_color",
    "set_track_mute",
    "set_track_solo",
    "set_track_arm",
    "set_metronome",
    "set_track_pan",
    "set_track_volume",
    "set_return_track_volume",
    "set_return_track_pan",
    "set_track_send",
    "set_master_volume",
    "start_playback",
    "stop_playback",
    "undo",
    "redo",
    "set_song_time",
    "set_song_loop",
    "set_clip_looping",
    "set_device_parameter",
    "set_device_enabled",
    "fire_clip",
    "stop_clip",
    "fire_scene",
    "select_scene",
    "select_track",
    "set_detail_clip",
    "set_track_fold",
    "set_crossfade_assign",
    "set_track_monitoring",
    "set_clip_launch_mode",
    "set_clip_launch_quantization",
    "set_clip_legato",
    "set_scene_name",
    "set_scene_tempo",
    "tap_tempo",
    "set_arrangement_overdub",
    "set_track_routing",
    "navigate_playback",
    "set_clip_pitch",
    "set_groove_settings",
    "set_song_settings",
    "trigger_session_record",
    "set_or_delete_cue",
    "jump_to_cue",
    "preview_browser_item",
    "move_clip_playing_pos",
    "set_transmute_properties",
    "rack_variation_action",
    "set_return_track_mute",
    "set_return_track_solo",
    "set_clip_grid",
};

// Note and clip edits.
const NameSet kNoteEditCommands = {
    "add_notes_to_clip",
    "add_notes_extended",
    "remove_notes_range",
    "clear_clip_notes",
    "quantize_clip_notes",
    "transpose_clip_notes",
    "set_clip_loop_points",
    "set_clip_start_end",
    "create_clip_automation",
    "clear_clip_automation",
    "create_track_automation",
    "clear_track_automation",
    "duplicate_clip",
    "duplicate_clip_loop",
    "duplicate_clip_region",
    "crop_clip",
    "reverse_clip",
    "set_clip_warp",
    "set_warp_mode",
    "apply_groove",
    "set_drum_pad",
    "copy_drum_pad",
    "capture_midi",
    "set_compressor_sidechain",
    "set_eq8_properties",
    "set_simpler_properties",
    "simpler_sample_action",
    "manage_sample_slices",
    "set_hybrid_reverb_ir",
    "duplicate_clip_to_arrangement",
};

// Commands that change the song's structure or load content.
const NameSet kStructuralCommands = {
    "create_midi_track",
    "create_audio_track",
    "create_clip",
    "delete_clip",
    "delete_track",
    "duplicate_track",
    "create_return_track",
    "create_scene",
    "delete_scene",
    "load_instrument_or_effect",
    "load_sample",
    "load_drum_kit",
    "load_browser_item_at_path",
    "group_tracks",
    "freeze_track",
    "unfreeze_track",
    "audio_to_midi",
    "create_midi_track_with_simpler",
    "sliced_simpler_to_drum_rack",
    "delete_device",
    "delete_time",
    "duplicate_time",
    "insert_silence",
    "arm_track",
    "disarm_track",
    "start_arrangement_recording",
    "stop_arrangement_recording",
    "set_loop_start",
    "set_loop_end",
    "set_loop_length",
    "set_playback_position",
};

// Starts from a copy of the setters and inserts the other two sets. A name present in more than
// one set would be kept once, so the result is as large as the three sets together only while they
// do not overlap.
NameSet Union() {
  NameSet all = kSetterCommands;
  all.insert(kNoteEditCommands.begin(), kNoteEditCommands.end());
  all.insert(kStructuralCommands.begin(), kStructuralCommands.end());
  return all;
}

// Must stay below the three sets it is built from: namespace-scope objects of one source file are
// initialised in order of definition, so higher up it would copy sets that are not constructed
// yet. Membership affects the default read time-out, not the waits.
const NameSet kTimedCommands = Union();

// Commands that set a value outright, so a second copy changes nothing. Toggles
// ("set_or_delete_cue"), relative moves ("navigate_playback", "jump_to_cue",
// "move_clip_playing_pos") and launches are left out on purpose: in Live a second
// start, stop or fire is an action of its own (a second stop returns the playhead to the
// start; a second fire relaunches the clip).
const NameSet kAbsoluteSetters = {
    // setters
    "set_tempo",
    "set_track_name",
    "set_clip_name",
    "set_track_color",
    "set_clip_color",
    "set_track_mute",
    "set_track_solo",
    "set_track_arm",
    "set_metronome",
    "set_track_pan",
    "set_track_volume",
    "set_return_track_volume",
    "set_return_track_pan",
    "set_track_send",
    "set_master_volume",
    "set_song_time",
    "set_song_loop",
    "set_clip_looping",
    "set_device_parameter",
    "set_device_enabled",
    "select_scene",
    "select_track",
    "set_detail_clip",
    "set_track_fold",
    "set_crossfade_assign",
    "set_track_monitoring",
    "set_clip_launch_mode",
    "set_clip_launch_quantization",
    "set_clip_legato",
    "set_scene_name",
    "set_scene_tempo",
    "set_arrangement_overdub",
    "set_track_routing",
    "set_clip_pitch",
    "set_groove_settings",
    "set_song_settings",
    "set_transmute_properties",
    "set_return_track_mute",
    "set_return_track_solo",
    "set_clip_grid",
    // note and clip edits that assign properties
    "set_clip_loop_points",
    "set_clip_start_end",
    "set_clip_warp",
    "set_warp_mode",
    "set_compressor_sidechain",
    "set_eq8_properties",
    "set_simpler_properties",
    "set_hybrid_reverb_ir",
    // structural commands that assign a position or a state
    "set_loop_start",
    "set_loop_end",
    "set_loop_length",
    "set_playback_position",
    "arm_track",
    "disarm_track",
    // view commands the adapter sends
    "set_view",
    "select_device_in_view",
};

// A row here wins over both general defaults, and its command need not be in a timing set:
// "get_browser_items_at_path" is in none of them and still gets 20 s. The keys are views, which
// works because string literals live as long as the program.
const std::unordered_map<std::string_view, Clock::duration> kReadTimeouts = {
    {"load_instrument_or_effect", seconds(30)},
    {"load_sample", seconds(30)},
    {"load_drum_kit", seconds(30)},
    {"load_browser_item_at_path", seconds(15)},
    {"freeze_track", seconds(60)},
    {"unfreeze_track", seconds(30)},
    {"audio_to_midi", seconds(30)},
    {"get_browser_items_at_path", seconds(20)},
};

// substr shortens its count to what `s` holds, so an `s` shorter than the prefix compares unequal
// instead of being read past its end: "get" does not start with "get_".
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Setters and unknown names both come out as kOther, so "set_tempo" gets no waits here even though
// it belongs to the timed commands and has the 15 s default.
CommandClass ClassOf(std::string_view command) {
  if (kStructuralCommands.count(command)) return CommandClass::kStructural;
  if (kNoteEditCommands.count(command)) return CommandClass::kNoteEdit;
  return CommandClass::kOther;
}

CommandTiming TimingFor(std::string_view command) {
  switch (ClassOf(command)) {
    case CommandClass::kStructural:
      // The order is pre_read, then settle: "create_clip" waits 100 ms before the read and another
      // 100 ms after success.
      return {milliseconds(100), milliseconds(100)};
    case CommandClass::kNoteEdit:
      // A note edit is read without delay and only settles afterwards.
      return {Clock::duration::zero(), milliseconds(50)};
    case CommandClass::kOther:
      break;
  }
  // Empty braces keep the zero defaults of both fields.
  return {};
}

Clock::duration DefaultReadTimeout(std::string_view command) {
  // The row is looked up first because a command can be in a timing set too: "freeze_track" is
  // structural, yet it gets 60 s and not 15 s.
  if (auto it = kReadTimeouts.find(command); it != kReadTimeouts.end()) return it->second;
  return kTimedCommands.count(command) ? seconds(15) : seconds(10);
}

Clock::duration ChooseReadTimeout(std::string_view command, Clock::duration caller, const ContextPtr& ctx) {
  // Zero means "not given", so a caller cannot ask for a zero time-out this way; a negative value
  // is taken as it is.
  Clock::duration timeout = caller != Clock::duration::zero() ? caller : DefaultReadTimeout(command);
  if (ctx) {
    if (auto deadline = ctx->Deadline()) {
      Clock::duration left = *deadline - Clock::now();
      // The deadline can only shorten the wait. With no caller value, "set_tempo" starts at 15 s;
      // with 4 s left it returns 4 s, and with 20 s left it stays at 15 s.
      if (left < timeout) timeout = left;
    }
  }
  return timeout;
}

bool OnlyReads(std::string_view command) { return StartsWith(command, "get_") || StartsWith(command, "search_"); }

// The prefixes need no table entry, so a new command named "get_..." or "search_..." counts as
// resendable at once and must not change anything in Live. A new setter is resendable only after
// it is added to kAbsoluteSetters.
bool SafeToResend(std::string_view command) {
  return StartsWith(command, "get_") || StartsWith(command, "search_") || kAbsoluteSetters.count(command) > 0;
}

TableSizes CommandTableSizes() {
  // Filled by position, and the fields share one type, so a swapped pair would still compile; keep
  // the order of the TableSizes declaration.
  return {kSetterCommands.size(), kNoteEditCommands.size(), kStructuralCommands.size(), kTimedCommands.size(),
          kAbsoluteSetters.size()};
}

}  // namespace velarion::adapters::ableton
