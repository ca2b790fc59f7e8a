// Raw command tools against a recording DAW, called through a registry as the session
// calls them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/recording_daw.h"

namespace velarion::tools {
namespace {

using testing::recording::FakeSession;
using testing::recording::RecordingDaw;

class RawCommandToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterAdvancedTools(registry_); }

  ToolResult Call(const std::string& tool, const std::string& args) {
    session_.daw->calls.clear();
    auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(args));
    EXPECT_TRUE(r.ok()) << args;
    return r.ok() ? *r : ToolResult::Fail("no result");
  }

  Registry registry_;
  FakeSession session_;
};

// The catalogue as the model is promised it, category by category.
const std::vector<std::pair<std::string, std::vector<std::string>>> kPromised = {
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
      "trigger_session_record", "start_arrangement_recording", "stop_arrangement_recording", "set_arrangement_overdub",
      "navigate_playback", "move_clip_playing_pos", "set_or_delete_cue", "jump_to_cue"}},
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

std::string Listing(const std::string& header, const std::vector<std::string>& lines) {
  std::string text = header + ":\n\n";
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  return text;
}

TEST_F(RawCommandToolsTest, ListingWithoutFiltersIsTheWholeCatalogueSorted) {
  std::vector<std::string> lines;
  for (const auto& [category, names] : kPromised) {
    for (const auto& n : names) lines.push_back("[" + category + "] " + n);
  }
  ASSERT_EQ(lines.size(), 126u);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines[0], "[arrangement] delete_time");
  EXPECT_EQ(lines[1], "[arrangement] duplicate_clip_to_arrangement");
  EXPECT_EQ(lines[2], "[arrangement] duplicate_time");
  EXPECT_EQ(lines.back(), "[vst_bridge] set_vst_preset");
  for (const char* args : {"{}", R"({"category":5,"search":true})", R"({"category":"","search":""})"}) {
    auto r = Call("list_raw_commands", args);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, Listing("Found 126 raw commands", lines)) << args;
    EXPECT_TRUE(r.data.is_null());
  }
}

TEST_F(RawCommandToolsTest, FiltersGiveTheirHeaderAndLines) {
  struct Case {
    std::string args;
    std::string content;
  };
  const std::string none = "No commands found matching the filter criteria.";
  const std::vector<Case> cases = {
      {R"({"category":"transport"})", none},
      {R"({"category":"devices"})", none},
      {R"({"category":"Tracks"})", none},
      {R"({"search":"zzz"})", none},
      {R"({"category":"view_ui","search":"clip"})", none},
      {R"({"category":"transport_recording"})",
       Listing("Found 15 raw commands in category \"transport_recording\"",
               {"[transport_recording] jump_to_cue", "[transport_recording] move_clip_playing_pos",
                "[transport_recording] navigate_playback", "[transport_recording] set_arrangement_overdub",
                "[transport_recording] set_metronome", "[transport_recording] set_or_delete_cue",
                "[transport_recording] set_song_loop", "[transport_recording] set_song_time",
                "[transport_recording] set_tempo", "[transport_recording] start_arrangement_recording",
                "[transport_recording] start_playback", "[transport_recording] stop_arrangement_recording",
                "[transport_recording] stop_playback", "[transport_recording] tap_tempo",
                "[transport_recording] trigger_session_record"})},
      {R"({"search":"LOOP"})",
       Listing("Found 7 raw commands matching \"loop\"",
               {"[arrangement] set_loop_end", "[arrangement] set_loop_length", "[arrangement] set_loop_start",
                "[clip_properties] set_clip_looping", "[midi_editing] duplicate_clip_loop",
                "[midi_editing] set_clip_loop_points", "[transport_recording] set_song_loop"})},
      {R"({"category":"vst_bridge","search":"preset"})",
       Listing("Found 2 raw commands in category \"vst_bridge\" matching \"preset\"",
               {"[vst_bridge] get_vst_presets", "[vst_bridge] set_vst_preset"})},
      {R"({"category":"session_scenes","search":"SCENE_"})",
       Listing("Found 2 raw commands in category \"session_scenes\" matching \"scene_\"",
               {"[session_scenes] set_scene_name", "[session_scenes] set_scene_tempo"})},
      // Search text is lower-cased as Unicode: the Kelvin sign becomes a "k".
      {R"({"category":"tracks","search":"\u212Aer"})", none},
      {R"({"category":"automation","search":"TRAC\u212A"})",
       Listing("Found 2 raw commands in category \"automation\" matching \"track\"",
               {"[automation] clear_track_automation", "[automation] create_track_automation"})},
  };
  for (const auto& c : cases) {
    auto r = Call("list_raw_commands", c.args);
    EXPECT_FALSE(r.is_error) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
  }
  EXPECT_TRUE(session_.daw->calls.empty());
}

TEST_F(RawCommandToolsTest, RawCommandPassesTheNameAndObjectParamsThrough) {
  auto& daw = *session_.daw;
  daw.replies["set_tempo"] = {{"tempo", 128}, {"note", "<ok>"}};
  daw.replies["eval_pattern"] = {{"status", "error"}, {"message", "no code provided"}};
  daw.replies["bare"] = 5;
  daw.replies["nothing"] = nullptr;
  struct Case {
    std::string args;
    std::string sent;
    std::string content;
  };
  const std::vector<Case> cases = {
      {R"({"command":"set_tempo","params":{"tempo":128}})", R"(raw set_tempo {"tempo":128})",
       "{\n  \"note\": \"\\u003cok\\u003e\",\n  \"tempo\": 128\n}"},
      {R"({"command":"frobnicate","params":{}})", "raw frobnicate {}", "{}"},
      {R"({"command":"get_view_state","params":[1,2]})", "raw get_view_state null", "{}"},
      {R"({"command":"get_view_state","params":"x"})", "raw get_view_state null", "{}"},
      {R"({"command":"get_view_state","params":null})", "raw get_view_state null", "{}"},
      {R"({"command":42})", "raw  null", "{}"},
      // A reply that carries its own failure stays an answer; the session reads its status.
      {R"({"command":"eval_pattern"})", "raw eval_pattern null",
       "{\n  \"message\": \"no code provided\",\n  \"status\": \"error\"\n}"},
      {R"({"command":"bare"})", "raw bare null", "{\n  \"result\": 5\n}"},
      {R"({"command":"nothing"})", "raw nothing null", "{}"},
  };
  for (const auto& c : cases) {
    auto r = Call("raw_command", c.args);
    EXPECT_FALSE(r.is_error) << c.args;
    EXPECT_EQ(daw.calls, std::vector<std::string>{c.sent}) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(WriteJsonIndent(r.data, 2), c.content) << c.args;
  }

  daw.failing = {"set_tempo"};
  auto r = Call("raw_command", R"({"command":"set_tempo","params":{"tempo":1}})");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, R"(Raw command "set_tempo" failed: link down)");
  EXPECT_TRUE(r.data.is_null());
}

// The raw road used to reach every deleting command without the confirmation that the
// dedicated tools ask for.
TEST_F(RawCommandToolsTest, DeletingCommandsNeedConfirmLikeTheDedicatedTools) {
  const std::vector<std::string> deleting = {"delete_time",
                                             "delete_device",
                                             "delete_track",
                                             "delete_clip",
                                             "delete_scene",
                                             "remove_notes_range",
                                             "clear_clip_notes",
                                             "clear_clip_automation",
                                             "clear_track_automation",
                                             "delete_arrangement_clip",
                                             "DELETE_TRACK",
                                             "crop_clip",
                                             "set_or_delete_cue"};
  auto& daw = *session_.daw;
  for (const auto& name : deleting) {
    for (const char* confirm : {"", R"(,"confirm":false)", R"(,"confirm":"true")", R"(,"confirm":1)"}) {
      std::string args = R"({"command":")" + name + R"(","params":{"track_index":1,"confirm":true})" + confirm + "}";
      auto r = Call("raw_command", args);
      Json want = {{"status", "needs_confirmation"},
                   {"action", "raw_command"},
                   {"message", "This will send \"" + name +
                                   "\", which deletes from the project. Set confirm=true to "
                                   "proceed."}};
      EXPECT_FALSE(r.is_error) << args;
      EXPECT_EQ(r.data, want) << args;
      EXPECT_EQ(r.content, WriteJsonIndent(want, 2)) << args;
      EXPECT_TRUE(daw.calls.empty()) << args;
    }
    auto r = Call("raw_command", R"({"command":")" + name + R"(","params":{"track_index":1},"confirm":true})");
    EXPECT_FALSE(r.is_error) << name;
    EXPECT_EQ(daw.calls, std::vector<std::string>{"raw " + name + R"( {"track_index":1})"});
  }
  // Commands that do not take anything out are not asked about.
  for (const char* name : {"undo", "reverse_clip", "set_loop_start"}) {
    Call("raw_command", R"({"command":")" + std::string(name) + R"("})");
    EXPECT_EQ(daw.calls, std::vector<std::string>{"raw " + std::string(name) + " null"}) << name;
  }
}

TEST_F(RawCommandToolsTest, RegistrationStatesTheRealCatalogueSize) {
  EXPECT_EQ(registry_.Count(), 2u);
  auto raw = registry_.Get("raw_command");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->category, "advanced");
  EXPECT_EQ(raw->required_capability, "");
  EXPECT_NE(raw->description.find("126 catalogued commands"), std::string::npos) << raw->description;
  EXPECT_EQ(raw->description.find("264"), std::string::npos) << raw->description;
  EXPECT_EQ(raw->parameters["required"], Json::array({"command"}));
  EXPECT_EQ(raw->parameters["properties"]["params"], (Json{{"type", "object"},
                                                           {"description", "Command parameters (varies by command)"},
                                                           {"properties", Json::object()}}));
  EXPECT_EQ(raw->parameters["properties"]["confirm"]["type"], "boolean");
  auto list = registry_.Get("list_raw_commands");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->category, "advanced");
  EXPECT_FALSE(list->parameters.contains("required"));
}

}  // namespace
}  // namespace velarion::tools
