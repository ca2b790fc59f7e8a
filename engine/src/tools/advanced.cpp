// Raw command tools: any DAW-side command by name, and a catalogue of the names the model
// can discover. The catalogue is a guide, not a gate: unlisted names are sent as well.
#include "tools/advanced.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "tools/note_protection.h"
#include "tools/registry.h"
#include "tools/targeting.h"

namespace velarion::tools {

// The table is a function-local static, built on the first call and shared by reference for the
// rest of the program. Its string views point at literals, so they and the returned reference do
// not go stale. Both the listing and the command count in the tool description come from here, so
// an entry added to a family shows up in both.
const std::vector<RawCommandFamily>& RawCommandCatalog() {
  static const std::vector<RawCommandFamily> kCatalog = {
      {"midi_editing",
       {"add_notes_to_clip", "add_notes_extended", "remove_notes_range", "clear_clip_notes", "quantize_clip_notes",
        "transpose_clip_notes", "set_clip_loop_points", "set_clip_start_end", "duplicate_clip_loop",
        "duplicate_clip_region", "crop_clip", "reverse_clip", "capture_midi", "set_drum_pad", "copy_drum_pad"}},
      {"clip_properties",
       {"set_clip_name", "set_clip_color", "set_clip_looping", "set_clip_launch_mode", "set_clip_launch_quantization",
        "set_clip_legato", "set_clip_pitch", "set_clip_warp", "set_warp_mode", "set_clip_grid"}},
      {"arrangement",
       {"duplicate_clip_to_arrangement", "delete_time", "duplicate_time", "insert_silence", "set_loop_start",
        "set_loop_end", "set_loop_length", "set_playback_position"}},
      {"automation",
       {"create_clip_automation", "clear_clip_automation", "create_track_automation", "clear_track_automation",
        "apply_groove", "set_groove_settings"}},
      {"devices_general",
       {"load_instrument_or_effect", "load_sample", "load_drum_kit", "set_device_parameter", "set_device_enabled",
        "delete_device"}},
      {"device_specific",
       {"set_compressor_sidechain", "set_eq8_properties", "set_simpler_properties", "simpler_sample_action",
        "manage_sample_slices", "set_hybrid_reverb_ir", "set_transmute_properties", "rack_variation_action",
        "sliced_simpler_to_drum_rack"}},
      {"mixing_routing",
       {"set_track_volume", "set_track_pan", "set_track_mute", "set_track_solo", "set_return_track_volume",
        "set_return_track_pan", "set_return_track_mute", "set_return_track_solo", "set_track_send", "set_master_volume",
        "set_track_routing", "set_track_monitoring", "set_crossfade_assign"}},
      {"transport_recording",
       {"start_playback", "stop_playback", "set_tempo", "tap_tempo", "set_song_time", "set_song_loop", "set_metronome",
        "trigger_session_record", "start_arrangement_recording", "stop_arrangement_recording",
        "set_arrangement_overdub", "navigate_playback", "move_clip_playing_pos", "set_or_delete_cue", "jump_to_cue"}},
      {"tracks",
       {"create_midi_track", "create_audio_track", "create_midi_track_with_simpler", "create_return_track",
        "delete_track", "duplicate_track", "set_track_name", "set_track_color", "set_track_arm", "group_tracks",
        "freeze_track", "unfreeze_track", "set_track_fold", "arm_track", "disarm_track"}},
      {"browser_loading", {"get_browser_items_at_path", "preview_browser_item"}},
      {"session_scenes",
       {"create_clip", "delete_clip", "duplicate_clip", "fire_clip", "stop_clip", "fire_scene", "create_scene",
        "delete_scene", "select_scene", "select_track", "set_detail_clip", "set_scene_name", "set_scene_tempo"}},
      {"song_global", {"set_song_settings", "set_time_signature", "undo", "redo"}},
      {"view_ui", {"get_view_state", "ensure_view"}},
      {"vst_bridge",
       {"load_vst", "list_vsts", "get_vst_params", "set_vst_param", "set_vst_params_batch", "get_vst_presets",
        "set_vst_preset", "save_vst_snapshot"}},
  };
  return kCatalog;
}

namespace {

constexpr const char* kCategory = "advanced";

// Summed from the table, so the number in raw_command's description follows the catalogue: 15
// midi_editing names, 10 clip_properties names and so on come to 126.
size_t CatalogSize() {
  size_t n = 0;
  for (const auto& c : RawCommandCatalog()) n += c.commands.size();
  return n;
}

// Commands that take something out of the project. The dedicated tools for them ask the
// model to confirm first, and the raw road must not be the way round that. The catalogue's
// own destructive commands are named here, whatever their names look like; a name outside
// the catalogue is judged by its prefix.
constexpr std::array<std::string_view, 11> kDestructiveCommands = {
    "remove_notes_range", "clear_clip_notes",      "crop_clip",
    "delete_time",        "clear_clip_automation", "clear_track_automation",
    "delete_device",      "set_or_delete_cue",     "delete_track",
    "delete_clip",        "delete_scene"};
// Matched at the start of the name only. That catches a name the catalogue lacks, such as
// "delete_arrangement_clip", but not "crop_clip" or "set_or_delete_cue", which is why those two
// must stand in the list above.
constexpr std::array<std::string_view, 3> kDeletingPrefixes = {"delete_", "remove_", "clear_"};

}  // namespace

// The span views a constexpr array with static storage, so callers may keep it.
std::span<const std::string_view> DestructiveRawCommands() { return kDestructiveCommands; }

// Works on a lower-cased copy, so "DELETE_TRACK" is judged like "delete_track". The exact list is
// tried first, then the prefixes.
bool IsDeletingCommand(std::string_view command) {
  std::string lower = AsciiLower(command);
  if (std::find(kDestructiveCommands.begin(), kDestructiveCommands.end(), lower) != kDestructiveCommands.end()) {
    return true;
  }
  // rfind with position 0 can only match at the very start, which makes it a prefix test:
  // "set_or_delete_cue" contains "delete_" but gives no match here.
  return std::any_of(kDeletingPrefixes.begin(), kDeletingPrefixes.end(),
                     [&](std::string_view p) { return lower.rfind(p, 0) == 0; });
}

namespace {

// Reads the name and parameters, asks for confirmation if the command deletes, sends it, then
// shapes the reply into an answer. The command goes out exactly as it was typed; lower-casing
// happens only inside the deletion check.
Result<ToolResult> HandleRawCommand(const ContextPtr& ctx, Session& session, const Json& args) {
  std::string command = GetString(args, "command");
  const Json* given = Find(args, "params");
  // Absent or null params become a null Json, while an empty object stays an empty object, so the
  // DAW side sees "null" in one case and "{}" in the other.
  Json params = given && given->is_object() ? *given : Json();
  // The flag is read from the tool's own arguments, not from params, so a "confirm" placed inside
  // params does not count. The check has to come before the send, since a command that has gone
  // out cannot be held back.
  if (IsDeletingCommand(command) && !ConfirmFlag(args)) {
    return NeedsConfirmation(
        "raw_command",
        fmt::format("This will send {}, which deletes from the project. Set confirm=true to proceed.", Quote(command)));
  }
  // The reply is awaited here as a Result: an error means the command brought back no usable
  // answer, and it is turned into a failed tool result that names the command.
  auto reply = session.Commands()->SendRawCommand(ctx, command, params);
  if (!reply.ok())
    return ToolResult::Fail(fmt::format("Raw command {} failed: {}", Quote(command), reply.error().text()));
  // A reply that reports its own failure (Strudel answers so) stays a normal answer; its
  // `status` becomes the call's status on the way out.
  Json data = reply->is_object() ? *reply : reply->is_null() ? Json::object() : Json{{"result", *reply}};
  // Text and structured data are made from the same object, so they agree. A bare reply of 5 reads
  // {"result": 5} in both, and a null reply reads {}.
  return ToolResult{WriteJsonIndent(data, 2), data, false};
}

// Answers from the catalogue alone, without the session. The two filters combine: a name is listed
// only if it passes both, and an empty or missing filter lets everything through.
Result<ToolResult> HandleListRawCommands(const ContextPtr&, Session&, const Json& args) {
  std::string category = GetString(args, "category");
  std::string search = LowerName(GetString(args, "search"));
  std::vector<std::string> lines;
  for (const auto& c : RawCommandCatalog()) {
    // The family name must match exactly, case included: "tracks" selects a family, "Tracks" and
    // "transport" select none.
    if (!category.empty() && category != c.name) continue;
    for (std::string_view name : c.commands) {
      // Names are lower-case ASCII already; the search text may be anything.
      if (!search.empty() && name.find(search) == std::string_view::npos) continue;
      lines.push_back(fmt::format("[{}] {}", c.name, name));
    }
  }
  if (lines.empty()) return ToolResult::Text("No commands found matching the filter criteria.");
  // Sorting whole lines orders them by the bracketed family first and by command within it, so the
  // output does not depend on the order of the table.
  std::sort(lines.begin(), lines.end());
  std::string text = fmt::format("Found {} raw commands", lines.size());
  if (!category.empty()) text += " in category " + Quote(category);
  // Quotes the lower-cased text that was really searched for, so a search for "LOOP" is reported
  // as matching "loop".
  if (!search.empty()) text += " matching " + Quote(search);
  text += ":\n\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    // Line breaks go between entries only, so the text ends with the last command's name.
    if (i > 0) text += "\n";
    text += lines[i];
  }
  return ToolResult::Text(std::move(text));
}

}  // namespace

// Puts both tools into the given registry. The handlers are plain functions without state of their
// own; they get the session with each call.
void RegisterAdvancedTools(Registry& r) {
  Json params = Prop("object", "Command parameters (varies by command)");
  // The object is declared with an empty property map because its keys depend on the command being
  // sent.
  params["properties"] = Json::object();
  // Only "command" is required. The empty string after the category is the required capability, so
  // the tool asks for none.
  r.Register(ToolDef{
      "raw_command",
      fmt::format("Send a raw command directly to the DAW's Remote Script. Provides access to {} catalogued commands "
                  "for advanced users. Use list_raw_commands to discover available commands. Commands that delete "
                  "(delete_*, remove_*, clear_*, crop_clip, set_or_delete_cue) need confirm=true.",
                  CatalogSize()),
      Schema(
          {{"command", Prop("string", "Raw command name (e.g. 'set_device_parameter', 'get_browser_items_at_path')")},
           {"params", params},
           {"confirm", Prop("boolean",
                            "Must be true to send a command that deletes (delete_*, remove_*, clear_*, crop_clip, "
                            "set_or_delete_cue)")}},
          {"command"}),
      kCategory, "", HandleRawCommand});
  // No required list is passed, so the tool can be called with no arguments at all.
  r.Register(ToolDef{
      "list_raw_commands",
      "List all available raw commands with descriptions. Use to discover commands for raw_command tool. Supports "
      "filtering by category and keyword search.",
      Schema({{"category", Prop("string", "Filter by category (e.g. 'midi_editing', 'transport', 'devices')")},
              {"search", Prop("string", "Keyword search across command names and descriptions")}}),
      kCategory, "", HandleListRawCommands});
}

}  // namespace velarion::tools
