// Track, instrument-track, drum-track, drum-pad and drum-kit tools against a scripted DAW,
// called through a registry as the session calls them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/scripted_daw.h"

namespace velarion::tools {
namespace instruments_test {
namespace {

using testing::scripted::FakeSession;
using testing::scripted::ScriptedDaw;
using testing::scripted::ScriptedDawByName;

using Lines = std::vector<std::string>;

// Drives the track, instrument and drum tools through a registry against a fake DAW that writes
// down the calls it receives as text. A test takes a fresh fake from Daw(), scripts it through
// `answers`, `failing` or `errors`, then calls Run() and compares the answer's text, data and
// error flag. Mostly it also compares the exact, ordered list of calls, so an added, dropped or
// reordered DAW call fails a test even when the answer stays the same. The fixture's registry and
// session last for one test, while the fake is replaced whenever Daw() is called.
class InstrumentToolsTest : public ::testing::Test {
 protected:
  // The order matters: with the two calls swapped, the browser family's load_drum_kit would be the
  // one in force, and the category check on that row of the registration test would no longer
  // hold. GoogleTest builds a new fixture object for each test, so the registry is filled once per
  // test.
  void SetUp() override {
    RegisterBrowserTools(registry_);  // registers a load_drum_kit that the next family replaces
    RegisterInstrumentTools(registry_);
  }

  // A fresh DAW with tracks 0 "Drums" and 1 "Keys" (and load by name when asked).
  ScriptedDaw& Daw(bool by_name = true) {
    // Replacing the fake drops its recorded calls, scripted answers and failures at once, which is
    // what lets a table loop start each row clean. A reference from an earlier Daw() call should
    // not be used after this line, since the session may have held the last owner of the old fake.
    session_.daw = by_name ? std::make_shared<ScriptedDawByName>() : std::make_shared<ScriptedDaw>();
    // The indexes are doubles on purpose of the data's shape: a track stored with 1.0 is still
    // expected to show up as `"index": 1` in the text of get_track_info.
    session_.daw->tracks = Json::parse(R"([{"index":0.0,"name":"Drums"},{"index":1.0,"name":"Keys"}])");
    return *session_.daw;
  }

  ToolResult Run(const std::string& tool, const std::string& args) {
    auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(args));
    EXPECT_TRUE(r.ok()) << tool << " " << args;
    return r.ok() ? *r : ToolResult::Fail("handler returned an error");
  }

  Registry registry_;
  // Its `daw` is what the handlers talk to. Daw() sets it, so a test has to call Daw() before
  // Run().
  FakeSession session_;
};

// Looks up each listed tool by name and checks its category, capability and schema. The table is
// not compared with the registry's full list, so a newly added tool goes unnoticed here until it
// gets a row.
TEST_F(InstrumentToolsTest, RegistersEveryToolInTheInstrumentsCategory) {
  struct Row {
    std::string name;
    std::string capability;
    // A braced list of plain strings becomes a JSON array, so {"index", "name"} stands for
    // ["index","name"]. Arrays compare in order, so the schema must list its required names in the
    // same order as the row.
    Json required;  // null for none
  };
  const std::vector<Row> rows = {
      {"get_tracks", "", nullptr},
      {"create_midi_track", "", nullptr},
      {"create_audio_track", "", nullptr},
      {"set_track_name", "", {"index", "name"}},
      {"set_track_color", "", {"index", "color"}},
      {"delete_track", "", {"index"}},
      {"arm_track", "", {"track_index"}},
      {"duplicate_track", "", {"track_index"}},
      {"get_track_info", "", {"track_index"}},
      {"group_tracks", "", {"action"}},
      {"freeze_track", "", {"track_index"}},
      {"get_return_tracks", "", nullptr},
      {"create_instrument_track", "", {"instrument_name"}},
      {"create_drum_track", "", nullptr},
      {"get_drum_pads", "has_drum_rack", {"track_index"}},
      {"load_drum_kit", "can_load_devices", {"track_index"}},
  };
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // ASSERT rather than EXPECT, because the following lines dereference `def`; a missing tool
    // must end the test here.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "instruments") << row.name;
    EXPECT_EQ(def->required_capability, row.capability) << row.name;
    EXPECT_EQ(def->parameters["type"], "object") << row.name;
    EXPECT_TRUE(def->parameters["properties"].is_object()) << row.name;
    // A schema without a `required` key is read as null, which matches the rows holding nullptr.
    // An empty `required` array would not match them, so a tool without required parameters has to
    // leave the key out.
    EXPECT_EQ(def->parameters.contains("required") ? def->parameters["required"] : Json(), row.required) << row.name;
  }
  auto group = registry_.Get("group_tracks")->parameters["properties"];
  EXPECT_EQ(group["action"]["enum"], Json({"group", "fold", "unfold"}));
  // The extra parentheses around the expected value are needed: the preprocessor does not treat
  // braces as grouping, so the commas inside would otherwise split it into several macro
  // arguments.
  EXPECT_EQ(group["track_indices"]["items"],
            (Json{{"type", "integer"}, {"minimum", 0}, {"maximum", 10000}, {"description", "at most 10000"}}));
  auto kit = registry_.Get("load_drum_kit")->parameters["properties"];
  EXPECT_EQ(kit["kit"]["enum"], Json({"808", "lofi", "boombap"}));
  EXPECT_EQ(kit["samples"]["additionalProperties"], (Json{{"type", "string"}}));
}

// Covers success, refused arguments and DAW failures for the plain track tools. The call list
// separates the last two: a refused argument leaves it empty, while a DAW failure still shows the
// call that failed.
TEST_F(InstrumentToolsTest, TrackTools) {
  struct Case {
    std::string tool;
    std::string args;
    // Names of DAW methods that must fail. The fake's error text is the method name followed by
    // "failed", and the tools put their own prefix before it, as in "Failed to get tracks:
    // GetTracks failed".
    std::set<std::string> failing;
    std::string content;
    bool is_error;
    Lines calls;
  };
  // Renaming, colouring, deleting, arming and freezing read the track first, so "Track 1 (Keys)
  // renamed to ..." shows the old name. That read is for the label alone: when GetTrack fails,
  // duplicate_track goes on to GetTracks and still duplicates, answering "Track 1 duplicated".
  // Arguments are not coerced: index 2.9 is refused instead of cut to 2, and "false" is no
  // boolean. A null index passes as absent, so the row that also has name 7 complains about the
  // name. With no arguments, creation sends index -1 and an empty name.
  const std::vector<Case> cases = {
      {"get_tracks", "{}", {"GetTracks"}, "Failed to get tracks: GetTracks failed", true, {"GetTracks()"}},
      {"create_midi_track",
       "{}",
       {},
       "{\n  \"index\": 4,\n  \"name\": \"\",\n  \"type\": \"midi\"\n}",
       false,
       {R"(CreateMIDITrack(-1, ""))"}},
      {"create_midi_track",
       R"({"index":2.9,"name":"Bass"})",
       {},
       R"(Tool "create_midi_track": index must be an integer, got the number 2.9)",
       true,
       {}},
      {"create_midi_track",
       R"({"index":null,"name":7})",
       {},
       R"(Tool "create_midi_track": name must be a string, got the number 7)",
       true,
       {}},
      {"create_midi_track",
       "{}",
       {"CreateMIDITrack"},
       "Failed to create MIDI track: CreateMIDITrack failed",
       true,
       {R"(CreateMIDITrack(-1, ""))"}},
      {"create_audio_track",
       R"({"index":0,"name":"Vox"})",
       {"CreateAudioTrack"},
       "Failed to create audio track: CreateAudioTrack failed",
       true,
       {R"(CreateAudioTrack(0, "Vox"))"}},
      {"set_track_name",
       R"({"index":1,"name":"Lead \"A\""})",
       {},
       R"(Track 1 (Keys) renamed to "Lead \"A\"")",
       false,
       {"GetTrack(1)", R"(SetTrackName(1, "Lead \"A\""))"}},
      {"set_track_name",
       R"({"index":1,"name":42})",
       {},
       R"(Tool "set_track_name": name must be a string, got the number 42)",
       true,
       {}},
      {"set_track_name",
       R"({"index":1,"name":"X"})",
       {"SetTrackName"},
       "Failed to set track name: SetTrackName failed",
       true,
       {"GetTrack(1)", R"(SetTrackName(1, "X"))"}},
      {"set_track_color",
       R"({"index":1,"color":5.7})",
       {},
       R"(Tool "set_track_color": color must be an integer, got the number 5.7)",
       true,
       {}},
      {"set_track_color",
       R"({"index":1,"color":5})",
       {"SetTrackColor"},
       "Failed to set track color: SetTrackColor failed",
       true,
       {"GetTrack(1)", "SetTrackColor(1, 5)"}},
      {"delete_track",
       R"({"index":1,"confirm":true})",
       {},
       "Track 1 (Keys) deleted",
       false,
       {"GetTrack(1)", "DeleteTrack(1)"}},
      {"delete_track",
       R"({"index":1,"confirm":true})",
       {"DeleteTrack"},
       "Failed to delete track: DeleteTrack failed",
       true,
       {"GetTrack(1)", "DeleteTrack(1)"}},
      {"arm_track",
       R"({"track_index":1})",
       {},
       "Track 1 (Keys) armed",
       false,
       {"GetTrack(1)", R"(SendRawCommand(arm_track, {"track_index":1}))"}},
      {"arm_track",
       R"({"track_index":1,"armed":false})",
       {},
       "Track 1 (Keys) disarmed",
       false,
       {"GetTrack(1)", R"(SendRawCommand(disarm_track, {"track_index":1}))"}},
      {"arm_track",
       R"({"track_index":1,"armed":"false"})",
       {},
       R"(Tool "arm_track": armed must be true or false, got the string "false")",
       true,
       {}},
      {"arm_track",
       R"({"track_index":1})",
       {"SendRawCommand"},
       "Failed to arm/disarm track: SendRawCommand failed",
       true,
       {"GetTrack(1)", R"(SendRawCommand(arm_track, {"track_index":1}))"}},
      {"freeze_track",
       R"({"track_index":0})",
       {},
       "Track 0 (Drums) frozen",
       false,
       {"GetTrack(0)", R"(SendRawCommand(freeze_track, {"track_index":0}))"}},
      {"freeze_track",
       R"({"track_index":0,"freeze":false})",
       {},
       "Track 0 (Drums) unfrozen",
       false,
       {"GetTrack(0)", R"(SendRawCommand(unfreeze_track, {"track_index":0}))"}},
      {"freeze_track",
       R"({"track_index":0,"freeze":1})",
       {},
       R"(Tool "freeze_track": freeze must be true or false, got the number 1)",
       true,
       {}},
      {"freeze_track",
       R"({"track_index":0})",
       {"SendRawCommand"},
       "Failed to freeze/unfreeze track: SendRawCommand failed",
       true,
       {"GetTrack(0)", R"(SendRawCommand(freeze_track, {"track_index":0}))"}},
      {"duplicate_track",
       R"({"track_index":1})",
       {"GetTrack"},
       "Track 1 duplicated",
       false,
       {"GetTrack(1)", "GetTracks()", "DuplicateTrack(1)"}},
      {"duplicate_track",
       R"({"track_index":0})",
       {"DuplicateTrack"},
       "Failed to duplicate track: DuplicateTrack failed",
       true,
       {"GetTrack(0)", "DuplicateTrack(0)"}},
      {"get_track_info",
       R"({"track_index":1})",
       {},
       "{\n  \"index\": 1,\n  \"name\": \"Keys\"\n}",
       false,
       {"GetTrack(1)"}},
      {"get_track_info",
       R"({"track_index":1})",
       {"GetTrack"},
       "Failed to get track info: GetTrack failed",
       true,
       {"GetTrack(1)"}},
      // Fold and unfold name the group after the command; the label read comes last.
      {"group_tracks",
       R"({"action":"fold"})",
       {},
       "Track 0 (Drums) folded",
       false,
       {R"(SendRawCommand(set_track_fold, {"fold":true,"track_index":0}))", "GetTrack(0)"}},
      {"group_tracks",
       R"({"action":"unfold","group_track_index":1})",
       {},
       "Track 1 (Keys) unfolded",
       false,
       {R"(SendRawCommand(set_track_fold, {"fold":false,"track_index":1}))", "GetTrack(1)"}},
      {"group_tracks",
       R"({"action":"unfold","group_track_index":1})",
       {"SendRawCommand"},
       "Failed to unfold group: SendRawCommand failed",
       true,
       {R"(SendRawCommand(set_track_fold, {"fold":false,"track_index":1}))"}},
      {"group_tracks",
       R"({"action":"group","track_indices":[1,2]})",
       {},
       "Tracks grouped",
       false,
       {R"(SendRawCommand(group_tracks, {"track_indices":[1,2]}))"}},
      {"group_tracks",
       R"({"action":"FOLD","track_indices":"1,2"})",
       {},
       R"(Tool "group_tracks": action must be one of "group", "fold", "unfold", got the string "FOLD")",
       true,
       {}},
      {"group_tracks",
       R"({"action":5,"track_indices":[0]})",
       {"SendRawCommand"},
       R"(Tool "group_tracks": action must be a string, got the number 5)",
       true,
       {}},
      {"get_return_tracks", "{}", {}, "{\n  \"status\": \"ok\"\n}", false, {"SendRawCommand(get_return_tracks, null)"}},
      {"get_return_tracks",
       "{}",
       {"SendRawCommand"},
       "Failed to get return tracks: SendRawCommand failed",
       true,
       {"SendRawCommand(get_return_tracks, null)"}},
  };
  for (const auto& c : cases) {
    // A new fake per row keeps `calls` from piling up across rows and clears the failures of the
    // row before.
    auto& daw = Daw();
    daw.failing = c.failing;
    auto r = Run(c.tool, c.args);
    const std::string where = c.tool + " " + c.args;
    if (!c.content.empty()) {
      EXPECT_EQ(r.content, c.content) << where;
    }
    EXPECT_EQ(r.is_error, c.is_error) << where;
    EXPECT_EQ(daw.calls, c.calls) << where;
    // An error answer carries text alone; its data stays null, so a caller cannot mistake it for a
    // result.
    if (c.is_error) {
      EXPECT_TRUE(r.data.is_null()) << where;
    }
  }
}

// The DAW's track array is wrapped in an object with `count` and `items`, so an empty project
// gives count 0 and an empty list instead of a bare array or an error.
TEST_F(InstrumentToolsTest, ReadsAnswerTheDawsMapsAsData) {
  auto& daw = Daw();
  daw.tracks = Json::array();
  auto empty = Run("get_tracks", "{}");
  EXPECT_EQ(empty.content, "{\n  \"count\": 0,\n  \"items\": []\n}");
  EXPECT_EQ(empty.data, (Json{{"count", 0}, {"items", Json::array()}}));

  Daw().answers["SendRawCommand"] = Json{{"returns", {{{"name", "A <Reverb>"}}}}};
  auto returns = Run("get_return_tracks", "{}");
  EXPECT_EQ(returns.content, "{\n  \"returns\": [\n    {\n      \"name\": \"A \\u003cReverb\\u003e\"\n    }\n  ]\n}");
  EXPECT_EQ(returns.data, (Json{{"returns", {{{"name", "A <Reverb>"}}}}}));
}

TEST_F(InstrumentToolsTest, DeleteTrackAsksUnlessConfirmedWithTheBooleanTrue) {
  // Absent, false and null all count as not confirmed. The tool then asks instead of failing, and
  // the only DAW call is the GetTrack that supplies the name for the question, so nothing has been
  // deleted.
  for (const std::string confirm : {"", R"(,"confirm":false)", R"(,"confirm":null)"}) {
    auto& daw = Daw();
    auto r = Run("delete_track", R"({"index":1)" + confirm + "}");
    const Json expected = {{"status", "needs_confirmation"},
                           {"action", "delete_track"},
                           {"message", "This will permanently delete Track 1 (Keys). Set confirm=true to proceed."}};
    EXPECT_FALSE(r.is_error) << confirm;
    EXPECT_EQ(r.data, expected) << confirm;
    // The text is the same object as the data, written with an indent of 2; a change to one has to
    // reach the other.
    EXPECT_EQ(r.content, WriteJsonIndent(expected, 2)) << confirm;
    EXPECT_EQ(daw.calls, Lines{"GetTrack(1)"}) << confirm;
  }
  // A confirm that is not a boolean is refused before the track is read.
  for (const auto& [confirm, got] : {std::pair{R"("true")", R"(the string "true")"}, std::pair{"1", "the number 1"}}) {
    auto& daw = Daw();
    auto r = Run("delete_track", R"({"index":1,"confirm":)" + std::string(confirm) + "}");
    EXPECT_TRUE(r.is_error) << confirm;
    EXPECT_EQ(r.content, std::string(R"(Tool "delete_track": confirm must be true or false, got )") + got);
    EXPECT_TRUE(daw.calls.empty()) << confirm;
  }
  // A track that cannot be read is named by its number alone.
  Daw().failing = {"GetTrack"};
  // A failed read does not turn the question into an error: the confirmation is still asked for,
  // just without the name in parentheses.
  EXPECT_EQ(Run("delete_track", R"({"index":1})").data["message"],
            "This will permanently delete Track 1. Set confirm=true to proceed.");
}

// After creating the track, the tool tries the URI of the first search hit, then LoadDeviceByName
// where the DAW offers it, then LoadDevice with the requested name in place of a URI. The first
// success ends the chain. Only when all of them fail plainly is the new track deleted.
TEST_F(InstrumentToolsTest, CreateInstrumentTrackTriesThreeWaysThenRollsBack) {
  // The hit is named "Operator" while the tests ask for "Bass". The success answer must still give
  // "Bass" as the instrument, so it reports what was asked for and not what the search found.
  const Json operator_hit = Json::parse(R"([{"name":"Operator","uri":"query:Synths#Operator"}])");
  const std::string rollback =
      "Failed to load instrument \"Bass\". Track creation rolled back. Try a more specific name (e.g., \"Analog\" or "
      "\"Drift\" instead of \"Bass\").";
  struct Case {
    std::string name;
    std::string args;
    // False gives a DAW without LoadDeviceByName, where the chain goes straight from the search
    // hit to LoadDevice with the plain name.
    bool by_name;
    Json hits;  // what every search answers
    // An entry may be a bare method name, which fails all its calls, or the full call text, which
    // fails that one call. The second form lets LoadDevice fail for the hit's URI without touching
    // LoadDevice for the plain name.
    std::set<std::string> failing;
    Lines calls;
    std::string content;  // empty: the success answer is checked below
    bool is_error;
  };
  // Only the first hit counts: in the row whose first hit lacks a URI, the second hit's "u" is not
  // tried, and the chain moves to LoadDeviceByName and then LoadDevice(4, "Bass"). A failed search
  // is treated like an empty one and does not stop the loading. An empty track_name falls back to
  // the instrument name. In the "all three fail" row the track was asked for at 2, but loads and
  // roll-back use 4, the index that came back from creation.
  const std::vector<Case> cases = {
      {"first hit loads",
       R"({"instrument_name":"Bass"})",
       true,
       operator_hit,
       {},
       {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDevice(4, "query:Synths#Operator"))"},
       "",
       false},
      {"all three fail",
       R"({"instrument_name":"Bass","index":2})",
       true,
       operator_hit,
       {"LoadDevice", "LoadDeviceByName"},
       {R"(CreateMIDITrack(2, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDevice(4, "query:Synths#Operator"))",
        R"(LoadDeviceByName(4, "Bass"))", R"(LoadDevice(4, "Bass"))", "DeleteTrack(4)"},
       rollback,
       true},
      // A roll-back the DAW refused is no roll-back: the track is still there.
      {"a refused roll-back is reported",
       R"({"instrument_name":"Bass"})",
       false,
       Json::array(),
       {"LoadDevice", "DeleteTrack"},
       {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDevice(4, "Bass"))", "DeleteTrack(4)"},
       "Failed to load instrument \"Bass\". The new track 4 is still there: removing it failed (DeleteTrack failed). "
       "Try a more specific name (e.g., \"Analog\" or \"Drift\" instead of \"Bass\").",
       true},
      {"by name after a failed first hit",
       R"({"instrument_name":"Bass","track_name":""})",
       true,
       operator_hit,
       {R"(LoadDevice(4, "query:Synths#Operator"))"},
       {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDevice(4, "query:Synths#Operator"))",
        R"(LoadDeviceByName(4, "Bass"))"},
       "",
       false},
      {"first hit without a URI is passed over",
       R"({"instrument_name":"Bass"})",
       true,
       Json::parse(R"([{"name":"Bass"},{"name":"B","uri":"u"}])"),
       {"LoadDeviceByName"},
       {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDeviceByName(4, "Bass"))",
        R"(LoadDevice(4, "Bass"))"},
       "",
       false},
      {"failed search",
       R"({"instrument_name":"Bass"})",
       false,
       Json::array(),
       {"SearchBrowser"},
       {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))", R"(LoadDevice(4, "Bass"))"},
       "",
       false},
      {"track creation fails",
       R"({"instrument_name":"Bass"})",
       true,
       operator_hit,
       {"CreateMIDITrack"},
       {R"(CreateMIDITrack(-1, "Bass"))"},
       "Failed to create track: CreateMIDITrack failed; not attempted: loading instrument \"Bass\"",
       true},
  };
  for (const auto& c : cases) {
    auto& daw = Daw(c.by_name);
    daw.answers["SearchBrowser"] = c.hits;
    daw.failing = c.failing;
    auto r = Run("create_instrument_track", c.args);
    EXPECT_EQ(daw.calls, c.calls) << c.name;
    EXPECT_EQ(r.is_error, c.is_error) << c.name;
    if (!c.content.empty()) {
      EXPECT_EQ(r.content, c.content) << c.name;
      EXPECT_TRUE(r.data.is_null()) << c.name;
    } else {
      // One expected object serves all the success rows, since they share the instrument name, the
      // resulting track name and the fake's index 4, whichever way the load went through.
      const Json expected = {{"index", 4},
                             {"name", "Bass"},
                             {"instrument", "Bass"},
                             {"message", "Created track \"Bass\" with instrument \"Bass\""}};
      EXPECT_EQ(r.data, expected) << c.name;
      EXPECT_EQ(r.content, WriteJsonIndent(expected, 2)) << c.name;
    }
  }
}

// A load whose reply never came may have loaded the instrument: no other way is tried, no
// roll-back is sent, and the answer says the outcome is unknown.
TEST_F(InstrumentToolsTest, CreateInstrumentTrackNeverLoadsAgainAfterAnUnknownOutcome) {
  const std::string unknown =
      R"(outcome of "load_instrument_or_effect" unknown: connection closed; check the DAW before repeating it)";
  // The calls made before any load, the same in all three rows; the rows list just the loads that
  // follow.
  const Lines made = {R"(CreateMIDITrack(-1, "Bass"))", R"(SearchBrowser("Bass", ""))"};
  struct Case {
    // A key into the fake's `errors`, either a method name or a full call text. Unlike `failing`,
    // it supplies the whole error message, here the one for an unknown outcome.
    std::string unanswered;  // the load whose reply never came
    std::set<std::string> failing;
    Lines loads;
  };
  // Each row moves the lost reply one step further along the chain. In the last one LoadDevice(4,
  // "u") and LoadDeviceByName fail plainly, so trying on is allowed, and then LoadDevice(4,
  // "Bass") gets no reply. The expected calls stop right there, without DeleteTrack, because
  // removing the track could throw away an instrument that did load.
  const std::vector<Case> cases = {
      {R"(LoadDevice(4, "u"))", {}, {R"(LoadDevice(4, "u"))"}},
      {"LoadDeviceByName", {R"(LoadDevice(4, "u"))"}, {R"(LoadDevice(4, "u"))", R"(LoadDeviceByName(4, "Bass"))"}},
      {R"(LoadDevice(4, "Bass"))",
       {R"(LoadDevice(4, "u"))", "LoadDeviceByName"},
       {R"(LoadDevice(4, "u"))", R"(LoadDeviceByName(4, "Bass"))", R"(LoadDevice(4, "Bass"))"}},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.answers["SearchBrowser"] = Json::parse(R"([{"name":"Bass","uri":"u"}])");
    daw.failing = c.failing;
    daw.errors[c.unanswered] = unknown;
    auto r = Run("create_instrument_track", R"({"instrument_name":"Bass"})");
    Lines calls = made;
    calls.insert(calls.end(), c.loads.begin(), c.loads.end());
    EXPECT_EQ(daw.calls, calls) << c.unanswered;
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "Tried to load instrument \"Bass\" onto the new track 4: " + unknown) << c.unanswered;
  }
}

// The same for a drum kit: after a load whose reply never came, neither the load by name
// nor the roll-back is sent, and the answer names the load, not a missing kit.
TEST_F(InstrumentToolsTest, CreateDrumTrackNeverLoadsAgainAfterAnUnknownOutcome) {
  const std::string unknown =
      R"(outcome of "load_instrument_or_effect" unknown: connection closed; check the DAW before repeating it)";
  // "808 Core Kit" is the first query for the default kit "808". The scripted hit is kit-like, so
  // one search is enough and the loads follow directly.
  const Lines made = {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))"};
  struct Case {
    std::string hits;
    std::string unanswered;
    std::set<std::string> failing;
    Lines loads;
  };
  // The last row has an empty URI, so loading by name is the first attempt. A plain failure there
  // would be reported as a kit not found, but an unknown outcome must not be, since the kit may be
  // on the track already.
  const std::vector<Case> cases = {
      {R"([{"name":"808 Core Kit","uri":"k"}])", R"(LoadDevice(4, "k"))", {}, {R"(LoadDevice(4, "k"))"}},
      {R"([{"name":"808 Core Kit","uri":"k"}])",
       "LoadDeviceByName",
       {R"(LoadDevice(4, "k"))"},
       {R"(LoadDevice(4, "k"))", R"(LoadDeviceByName(4, "808 Core Kit"))"}},
      {R"([{"name":"808 Core Kit","uri":""}])", "LoadDeviceByName", {}, {R"(LoadDeviceByName(4, "808 Core Kit"))"}},
  };
  for (const auto& c : cases) {
    auto& daw = Daw(true);
    daw.answers["SearchBrowser"] = Json::parse(c.hits);
    daw.failing = c.failing;
    daw.errors[c.unanswered] = unknown;
    auto r = Run("create_drum_track", "{}");
    Lines calls = made;
    calls.insert(calls.end(), c.loads.begin(), c.loads.end());
    EXPECT_EQ(daw.calls, calls) << c.unanswered;
    EXPECT_TRUE(r.is_error);
    // The text gives the track's name and index as well as the DAW's message, because the track is
    // left in place and the user has to inspect it before repeating anything.
    EXPECT_EQ(r.content,
              "Tried to load drum kit \"808 Core Kit\" onto the new track \"808 Drums\" at index 4: " + unknown +
                  ". Nothing after it was attempted (no other way of loading it, no removal of the track)")
        << c.unanswered;
  }
}

// The index in the DAW's creation reply wins over the requested one: 0 is asked for, the reply
// says 6.9, and the load and the answer use 6. A fraction in a DAW reply is cut off, whereas a
// fractional tool argument is refused. The reply has no name, so the requested "My Keys" is used.
// The requested 0 also has to reach the DAW as 0 and not be taken for a missing index.
TEST_F(InstrumentToolsTest, CreateInstrumentTrackUsesTheCreatedTracksIndexAndName) {
  auto& daw = Daw(false);
  daw.answers[R"(CreateMIDITrack(0, "My Keys"))"] = Json{{"index", 6.9}};
  auto r = Run("create_instrument_track", R"({"instrument_name":"Wavetable","track_name":"My Keys","index":0})");
  EXPECT_EQ(daw.calls, (Lines{R"(CreateMIDITrack(0, "My Keys"))", R"(SearchBrowser("Wavetable", ""))",
                              R"(LoadDevice(6, "Wavetable"))"}));
  EXPECT_EQ(r.data, (Json{{"index", 6},
                          {"name", "My Keys"},
                          {"instrument", "Wavetable"},
                          {"message", "Created track \"My Keys\" with instrument \"Wavetable\""}}));
}

// Checks which browser items count as a drum kit, seen from outside through the number of DAW
// calls.
TEST_F(InstrumentToolsTest, KitLikeBrowserItems) {
  struct Case {
    std::string item;
    bool kit_like;
  };
  // An item qualifies by a boolean true `is_device`, by .adg in its URI or name, or by "kit" or
  // "drum rack" in its name, with letter case ignored for .adg and "kit". Sharing the requested
  // name is not enough: "Kick 808" is passed over although the kit asked for is "808". The string
  // "true" does not count as a device flag, and a numeric name or URI is tolerated as no match.
  const std::vector<Case> cases = {
      {R"({"name":"Operator","uri":"u","is_device":true})", true},
      {R"({"name":"Snare.wav","uri":"u","is_device":false})", false},
      {R"({"name":"x","uri":"query:Drums#FileId_1.ADG"})", true},
      {R"({"name":"Big.adg","uri":"u"})", true},
      {R"({"name":"Dub KIT","uri":"u"})", true},
      {R"({"name":"Drum Rack","uri":"u"})", true},
      {R"({"name":"Kick 808","uri":"u","is_device":"true"})", false},
      {R"({"name":5,"uri":7})", false},
  };
  for (const auto& c : cases) {
    // Without load by name, a match costs exactly three calls: create the track, search, load. A
    // mismatch costs six: the creation and five searches, with no load.
    auto& daw = Daw(false);
    daw.answers["SearchBrowser"] = Json::array({Json::parse(c.item)});
    auto r = Run("create_drum_track", R"({"kit_name":"808"})");
    // A kit-like first hit ends the search with one query; otherwise all five run.
    EXPECT_EQ(daw.calls.size(), c.kit_like ? 3u : 6u) << c.item;
    EXPECT_EQ(r.content.find("could not find") == std::string::npos, c.kit_like) << c.item;
  }
}

// The kit name is first looked up in an alias table, then tried as "<name> Core Kit", "<name>
// Kit", "<name> Core", and last as the bare name within "drums". The first kit-like hit ends the
// search and is loaded by URI, then by name if that fails.
TEST_F(InstrumentToolsTest, CreateDrumTrackSearchesAliasesThenFallbacks) {
  // Finding no kit is not an error: the empty MIDI track is kept and the text gives its index, so
  // the user can still load something onto it.
  const std::string not_found_808 =
      "Created MIDI track \"808 Drums\" at index 4, but could not find drum kit \"808\" in browser. Try: '808', '606', "
      "'909', '707', 'Boom Bap', 'Techno', or 'House'.";
  struct Case {
    std::string name;
    std::string args;
    // Keys are either a method name, answering all its calls, or a full call text, answering just
    // that query. The second form makes it possible to let an early search miss and a later one
    // hit.
    std::map<std::string, Json> answers;
    std::set<std::string> failing;
    Lines calls;
    std::string content;  // the answer text; empty for a success checked through `data`
    Json data;
  };
  // With the default "808", the alias and the first fallback are both "808 Core Kit", hence the
  // repeated search. "Acoustic" has no alias, so it starts at the fallbacks: "Acoustic Kit" yields
  // just a .wav, and "Acoustic Core" yields a .wav and then an item with URI "k.adg". All hits of
  // a reply are examined, so the second one is loaded; its name is empty, and the answer falls
  // back to the requested "Acoustic".
  const std::vector<Case> cases = {
      {"defaults, nothing found",
       "{}",
       {},
       {},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))",
        R"(SearchBrowser("808 Core Kit", ""))", R"(SearchBrowser("808 Kit", ""))", R"(SearchBrowser("808 Core", ""))",
        R"(SearchBrowser("808", "drums"))"},
       not_found_808,
       nullptr},
      {"every search fails, the track stays",
       "{}",
       {},
       {"SearchBrowser"},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))",
        R"(SearchBrowser("808 Core Kit", ""))", R"(SearchBrowser("808 Kit", ""))", R"(SearchBrowser("808 Core", ""))",
        R"(SearchBrowser("808", "drums"))"},
       not_found_808,
       nullptr},
      {"alias looked up lower-cased",
       R"({"kit_name":"House","index":3})",
       {{R"(SearchBrowser("Chicago Kit", ""))", Json::parse(R"([{"name":"Chicago Kit.adg","uri":"path:drums/c"}])")}},
       {},
       {R"(CreateMIDITrack(3, "House Drums"))", R"(SearchBrowser("Chicago Kit", ""))",
        R"(LoadDevice(4, "path:drums/c"))"},
       "",
       {{"index", 4},
        {"name", "House Drums"},
        {"kit", "Chicago Kit.adg"},
        {"message", "Created drum track \"House Drums\" with Chicago Kit.adg"}}},
      {"no alias: fallbacks in order, the first kit-like hit wins",
       R"({"kit_name":"Acoustic","track_name":"Live Kit"})",
       {{R"(SearchBrowser("Acoustic Kit", ""))", Json::parse(R"([{"name":"Acoustic.wav","uri":"s"}])")},
        {R"(SearchBrowser("Acoustic Core", ""))",
         Json::parse(R"([{"name":"Snare.wav","uri":"s"},{"name":"","uri":"k.adg"}])")}},
       {},
       {R"(CreateMIDITrack(-1, "Live Kit"))", R"(SearchBrowser("Acoustic Core Kit", ""))",
        R"(SearchBrowser("Acoustic Kit", ""))", R"(SearchBrowser("Acoustic Core", ""))", R"(LoadDevice(4, "k.adg"))"},
       "",
       {{"index", 4},
        {"name", "Live Kit"},
        {"kit", "Acoustic"},
        {"message", "Created drum track \"Live Kit\" with Acoustic"}}},
      {"load fails, by name fails: rolled back with the last error",
       "{}",
       {{"SearchBrowser", Json::parse(R"([{"name":"808 Core Kit.adg","uri":"k"}])")}},
       {"LoadDevice", "LoadDeviceByName"},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))", R"(LoadDevice(4, "k"))",
        R"(LoadDeviceByName(4, "808 Core Kit.adg"))", "DeleteTrack(4)"},
       R"(Failed to load drum kit "808". Track creation rolled back: LoadDeviceByName failed)",
       nullptr},
      {"load fails, by name loads",
       "{}",
       {{"SearchBrowser", Json::parse(R"([{"name":"808 Core Kit.adg","uri":"k"}])")}},
       {"LoadDevice"},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))", R"(LoadDevice(4, "k"))",
        R"(LoadDeviceByName(4, "808 Core Kit.adg"))"},
       "",
       {{"index", 4},
        {"name", "808 Drums"},
        {"kit", "808 Core Kit.adg"},
        {"message", "Created drum track \"808 Drums\" with 808 Core Kit.adg"}}},
      // A hit without a URI is loaded by its name or counts as not found: never a
      // success answer for a kit that was not loaded.
      {"hit without URI loads by name",
       "{}",
       {{"SearchBrowser", Json::parse(R"([{"name":"808 Core Kit","is_device":true}])")}},
       {},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))",
        R"(LoadDeviceByName(4, "808 Core Kit"))"},
       "",
       {{"index", 4},
        {"name", "808 Drums"},
        {"kit", "808 Core Kit"},
        {"message", "Created drum track \"808 Drums\" with 808 Core Kit"}}},
      {"hit without URI that cannot be loaded by name is not found",
       "{}",
       {{"SearchBrowser", Json::parse(R"([{"name":"808 Core Kit","uri":""}])")}},
       {"LoadDeviceByName"},
       {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))",
        R"(LoadDeviceByName(4, "808 Core Kit"))"},
       not_found_808,
       nullptr},
      {"track creation fails: no search",
       "{}",
       {},
       {"CreateMIDITrack"},
       {R"(CreateMIDITrack(-1, "808 Drums"))"},
       "Failed to create track: CreateMIDITrack failed; not attempted: loading drum kit \"808\"",
       nullptr},
  };
  for (const auto& c : cases) {
    auto& daw = Daw(true);
    daw.answers = c.answers;
    daw.failing = c.failing;
    auto r = Run("create_drum_track", c.args);
    EXPECT_EQ(daw.calls, c.calls) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
    EXPECT_EQ(r.content, c.content.empty() ? WriteJsonIndent(c.data, 2) : c.content) << c.name;
    // The expected flag is derived from the text: rfind with position 0 matches just at the start,
    // so texts beginning with "Failed" must be errors. The not-found text begins with "Created"
    // and the success rows have empty content, so both must be non-errors.
    EXPECT_EQ(r.is_error, c.content.rfind("Failed", 0) == 0) << c.name;
  }
}

// With no LoadDeviceByName there is no second way to load. A kit whose URI fails to load leads to
// a roll-back, while a kit-like hit without a URI cannot be attempted at all and counts as not
// found, leaving the track in place.
TEST_F(InstrumentToolsTest, CreateDrumTrackWithoutLoadByName) {
  struct Case {
    std::string hits;
    std::set<std::string> failing;
    // Empty means that nothing follows the search: no load, no further query and no removal.
    Lines tail;  // the calls after the first search
    std::string content;
  };
  const std::vector<Case> cases = {
      {R"([{"name":"808 Core Kit.adg","uri":"k"}])",
       {"LoadDevice"},
       {R"(LoadDevice(4, "k"))", "DeleteTrack(4)"},
       R"(Failed to load drum kit "808". Track creation rolled back: LoadDevice failed)"},
      {R"([{"name":"808 Core Kit.adg"}])",
       {},
       {},
       "Created MIDI track \"808 Drums\" at index 4, but could not find drum kit \"808\" in browser. Try: '808', "
       "'606', '909', '707', 'Boom Bap', 'Techno', or 'House'."},
  };
  for (const auto& c : cases) {
    auto& daw = Daw(false);
    daw.answers["SearchBrowser"] = Json::parse(c.hits);
    daw.failing = c.failing;
    auto r = Run("create_drum_track", "{}");
    Lines expected = {R"(CreateMIDITrack(-1, "808 Drums"))", R"(SearchBrowser("808 Core Kit", ""))"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(daw.calls, expected) << c.hits;
    EXPECT_EQ(r.content, c.content) << c.hits;
  }
}

TEST_F(InstrumentToolsTest, DrumPadsBecomeGridLabels) {
  // Mixes usable and odd pads. The nameless pad and the bare string "junk" are left out of the
  // labels, and the note given as the string "40" is read as 0, yet the `pads` list itself must
  // come back unchanged.
  const std::string pads =
      R"("pads":[{"note":36.0,"name":"Kick 808"},{"note":38.0,"name":""},"junk",{"note":"40","name":"Clap"}])";
  struct Case {
    std::string args;
    std::string reply;  // the get_drum_pads answer
    // What GetDevices answers. The tool asks for it just when the pad reply has no device_name of
    // its own.
    Json devices;
    Lines calls;
    Json expected;
  };
  const Json two_devices = Json::parse(R"([{"name":"Drum Rack"},{"name":"Glue"}])");
  // In the first row "Kick 808" becomes KK with note 36 and "Clap" becomes CL with note 0, and
  // device 0 supplies the name "Drum Rack". The second row's reply names its device, so GetDevices
  // is not called, and an empty pad list still gets an empty map and summary. In the third, `pads`
  // is no array, so no labels are added, and index 2 lies past the two devices. In the fourth, the
  // device's name is the number 7, so no device_name is added.
  const std::vector<Case> cases = {
      {R"({"track_index":2})",
       "{" + pads + "}",
       two_devices,
       {R"(SendRawCommand(get_drum_pads, {"device_index":0,"track_index":2}))", "GetDevices(2)"},
       Json::parse(R"({"pads":[{"note":36.0,"name":"Kick 808"},{"note":38.0,"name":""},"junk",
                      {"note":"40","name":"Clap"}],
                      "label_map":{"KK":36,"CL":0},"pad_summary":"36:Kick 808, 0:Clap","device_name":"Drum Rack"})")},
      {R"({"track_index":2,"device_index":1})",
       R"({"pads":[],"device_name":"Kit A"})",
       two_devices,
       {R"(SendRawCommand(get_drum_pads, {"device_index":1,"track_index":2}))"},
       Json::parse(R"({"pads":[],"label_map":{},"pad_summary":"","device_name":"Kit A"})")},
      {R"({"track_index":2,"device_index":2})",
       R"({"pads":"none"})",
       two_devices,
       {R"(SendRawCommand(get_drum_pads, {"device_index":2,"track_index":2}))", "GetDevices(2)"},
       Json::parse(R"({"pads":"none"})")},
      {R"({"track_index":2,"device_index":1})",
       "{}",
       Json::parse(R"([{"name":"A"},{"name":7}])"),
       {R"(SendRawCommand(get_drum_pads, {"device_index":1,"track_index":2}))", "GetDevices(2)"},
       Json::object()},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.answers["SendRawCommand"] = Json::parse(c.reply);
    daw.answers["GetDevices"] = c.devices;
    auto r = Run("get_drum_pads", c.args);
    EXPECT_FALSE(r.is_error) << c.args;
    EXPECT_EQ(daw.calls, c.calls) << c.args;
    EXPECT_EQ(r.data, c.expected) << c.args;
    EXPECT_EQ(r.content, WriteJsonIndent(c.expected, 2)) << c.args;
  }

  auto& daw = Daw();
  daw.failing = {"SendRawCommand"};
  auto failed = Run("get_drum_pads", R"({"track_index":2})");
  EXPECT_TRUE(failed.is_error);
  EXPECT_EQ(failed.content, "Failed to get drum pads: SendRawCommand failed");
  // A failed device lookup is silent.
  auto& quiet = Daw();
  quiet.answers["SendRawCommand"] = Json::object();
  quiet.failing = {"GetDevices"};
  // The device name is an extra, so failing to fetch it leaves the key out and does not spoil the
  // pad answer.
  EXPECT_EQ(Run("get_drum_pads", R"({"track_index":2})").data, Json::object());
}

// Checks which of the two loaders is chosen and which defaults are filled in; exactly one DAW call
// is expected per row.
TEST_F(InstrumentToolsTest, LoadDrumKitPicksTheLoaderAndSounds) {
  struct Case {
    std::string args;
    std::set<std::string> failing;
    std::string call;
    std::string content;  // empty: the loader's map as indented JSON
  };
  // An empty `samples` object selects the bundled kit, and an empty `sounds` list gives kick,
  // snare and hihat, just as a missing one does. When `samples` has entries it wins: the row that
  // also passes kit "lofi" and sounds ["rim"] sends the samples alone to LoadCustomDrumKit.
  const std::vector<Case> cases = {
      {R"({"track_index":2,"samples":{}})", {}, R"(LoadBundledDrumKit(2, ["kick","snare","hihat"], 808))", ""},
      {R"({"track_index":2,"sounds":["clap","rim"],"kit":"lofi"})",
       {},
       R"(LoadBundledDrumKit(2, ["clap","rim"], lofi))",
       ""},
      {R"({"track_index":2,"sounds":[]})", {}, R"(LoadBundledDrumKit(2, ["kick","snare","hihat"], 808))", ""},
      {R"({"track_index":2,"kit":"boombap"})", {}, R"(LoadBundledDrumKit(2, ["kick","snare","hihat"], boombap))", ""},
      {R"({"track_index":1,"samples":{"kick":"/s/k.wav"},"kit":"lofi","sounds":["rim"]})",
       {},
       R"(LoadCustomDrumKit(1, {"kick":"/s/k.wav"}))",
       ""},
      {R"({"track_index":1})",
       {"LoadBundledDrumKit"},
       R"(LoadBundledDrumKit(1, ["kick","snare","hihat"], 808))",
       "Failed to load bundled drum kit: LoadBundledDrumKit failed"},
      {R"({"track_index":1,"samples":{"kick":"/k.wav"}})",
       {"LoadCustomDrumKit"},
       R"(LoadCustomDrumKit(1, {"kick":"/k.wav"}))",
       "Failed to load custom drum kit: LoadCustomDrumKit failed"},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.failing = c.failing;
    // Both loaders answer with the same map, so the data check holds for either of them; the
    // recorded call is what shows which one ran.
    daw.answers["LoadBundledDrumKit"] = daw.answers["LoadCustomDrumKit"] =
        Json{{"status", "ok"}, {"message", "Loaded 2 drum sounds onto track 2"}};
    auto r = Run("load_drum_kit", c.args);
    EXPECT_EQ(daw.calls, Lines{c.call}) << c.args;
    if (c.content.empty()) {
      EXPECT_FALSE(r.is_error) << c.args;
      EXPECT_EQ(r.data, daw.answers["LoadBundledDrumKit"]) << c.args;
      // The keys come out sorted, with "message" before "status", although the scripted map was
      // written the other way round.
      EXPECT_EQ(r.content, "{\n  \"message\": \"Loaded 2 drum sounds onto track 2\",\n  \"status\": \"ok\"\n}");
    } else {
      EXPECT_TRUE(r.is_error) << c.args;
      EXPECT_EQ(r.content, c.content) << c.args;
    }
  }
}

}  // namespace
}  // namespace instruments_test
}  // namespace velarion::tools
