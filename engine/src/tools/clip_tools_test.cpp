// The clip and audio clip tools against a DAW that records the named commands it gets:
// which command each tool and action word sends, which arguments ride along, and the
// texts the model reads back.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "tools/composition_parts.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace clip_tools_test {
namespace {

// Records raw commands and clip creations. Commands named in `failing` fail with "link
// down"; the others answer `reply`.
class FakeDaw : public testing::UnusedCommander {
 public:
  // The indices are stored as doubles, so GetTrack has to read them through GetInt before
  // comparing: 1.0 matches track 1, "Keys".
  Json tracks = Json::array({{{"index", 0.0}, {"name", "Drums"}}, {{"index", 1.0}, {"name", "Keys"}}});
  // Besides raw command names it may hold "CreateClip", which makes the direct clip creation fail.
  std::set<std::string> failing;
  // One reply for all commands. The empty map has no status, so SendEditCommand takes it as
  // success unless a test sets something else.
  Json reply = Json::object();
  std::vector<std::pair<std::string, Json>> sent;
  // One line per creation, "track clip length": track 1, slot 0, 6.5 beats is recorded as "1 0
  // 6.5".
  std::vector<std::string> created;

  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    // Recorded before the failure check, so a failing command shows up in `sent` too and tests can
    // see that it was tried.
    sent.emplace_back(command, params);
    if (failing.contains(command)) return Error("link down");
    return reply;
  }
  Status CreateClip(Ctx, int64_t track, int64_t clip, double length) override {
    // As with raw commands, the attempt is noted before it can fail. A default length of 4.0 is
    // written as "4".
    created.push_back(std::to_string(track) + " " + std::to_string(clip) + " " + FormatDouble(length));
    if (failing.contains("CreateClip")) return Error("slot is taken");
    return Status::Ok();
  }
  Result<Json> GetTrack(Ctx, int64_t track) override {
    for (const auto& t : tracks) {
      if (GetInt(t, "index") == track) return t;
    }
    return Error("track not found");
  }
  Result<Json> GetTracks(Ctx) override { return tracks; }
  // Agrees to any capability, so audio_to_midi, which is registered with one, can be called like
  // the rest.
  bool HasCapability(const std::string&) const override { return true; }

 private:
  Error Unused() override {
    // Leaves a mark in `sent` as well as returning an error, so a test that compares the sent
    // commands fails even if a handler hides the error.
    sent.emplace_back("unexpected", nullptr);
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<FakeDaw, false>;

using Sent = std::vector<std::pair<std::string, Json>>;

// GoogleTest builds a new fixture for each test, so the registry and the fake DAW start clean.
// Rows looped over inside one test share them and must clear the records themselves.
class ClipToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterClipTools(registry_); }

  // Goes through the registry rather than calling a handler, so the schema check and its error
  // texts are part of what is tested.
  ToolResult Call(const std::string& tool, Json args) {
    // emplace does not overwrite, so a row that gives its own track_index or clip_index keeps it,
    // and the others get track 1, slot 2.
    args.emplace("track_index", 1);
    args.emplace("clip_index", 2);
    auto result = registry_.Execute(Context::Background(), session_, tool, args);
    // A tool that fails still comes back as an ok Result whose is_error is set. A Result that is
    // not ok means that the call itself went wrong, and the test is failed here.
    EXPECT_TRUE(result.ok()) << tool << ": " << (result.ok() ? "" : result.error().text());
    return result.ok() ? *result : ToolResult::Fail("no result");
  }
  FakeDaw& daw() { return *session_.daw; }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

// The two indices every command carries, with `more` after them.
Json P(Json more = Json::object()) {
  // The values must stay equal to the defaults in Call, since the expected commands are built from
  // this map.
  Json p = {{"track_index", 1}, {"clip_index", 2}};
  p.update(more);
  return p;
}

// Pins the registration: the number of tools, their category, required arguments and capability,
// plus samples of the schema text.
TEST_F(ClipToolsTest, RegistersEightCompositionTools) {
  struct Row {
    const char* name;
    std::vector<std::string> required;
    const char* capability;
  };
  const std::vector<Row> rows = {
      {"create_clip", {"track_index", "clip_index"}, ""},
      {"set_clip_name", {"track_index", "clip_index", "name"}, ""},
      {"set_clip_loop", {"track_index", "clip_index"}, ""},
      {"duplicate_clip", {"track_index", "clip_index"}, ""},
      {"set_clip_properties", {"track_index", "clip_index"}, ""},
      {"audio_clip_properties", {"track_index", "clip_index", "action"}, ""},
      {"warp_marker_control", {"track_index", "clip_index", "action"}, ""},
      {"audio_to_midi", {"track_index", "clip_index"}, "can_audio_to_midi"},
  };
  // Comparing the count makes a newly registered tool fail the test until it has a row; the loop
  // alone would not notice it.
  EXPECT_EQ(registry_.Count(), rows.size());
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // ASSERT rather than EXPECT, because the lines below dereference the definition.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "composition");
    EXPECT_EQ(def->required_capability, row.capability);
    // Compared as JSON arrays, so the order of the required names counts too.
    EXPECT_EQ(def->parameters["required"], Json(row.required)) << row.name;
  }
  // RegisterClipTools passes just "Source clip/slot index", so this also checks that the upper
  // limit is added to the text the model reads.
  EXPECT_EQ(registry_.Get("duplicate_clip")->parameters["properties"]["clip_index"]["description"],
            "Source clip/slot index (at most 10000)");
  EXPECT_EQ(registry_.Get("warp_marker_control")->parameters["properties"]["action"]["enum"],
            Json::array({"add", "move", "remove", "get_all"}));
}

// Runs each row as one successful call and compares the full list of commands, with their
// arguments, and the answer. A second part checks that ill-typed or unknown arguments are refused.
TEST_F(ClipToolsTest, EachToolSendsItsCommandsWithThePresentArguments) {
  struct Row {
    const char* tool;
    Json args;
    // The commands in the order expected. An empty list, as for set_clip_loop without arguments,
    // means that nothing may be sent.
    Sent sent;
    std::string content;
  };
  // Some rows give more than the action uses: "reverse" comes with pitch_coarse 3 and "add" with
  // new_beat_time 5, and neither may appear in the command. The looping=false row shows that a
  // false value still counts as given.
  const std::vector<Row> rows = {
      {"set_clip_name",
       {{"name", "Verse <1>"}},
       {{"set_clip_name", P({{"name", "Verse <1>"}})}},
       R"(Clip renamed to "Verse <1>")"},
      {"set_clip_name",
       {{"name", "A\"b"}, {"color_index", 3}},
       {{"set_clip_name", P({{"name", "A\"b"}})}, {"set_clip_color", P({{"color_index", 3}})}},
       R"(Clip renamed to "A\"b")"},
      {"set_clip_loop", Json::object(), {}, "Clip loop settings updated"},
      {"set_clip_loop",
       {{"loop_end", 8}},
       {{"set_clip_loop_points", P({{"loop_end", 8}})}},
       "Clip loop settings updated"},
      {"set_clip_loop",
       {{"looping", false}, {"loop_start", 1.5}},
       {{"set_clip_looping", P({{"looping", false}})}, {"set_clip_loop_points", P({{"loop_start", 1.5}})}},
       "Clip loop settings updated"},
      {"duplicate_clip", Json::object(), {{"duplicate_clip", P()}}, "Clip duplicated"},
      {"duplicate_clip",
       {{"target_clip_index", 7}},
       {{"duplicate_clip", P({{"target_clip_index", 7}})}},
       "Clip duplicated"},
      {"set_clip_properties", Json::object(), {{"set_clip_properties", P()}}, "Clip properties updated"},
      {"set_clip_properties",
       {{"warp_mode", "beats"}, {"gain", 0.5}, {"end_marker", 16}},
       {{"set_clip_properties", P({{"warp_mode", "beats"}, {"gain", 0.5}, {"end_marker", 16}})}},
       "Clip properties updated"},
      {"audio_clip_properties",
       {{"action", "reverse"}, {"pitch_coarse", 3}},
       {{"reverse_clip", P()}},
       "Audio clip reversed"},
      {"audio_clip_properties",
       {{"action", "set_pitch"}, {"pitch_coarse", -12}, {"pitch_fine", 12.5}},
       {{"set_clip_pitch", P({{"pitch_coarse", -12}, {"pitch_fine", 12.5}})}},
       "Audio clip pitch updated"},
      {"audio_clip_properties",
       {{"action", "set_warp"}, {"warp_enabled", false}},
       {{"set_clip_warp", P({{"warp_enabled", false}})}},
       "Audio clip warp settings updated"},
      {"warp_marker_control",
       {{"action", "add"}, {"beat_time", 4}, {"sample_time", 88200}, {"new_beat_time", 5}},
       {{"add_warp_marker", P({{"beat_time", 4}, {"sample_time", 88200}})}},
       "Warp marker added"},
      {"warp_marker_control",
       {{"action", "move"}, {"beat_time", 4}, {"new_beat_time", 4.5}},
       {{"move_warp_marker", P({{"beat_time", 4}, {"new_beat_time", 4.5}})}},
       "Warp marker moved"},
      {"warp_marker_control",
       {{"action", "remove"}, {"beat_time", 4}},
       {{"remove_warp_marker", P({{"beat_time", 4}})}},
       "Warp marker removed"},
      {"audio_to_midi",
       Json::object(),
       {{"audio_to_midi", P({{"conversion_type", "melody"}})}},
       "Audio converted to MIDI using 'melody' extraction"},
      {"audio_to_midi",
       {{"conversion_type", "drums"}},
       {{"audio_to_midi", P({{"conversion_type", "drums"}})}},
       "Audio converted to MIDI using 'drums' extraction"},
      {"duplicate_clip",
       {{"track_index", 1.0}, {"clip_index", 3}},
       {{"duplicate_clip", {{"track_index", 1}, {"clip_index", 3}}}},
       "Clip duplicated"},
  };
  for (const auto& row : rows) {
    // The fake is shared by all rows, so without this the commands of earlier rows would be
    // counted again.
    daw().sent.clear();
    ToolResult result = Call(row.tool, row.args);
    EXPECT_FALSE(result.is_error) << row.tool << " " << row.args.dump() << ": " << result.content;
    EXPECT_EQ(result.content, row.content) << row.tool << " " << row.args.dump();
    // Both sides are turned into Json, which compares names and arguments in one go, order of
    // commands included.
    EXPECT_EQ(Json(daw().sent), Json(row.sent)) << row.tool << " " << row.args.dump();
  }
  // Arguments the schemas do not take are refused whole; nothing is sent.
  const std::vector<std::tuple<const char*, Json, std::string>> refused = {
      {"set_clip_name", {{"name", 5}}, "name must be a string, got the number 5"},
      {"set_clip_name",
       {{"name", "A"}, {"color_index", "red"}},
       R"(color_index must be an integer, got the string "red")"},
      {"set_clip_loop", {{"looping", "yes"}}, R"(looping must be true or false, got the string "yes")"},
      {"duplicate_clip", {{"target_clip_index", "7"}}, R"(target_clip_index must be an integer, got the string "7")"},
      {"duplicate_clip", {{"track_index", 1.9}}, "track_index must be an integer, got the number 1.9"},
      {"set_clip_properties",
       {{"gain", 0.5}, {"other", 1}},
       R"(there is no argument "other"; the arguments are: )"
       "clip_index, end_marker, gain, start_marker, track_index, warp_mode"},
      {"audio_to_midi",
       {{"conversion_type", ""}},
       R"(conversion_type must be one of "melody", "harmony", "drums", )"
       R"(got the string "")"},
  };
  // The row with a good name and the colour "red" matters most: the handler would rename before it
  // reaches the colour, so an empty `sent` shows that the whole call was refused first.
  for (const auto& [tool, given, why] : refused) {
    daw().sent.clear();
    ToolResult result = Call(tool, given);
    EXPECT_TRUE(result.is_error) << tool << " " << given.dump();
    // The registry puts the tool's name in front, so the rows hold only the reason.
    EXPECT_EQ(result.content, "Tool \"" + std::string(tool) + "\": " + why);
    EXPECT_TRUE(daw().sent.empty()) << tool << " " << given.dump();
  }
}

// Makes one command fail per row and checks both the text and that no later command follows. The
// last rows fail in the schema check instead and send nothing.
TEST_F(ClipToolsTest, FailuresNameTheStepAndStopThere) {
  struct Row {
    const char* tool;
    Json args;
    // The command that is to fail, or an empty string in rows that are refused before any command
    // is sent.
    const char* failing;
    std::string content;
    std::vector<std::string> sent;
  };
  // The two set_clip_loop rows ask for the same change and fail at different steps. Failing first,
  // the answer lists the loop points as not attempted; failing second, it lists the looping switch
  // as already in.
  const std::vector<Row> rows = {
      {"set_clip_name",
       {{"name", "V"}, {"color_index", 3}},
       "set_clip_name",
       "Failed to set clip name: link down",
       {"set_clip_name"}},
      // The rename stays done, and the model learns the colour is not.
      {"set_clip_name",
       {{"name", "V"}, {"color_index", 3}},
       "set_clip_color",
       R"(Clip renamed to "V", but failed to set clip color: link down)",
       {"set_clip_name", "set_clip_color"}},
      {"set_clip_loop",
       {{"looping", true}, {"loop_start", 0}},
       "set_clip_looping",
       "Failed to set clip looping: link down; nothing went in before it; not attempted: the loop points",
       {"set_clip_looping"}},
      {"set_clip_loop",
       {{"looping", true}, {"loop_start", 0}},
       "set_clip_loop_points",
       "Failed to set clip loop points: link down; went in before it: the looping switch",
       {"set_clip_looping", "set_clip_loop_points"}},
      {"duplicate_clip", Json::object(), "duplicate_clip", "Failed to duplicate clip: link down", {"duplicate_clip"}},
      {"set_clip_properties",
       Json::object(),
       "set_clip_properties",
       "Failed to set clip properties: link down",
       {"set_clip_properties"}},
      {"audio_clip_properties",
       {{"action", "get_info"}},
       "get_audio_clip_info",
       "Failed to get audio clip info: link down",
       {"get_audio_clip_info"}},
      {"audio_clip_properties",
       {{"action", "reverse"}},
       "reverse_clip",
       "Failed to reverse clip: link down",
       {"reverse_clip"}},
      {"audio_clip_properties",
       {{"action", "set_pitch"}},
       "set_clip_pitch",
       "Failed to set clip pitch: link down",
       {"set_clip_pitch"}},
      {"audio_clip_properties",
       {{"action", "set_warp"}},
       "set_clip_warp",
       "Failed to set clip warp: link down",
       {"set_clip_warp"}},
      {"warp_marker_control",
       {{"action", "add"}},
       "add_warp_marker",
       "Failed to add warp marker: link down",
       {"add_warp_marker"}},
      {"warp_marker_control",
       {{"action", "move"}},
       "move_warp_marker",
       "Failed to move warp marker: link down",
       {"move_warp_marker"}},
      {"warp_marker_control",
       {{"action", "remove"}},
       "remove_warp_marker",
       "Failed to remove warp marker: link down",
       {"remove_warp_marker"}},
      {"warp_marker_control",
       {{"action", "get_all"}},
       "get_warp_markers",
       "Failed to get warp markers: link down",
       {"get_warp_markers"}},
      {"audio_to_midi",
       Json::object(),
       "audio_to_midi",
       "Failed to convert audio to MIDI: link down",
       {"audio_to_midi"}},
      {"audio_clip_properties",
       {{"action", "Reverse"}},
       "",
       R"(Tool "audio_clip_properties": action must be one of "get_info", "reverse", "set_pitch", "set_warp", )"
       R"(got the string "Reverse")",
       {}},
      {"audio_clip_properties",
       {{"action", 1}},
       "",
       R"(Tool "audio_clip_properties": action must be a string, got the number 1)",
       {}},
      {"warp_marker_control",
       {{"action", "spin"}},
       "",
       R"(Tool "warp_marker_control": action must be one of "add", "move", "remove", "get_all", got the string "spin")",
       {}},
  };
  for (const auto& row : rows) {
    daw().sent.clear();
    // Replaces the whole set, so the failure of the row before is gone. The empty string matches
    // no command name.
    daw().failing = {row.failing};
    ToolResult result = Call(row.tool, row.args);
    EXPECT_TRUE(result.is_error) << row.tool << " " << row.failing;
    EXPECT_EQ(result.content, row.content);
    std::vector<std::string> sent;
    // Only the names are kept, since the arguments of these commands are covered by the test
    // above.
    for (const auto& [command, params] : daw().sent) sent.push_back(command);
    EXPECT_EQ(sent, row.sent) << row.content;
  }
}

// Covers replies that arrive without a link error yet report that the work was not done, first as
// an unhandled command and then as status "error".
TEST_F(ClipToolsTest, StrudelsUnhandledReplyIsAFailureNotASuccess) {
  // The status says "ok", so a check of the status alone would report the rename as done; only the
  // message gives it away.
  daw().reply = {{"status", "ok"}, {"message", "unhandled command: set_clip_name"}};
  ToolResult result = Call("set_clip_name", {{"name", "Verse"}, {"color_index", 1}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.content, "Failed to set clip name: unhandled command: set_clip_name");
  // A colour was asked for as well, so a count of one shows that the handler stopped after the
  // rename was turned down.
  EXPECT_EQ(daw().sent.size(), 1u);

  // get_all normally answers the reply map, so this checks that an error map becomes a failure
  // text instead of being handed over as data.
  daw().reply = {{"status", "error"}, {"message", "no audio clip in slot"}};
  EXPECT_EQ(Call("warp_marker_control", {{"action", "get_all"}}).content,
            "Failed to get warp markers: no audio clip in slot");
}

// The actions with an empty success text must pass the DAW's map on, both as data and as text.
TEST_F(ClipToolsTest, ReadingActionsAnswerTheDawsMap) {
  // The empty map is still a valid answer. The second map has nested values and the characters
  // <&>, which must reach the model as WriteJsonIndent writes them.
  for (const Json& reply :
       {Json::object(), Json::parse(R"({"markers":[{"beat_time":0,"sample_time":0}],"note":"<&>"})")}) {
    daw().reply = reply;
    for (const char* tool : {"warp_marker_control", "audio_clip_properties"}) {
      // Picks the word that reads for each of the two tools, get_all for warp markers and get_info
      // for audio clips.
      ToolResult result = Call(tool, {{"action", std::string(tool) == "warp_marker_control" ? "get_all" : "get_info"}});
      EXPECT_FALSE(result.is_error);
      EXPECT_EQ(result.data, reply);
      EXPECT_EQ(result.content, WriteJsonIndent(reply, 2));
    }
  }
  // The loop compares content with this same function, so its output for an empty map is pinned
  // here as a literal.
  EXPECT_EQ(WriteJsonIndent(Json::object(), 2), "{}");
}

// Follows create_clip through its default length, the check of the track name, schema refusals and
// a failing creation.
TEST_F(ClipToolsTest, CreateClipDefaultsToFourBeatsAndChecksTheTrack) {
  struct Row {
    Json args;
    std::string content;
    std::vector<std::string> created;
  };
  // The name "keys" is accepted for "Keys", so case does not matter. The rows with a bad length
  // use track 7, which the fake does not have, and still get the length error, so the schema is
  // checked before the track.
  const std::vector<Row> rows = {
      {{{"track_index", 0}, {"clip_index", 2}}, "Created clip on Track 0 (Drums), slot 2 (4.0 beats)", {"0 2 4"}},
      {{{"track_index", 1}, {"clip_index", 0}, {"length", 6.5}, {"track_name", "keys"}},
       "Created clip on Track 1 (Keys), slot 0 (6.5 beats)",
       {"1 0 6.5"}},
      {{{"track_index", 7}, {"clip_index", 0}, {"length", "long"}},
       R"(Tool "create_clip": length must be a number, got the string "long")",
       {}},
      {{{"track_index", 7}, {"clip_index", 0}, {"length", -5}},
       "Tool \"create_clip\": length must be above 0, got the number -5",
       {}},
      {{{"track_index", 1}, {"clip_index", 0}, {"track_name", "Drums"}},
       R"(Track 1 is "Keys", not "Drums". Did you mean track 0? Call get_tracks to verify current layout.)",
       {}},
  };
  for (const auto& row : rows) {
    // Rows that are refused expect an empty list, which holds only if the creations of earlier
    // rows are gone.
    daw().created.clear();
    ToolResult result = Call("create_clip", row.args);
    EXPECT_EQ(result.content, row.content);
    // Checked for refused rows too: a wrong track name must stop the call before any clip is made,
    // not just change the answer.
    EXPECT_EQ(daw().created, row.created) << row.args.dump();
  }
  // Set after the rows, because it stays in force for the rest of the test and would make the
  // successful ones fail.
  daw().failing = {"CreateClip"};
  // Call fills in slot 2 and the handler the default length, so the failure comes from the DAW and
  // not from the arguments.
  ToolResult failed = Call("create_clip", {{"track_index", 0}});
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "Failed to create clip: slot is taken");
}

}  // namespace
}  // namespace clip_tools_test
}  // namespace velarion::tools
