/*
 * Runs each mixing tool against a fake DAW and checks both the answer and the exact list of
 * commands that reached the DAW. The fixture registers the tools, executes one call at a time on a
 * fresh session, and then reads the answer, its error flag and the fake's log. Most tests are
 * tables of such calls; those needing canned devices, browser hits or raw replies build the
 * session themselves, because the shared runner replaces it. The log belongs to the latest call
 * only, so it has to be read before the next one.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace mixing_test {
namespace {

using Calls = std::vector<std::string>;

// A DAW that writes down every command it is given, one line each ("SetTrackPan 1 -0.25",
// "Raw move_device {...}"), and fails the method or raw command named in `fail`.
class FakeDaw : public testing::UnusedCommander {
 public:
  // Lines stand in the order the commands arrived. A command is written down before its failure is
  // decided, so a refused command appears here too, and an empty list means that nothing reached
  // the DAW, not even a read.
  Calls calls;
  std::map<std::string, std::string> fail;  // method or raw command -> error text
  // Three kinds of track come from this map: 1 and 2 are named, 3 exists without a name, and any
  // other index, such as 0 or 9, makes GetTrack fail. Expected labels in the tables depend on
  // these entries.
  std::map<int64_t, std::string> names = {{1, "Bass"}, {2, "Keys"}, {3, ""}};
  std::map<std::string, Json> raw_replies;  // raw command -> reply (default {"status":"ok"})
  Json devices = Json::array();
  // Handed back whatever the query was, so picking a matching hit is left to the tool under test.
  Json browser_hits = Json::array();
  // The same state is answered for any track index, even one that `names` does not hold; the mixer
  // state test relies on this when it asks for track 4.
  Json mixer = {{"volume", 0.85}, {"pan", 0.0},        {"is_muted", false},  {"is_soloed", true},
                {"sends", {0.5}}, {"peak_left", 0.25}, {"peak_right", 0.125}};

  // Answers yes to any capability, so no result in these tests can turn on one being absent.
  bool HasCapability(const std::string&) const override { return true; }

  Result<Json> GetTrack(Ctx, int64_t track) override {
    // The configured failure comes before the lookup, so an entry for "GetTrack" in `fail` makes
    // even a known track unreadable.
    if (Status st = Note(fmt::format("GetTrack {}", track), "GetTrack"); !st.ok()) return st.error();
    auto it = names.find(track);
    if (it == names.end()) return Error(fmt::format("track {} not found", track));
    // The index goes out as a floating-point number, so a reader of this reply has to cope with
    // 1.0 and not only with the integer 1.
    Json t = {{"index", double(track)}};
    // A nameless track has no "name" key at all here, while GetTracks gives it an empty string.
    // Track 3 therefore exercises both shapes of a missing name.
    if (!it->second.empty()) t["name"] = it->second;
    return t;
  }
  Result<Json> GetTracks(Ctx) override {
    if (Status st = Note("GetTracks", "GetTracks"); !st.ok()) return st.error();
    Json list = Json::array();
    // The map iterates by ascending index, so the list is 1, 2, 3 on each run and a suggestion
    // drawn from it is repeatable.
    for (const auto& [i, n] : names) list.push_back({{"index", double(i)}, {"name", n}});
    return list;
  }
  Result<Json> GetMixerState(Ctx, int64_t track) override {
    return Reply(fmt::format("GetMixerState {}", track), "GetMixerState", mixer);
  }
  Result<Json> GetDevices(Ctx, int64_t track) override {
    return Reply(fmt::format("GetDevices {}", track), "GetDevices", devices);
  }
  Result<Json> SearchBrowser(Ctx, const std::string& query, const std::string& category) override {
    return Reply("SearchBrowser " + query + " " + category, "SearchBrowser", browser_hits);
  }
  Result<Json> SendRawCommand(Ctx, const std::string& command, const Json& params) override {
    // A raw command is looked up in `fail` under its own name, not under "SendRawCommand", so one
    // raw command can fail while the others succeed. Parameters are logged as compact JSON, and a
    // command sent without any shows as "null", as in "Raw create_return_track null".
    auto it = raw_replies.find(command);
    return Reply("Raw " + command + " " + WriteJson(params), command,
                 it == raw_replies.end() ? Json{{"status", "ok"}} : it->second);
  }
  Status SetTrackVolume(Ctx, int64_t t, double v) override {
    // The log keeps the value as the DAW received it, while the answers show two decimals: a
    // volume of 0.505 is logged as "SetTrackVolume 0 0.505" but answered as "0.51". Comparing both
    // catches rounding that leaks into the command.
    return Note(Line("SetTrackVolume", t, v), "SetTrackVolume");
  }
  Status SetTrackPan(Ctx, int64_t t, double v) override { return Note(Line("SetTrackPan", t, v), "SetTrackPan"); }
  Status SetTrackMute(Ctx, int64_t t, bool on) override {
    return Note(fmt::format("SetTrackMute {} {}", t, on), "SetTrackMute");
  }
  Status SetTrackSolo(Ctx, int64_t t, bool on) override {
    return Note(fmt::format("SetTrackSolo {} {}", t, on), "SetTrackSolo");
  }
  Status SetDeviceParameter(Ctx, int64_t t, int64_t d, const std::string& name, double v) override {
    // The failure key is the parameter's name, not the method's. With {"Resonance", "parameter not
    // found"} in `fail`, Cutoff goes through and Resonance is refused within the same batch, which
    // a key per method could not express.
    return Note(fmt::format("SetDeviceParameter {} {} {} {}", t, d, name, FormatDouble(v)), name);
  }

 private:
  static std::string Line(const char* method, int64_t t, double v) {
    return fmt::format("{} {} {}", method, t, FormatDouble(v));
  }
  // Common entry point for the overrides above: it logs first and then looks up `key`. A failure
  // is not used up, so the same key keeps failing for as long as the session lasts.
  Status Note(std::string line, const std::string& key) {
    calls.push_back(std::move(line));
    if (auto it = fail.find(key); it != fail.end()) return Error(it->second);
    return Status::Ok();
  }
  Result<Json> Reply(std::string line, const std::string& key, const Json& reply) {
    // Logging and the configured failure come before the canned reply, so a failing read is still
    // recorded and returns no data.
    if (Status st = Note(std::move(line), key); !st.ok()) return st.error();
    return reply;
  }
  // Leaves a line in the log as well as returning an error. A tool that swallowed the error would
  // still fail the comparison of calls.
  Error Unused() override {
    calls.push_back("unexpected call");
    return Error("not used by the mixing tools");
  }
};

using FakeSession = testing::FakeSession<FakeDaw>;

// One call of a table: the arguments, then what came back and what the DAW was told.
struct Row {
  // Rows are filled by position, so the order of these fields is part of how each table is
  // written; swapping two of them would need every row changed.
  std::string tool;
  Json args;
  std::string content;
  bool is_error;
  Calls calls;
  // Stands last and has a default so that rows in which the DAW accepts everything can leave it
  // out.
  std::map<std::string, std::string> fail = {};
};

// The leading colons reach GoogleTest's own namespace. A bare `testing::` in this place finds the
// engine's namespace that holds the fakes.
class MixingToolsTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the registry starts empty and holds just the
  // mixing tools. The count check in the last test depends on that.
  void SetUp() override { RegisterMixingTools(registry_); }

  ToolResult Run(const std::string& tool, const Json& args, std::map<std::string, std::string> fail = {}) {
    // A new session gives an empty log and default replies, so calls cannot leak from one row to
    // the next. Anything set on daw() beforehand is lost here, which is why failures are passed in
    // as an argument.
    session_ = FakeSession();
    session_.daw->fail = std::move(fail);
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    // Two levels of failure are kept apart: Execute itself must succeed, while a refused argument
    // or a DAW error comes back as a normal answer with is_error set.
    EXPECT_TRUE(r.ok()) << tool << ": handlers answer, never fail";
    // EXPECT_TRUE lets the test go on, so a failed result must not be dereferenced. Turning it
    // into a failed answer lets the caller's own comparisons run instead.
    return r.ok() ? *r : ToolResult::Fail(r.error().text());
  }

  void Check(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      // Adds the tool and its arguments to any failure message inside the loop. The checks are
      // EXPECT and not ASSERT, so one bad row does not hide those after it.
      SCOPED_TRACE(row.tool + " " + row.args.dump());
      auto r = Run(row.tool, row.args, row.fail);
      EXPECT_EQ(r.content, row.content);
      EXPECT_EQ(r.is_error, row.is_error);
      EXPECT_EQ(daw().calls, row.calls);
    }
  }

  // Looks through session_ at the moment of the call, so after Run it gives the fake that this run
  // used.
  FakeDaw& daw() { return *session_.daw; }

  Registry registry_;
  FakeSession session_;
};

// The limits are inclusive: 0 and 1 are accepted for volume and -1 for pan, while 1.2, -0.004 and
// -1.01 are refused. Refused rows expect no calls, so the check has to come before the track's
// name is read. The message quotes the number as given, since two decimals would turn -0.004 into
// -0.00.
TEST_F(MixingToolsTest, SingleValueToolsCheckTheirRangeThenApply) {
  // The rows also cover three ways of labelling a track. Track 1 is read once and gives "Track 1
  // (Bass)". Track 3 is read but has no name, which gives "Track 3" with no further lookup. Track
  // 0 cannot be read, so GetTracks follows, and as the list lacks it too the label stays "Track
  // 0". In each case the change is still sent.
  Check({
      {"set_track_volume",
       {{"track_index", 1}, {"volume", 1.2}},
       R"(Tool "set_track_volume": volume must be at most 1, got the number 1.2)",
       true,
       {}},
      {"set_track_volume",
       {{"track_index", 1}, {"volume", -0.004}},
       R"(Tool "set_track_volume": volume must be at least 0, got the number -0.004)",
       true,
       {}},
      {"set_track_volume",
       {{"track_index", 1}, {"volume", 0}},
       "Track 1 (Bass) volume set to 0.00",
       false,
       {"GetTrack 1", "SetTrackVolume 1 0"}},
      {"set_track_volume",
       {{"track_index", 1}, {"volume", 1}},
       "Track 1 (Bass) volume set to 1.00",
       false,
       {"GetTrack 1", "SetTrackVolume 1 1"}},
      // A missing or non-numeric level is refused, never read as silence.
      {"set_track_volume",
       {{"track_index", 2}, {"volume", nullptr}},
       R"(Tool "set_track_volume": volume must be a number, got null)",
       true,
       {}},
      {"set_track_volume",
       {{"track_index", 2}, {"volume", "NaN"}},
       R"(Tool "set_track_volume": volume must be a number, got the string "NaN")",
       true,
       {}},
      {"set_track_volume",
       {{"track_index", 0}, {"volume", 0.505}},
       "Track 0 volume set to 0.51",
       false,
       {"GetTrack 0", "GetTracks", "SetTrackVolume 0 0.505"}},
      {"set_track_volume",
       {{"track_index", 3}, {"volume", 0.5}},
       "Failed to set volume on Track 3: link down",
       true,
       {"GetTrack 3", "SetTrackVolume 3 0.5"},
       {{"SetTrackVolume", "link down"}}},
      {"set_track_pan",
       {{"track_index", 1}, {"pan", 1.5}},
       R"(Tool "set_track_pan": pan must be at most 1, got the number 1.5)",
       true,
       {}},
      {"set_track_pan",
       {{"track_index", 1}, {"pan", -1.01}},
       R"(Tool "set_track_pan": pan must be at least -1, got the number -1.01)",
       true,
       {}},
      {"set_track_pan",
       {{"track_index", 1}, {"pan", -1}},
       "Track 1 (Bass) pan set to -1.00",
       false,
       {"GetTrack 1", "SetTrackPan 1 -1"}},
      {"set_track_pan",
       {{"track_index", 1}, {"pan", 0.3}},
       "Failed to set pan on Track 1 (Bass): no track",
       true,
       {"GetTrack 1", "SetTrackPan 1 0.3"},
       {{"SetTrackPan", "no track"}}},
  });
}

// The string "true" and the number 1 are both refused without a call, so nothing is coerced to a
// boolean. The failure text names the property ("set mute", "set solo") and not the direction that
// was asked for.
TEST_F(MixingToolsTest, MuteAndSoloReadOnlyRealBooleans) {
  // In the last row two failures are set at once. The failed GetTrack is followed by GetTracks,
  // and although that list names track 1 "Bass", the expected label stays the bare index. The solo
  // command is still attempted after both reads.
  Check({
      {"set_track_mute",
       {{"track_index", 1}, {"muted", true}},
       "Track 1 (Bass) muted",
       false,
       {"GetTrack 1", "SetTrackMute 1 true"}},
      {"set_track_mute",
       {{"track_index", 1}, {"muted", "true"}},
       R"(Tool "set_track_mute": muted must be true or false, got the string "true")",
       true,
       {}},
      {"set_track_mute",
       {{"track_index", 2}, {"muted", false}},
       "Failed to set mute on Track 2 (Keys): gone",
       true,
       {"GetTrack 2", "SetTrackMute 2 false"},
       {{"SetTrackMute", "gone"}}},
      {"set_track_solo",
       {{"track_index", 1}, {"soloed", true}},
       "Track 1 (Bass) soloed",
       false,
       {"GetTrack 1", "SetTrackSolo 1 true"}},
      {"set_track_solo",
       {{"track_index", 1}, {"soloed", 1}},
       R"(Tool "set_track_solo": soloed must be true or false, got the number 1)",
       true,
       {}},
      // The label falls back to the bare index when the track cannot be read.
      {"set_track_solo",
       {{"track_index", 1}, {"soloed", true}},
       "Failed to set solo on Track 1: gone",
       true,
       {"GetTrack 1", "GetTracks", "SetTrackSolo 1 true"},
       {{"SetTrackSolo", "gone"}, {"GetTrack", "timeout"}}},
  });
}

TEST_F(MixingToolsTest, SetMixerChecksEverythingFirstThenAppliesInOrder) {
  // A failure midway is reported, not rolled back. With volume 0.5, pan 0.1 and mute true, and pan
  // refused as "busy", the log ends at SetTrackPan; the answer says that volume=0.50 went in and
  // that mute=true was not attempted. When the first property fails, the answer says that nothing
  // went in before it.
  Check({
      {"set_mixer",
       {{"track_index", 1}},
       "No mixer properties provided. Specify at least one of: volume, pan, mute, solo.",
       true,
       {"GetTrack 1"}},
      {"set_mixer",
       {{"track_index", 1}, {"solo", false}, {"mute", true}, {"pan", -0.25}, {"volume", 0.5}},
       "Track 1 (Bass) mixer updated: volume=0.50, pan=-0.25, mute=true, solo=false",
       false,
       {"GetTrack 1", "SetTrackVolume 1 0.5", "SetTrackPan 1 -0.25", "SetTrackMute 1 true", "SetTrackSolo 1 false"}},
      {"set_mixer",
       {{"track_index", 2}, {"mute", "yes"}},
       R"(Tool "set_mixer": mute must be true or false, got the string "yes")",
       true,
       {}},
      // Out-of-range values are refused as the single tools refuse them, before any change.
      {"set_mixer",
       {{"track_index", 1}, {"volume", 1.5}},
       R"(Tool "set_mixer": volume must be at most 1, got the number 1.5)",
       true,
       {}},
      {"set_mixer",
       {{"track_index", 1}, {"volume", 0.5}, {"pan", 2}},
       R"(Tool "set_mixer": pan must be at most 1, got the number 2)",
       true,
       {}},
      {"set_mixer",
       {{"track_index", 1}, {"volume", 0.5}, {"pan", 0.1}, {"mute", true}},
       "Failed to set pan: busy; went in before it: volume=0.50; not attempted: mute=true",
       true,
       {"GetTrack 1", "SetTrackVolume 1 0.5", "SetTrackPan 1 0.1"},
       {{"SetTrackPan", "busy"}}},
      {"set_mixer",
       {{"track_index", 1}, {"volume", 0.5}},
       "Failed to set volume: busy; nothing went in before it",
       true,
       {"GetTrack 1", "SetTrackVolume 1 0.5"},
       {{"SetTrackVolume", "busy"}}},
      {"set_mixer",
       {{"track_index", 1}, {"mute", false}},
       "Failed to set mute: busy; nothing went in before it",
       true,
       {"GetTrack 1", "SetTrackMute 1 false"},
       {{"SetTrackMute", "busy"}}},
      {"set_mixer",
       {{"track_index", 1}, {"solo", true}},
       "Failed to set solo: busy; nothing went in before it",
       true,
       {"GetTrack 1", "SetTrackSolo 1 true"},
       {{"SetTrackSolo", "busy"}}},
  });
}

TEST_F(MixingToolsTest, MixerStateIsAnsweredAsDataAndIndentedJson) {
  auto r = Run("get_mixer_state", {{"track_index", 4}});
  EXPECT_FALSE(r.is_error);
  // The structured data must equal the DAW's reply unchanged, and the text must be the same JSON
  // indented by two spaces.
  EXPECT_EQ(r.data, daw().mixer);
  EXPECT_EQ(r.content, WriteJsonIndent(daw().mixer, 2));
  // rfind with position 0 matches only at the start of the text, so this is a prefix test. It
  // holds because keys are written in alphabetical order, which puts "is_muted" first.
  EXPECT_EQ(r.content.rfind("{\n  \"is_muted\": false,\n", 0), 0u) << r.content;
  EXPECT_EQ(daw().calls, Calls{"GetMixerState 4"});

  // Check starts a new session, so the comparisons with daw() above have to be made before this
  // point.
  Check({{"get_mixer_state",
          {{"track_index", 4}},
          "Failed to get mixer state: refused",
          true,
          {"GetMixerState 4"},
          {{"GetMixerState", "refused"}}}});
}

// A clip_index of -1 selects create_track_automation and is still passed along; leaving it out
// selects create_clip_automation. Points are checked one by one, and a bad one is named by its
// path, such as automation_points[0].value. An empty list of points is accepted and sent.
TEST_F(MixingToolsTest, CreateAutomationPicksTheCommandByClipIndex) {
  const Json points = Json::array({{{"time", 0}, {"value", 0.2}}, {{"time", 4}, {"value", 1}}});
  // Shared start of the expected parameters. It can be a plain prefix because keys are written
  // alphabetically, and automation_points sorts before clip_index, parameter_name and track_index.
  const std::string sent = R"("automation_points":[{"time":0,"value":0.2},{"time":4,"value":1}])";
  // The track is read only when track_name is given. "bass" matches "Bass", so case is ignored,
  // and the command follows; "Drums" does not match, so the track list is read for a suggestion
  // and no automation is sent. track_name itself is not among the parameters the DAW receives.
  Check({
      {"create_automation",
       {{"track_index", 1}, {"parameter_name", "Volume"}, {"automation_points", points}, {"clip_index", -1}},
       "Automation created with 2 points",
       false,
       {"Raw create_track_automation {" + sent + R"(,"clip_index":-1,"parameter_name":"Volume","track_index":1})"}},
      {"create_automation",
       {{"track_index", 1}, {"parameter_name", "Volume"}, {"automation_points", points}},
       "Automation created with 2 points",
       false,
       {"Raw create_clip_automation {" + sent + R"(,"parameter_name":"Volume","track_index":1})"}},
      {"create_automation",
       {{"track_index", 2}, {"parameter_name", "Pan"}, {"automation_points", "ramp"}},
       R"(Tool "create_automation": automation_points must be an array, got the string "ramp")",
       true,
       {}},
      {"create_automation",
       {{"track_index", 2}, {"parameter_name", "Pan"}, {"automation_points", points}, {"clip_index", 1.5}},
       "Tool \"create_automation\": clip_index must be an integer, got the number 1.5",
       true,
       {}},
      {"create_automation",
       {{"track_index", 2},
        {"parameter_name", "Pan"},
        {"automation_points", Json::array({{{"time", 0}, {"value", 1.5}}})}},
       "Tool \"create_automation\": automation_points[0].value must be at most 1, got the number 1.5",
       true,
       {}},
      {"create_automation",
       {{"track_index", 1}, {"track_name", "Drums"}, {"parameter_name", "Pan"}, {"automation_points", points}},
       // Track 3 has no name, and a nameless track matches any expected name.
       R"(Track 1 is "Bass", not "Drums". Did you mean track 3? Call get_tracks to verify current layout.)",
       true,
       {"GetTrack 1", "GetTracks"}},
      {"create_automation",
       {{"track_index", 1}, {"track_name", "bass"}, {"parameter_name", "Pan"}, {"automation_points", Json::array()}},
       "Failed to create automation: no such parameter",
       true,
       {"GetTrack 1", R"(Raw create_clip_automation {"automation_points":[],"parameter_name":"Pan","track_index":1})"},
       {{"create_clip_automation", "no such parameter"}}},
  });
}

TEST_F(MixingToolsTest, GetClipAutomationAnswersTheReply) {
  // The index 1.0 counts as an integer and reaches the DAW as 1, as the logged parameters below
  // show. A fractional number or a string is refused instead.
  auto r = Run("get_clip_automation", {{"track_index", 1.0}, {"clip_index", 0}, {"parameter_name", "Cutoff"}});
  EXPECT_FALSE(r.is_error);
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // comma inside them would split this into a third macro argument.
  EXPECT_EQ(r.data, (Json{{"status", "ok"}}));
  EXPECT_EQ(r.content, "{\n  \"status\": \"ok\"\n}");
  EXPECT_EQ(daw().calls,
            Calls{R"(Raw get_clip_automation {"clip_index":0,"parameter_name":"Cutoff","track_index":1})"});
  Check({{"get_clip_automation",
          {{"track_index", 0}, {"clip_index", 0}, {"parameter_name", "X"}},
          "Failed to get automation: no clip",
          true,
          {R"(Raw get_clip_automation {"clip_index":0,"parameter_name":"X","track_index":0})"},
          {{"get_clip_automation", "no clip"}}},
         {"get_clip_automation",
          {{"track_index", 1}, {"clip_index", "2"}, {"parameter_name", "Cutoff"}},
          R"(Tool "get_clip_automation": clip_index must be an integer, got the string "2")",
          true,
          {}}});
}

// Without confirm, or with it false, the tool answers a question and clears nothing. That answer
// is not an error, so is_error has to stay false. An empty parameter_name counts as absent and
// gives the "ALL parameters" wording, and quotes inside a name are escaped in the message.
TEST_F(MixingToolsTest, ClearAutomationAsksUnlessConfirmedWithTrue) {
  struct Ask {
    Json args;
    std::string message;
  } asks[] = {
      {{{"track_index", 1}},
       "This will clear automation on Track 1 (Bass) for ALL parameters. Set confirm=true to proceed."},
      {{{"track_index", 1}, {"parameter_name", "Filter \"Freq\""}},
       R"(This will clear automation on Track 1 (Bass) for parameter "Filter \"Freq\"". Set confirm=true to proceed.)"},
      {{{"track_index", 9}, {"confirm", false}, {"parameter_name", ""}},
       "This will clear automation on Track 9 for ALL parameters. Set confirm=true to proceed."},
  };
  for (const auto& a : asks) {
    auto r = Run("clear_automation", a.args);
    EXPECT_FALSE(r.is_error);
    Json expected = {{"status", "needs_confirmation"}, {"action", "clear_automation"}, {"message", a.message}};
    EXPECT_EQ(r.data, expected);
    EXPECT_EQ(r.content, WriteJsonIndent(expected, 2));
    // One read for the label is the only traffic allowed before confirmation. Track 9 is unknown
    // to the fake, yet its label falls back to "Track 9" with no further call.
    EXPECT_EQ(daw().calls, Calls{"GetTrack " + std::to_string(a.args["track_index"].get<int>())});
  }
  // The command depends on parameter_name: with one it is clear_clip_automation, without one
  // clear_all_clip_envelopes. A clip_index is forwarded whenever it is given, even -1. Confirmed
  // calls skip the label lookup, and confirm given as the string "true" is refused outright
  // instead of being treated as unconfirmed.
  Check({
      {"clear_automation",
       {{"track_index", 1}, {"confirm", true}, {"parameter_name", "Volume"}, {"clip_index", 2}},
       "Automation cleared",
       false,
       {R"(Raw clear_clip_automation {"clip_index":2,"parameter_name":"Volume","track_index":1})"}},
      {"clear_automation",
       {{"track_index", 1}, {"confirm", true}},
       "Automation cleared",
       false,
       {R"(Raw clear_all_clip_envelopes {"track_index":1})"}},
      {"clear_automation",
       {{"track_index", 1}, {"confirm", true}, {"clip_index", -1}},
       "Failed to clear automation: no",
       true,
       {R"(Raw clear_all_clip_envelopes {"clip_index":-1,"track_index":1})"},
       {{"clear_all_clip_envelopes", "no"}}},
      {"clear_automation",
       {{"track_index", 1}, {"confirm", "true"}},
       R"(Tool "clear_automation": confirm must be true or false, got the string "true")",
       true,
       {}},
  });
}

TEST_F(MixingToolsTest, BatchSetsNamedEntriesInOrderAndStopsAtTheFirstFailure) {
  // The second entry has an empty name and is skipped, not refused. So four entries give three
  // commands and the answer "Set 3 device parameters".
  const Json list = Json::array({{{"name", "Cutoff"}, {"value", 0.25}},
                                 {{"name", ""}, {"value", 0.9}},
                                 {{"name", "Resonance"}, {"value", 0}},
                                 {{"name", "Drive"}, {"value", 1}}});
  // When Resonance fails, Cutoff=0.25 is reported as applied and Drive=1 as not attempted; the
  // skipped nameless entry appears in neither list. The track's name is read after the last
  // parameter has been set, so it is absent from the log of a failed batch. An empty list succeeds
  // with a count of 0.
  Check({
      {"set_device_parameters_batch",
       {{"track_index", 1}, {"device_index", 3}, {"parameters", list}, {"use_udp", true}},
       "Set 3 device parameters on Track 1 (Bass), device 3",
       false,
       {"SetDeviceParameter 1 3 Cutoff 0.25", "SetDeviceParameter 1 3 Resonance 0", "SetDeviceParameter 1 3 Drive 1",
        "GetTrack 1"}},
      {"set_device_parameters_batch",
       {{"track_index", 1}, {"device_index", 0}, {"parameters", list}},
       "Failed to set Resonance: parameter not found; went in before it: Cutoff=0.25; not attempted: Drive=1",
       true,
       {"SetDeviceParameter 1 0 Cutoff 0.25", "SetDeviceParameter 1 0 Resonance 0"},
       {{"Resonance", "parameter not found"}}},
      {"set_device_parameters_batch",
       {{"track_index", 2}, {"device_index", 1}, {"parameters", Json::array()}},
       "Set 0 device parameters on Track 2 (Keys), device 1",
       false,
       {"GetTrack 2"}},
      // An entry that is not a whole {name, value} pair refuses the batch before any change.
      {"set_device_parameters_batch",
       {{"track_index", 2}, {"device_index", 1}, {"parameters", nullptr}},
       R"(Tool "set_device_parameters_batch": parameters must be an array, got null)",
       true,
       {}},
      {"set_device_parameters_batch",
       {{"track_index", 2}, {"device_index", 1}, {"parameters", Json::array({"not an object"})}},
       R"(Tool "set_device_parameters_batch": parameters[0] must be an object, got the string "not an object")",
       true,
       {}},
      {"set_device_parameters_batch",
       {{"track_index", 2}, {"device_index", 1}, {"parameters", Json::array({{{"name", "Resonance"}}})}},
       R"(Tool "set_device_parameters_batch": parameters[0].value is required)",
       true,
       {}},
      {"set_device_parameters_batch",
       {{"track_index", 2}, {"device_index", 1}, {"parameters", Json::array({{{"name", "Drive"}, {"value", "high"}}})}},
       R"(Tool "set_device_parameters_batch": parameters[0].value must be a number, got the string "high")",
       true,
       {}},
  });
}

// Moving needs no confirm, and a missing target_index means position 0, as the second row shows.
// The action word is case-sensitive: "Delete" is refused just like "remove". Because confirm is
// true in those rows, it is shown not to make up for a bad action.
TEST_F(MixingToolsTest, DeleteDeviceDeletesOnlyForDeleteAndMovesWithoutAsking) {
  Check({
      {"delete_device",
       {{"track_index", 1}, {"device_index", 2}, {"action", "move"}, {"target_index", 0}},
       "Device moved from position 2 to 0",
       false,
       {R"(Raw move_device {"device_index":2,"target_index":0,"track_index":1})"}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 2}, {"action", "move"}},
       "Failed to move device: locked",
       true,
       {R"(Raw move_device {"device_index":2,"target_index":0,"track_index":1})"},
       {{"move_device", "locked"}}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", "delete"}, {"confirm", true}},
       "Device deleted",
       false,
       {R"(Raw delete_device {"device_index":0,"track_index":1})"}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", "delete"}, {"confirm", true}},
       "Failed to delete device: locked",
       true,
       {R"(Raw delete_device {"device_index":0,"track_index":1})"},
       {{"delete_device", "locked"}}},
      // Any other word, or none, is refused outright, confirmed or not.
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", "remove"}, {"confirm", true}},
       R"(Tool "delete_device": action must be one of "delete", "move", got the string "remove")",
       true,
       {}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", "Delete"}, {"confirm", true}},
       R"(Tool "delete_device": action must be one of "delete", "move", got the string "Delete")",
       true,
       {}},
      {"delete_device",
       {{"track_index", 1}, {"device_index", 0}, {"action", nullptr}, {"confirm", true}},
       R"(Tool "delete_device": action must be a string, got null)",
       true,
       {}},
  });
}

TEST_F(MixingToolsTest, DeleteDeviceConfirmationNamesTheDeviceWhenItCan) {
  // The second device has an index but no name, and there is no third one. The cases below
  // therefore cover a named device, a nameless one and an index past the end.
  const Json devices = Json::array({{{"index", 0.0}, {"name", "EQ Eight"}}, {{"index", 1.0}}});
  struct Ask {
    int64_t device;
    // Null stands for leaving the argument out, so that a missing confirm and an explicit false
    // are both tried.
    Json confirm;
    std::string described;
  } asks[] = {
      {0, nullptr, "\"EQ Eight\" (device 0)"},
      {1, false, "device 1"},    // nameless
      {2, nullptr, "device 2"},  // one past the end
  };
  for (const auto& a : asks) {
    // Built by hand, since Run would replace the session and drop the device list set on the next
    // line.
    session_ = FakeSession();
    daw().devices = devices;
    Json args = {{"track_index", 2}, {"device_index", a.device}, {"action", "delete"}};
    if (!a.confirm.is_null()) args["confirm"] = a.confirm;
    auto r = registry_.Execute(Context::Background(), session_, "delete_device", args);
    // This must be ASSERT: the result is dereferenced right below, so the test has to stop if
    // there is none.
    ASSERT_TRUE(r.ok());
    Json expected = {
        {"status", "needs_confirmation"},
        {"action", "delete_device"},
        {"message", "This will delete " + a.described + " from Track 2 (Keys). Set confirm=true to proceed."}};
    EXPECT_EQ(r->data, expected) << a.device;
    EXPECT_FALSE(r->is_error);
    // The device list is read before the track's name, and no delete command goes out.
    EXPECT_EQ(daw().calls, (Calls{"GetDevices 2", "GetTrack 2"}));
  }
  // Devices that cannot be read still give a confirmation, by index.
  auto r = Run("delete_device", {{"track_index", 1}, {"device_index", 0}, {"action", "delete"}}, {{"GetDevices", "x"}});
  EXPECT_EQ(r.data["message"], "This will delete device 0 from Track 1 (Bass). Set confirm=true to proceed.");
}

// Leaving out action means "set". An empty string counts as not given and is left out of the
// command, while a value of the wrong type is refused before anything is sent. A set without any
// field still goes to the DAW and reports success.
TEST_F(MixingToolsTest, RoutingGetsOrSetsOnlyTheFieldsGiven) {
  // The track's name is read only after the DAW has accepted the change, so GetTrack comes last in
  // successful rows and is missing from failed ones. A "get" answers with the reply as indented
  // JSON and reads no name.
  Check({
      {"set_track_routing",
       {{"track_index", 1}, {"action", "get"}},
       "{\n  \"status\": \"ok\"\n}",
       false,
       {R"(Raw get_track_routing {"track_index":1})"}},
      {"set_track_routing",
       {{"track_index", 1}, {"action", "get"}},
       "Failed to get track routing: nope",
       true,
       {R"(Raw get_track_routing {"track_index":1})"},
       {{"get_track_routing", "nope"}}},
      {"set_track_routing",
       {{"track_index", 1}, {"input_routing_type", "Ext. In"}, {"output_routing_type", ""}},
       "Track 1 (Bass) routing updated",
       false,
       {R"(Raw set_track_routing {"input_routing_type":"Ext. In","track_index":1})", "GetTrack 1"}},
      {"set_track_routing",
       {{"track_index", 1}, {"output_routing_channel", 2}},
       R"(Tool "set_track_routing": output_routing_channel must be a string, got the number 2)",
       true,
       {}},
      {"set_track_routing",
       {{"track_index", 2}, {"action", "set"}},
       "Track 2 (Keys) routing updated",
       false,
       {R"(Raw set_track_routing {"track_index":2})", "GetTrack 2"}},
      {"set_track_routing",
       {{"track_index", 2}, {"output_routing_channel", "1/2"}},
       "Failed to set track routing: bad channel",
       true,
       {R"(Raw set_track_routing {"output_routing_channel":"1/2","track_index":2})"},
       {{"set_track_routing", "bad channel"}}},
  });
}

// The steps run as create, search, load, and each failure stops the ones after it. Once the track
// exists, later failures must say that it was created, since nothing removes it again. Bad
// arguments, return_name included, are refused before the track is created.
TEST_F(MixingToolsTest, SendReturnSaysWhetherTheEffectWasLoaded) {
  const std::string search = "SearchBrowser Reverb audio_effects";
  const std::string create = "Raw create_return_track null";
  const std::string load = R"(Raw load_instrument_or_effect {"target":"return","uri":"query:AudioFx#Reverb"})";
  // Only the first hit has both the wanted name and a uri, and its uri is the one loaded. A later
  // case offers a hit with the right name but no uri, which counts as no match.
  const Json hits = Json::array({{{"name", "Reverb"}, {"uri", "query:AudioFx#Reverb"}}, {{"uri", "other"}}});
  struct Case {
    Json args;
    Json hits;
    // The fake can only fail with a text, so the wording alone separates the two load failures
    // below: "no return selected" is reported as a failed load, while a text saying the outcome is
    // unknown must not be turned into a claim that no effect is loaded.
    std::map<std::string, std::string> fail;
    std::string content;
    bool is_error;
    Calls calls;
  } cases[] = {
      {{{"effect_name", "Reverb"}},
       hits,
       {},
       R"(A return track was created with "Reverb" effect)",
       false,
       {create, search, load}},
      {{{"effect_name", "Reverb"}, {"return_name", "Space"}},
       hits,
       {},
       R"(A return track was created (the DAW names return tracks itself, so it is not named "Space") with )"
       R"("Reverb" effect)",
       false,
       {create, search, load}},
      {{{"effect_name", "Reverb"}, {"return_name", 3}},
       Json::array(),
       {},
       R"(Tool "setup_send_return": return_name must be a string, got the number 3)",
       true,
       {}},
      {{{"effect_name", "Reverb"}},
       Json::array({{{"name", "Reverb"}}}),
       {},
       R"(A return track was created, but no effect matching "Reverb" was found. It has no effect loaded.)",
       true,
       {create, search}},
      {{{"effect_name", "Reverb"}},
       hits,
       {{"SearchBrowser", "index busy"}},
       R"(A return track was created, but searching for "Reverb" failed: index busy. It has no effect loaded.)",
       true,
       {create, search}},
      {{{"effect_name", "Reverb"}},
       hits,
       {{"load_instrument_or_effect", "no return selected"}},
       R"(A return track was created, but loading "Reverb" failed: no return selected. It has no effect loaded.)",
       true,
       {create, search, load}},
      {{{"effect_name", "Reverb"}},
       hits,
       {{"load_instrument_or_effect",
         R"(outcome of "load_instrument_or_effect" unknown: no reply; check the DAW before repeating it)"}},
       R"(A return track was created, but the outcome of loading "Reverb" onto it is unknown: outcome of )"
       R"("load_instrument_or_effect" unknown: no reply; check the DAW before repeating it. Nothing after it was )"
       R"(attempted.)",
       true,
       {create, search, load}},
      {{{"effect_name", "Reverb"}},
       hits,
       {{"create_return_track", "limit reached"}},
       "Failed to create return track: limit reached",
       true,
       {create}},
      {{{"effect_name", nullptr}},
       hits,
       {},
       R"(Tool "setup_send_return": effect_name must be a string, got null)",
       true,
       {}},
  };
  // The session is prepared by hand because the browser hits must be in place before the call, and
  // Run would discard them.
  for (const auto& c : cases) {
    session_ = FakeSession();
    daw().browser_hits = c.hits;
    daw().fail = c.fail;
    auto r = registry_.Execute(Context::Background(), session_, "setup_send_return", c.args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->content, c.content);
    EXPECT_EQ(r->is_error, c.is_error) << c.content;
    EXPECT_EQ(daw().calls, c.calls) << c.content;
  }
  // The name the DAW gave is the one the answer names.
  for (const auto& [wanted, content] : std::vector<std::pair<Json, std::string>>{
           {nullptr, R"(Return track "A-Reverb" created with "Reverb" effect)"},
           {"A-Reverb", R"(Return track "A-Reverb" created with "Reverb" effect)"},
       }) {
    session_ = FakeSession();
    daw().browser_hits = hits;
    // The default reply has no name, which is why the table above expects "A return track". With a
    // name in the reply, the answer quotes it, and a return_name equal to it brings no remark
    // about naming.
    daw().raw_replies["create_return_track"] = {{"name", "A-Reverb"}};
    Json args = {{"effect_name", "Reverb"}};
    if (!wanted.is_null()) args["return_name"] = wanted;
    auto r = registry_.Execute(Context::Background(), session_, "setup_send_return", args);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->content, content);
  }
}

TEST_F(MixingToolsTest, RegistersThirteenToolsInOrderWithTheirSchemas) {
  const struct {
    const char* name;
    std::vector<std::string> required;
  } rows[] = {
      {"get_mixer_state", {"track_index"}},
      {"set_track_volume", {"track_index", "volume"}},
      {"set_track_pan", {"track_index", "pan"}},
      {"set_track_mute", {"track_index", "muted"}},
      {"set_track_solo", {"track_index", "soloed"}},
      {"set_mixer", {"track_index"}},
      {"create_automation", {"track_index", "parameter_name", "automation_points"}},
      {"get_clip_automation", {"track_index", "clip_index", "parameter_name"}},
      {"clear_automation", {"track_index"}},
      {"set_device_parameters_batch", {"track_index", "device_index", "parameters"}},
      {"delete_device", {"track_index", "device_index", "action"}},
      {"set_track_routing", {"track_index"}},
      {"setup_send_return", {"effect_name"}},
  };
  // Together with the lookups below this fixes the set exactly: thirteen distinct names are found
  // and the count is thirteen, which leaves no room for an extra tool.
  EXPECT_EQ(registry_.Count(), std::size(rows));
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // Stops the test when a tool is missing, because the definition is dereferenced next.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "mixing");
    EXPECT_EQ(def->required_capability, "");
    // Arrays compare by position, so the order of the required arguments matters as well as their
    // names.
    EXPECT_EQ(def->parameters["required"], Json(row.required)) << row.name;
    for (const auto& key : row.required) EXPECT_TRUE(def->parameters["properties"].contains(key)) << key;
  }
  // Returns a copy of the properties, so nothing in the result refers to the value that Get
  // returned.
  auto props = [&](const char* tool) { return registry_.Get(tool)->parameters["properties"]; };
  // Compares the whole property as text, so a change of wording fails as surely as a change of
  // limits. The limits 0 and 1 are the same ones the volume tests probe.
  EXPECT_EQ(WriteJson(props("set_track_volume")["volume"]),
            R"({"description":"Volume level (LINEAR 0.0–1.0, NOT dB). Reference: 0.0=silence, 0.50≈-6dB, )"
            R"(0.72≈-3dB, 0.85=0dB (default), 1.0=+6dB max.","maximum":1,"minimum":0,"type":"number"})");
  // The fragment with the x delimiter contains a closing parenthesis followed by a quote, in "(at
  // most 100000)", which would end an ordinary raw string too early.
  EXPECT_EQ(WriteJson(props("create_automation")["automation_points"]),
            R"({"description":"Automation breakpoints","items":{"additionalProperties":false,"description":"",)"
            R"x("properties":{"time":{"description":"Time position in beats (at most 100000)","maximum":100000,)x"
            R"("minimum":0,"type":"number"},)"
            R"("value":{"description":"Parameter value","maximum":1,"minimum":0,"type":"number"}},)"
            R"("required":["time","value"],"type":"object"},"maxItems":4096,"type":"array"})");
  // A braced list of two plain strings becomes a JSON array, so the order of the allowed words is
  // compared too.
  EXPECT_EQ(props("delete_device")["action"]["enum"], Json({"delete", "move"}));
  EXPECT_EQ(props("set_track_routing")["action"]["enum"], Json({"set", "get"}));
  // Pan reaches down to -1, unlike volume, whose minimum is 0; set_mixer has to carry the same
  // limit as set_track_pan.
  EXPECT_EQ(props("set_mixer")["pan"]["minimum"], -1);
  EXPECT_EQ(registry_.Get("set_track_volume")->description,
            "Set a track's volume level. Use conservative adjustments: for a -3dB cut use ~0.72, for -6dB use ~0.50. "
            "Never jump more than ~0.15 from the current value without asking the user first.");
}

}  // namespace
}  // namespace mixing_test
}  // namespace velarion::tools
