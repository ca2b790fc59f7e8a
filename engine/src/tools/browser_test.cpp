// Browser tools against a scripted DAW, called through a registry as the session calls
// them: what reaches the DAW, what is refused before it, and the answers.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/scripted_daw.h"

namespace velarion::tools {
namespace browser_test {
namespace {

using testing::scripted::FakeSession;
using testing::scripted::ScriptedDaw;
using testing::scripted::ScriptedDawByName;

using Lines = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the registry starts empty and gets its browser
// tools in SetUp. A test that registers more tools on top, as the first one does, leaves the
// others untouched. The session starts without a scripted DAW here, so a test calls Daw() before
// it runs a tool.
class BrowserToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterBrowserTools(registry_); }

  // A fresh DAW whose track 1 is named "Keys".
  ScriptedDaw& Daw() {
    // Replacing the whole DAW clears the recorded calls, canned answers and failing set, so loop
    // cases cannot affect each other. The returned reference belongs to this DAW; take a new one
    // after the next call to Daw().
    session_.daw = std::make_shared<ScriptedDawByName>();
    session_.daw->tracks = Json::parse(R"([{"index":1.0,"name":"Keys"}])");
    return *session_.daw;
  }

  ToolResult Run(const std::string& tool, const std::string& args) {
    auto r = registry_.Execute(Context::Background(), session_, tool, Json::parse(args));
    // Two kinds of failure are kept apart: a handler that returns an error fails the test here,
    // while a refusal is an ok result with is_error set, which the caller checks. The Fail value
    // lets the test run on without dereferencing an empty result.
    EXPECT_TRUE(r.ok()) << tool << " " << args;
    return r.ok() ? *r : ToolResult::Fail("handler returned an error");
  }

  Registry registry_;
  FakeSession session_;
};

TEST_F(BrowserToolsTest, RegistersEveryToolInTheBrowserCategory) {
  struct Row {
    std::string name;
    // A brace list of names becomes a JSON array, so the order of the names counts in the
    // comparison as well.
    Json required;  // null for none
  };
  const std::vector<Row> rows = {
      {"search_browser", {"query"}},
      {"load_device", {"track_index", "uri"}},
      {"get_track_devices", {"track_index"}},
      {"get_song_position", nullptr},
      {"load_sample", {"track_index", "sample_uri"}},
      {"get_browser_tree", nullptr},
      {"load_device_preset", {"track_index", "device_index", "action"}},
      {"preview_browser_item", {"uri"}},
      {"load_drum_kit", {"track_index"}},
  };
  for (const auto& row : rows) {
    auto def = registry_.Get(row.name);
    // ASSERT rather than EXPECT, because the lines below dereference def.
    ASSERT_TRUE(def) << row.name;
    EXPECT_EQ(def->category, "browser") << row.name;
    EXPECT_EQ(def->required_capability, "") << row.name;
    EXPECT_EQ(def->parameters["type"], "object") << row.name;
    EXPECT_TRUE(def->parameters["properties"].is_object()) << row.name;
    // A schema without a "required" key is read as null, which matches the nullptr rows; an empty
    // array would not match, so a tool with no required arguments must leave the key out.
    EXPECT_EQ(def->parameters.contains("required") ? def->parameters["required"] : Json(), row.required) << row.name;
  }
  EXPECT_EQ(registry_.Get("search_browser")->parameters["properties"]["category"]["enum"],
            Json({"all", "instruments", "sounds", "audio_effects", "samples", "drums", "midi_effects"}));
  EXPECT_EQ(registry_.Get("load_device_preset")->parameters["properties"]["action"]["enum"], Json({"list", "load"}));

  // The instruments family registers later and its drum-kit tool is the one that stays.
  RegisterInstrumentTools(registry_);
  // Registering a name again replaces the earlier definition, so this has to follow the loop
  // above, which still expects load_drum_kit in the browser category with no capability.
  EXPECT_EQ(registry_.Get("load_drum_kit")->category, "instruments");
  EXPECT_EQ(registry_.Get("load_drum_kit")->required_capability, "can_load_devices");
}

TEST_F(BrowserToolsTest, SearchBrowser) {
  const Json hits = Json::parse(R"([{"name":"Operator","uri":"query:Synths#Operator","is_device":true}])");
  struct Case {
    std::string args;
    Json answer;
    // Names of DAW methods that should fail; the scripted error then reads "<method> failed",
    // which is where the tail of the expected content comes from.
    std::set<std::string> failing;
    std::string call;
    std::string content;
    bool is_error;
  };
  // The three cases are a hit, an empty result and a failed search. A category left out reaches
  // the DAW as an empty string, and the no-results text quotes it that way. The quote inside z"z
  // checks that the call log escapes its arguments.
  const std::vector<Case> cases = {
      {R"({"query":"Operator","category":"instruments"})",
       hits,
       {},
       R"(SearchBrowser("Operator", "instruments"))",
       WriteJsonIndent(Json{{"count", 1}, {"items", hits}}, 2),
       false},
      {R"({"query":"zzz"})",
       Json::array(),
       {},
       R"(SearchBrowser("zzz", ""))",
       R"(No results found for "zzz" in category "")",
       false},
      {R"({"query":"z\"z"})",
       Json::array(),
       {"SearchBrowser"},
       R"(SearchBrowser("z\"z", ""))",
       "Browser search failed: SearchBrowser failed",
       true},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.answers["SearchBrowser"] = c.answer;
    daw.failing = c.failing;
    auto r = Run("search_browser", c.args);
    EXPECT_EQ(daw.calls, Lines{c.call}) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(r.is_error, c.is_error) << c.args;
    // Only a search with hits carries data. An empty answer and a failure both leave it null, so
    // the no-results case differs from a list of zero items.
    const Json data = c.answer.empty() || c.is_error ? Json() : Json{{"count", 1}, {"items", hits}};
    EXPECT_EQ(r.data, data) << c.args;
  }
  // A query or category the schema does not take is refused before the browser is searched.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"query":"z","category":["drums"]})", "category must be a string, got an array of 1 item"},
      {R"({"query":"pad","category":"bogus"})",
       R"(category must be one of "all", "instruments", "sounds", "audio_effects", "samples", "drums", )"
       R"("midi_effects", got the string "bogus")"},
      {R"({"query":7})", "query must be a string, got the number 7"},
  };
  // These arguments fail the schema check, so the answer names the tool and the offending
  // argument, and the call log must stay empty.
  for (const auto& [args, why] : refused) {
    auto& daw = Daw();
    auto r = Run("search_browser", args);
    EXPECT_TRUE(r.is_error) << args;
    EXPECT_EQ(r.content, R"(Tool "search_browser": )" + why);
    EXPECT_TRUE(daw.calls.empty()) << args;
  }
}

TEST_F(BrowserToolsTest, LoadDeviceSendsOnlySearchShapedURIs) {
  struct Case {
    std::string args;
    std::set<std::string> failing;
    Lines calls;
    std::string content;
    bool is_error;
  };
  // A successful load is followed by GetTrack, which supplies the name in the answer: track 1
  // becomes "Track 1 (Keys)", while track 3 is not in the scripted list and stays "Track 3". After
  // a failed load no name is looked up. An empty uri passes the schema and is refused by the
  // handler, but null is stopped by the schema, hence the different wording. The last case shows
  // that "://" is refused anywhere in the value, even behind a valid "query:" prefix.
  const std::vector<Case> cases = {
      {R"({"track_index":1,"uri":"query:Synths#Operator"})",
       {},
       {R"(LoadDevice(1, "query:Synths#Operator"))", "GetTrack(1)"},
       "Device loaded onto Track 1 (Keys)",
       false},
      {R"({"track_index":3,"uri":"path:instruments/Operator"})",
       {},
       {R"(LoadDevice(3, "path:instruments/Operator"))", "GetTrack(3)"},
       "Device loaded onto Track 3",
       false},
      {R"({"track_index":1,"uri":"query:X"})",
       {"LoadDevice"},
       {R"(LoadDevice(1, "query:X"))"},
       "Failed to load device: LoadDevice failed",
       true},
      {R"({"track_index":1,"uri":""})",
       {},
       {},
       "URI is required. Use search_browser first to find the correct URI.",
       true},
      {R"({"track_index":1,"uri":null})", {}, {}, R"(Tool "load_device": uri must be a string, got null)", true},
      {R"({"track_index":1,"uri":"file:///c/x.adv"})",
       {},
       {},
       "Invalid device URI \"file:///c/x.adv\". URIs don't use :// schemes. Use search_browser first to find the "
       "correct URI (e.g., 'query:AudioFx#Name:FileId_1234').",
       true},
      {R"({"track_index":1,"uri":"query:a://b"})",
       {},
       {},
       "Invalid device URI \"query:a://b\". URIs don't use :// schemes. Use search_browser first to find the correct "
       "URI (e.g., 'query:AudioFx#Name:FileId_1234').",
       true},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.failing = c.failing;
    auto r = Run("load_device", c.args);
    // The whole log is compared, so an extra call or a changed order fails as well as a missing
    // one.
    EXPECT_EQ(daw.calls, c.calls) << c.args;
    EXPECT_EQ(r.content, c.content) << c.args;
    EXPECT_EQ(r.is_error, c.is_error) << c.args;
    EXPECT_TRUE(r.data.is_null()) << c.args;
  }
}

TEST_F(BrowserToolsTest, LoadSampleNeverHandsTheDawAFilePath) {
  // These three strings are only markers for the expected outcome; they are compared with
  // Case::road and never sent.
  const std::string raw = "raw";     // the plain-name road
  const std::string uri = "device";  // the browser-URI road
  const std::string refused = "";    // nothing sent
  struct Case {
    std::string value;
    std::string road;
  };
  // Neighbouring values mark the borders of each rule. "path:samples/drums/Kick.wav" loads, yet
  // the same prefix with a backslash or with factory_packs is refused. Without a prefix,
  // "Kick.wav" passes with its single dot while "kick.." does not, and a colon after one letter is
  // refused while the one in "Query:" is accepted.
  const std::vector<Case> cases = {
      {"query:Samples#FileId_1234", uri},
      {"path:samples/drums/Kick.wav", uri},
      {"Kick 808", raw},
      {"Query:Samples#FileId_1", raw},  // the prefix test is case-sensitive
      {"Kick.wav", raw},
      {"https://example.com/kick.wav", refused},
      {"query:Samples#x://y", refused},
      {"C:\\Samples\\kick.wav", refused},
      {"path:a\\b", refused},
      {"Core Library/factory_packs/kick.wav", refused},
      {"path:factory_packs/kick.wav", refused},
      // On the plain-name road every file path is refused.
      {"/home/u/kick.wav", refused},
      {"Drums/Kick.wav", refused},
      {"C:kick.wav", refused},
      {"d:", refused},
      {"../kick", refused},
      {"kick..", refused},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    // The arguments are built as JSON and dumped, so the backslashes in values such as
    // C:\Samples\kick.wav are escaped correctly instead of breaking the parse.
    auto r = Run("load_sample", Json{{"track_index", 1}, {"sample_uri", c.value}}.dump());
    if (c.road == refused) {
      EXPECT_EQ(daw.calls, Lines{}) << c.value;
      EXPECT_TRUE(r.is_error) << c.value;
      EXPECT_EQ(r.content, "Invalid sample URI " + Quote(c.value) +
                               ". Do not invent file paths. Use search_browser with category='samples' first, then "
                               "pass the URI from the results to load_device.")
          << c.value;
      continue;
    }
    // A browser URI goes through the typed LoadDevice call, and a plain name goes out as a raw
    // load_sample command with both parameters. Both roads then share the same track lookup and
    // the same answer.
    const std::string sent = c.road == uri ? fmt::format("LoadDevice(1, {})", Quote(c.value))
                                           : fmt::format("SendRawCommand(load_sample, {})",
                                                         WriteJson(Json{{"track_index", 1}, {"sample_uri", c.value}}));
    // The parentheses around Lines are needed: the preprocessor would otherwise take the comma
    // inside the braces as a separator between macro arguments.
    EXPECT_EQ(daw.calls, (Lines{sent, "GetTrack(1)"})) << c.value;
    EXPECT_FALSE(r.is_error) << c.value;
    EXPECT_EQ(r.content, "Sample loaded onto Track 1 (Keys)") << c.value;
  }

  struct Failure {
    std::string args;
    std::string failing;
    std::string content;
  };
  // An empty failing name marks a case that is refused before the DAW. The other two make each
  // road fail in turn, and both report under the same "Failed to load sample" prefix.
  const std::vector<Failure> failures = {
      {R"({"track_index":1,"sample_uri":""})", "",
       "sample_uri is required. Use search_browser with category='samples' first to find the correct URI."},
      {R"({"track_index":1,"sample_uri":5})", "",
       R"(Tool "load_sample": sample_uri must be a string, got the number 5)"},
      {R"({"track_index":1,"sample_uri":"Kick"})", "SendRawCommand", "Failed to load sample: SendRawCommand failed"},
      {R"({"track_index":1,"sample_uri":"query:S#FileId_1"})", "LoadDevice",
       "Failed to load sample: LoadDevice failed"},
  };
  for (const auto& f : failures) {
    auto& daw = Daw();
    if (!f.failing.empty()) daw.failing = {f.failing};
    auto r = Run("load_sample", f.args);
    EXPECT_TRUE(r.is_error) << f.args;
    EXPECT_EQ(r.content, f.content) << f.args;
    // A failing call is still recorded, so those cases expect exactly one entry, which also proves
    // that no GetTrack follows. Refused cases expect none.
    EXPECT_EQ(daw.calls.size(), f.failing.empty() ? 0u : 1u) << f.args;
  }
}

TEST_F(BrowserToolsTest, RawCommandToolsSendTheirParameters) {
  const Json reply = {{"beats", 12.5}, {"note", "a<b"}};
  struct Case {
    std::string tool;
    std::string args;
    std::string call;
    std::string content;  // empty: the reply as indented JSON, with the reply as data
  };
  // The tree tool chooses its command by path: a non-empty one sends get_browser_items_at_path,
  // and an empty one counts as left out and is dropped. Listing presets ignores preset_name.
  // Loading drops an empty preset_name but keeps preset_index, and a device_index of 0 is a real
  // value that is sent. The 2.0 in the list case must go out as the integer 2. Keys are expected
  // in alphabetical order, whatever order the arguments came in.
  const std::vector<Case> cases = {
      {"get_song_position", "{}", "SendRawCommand(get_song_time, null)", ""},
      {"get_browser_tree", "{}", "SendRawCommand(get_browser_tree, {})", ""},
      {"get_browser_tree", R"({"category_type":"instruments","path":""})",
       R"(SendRawCommand(get_browser_tree, {"category_type":"instruments"}))", ""},
      {"get_browser_tree", R"({"path":"drums/Kits"})",
       R"(SendRawCommand(get_browser_items_at_path, {"path":"drums/Kits"}))", ""},
      {"get_browser_tree", R"({"path":"sounds","category_type":"all"})",
       R"(SendRawCommand(get_browser_items_at_path, {"category_type":"all","path":"sounds"}))", ""},
      {"load_device_preset", R"({"track_index":1,"device_index":2.0,"action":"list","preset_name":"x"})",
       R"(SendRawCommand(get_device_presets, {"device_index":2,"track_index":1}))", ""},
      {"load_device_preset", R"({"track_index":1,"device_index":0,"action":"load"})",
       R"(SendRawCommand(load_device_preset, {"device_index":0,"track_index":1}))", "Preset loaded"},
      {"load_device_preset",
       R"({"track_index":1,"device_index":0,"action":"load","preset_name":"Warm","preset_index":3})",
       R"(SendRawCommand(load_device_preset, {"device_index":0,"preset_index":3,"preset_name":"Warm","track_index":1}))",
       "Preset loaded"},
      {"load_device_preset", R"({"track_index":1,"device_index":0,"action":"load","preset_name":"","preset_index":4})",
       R"(SendRawCommand(load_device_preset, {"device_index":0,"preset_index":4,"track_index":1}))", "Preset loaded"},
      {"preview_browser_item", R"({"uri":"query:Drums#Kick"})",
       R"(SendRawCommand(preview_browser_item, {"uri":"query:Drums#Kick"}))", "Previewing browser item"},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.answers["SendRawCommand"] = reply;
    auto r = Run(c.tool, c.args);
    EXPECT_EQ(daw.calls, Lines{c.call}) << c.tool << " " << c.args;
    EXPECT_FALSE(r.is_error) << c.tool << " " << c.args;
    // Tools that read hand the reply back as text and data; tools that act answer with a fixed
    // sentence and must not leak the reply into data.
    if (c.content.empty()) {
      EXPECT_EQ(r.content, "{\n  \"beats\": 12.5,\n  \"note\": \"a\\u003cb\"\n}") << c.tool;
      EXPECT_EQ(r.data, reply) << c.tool;
    } else {
      EXPECT_EQ(r.content, c.content) << c.tool;
      EXPECT_TRUE(r.data.is_null()) << c.tool;
    }
  }
}

TEST_F(BrowserToolsTest, FailuresNameTheirStep) {
  struct Case {
    std::string tool;
    std::string args;
    std::string failing;
    std::string content;
  };
  // Listing and loading presets are one tool but report different steps, so each action needs its
  // own row. Track 0 is used there because it is a valid index.
  const std::vector<Case> cases = {
      {"get_song_position", "{}", "SendRawCommand", "Failed to get song position: SendRawCommand failed"},
      {"get_browser_tree", R"({"path":"x"})", "SendRawCommand", "Failed to browse: SendRawCommand failed"},
      {"load_device_preset", R"({"track_index":0,"device_index":0,"action":"list"})", "SendRawCommand",
       "Failed to list presets: SendRawCommand failed"},
      {"load_device_preset", R"({"track_index":0,"device_index":0,"action":"load"})", "SendRawCommand",
       "Failed to load preset: SendRawCommand failed"},
      {"preview_browser_item", R"({"uri":"u"})", "SendRawCommand", "Failed to preview item: SendRawCommand failed"},
      {"get_track_devices", R"({"track_index":1})", "GetDevices", "Failed to get devices: GetDevices failed"},
  };
  for (const auto& c : cases) {
    auto& daw = Daw();
    daw.failing = {c.failing};
    auto r = Run(c.tool, c.args);
    EXPECT_TRUE(r.is_error) << c.tool;
    EXPECT_EQ(r.content, c.content) << c.tool;
    EXPECT_TRUE(r.data.is_null()) << c.tool;
  }
}

// The call log is checked after the first run only, since it grows with each call on the same DAW.
// The argument 1.0 must reach the DAW as the integer 1.
TEST_F(BrowserToolsTest, TrackDevicesAreAList) {
  auto& daw = Daw();
  daw.answers["GetDevices"] = Json::parse(R"([{"index":0.0,"name":"Operator"}])");
  auto r = Run("get_track_devices", R"({"track_index":1.0})");
  EXPECT_EQ(daw.calls, Lines{"GetDevices(1)"});
  EXPECT_EQ(r.data, Json::parse(R"({"count":1,"items":[{"index":0.0,"name":"Operator"}]})"));
  EXPECT_EQ(Run("get_track_devices", R"({"track_index":1})").data,
            (Json{{"count", 1}, {"items", daw.answers["GetDevices"]}}));
  // This replaces the DAW that the daw reference points into, so daw must not be used from here
  // on. An empty device list still answers with a count of 0 and an empty items array, unlike
  // search_browser, which answers a sentence.
  Daw().answers["GetDevices"] = Json::array();
  EXPECT_EQ(Run("get_track_devices", R"({"track_index":1})").content, "{\n  \"count\": 0,\n  \"items\": []\n}");
}

}  // namespace
}  // namespace browser_test
}  // namespace velarion::tools
