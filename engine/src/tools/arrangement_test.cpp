// Clip launch and arrangement tools against a recording DAW, called through a registry as
// the session calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace arrangement_test {
namespace {

// Records every operation as one line ("FireClip 2 1", "raw select_scene {...}"). Operations
// named in `failing` fail with "link down"; raw commands answer `replies[command]`, {} by
// default.
class RecordingDaw : public testing::UnusedCommander {
 public:
  // Served by GetTrack and GetTracks. GetTrack looks entries up by their "index" value, not by
  // their position in the array.
  Json tracks = Json::array();
  // Answered by GetClips for whichever track is asked, so a test that needs another listing has to
  // reassign it first.
  Json clips = Json::array();
  // Holds the method name for FireClip, StopClip, DeleteClip, GetClips and GetTrack. The single
  // entry "raw" fails every raw command at once, whatever its name. GetTracks does not consult it.
  std::set<std::string> failing;
  std::set<std::string> caps = {"has_session_view"};
  // Keyed by the raw command's name alone, so the parameters have no influence on the reply.
  std::map<std::string, Json> replies;
  // Keeps operations in the order they arrive, reads included. Call() empties it before each tool
  // call.
  std::vector<std::string> calls;

  // Drops the reads, so a row can state what a tool changed without also listing the lookups made
  // for labels and checks. "unexpected" entries stay in and make the comparison fail.
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : calls) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      // "GetTrack" therefore covers "GetTracks 2"-style lines as well, while "raw
      // get_playing_clips null" stays because it starts with "raw".
      if (c.rfind("GetTrack", 0) != 0 && c.rfind("GetClips", 0) != 0) out.push_back(c);
    }
    return out;
  }

  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    // Recorded before the failure check, so a failing command still shows up in Sent(). Null
    // parameters are written as the word null, which is why rows expect "raw stop_all_clips null".
    calls.push_back("raw " + command + " " + WriteJson(params));
    if (failing.contains("raw")) return Error("link down");
    auto it = replies.find(command);
    // A command with no entry in replies still succeeds, with an empty object. Tools that ignore
    // the reply body need no setup.
    return it == replies.end() ? Json::object() : it->second;
  }
  Status FireClip(Ctx, int64_t t, int64_t c) override { return Op("FireClip", t, c); }
  Status StopClip(Ctx, int64_t t, int64_t c) override { return Op("StopClip", t, c); }
  Status DeleteClip(Ctx, int64_t t, int64_t c) override { return Op("DeleteClip", t, c); }
  // The track number is recorded but does not select anything. The listing is the same for track 0
  // and track 9.
  Result<Json> GetClips(Ctx, int64_t t) override {
    calls.push_back("GetClips " + std::to_string(t));
    if (failing.contains("GetClips")) return Error("link down");
    return clips;
  }
  // An injected failure and an unknown index end in the same error. Tools are expected to carry on
  // without the name in that case, as in "Clip fired: Track 7, slot 0".
  Result<Json> GetTrack(Ctx, int64_t t) override {
    calls.push_back("GetTrack " + std::to_string(t));
    if (!failing.contains("GetTrack")) {
      for (const auto& track : tracks) {
        // The fixture stores indexes as doubles, so 2.0 has to read as 2 here for track 2 to be
        // found.
        if (GetInt(track, "index") == t) return track;
      }
    }
    return Error("track not found");
  }
  Result<Json> GetTracks(Ctx) override {
    calls.push_back("GetTracks");
    return tracks;
  }
  bool HasCapability(const std::string& name) const override { return caps.contains(name); }

  // Not used by these tools.

 private:
  // The name serves both as the recorded text and as the key in failing, so the two cannot drift
  // apart. Recording comes first: with "FireClip" failing, the attempt still appears as "FireClip
  // 2 1".
  Status Op(const char* name, int64_t t, int64_t c) {
    calls.push_back(std::string(name) + " " + std::to_string(t) + " " + std::to_string(c));
    if (failing.contains(name)) return Error("link down");
    return Status::Ok();
  }
  // Leaves a trace as well as failing. Even if a tool swallowed the error, "unexpected" in calls
  // would break the row's comparison.
  Error Unused() override {
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<RecordingDaw, false>;

// One tool call with what it must produce: the text, the error flag and the changes sent to the
// DAW. An empty sent list asserts that nothing but reads reached it.
struct Row {
  std::string tool;
  std::string args;  // JSON text
  std::string content;
  bool is_error;
  std::vector<std::string> sent;  // operations other than track and clip reads
};

// GoogleTest builds a new fixture for each test, so DAW state does not leak from one test to
// another. Inside one test, changes to replies, clips, caps and failing last until they are
// reassigned.
class ArrangementToolsTest : public ::testing::Test {
 protected:
  // The indexes 0, 2 and 5 leave gaps on purpose of lookup: taking array position 2 would give
  // "Drum Bus", while index 2 is "Keys". Tracks 1, 7 and 9, used in some rows, have no entry and
  // so no name.
  void SetUp() override {
    RegisterArrangementTools(registry_);
    daw().tracks = Json::array({{{"index", 0.0}, {"name", "Drums"}, {"type", "midi"}},
                                {{"index", 2.0}, {"name", "Keys"}, {"type", "midi"}},
                                {{"index", 5.0}, {"name", "Drum Bus"}, {"type", "group"}}});
  }
  // Gives access to the same object the session hands to the tools, so a change made here takes
  // effect on the next call.
  RecordingDaw& daw() { return *session_.daw; }

  // Runs a tool by name through the registry, so capability and argument checks take part as well
  // as the handler. A refused or failed tool is still an ok result with is_error set. A result
  // that is not ok means the call itself broke, and that fails the test.
  ToolResult Call(const std::string& tool, const std::string& args) {
    // Cleared first, so that calls holds just this call's operations when the test inspects it
    // afterwards.
    daw().calls.clear();
    auto result = registry_.Execute(Context::Background(), session_, tool, Json::parse(args));
    EXPECT_TRUE(result.ok()) << tool << " " << args << ": " << (result.ok() ? "" : result.error().text());
    // The placeholder lets the remaining rows run after a broken call, where dereferencing a
    // result without a value would not be possible.
    return result.ok() ? *result : ToolResult::Fail("no result");
  }

  // Runs the rows in order against one DAW. The checks are EXPECT, not ASSERT, so one wrong row
  // does not hide the others, and each message carries the tool and its arguments to identify the
  // row.
  void RunRows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      auto r = Call(row.tool, row.args);
      EXPECT_EQ(r.content, row.content) << row.tool << " " << row.args;
      EXPECT_EQ(r.is_error, row.is_error) << row.tool << " " << row.args;
      // Compares Sent() rather than calls, so a tool may add or drop a track lookup without
      // breaking the rows. The order of the changes still counts.
      EXPECT_EQ(daw().Sent(), row.sent) << row.tool << " " << row.args;
    }
  }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

// Pins the registered definitions themselves. Nothing is executed here, so the DAW plays no part.
TEST_F(ArrangementToolsTest, RegistersThirteenToolsWithTheirCapabilitiesAndRequiredKeys) {
  struct Def {
    std::string name, capability;
    // Compared as a JSON array, so the order of the keys matters too: {"slot_index",
    // "track_index"} would not equal {"track_index", "slot_index"}.
    Json required;  // null for none
  };
  const std::vector<Def> defs = {
      {"fire_clip", "has_session_view", {"track_index", "slot_index"}},
      {"stop_clip", "has_session_view", {"track_index", "slot_index"}},
      {"get_clips", "has_session_view", {"track_index"}},
      {"delete_clip", "has_session_view", {"track_index", "slot_index", "confirm"}},
      {"stop_all_clips", "has_session_view", nullptr},
      {"get_playing_clips", "has_session_view", nullptr},
      {"select_scene", "has_session_view", {"scene_index"}},
      {"create_arrangement_clip", "", {"track_index", "start_time", "length"}},
      {"get_arrangement_clips", "", {"track_index"}},
      {"edit_arrangement_clip", "", {"track_index", "clip_index", "action"}},
      {"set_clip_follow_actions", "has_session_view", {"track_index", "clip_index"}},
      {"duplicate_to_arrangement", "has_session_view", {"track_index", "clip_index"}},
      {"arrangement_time_ops", "", {"action", "start_time", "duration"}},
  };
  // Catches a tool that was registered but is not in the table, which the loop below would not
  // notice. A new tool needs a row here.
  EXPECT_EQ(registry_.Count(), defs.size());
  for (const auto& d : defs) {
    auto def = registry_.Get(d.name);
    // ASSERT ends the test at a missing tool, because the lines below dereference def.
    ASSERT_TRUE(def) << d.name;
    EXPECT_EQ(def->category, "arrangement") << d.name;
    EXPECT_EQ(def->required_capability, d.capability) << d.name;
    // A schema with no "required" key yields the default Json(), which is null and equals the
    // nullptr in the table. A schema with an empty array would not match.
    EXPECT_EQ(def->parameters.value("required", Json()), d.required) << d.name;
    EXPECT_EQ(def->parameters["type"], "object") << d.name;
  }
  // Dereferenced without a check, since the loop above has already stopped the test if this tool
  // is absent.
  auto ops = registry_.Get("arrangement_time_ops");
  EXPECT_EQ(ops->parameters["properties"]["action"]["enum"],
            Json::array({"insert_silence", "delete_time", "duplicate_time"}));
  auto follow = registry_.Get("set_clip_follow_actions");
  // This is the bound that the chance_a value of 150 runs into in
  // SimpleToolsSendOneCommandAndAnswer.
  EXPECT_EQ(follow->parameters["properties"]["chance_a"]["maximum"], 100);
}

// Covers the nine tools that the definitions table lists with "has_session_view". A tool that
// gains this capability belongs in both places.
TEST_F(ArrangementToolsTest, SessionViewToolsAreRefusedWithoutTheCapability) {
  daw().caps.clear();
  for (const char* tool : {"fire_clip", "stop_clip", "get_clips", "delete_clip", "stop_all_clips", "get_playing_clips",
                           "select_scene", "set_clip_follow_actions", "duplicate_to_arrangement"}) {
    // The empty arguments also lack the keys most of these tools require. Getting the capability
    // message and not one about missing parameters shows that the capability is checked first.
    auto r = Call(tool, "{}");
    EXPECT_TRUE(r.is_error) << tool;
    EXPECT_EQ(r.content,
              "Tool \"" + std::string(tool) +
                  "\" requires capability \"has_session_view\" which is not available on the connected DAW.");
    // Looks at calls rather than Sent(), so even a track or clip read before the refusal would
    // fail.
    EXPECT_TRUE(daw().calls.empty()) << tool;
  }
}

TEST_F(ArrangementToolsTest, SimpleToolsSendOneCommandAndAnswer) {
  daw().replies["get_playing_clips"] = {{"clips", Json::array({{{"track", 0}, {"slot", 1}}})}, {"note", "a<b & c>"}};
  daw().replies["get_arrangement_clips"] = {{"clips", Json::array()}};
  // Several rows carry an extra point. With track_index 2.9 and slot_index "3" both wrong, the
  // message names only slot_index. Numbers are neither rounded nor parsed from text: 3.7 and "4"
  // are refused. A start_time of 0 is passed on and not taken as absent, and so is linked=false.
  // Optional arguments that were not given do not appear in the command: the last row sends no
  // action_a or chance_a.
  const std::vector<Row> rows = {
      {"fire_clip",
       R"({"track_index":2,"slot_index":1})",
       "Clip fired: Track 2 (Keys), slot 1",
       false,
       {"FireClip 2 1"}},
      {"fire_clip",
       R"({"track_index":2.9,"slot_index":"3"})",
       R"(Tool "fire_clip": slot_index must be an integer, got the string "3")",
       true,
       {}},
      {"fire_clip", R"({"track_index":7,"slot_index":0})", "Clip fired: Track 7, slot 0", false, {"FireClip 7 0"}},
      {"stop_clip",
       R"({"track_index":0,"slot_index":4})",
       "Clip stopped: Track 0 (Drums), slot 4",
       false,
       {"StopClip 0 4"}},
      {"stop_all_clips", "{}", "All clips stopped", false, {"raw stop_all_clips null"}},
      {"get_playing_clips",
       "{}",
       "{\n  \"clips\": [\n    {\n      \"slot\": 1,\n      \"track\": 0\n    }\n  ],\n  \"note\": \"a\\u003cb \\u0026 "
       "c\\u003e\"\n}",
       false,
       {"raw get_playing_clips null"}},
      {"select_scene",
       R"({"scene_index":3.7})",
       R"(Tool "select_scene": scene_index must be an integer, got the number 3.7)",
       true,
       {}},
      {"get_arrangement_clips",
       R"({"track_index":1,"start_time":"4"})",
       R"(Tool "get_arrangement_clips": start_time must be a number, got the string "4")",
       true,
       {}},
      {"get_arrangement_clips",
       R"({"track_index":1,"start_time":0,"end_time":16.5})",
       "{\n  \"clips\": []\n}",
       false,
       {R"(raw get_arrangement_clips {"end_time":16.5,"start_time":0,"track_index":1})"}},
      {"set_clip_follow_actions",
       R"({"track_index":1,"clip_index":2,"action_a":"play_next","chance_a":150})",
       R"(Tool "set_clip_follow_actions": chance_a must be at most 100, got the number 150)",
       true,
       {}},
      {"set_clip_follow_actions",
       R"({"track_index":1,"clip_index":2,"action_b":"stop","chance_b":25,"follow_time":8,"linked":false})",
       "Clip follow actions updated",
       false,
       {R"(raw set_clip_follow_actions {"action_b":"stop","chance_b":25,"clip_index":2,"follow_time":8,"linked":false,"track_index":1})"}},
  };
  RunRows(rows);

  // Replies are still in place from the rows. The structured data must equal the reply as it was
  // given, so the escaping seen above belongs to the text alone.
  auto playing = Call("get_playing_clips", "{}");
  EXPECT_EQ(playing.data, daw().replies["get_playing_clips"]);
  // Tested outside the rows because Sent() leaves GetClips out. An empty listing is a normal
  // answer with count 0, not an error.
  auto clips = Call("get_clips", R"({"track_index":0})");
  EXPECT_EQ(clips.content, "{\n  \"count\": 0,\n  \"items\": []\n}");
  daw().clips = Json::array({{{"index", 1.0}, {"length", 4.0}, {"has_notes", true}}});
  clips = Call("get_clips", R"({"track_index":0})");
  // The clip entries must come through unchanged, wrapped with their count.
  EXPECT_EQ(clips.data, (Json{{"count", 1}, {"items", daw().clips}}));
  // The full call list shows that get_clips makes a single read and does not look up the track's
  // name.
  EXPECT_EQ(daw().calls, std::vector<std::string>{"GetClips 0"});
}

// Each message joins a prefix for the step to the DAW's own error text. For edit_arrangement_clip
// the prefix follows the action, so move, resize and delete fail with three different texts.
TEST_F(ArrangementToolsTest, FailuresNameTheStepAndTheCause) {
  // GetTrack is not listed, so lookups keep working and the failures come from the operations
  // themselves.
  daw().failing = {"FireClip", "StopClip", "GetClips", "raw"};
  // The sent lists are filled in although the operations fail, because the DAW records an attempt
  // before refusing it. They show that a tool tries once and does not retry. The get_clips row is
  // empty only because Sent() filters that read out.
  const std::vector<Row> rows = {
      {"fire_clip", R"({"track_index":2,"slot_index":1})", "Failed to fire clip: link down", true, {"FireClip 2 1"}},
      {"stop_clip", R"({"track_index":2,"slot_index":1})", "Failed to stop clip: link down", true, {"StopClip 2 1"}},
      {"get_clips", R"({"track_index":2})", "Failed to get clips: link down", true, {}},
      {"stop_all_clips", "{}", "Failed to stop all clips: link down", true, {"raw stop_all_clips null"}},
      {"get_playing_clips", "{}", "Failed to get playing clips: link down", true, {"raw get_playing_clips null"}},
      {"select_scene",
       R"({"scene_index":1})",
       "Failed to select scene: link down",
       true,
       {R"(raw select_scene {"scene_index":1})"}},
      {"get_arrangement_clips",
       R"({"track_index":0})",
       "Failed to get arrangement clips: link down",
       true,
       {R"(raw get_arrangement_clips {"track_index":0})"}},
      {"set_clip_follow_actions",
       R"({"track_index":0,"clip_index":0})",
       "Failed to set follow actions: link down",
       true,
       {R"(raw set_clip_follow_actions {"clip_index":0,"track_index":0})"}},
      {"create_arrangement_clip",
       R"({"track_index":0,"start_time":0,"length":4})",
       "Failed to create arrangement clip: link down",
       true,
       {R"(raw create_arrangement_midi_clip {"length":4,"start_time":0,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"move","position":8})",
       "Failed to move arrangement clip: link down",
       true,
       {R"(raw move_arrangement_clip {"clip_index":1,"position":8,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"resize","length":2})",
       "Failed to resize arrangement clip: link down",
       true,
       {R"(raw set_arrangement_clip_properties {"clip_index":1,"length":2,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"delete","confirm":true})",
       "Failed to delete arrangement clip: link down",
       true,
       {R"(raw delete_arrangement_clip {"clip_index":1,"track_index":0})"}},
      {"duplicate_to_arrangement",
       R"({"track_index":0,"clip_index":1})",
       "Failed to duplicate to arrangement: link down",
       true,
       {R"(raw duplicate_clip_to_arrangement {"clip_index":1,"track_index":0})"}},
      {"arrangement_time_ops",
       R"({"action":"insert_silence","start_time":1,"duration":2})",
       "Failed: link down",
       true,
       {R"(raw insert_silence {"duration":2,"start_time":1})"}},
  };
  RunRows(rows);
  // Replaces the whole set, so raw commands and the other operations work again and only
  // DeleteClip fails. confirm is true, because otherwise the tool would stop before reaching the
  // DAW.
  daw().failing = {"DeleteClip"};
  RunRows({{"delete_clip",
            R"({"track_index":0,"slot_index":2,"confirm":true})",
            "Failed to delete clip: link down",
            true,
            {"DeleteClip 0 2"}}});
}

// Pins that nothing truthy stands in for consent: neither the string "true" nor the number 1
// deletes a clip.
TEST_F(ArrangementToolsTest, DeleteClipGoesAheadOnlyOnTheBooleanTrue) {
  // Three kinds of refusal are kept apart. A real false gets the tool's own request for
  // confirm=true, a value of another type gets a type message, and an absent key is reported as
  // missing. Null counts as a present value of the wrong type, not as absent. The last row is the
  // only one whose sent list is not empty.
  const std::vector<Row> rows = {
      {"delete_clip",
       R"({"track_index":0,"slot_index":2,"confirm":false})",
       "Deletion requires confirm=true",
       true,
       {}},
      {"delete_clip",
       R"({"track_index":0,"slot_index":2,"confirm":"true"})",
       R"(Tool "delete_clip": confirm must be true or false, got the string "true")",
       true,
       {}},
      {"delete_clip",
       R"({"track_index":0,"slot_index":2,"confirm":1})",
       R"(Tool "delete_clip": confirm must be true or false, got the number 1)",
       true,
       {}},
      {"delete_clip",
       R"({"track_index":0,"slot_index":2,"confirm":null})",
       R"(Tool "delete_clip": confirm must be true or false, got null)",
       true,
       {}},
      {"delete_clip",
       R"({"track_index":0,"slot_index":2})",
       "Tool \"delete_clip\" missing required parameters: confirm",
       true,
       {}},
      {"delete_clip",
       R"({"track_index":0,"slot_index":2,"confirm":true})",
       "Clip deleted: Track 0 (Drums), slot 2",
       false,
       {"DeleteClip 0 2"}},
  };
  RunRows(rows);
}

// The clip type selects the command name and is not itself sent as a parameter.
TEST_F(ArrangementToolsTest, CreateArrangementClipChoosesTheCommandByExactType) {
  // Leaving clip_type out means midi. "Audio" is refused rather than falling back to midi, since
  // the match is case-sensitive. Where track_index, start_time and clip_type are all wrong, the
  // message names clip_type. track_name only guards the index: "keys" matches "Keys" regardless of
  // case and is not forwarded, while "Drum Bus" with index 2 stops the call and points to track 5,
  // which bears that name.
  const std::vector<Row> rows = {
      {"create_arrangement_clip",
       R"({"track_index":2,"start_time":16,"length":8})",
       "Arrangement midi clip created",
       false,
       {R"(raw create_arrangement_midi_clip {"length":8,"start_time":16,"track_index":2})"}},
      {"create_arrangement_clip",
       R"({"track_index":2,"start_time":1.5,"length":4,"clip_type":"audio"})",
       "Arrangement audio clip created",
       false,
       {R"(raw create_arrangement_audio_clip {"length":4,"start_time":1.5,"track_index":2})"}},
      {"create_arrangement_clip",
       R"({"track_index":2,"start_time":0,"length":4,"clip_type":"Audio"})",
       R"(Tool "create_arrangement_clip": clip_type must be one of "midi", "audio", got the string "Audio")",
       true,
       {}},
      {"create_arrangement_clip",
       R"({"track_index":"2","start_time":"8","length":4,"clip_type":7})",
       R"(Tool "create_arrangement_clip": clip_type must be a string, got the number 7)",
       true,
       {}},
      {"create_arrangement_clip",
       R"({"track_index":2,"track_name":"keys","start_time":0,"length":4})",
       "Arrangement midi clip created",
       false,
       {R"(raw create_arrangement_midi_clip {"length":4,"start_time":0,"track_index":2})"}},
      {"create_arrangement_clip",
       R"({"track_index":2,"track_name":"Drum Bus","start_time":0,"length":4})",
       R"(Track 2 is "Keys", not "Drum Bus". Did you mean track 5? Call get_tracks to verify current layout.)",
       true,
       {}},
  };
  RunRows(rows);
}

// Each action goes out under its own raw command, and resize is the one whose command name differs
// from the action: set_arrangement_clip_properties.
TEST_F(ArrangementToolsTest, EditArrangementClipDispatchesOnTheAction) {
  // position and length may be left out, and the command then goes without them. Only delete asks
  // for confirm, and a wrong type such as "yes" gets the type message and not the request to
  // confirm. "Move" is refused because actions match by exact case. The last row shows the track
  // name guard stopping an otherwise valid move: index 0 is "Drums", so "Keys" leads to the hint
  // for track 2.
  const std::vector<Row> rows = {
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"move","position":"12"})",
       R"(Tool "edit_arrangement_clip": position must be a number, got the string "12")",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"move"})",
       "Arrangement clip moved",
       false,
       {R"(raw move_arrangement_clip {"clip_index":1,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"resize"})",
       "Arrangement clip resized",
       false,
       {R"(raw set_arrangement_clip_properties {"clip_index":1,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"delete"})",
       "Delete requires confirm=true",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"delete","confirm":"yes"})",
       R"(Tool "edit_arrangement_clip": confirm must be true or false, got the string "yes")",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"delete","confirm":true})",
       "Arrangement clip deleted",
       false,
       {R"(raw delete_arrangement_clip {"clip_index":1,"track_index":0})"}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"copy"})",
       R"(Tool "edit_arrangement_clip": action must be one of "move", "resize", "delete", got the string "copy")",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":"Move"})",
       R"(Tool "edit_arrangement_clip": action must be one of "move", "resize", "delete", got the string "Move")",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"clip_index":1,"action":null})",
       R"(Tool "edit_arrangement_clip": action must be a string, got null)",
       true,
       {}},
      {"edit_arrangement_clip",
       R"({"track_index":0,"track_name":"Keys","clip_index":1,"action":"move"})",
       R"(Track 0 is "Drums", not "Keys". Did you mean track 2? Call get_tracks to verify current layout.)",
       true,
       {}},
  };
  RunRows(rows);
}

// The tool reads the track's clips before it duplicates, so an empty slot is answered with advice
// instead of being sent to the DAW.
TEST_F(ArrangementToolsTest, DuplicateToArrangementNeedsAListedClip) {
  // Row does not fit here, because each case also sets up what the clip listing returns or whether
  // it fails.
  struct Case {
    Json clips;
    // Set in a single case, the one with a position of "8". The expected text is the argument
    // error and not "link down", so bad arguments are refused whatever state the listing is in.
    bool listing_fails;
    std::string args;
    std::string content;
    bool is_error;
    std::vector<std::string> sent;
  };
  // Slots 0 and 3 are filled. Slot 1 is missing although the array has a second entry, so a check
  // by array position would wrongly accept it.
  const Json two = Json::array({{{"index", 0.0}}, {{"index", 3.0}}});
  // arrangement_position reaches the DAW under the name "time", and is left out of the command
  // when it was not given. Track 9 is unknown, so its message carries the number without a name.
  const std::vector<Case> cases = {
      {two,
       false,
       R"({"track_index":2,"clip_index":3,"arrangement_position":32})",
       "Clip from Track 2 (Keys) slot 3 duplicated to arrangement",
       false,
       {R"(raw duplicate_clip_to_arrangement {"clip_index":3,"time":32,"track_index":2})"}},
      {two,
       false,
       R"({"track_index":2,"clip_index":0})",
       "Clip from Track 2 (Keys) slot 0 duplicated to arrangement",
       false,
       {R"(raw duplicate_clip_to_arrangement {"clip_index":0,"track_index":2})"}},
      {two,
       false,
       R"({"track_index":2,"clip_index":1,"arrangement_position":32})",
       "No clip in slot 1 on Track 2 (Keys). Use get_clips to check which slots have clips before duplicating.",
       true,
       {}},
      {Json::array(),
       false,
       R"({"track_index":9,"clip_index":0})",
       "No clip in slot 0 on Track 9. Use get_clips to check which slots have clips before duplicating.",
       true,
       {}},
      // An entry without a numeric index reads as slot 0.
      {Json::array({{{"index", "3"}}}),
       false,
       R"({"track_index":2,"clip_index":0})",
       "Clip from Track 2 (Keys) slot 0 duplicated to arrangement",
       false,
       {R"(raw duplicate_clip_to_arrangement {"clip_index":0,"track_index":2})"}},
      {Json::array(),
       true,
       R"({"track_index":2,"clip_index":5,"arrangement_position":"8"})",
       R"(Tool "duplicate_to_arrangement": arrangement_position must be a number, got the string "8")",
       true,
       {}},
      {two,
       false,
       R"({"track_index":2,"track_name":"Drums","clip_index":3})",
       R"(Track 2 is "Keys", not "Drums". Did you mean track 0? Call get_tracks to verify current layout.)",
       true,
       {}},
  };
  for (const auto& c : cases) {
    // Both settings are assigned for every case because the DAW object is shared, and a failure
    // left over from one case would spoil the next.
    daw().clips = c.clips;
    daw().failing = c.listing_fails ? std::set<std::string>{"GetClips"} : std::set<std::string>{};
    auto r = Call("duplicate_to_arrangement", c.args);
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(r.is_error, c.is_error) << c.args;
    EXPECT_EQ(daw().Sent(), c.sent) << c.args;
  }
}

// Only the three time operations exist; any other action used to go out as a command of
// that name, which let "delete_track" and the like through unconfirmed.
TEST_F(ArrangementToolsTest, TimeOperationsAreTheThreeNamedOnesAndDeletingTimeAsksFirst) {
  // Confirmation does not widen the list: "delete_track" is refused even with confirm=true. Case
  // variants and the empty string are refused in the same way, while the number 3 fails earlier on
  // its type. A confirmed delete_time sends start_time and duration but not confirm. Inserting
  // silence goes ahead without being asked to confirm.
  const std::vector<Row> rows = {
      {"arrangement_time_ops",
       R"({"action":"insert_silence","start_time":8,"duration":4})",
       "Arrangement time operation 'insert_silence' completed",
       false,
       {R"(raw insert_silence {"duration":4,"start_time":8})"}},
      {"arrangement_time_ops",
       R"({"action":"duplicate_time","start_time":"8","duration":2.5})",
       R"(Tool "arrangement_time_ops": start_time must be a number, got the string "8")",
       true,
       {}},
      {"arrangement_time_ops",
       R"({"action":"delete_time","start_time":8,"duration":4,"confirm":true})",
       "Arrangement time operation 'delete_time' completed",
       false,
       {R"(raw delete_time {"duration":4,"start_time":8})"}},
      {"arrangement_time_ops",
       R"({"action":"delete_track","start_time":0,"duration":0,"confirm":true})",
       R"(Tool "arrangement_time_ops": action must be one of "insert_silence", "delete_time", "duplicate_time", got the string "delete_track")",
       true,
       {}},
      {"arrangement_time_ops",
       R"({"action":"Delete_Time","start_time":0,"duration":1})",
       R"(Tool "arrangement_time_ops": action must be one of "insert_silence", "delete_time", "duplicate_time", got the string "Delete_Time")",
       true,
       {}},
      {"arrangement_time_ops",
       R"({"action":"","start_time":0,"duration":1})",
       R"(Tool "arrangement_time_ops": action must be one of "insert_silence", "delete_time", "duplicate_time", got the string "")",
       true,
       {}},
      {"arrangement_time_ops",
       R"({"action":3,"start_time":0,"duration":1})",
       R"(Tool "arrangement_time_ops": action must be a string, got the number 3)",
       true,
       {}},
  };
  RunRows(rows);

  // A delete_time call that lacks consent, with the question it must bring back.
  struct Ask {
    std::string args;
    std::string message;
  };
  // An absent confirm and an explicit false lead to the same question. Beats are shown with two
  // decimals, so 2.346 appears as 2.35 and 8 as 8.00.
  const std::vector<Ask> asks = {
      {R"({"action":"delete_time","start_time":8,"duration":4})",
       "This will delete time from beat 8.00 (duration 4.00 beats). Set confirm=true to proceed."},
      {R"({"action":"delete_time","start_time":2.346,"duration":0.5,"confirm":false})",
       "This will delete time from beat 2.35 (duration 0.50 beats). Set confirm=true to proceed."},
  };
  for (const auto& a : asks) {
    auto r = Call("arrangement_time_ops", a.args);
    Json want = {{"status", "needs_confirmation"}, {"action", "arrangement_time_ops"}, {"message", a.message}};
    // Asking for confirmation is a normal answer, unlike delete_clip, which reports an error when
    // confirm is false. A caller tells the two apart by the status field in data.
    EXPECT_FALSE(r.is_error) << a.args;
    EXPECT_EQ(r.data, want) << a.args;
    // The text is the same object as the data, written with an indent of 2, so the two forms
    // cannot disagree.
    EXPECT_EQ(r.content, WriteJsonIndent(want, 2)) << a.args;
    // Nothing may reach the DAW before consent, not even a read.
    EXPECT_TRUE(daw().calls.empty()) << a.args;
  }
}

}  // namespace
}  // namespace arrangement_test
}  // namespace velarion::tools
