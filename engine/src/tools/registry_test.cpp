/*
 * Tests the tool registry on two levels: a registry filled by hand with echo tools, which shows
 * lookup, refusals, listing and replacement, and the process registry, whose view and drum-kit
 * tools run against a recording fake. A call goes through Execute with a fake session; the fake
 * commander answers capabilities from a set the test fills and logs what reaches it, so a refusal
 * made before the handler can be told from a failure the commander returned. An unknown name or a
 * handler's Error fails the Result, while a refused call gives an ok Result with is_error set.
 * Tables reuse one fixture, so recorded state is reset between cases.
 */
#include "tools/registry.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <set>

#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace registry_test {
namespace {

// A command surface that answers capabilities from a set and records the few operations
// the view and instrument tools use; every other operation is refused.
class FakeCommander : public testing::UnusedCommander {
 public:
  // Starts empty, so a tool that requires a capability is refused until a test fills this set.
  std::set<std::string> caps;
  std::vector<std::string> calls;
  // Returned after the call is logged, so a failing status still leaves an entry in calls.
  Status view_status = Status::Ok();
  // Shared by both kit loaders; putting an Error here drives the failure path of either one.
  Result<Json> kit_reply = Json{{"loaded", true}};
  // This and last_kit are written only by the bundled loader. If they are still empty after being
  // cleared, that loader did not run.
  std::vector<std::string> last_sounds;
  std::string last_kit;
  // Written only by the custom loader.
  Json last_samples;

  bool HasCapability(const std::string& name) const override { return caps.count(name) > 0; }
  Status EnsureView(Ctx, const std::string& view) override {
    calls.push_back("EnsureView " + view);
    return view_status;
  }
  Result<Json> LoadBundledDrumKit(Ctx, int64_t track, const std::vector<std::string>& sounds,
                                  const std::string& kit) override {
    calls.push_back("LoadBundledDrumKit " + std::to_string(track));
    last_sounds = sounds;
    last_kit = kit;
    return kit_reply;
  }
  Result<Json> LoadCustomDrumKit(Ctx, int64_t track, const Json& kit) override {
    calls.push_back("LoadCustomDrumKit " + std::to_string(track));
    last_samples = kit;
    return kit_reply;
  }

  Error Unused() override { return No(); }

 private:
  static Error No() { return Error("not used by this test"); }
};

using FakeSession = testing::FakeSession<FakeCommander, false>;

// Names as the real families register them, enough to show every similar-name rule.
const std::vector<std::string> kNames = {
    "add_notes",
    "create_midi_track",
    "delete_clip",
    "ensure_view",
    "fire_clip",
    "get_arrangement_clips",
    "get_browser_tree",
    "get_clip_automation",
    "get_clip_notes",
    "get_clips",
    "get_devices",
    "get_playing_clips",
    "get_session_info",
    "get_tracks",
    "load_drum_kit",
    "play",
    "set_playback_position",
    "set_tempo",
    "set_track_volume",
    "stop",
};

// Builds a tool whose handler hands back its arguments as data and "<name> ran" as content, so a
// test sees both that the handler ran and what it was given. The handler captures the name by
// value because it outlives this call inside the registry.
ToolDef Echo(const std::string& name, Json parameters = Schema({}), std::string capability = "",
             std::string category = "view") {
  return ToolDef{name,
                 "echoes its arguments",
                 std::move(parameters),
                 std::move(category),
                 std::move(capability),
                 [name](const ContextPtr&, Session&, const Json& args) -> Result<ToolResult> {
                   return ToolResult{name + " ran", args, false};
                 }};
}

// Googletest builds a new fixture for each test, so tools that one test adds on top of kNames are
// not there in the next.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& n : kNames) registry_.Register(Echo(n));
  }
  Result<ToolResult> Run(const std::string& name, const Json& args = Json::object()) {
    return registry_.Execute(Context::Background(), session_, name, args);
  }

  Registry registry_;
  FakeSession session_;
};

// The suggestions ignore case and come either from the asked text lying inside a name (tempo in
// set_tempo) or from a shared beginning (get_browser_tree for get_clip). Three shared letters do
// not suffice: firx has only fir in common with fire_clip and gets no suggestion. The empty name
// lies inside every name, so it yields the first five.
TEST_F(RegistryTest, UnknownToolNamesUpToFiveSimilarNamesInByteOrder) {
  struct Case {
    std::string name;
    std::string error;
  };
  // The cap of five cuts in byte order, not by closeness: for get_clip the nearest name,
  // get_clips, comes last, because the underscore in get_clip_notes sorts before the letter s, and
  // get_devices and the later get_ names are dropped.
  const std::vector<Case> cases = {
      {"get_clip",
       "unknown tool: get_clip. Similar tools: get_arrangement_clips, get_browser_tree, get_clip_automation, "
       "get_clip_notes, get_clips"},
      {"GET_CLIP",
       "unknown tool: GET_CLIP. Similar tools: get_arrangement_clips, get_browser_tree, get_clip_automation, "
       "get_clip_notes, get_clips"},
      {"tempo", "unknown tool: tempo. Similar tools: set_tempo"},
      {"Set_Tempo_Fast",
       "unknown tool: Set_Tempo_Fast. Similar tools: set_playback_position, set_tempo, "
       "set_track_volume"},
      {"", "unknown tool: . Similar tools: add_notes, create_midi_track, delete_clip, ensure_view, fire_clip"},
      {"fire_everything", "unknown tool: fire_everything. Similar tools: fire_clip"},
      {"firx", "unknown tool: firx"},
      {"xyz", "unknown tool: xyz"},
      {"sto", "unknown tool: sto. Similar tools: stop"},
  };
  for (const auto& c : cases) {
    // An unknown name fails the Result itself, unlike the refusals of a known tool further down,
    // which are ok Results with is_error set.
    auto r = Run(c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST_F(RegistryTest, SimilarNamesOfRegisteredWords) {
  EXPECT_EQ(registry_.SimilarNames("tempo"), std::vector<std::string>{"set_tempo"});
  // Matches inside a name count wherever they stand, and an exact match gets no special place:
  // play comes second, behind get_playing_clips.
  EXPECT_EQ(registry_.SimilarNames("play"),
            (std::vector<std::string>{"get_playing_clips", "play", "set_playback_position"}));
}

// Fixes the order of the checks: capability, then missing required names, then the schema, and
// only then the handler. Each refusal is an ok Result with is_error set and null data.
TEST_F(RegistryTest, RefusalsComeAsErrorResultsBeforeTheHandler) {
  registry_.Register(Echo("load_vst", Schema({}), "has_vst_bridge", "vst"));
  registry_.Register(Echo("needs_two", Schema({{"a", Prop("integer", "")}, {"b", Prop("integer", "")}}, {"a", "b"})));
  // The quote in the name and the tab in the capability must come out escaped in the message.
  registry_.Register(Echo("odd\"name", Schema({}), "can\ttab"));
  // Lacks both its capability and its argument at first, so the message shows which check comes
  // first.
  registry_.Register(Echo("both", Schema({}, {"x"}), "has_scenes"));
  Json odd_required = Schema({});
  // With a non-string entry in the list, the refusal comes in the schema checker's words, "a is
  // required", and not in the "missing required parameters" form; the 5 is passed over.
  odd_required["required"] = Json::array({"a", 5});
  registry_.Register(Echo("odd_required", odd_required));
  Json text_required = Schema({});
  // A required keyword that is not an array demands nothing, so the handler runs on empty
  // arguments.
  text_required["required"] = "a";
  registry_.Register(Echo("text_required", text_required));

  struct Case {
    std::string tool;
    std::string args;
    std::string content;  // empty: the handler ran
  };
  // A null counts as present when missing names are gathered: {"a":null} reports only b. Once b is
  // there too, the schema check refuses the null, since a is required and must be an integer. With
  // both arguments wrong, only the first breach is reported.
  const std::vector<Case> cases = {
      {"load_vst", "{}",
       R"(Tool "load_vst" requires capability "has_vst_bridge" which is not available on the connected DAW.)"},
      {"odd\"name", "{}",
       R"(Tool "odd\"name" requires capability "can\ttab" which is not available on the connected DAW.)"},
      // The capability is checked before the arguments.
      {"both", "{}", R"(Tool "both" requires capability "has_scenes" which is not available on the connected DAW.)"},
      {"needs_two", "{}", R"(Tool "needs_two" missing required parameters: a, b)"},
      {"needs_two", R"({"b":1})", R"(Tool "needs_two" missing required parameters: a)"},
      {"needs_two", R"({"a":null})", R"(Tool "needs_two" missing required parameters: b)"},
      {"needs_two", R"({"a":null,"b":"x"})", R"(Tool "needs_two": a must be an integer, got null)"},
      {"needs_two", R"({"a":1,"b":"x"})", R"(Tool "needs_two": b must be an integer, got the string "x")"},
      {"needs_two", R"({"a":1,"b":2})", ""},
      {"odd_required", "{}", R"(Tool "odd_required": a is required)"},
      {"text_required", "{}", ""},
  };
  for (const auto& c : cases) {
    Json args = Json::parse(c.args);
    auto r = Run(c.tool, args);
    ASSERT_TRUE(r.ok()) << c.tool << " " << r.error().text();
    if (c.content.empty()) {
      EXPECT_FALSE(r->is_error) << c.tool << " " << c.args;
      EXPECT_EQ(r->content, c.tool + " ran");
      EXPECT_EQ(r->data, args) << "the handler sees the arguments unchanged, null included";
    } else {
      EXPECT_TRUE(r->is_error) << c.tool << " " << c.args;
      EXPECT_EQ(r->content, c.content);
      EXPECT_TRUE(r->data.is_null());
    }
  }

  // With the capabilities granted, load_vst runs, and the tool that was refused for its capability
  // now gets as far as its missing argument.
  session_.daw->caps = {"has_vst_bridge", "has_scenes"};
  auto allowed = Run("load_vst");
  ASSERT_TRUE(allowed.ok());
  EXPECT_FALSE(allowed->is_error);
  auto args_now = Run("both");
  ASSERT_TRUE(args_now.ok());
  EXPECT_EQ(args_now->content, R"(Tool "both" missing required parameters: x)");
}

// An Error from the handler fails the Result with its own text; the registry neither wraps it in
// an is_error result nor puts the tool's name in front.
TEST_F(RegistryTest, HandlerOutcomePassesThroughUnchanged) {
  registry_.Register(
      ToolDef{"fails", "", Schema({}), "view", "",
              [](const ContextPtr&, Session&, const Json&) -> Result<ToolResult> { return Error("handler broke"); }});
  auto r = Run("fails");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "handler broke");
}

// Names sort by byte, so the capital G of Gamma comes before alpha. The category must match in
// case too: "VST" selects nothing. With a checker, a tool stays if it requires no capability or if
// the checker has the one it requires.
TEST_F(RegistryTest, ListFilteredByCategoryAndCapabilityInNameOrder) {
  Registry r;
  r.Register(Echo("zeta", Schema({}), "", "mixing"));
  r.Register(Echo("alpha", Schema({}), "has_vst_bridge", "vst"));
  r.Register(Echo("beta", Schema({}), "", "vst"));
  r.Register(Echo("Gamma", Schema({}), "has_scenes", "mixing"));
  FakeCommander none;
  FakeCommander scenes;
  scenes.caps = {"has_scenes"};

  auto names = [](const std::vector<std::shared_ptr<const ToolDef>>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d->name);
    return out;
  };
  struct Case {
    // Null turns capability filtering off, which is not the same as a checker that has no
    // capabilities: the first lists four tools, the second only beta and zeta.
    std::string category;
    const CapabilityChecker* checker;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", nullptr, {"Gamma", "alpha", "beta", "zeta"}},
      {"", &none, {"beta", "zeta"}},
      {"", &scenes, {"Gamma", "beta", "zeta"}},
      {"vst", nullptr, {"alpha", "beta"}},
      {"vst", &none, {"beta"}},
      {"VST", nullptr, {}},
      {"mixing", &scenes, {"Gamma", "zeta"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(r.ListFiltered(c.category, c.checker)), c.want) << c.category;
}

// The second definition replaces the first as a whole, category and capability included, and the
// count stays at one.
TEST(Registry, LaterRegistrationReplacesEarlier) {
  Registry r;
  r.Register(Echo("load_drum_kit", Schema({}), "", "browser"));
  r.Register(Echo("load_drum_kit", Schema({}), "can_load_devices", "instruments"));
  EXPECT_EQ(r.Count(), 1u);
  auto def = r.Get("load_drum_kit");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->category, "instruments");
  EXPECT_EQ(def->required_capability, "can_load_devices");
  // Get answers an unregistered name with a null pointer, so callers must test it before use.
  EXPECT_FALSE(r.Get("missing"));
}

// Depends on the order of the families: the instrument family registers after the browser family,
// so its load_drum_kit is the one that remains. Swapping the two would change the category this
// test sees.
TEST(Registry, GlobalKeepsTheInstrumentsDrumKitTool) {
  auto def = Registry::Global().Get("load_drum_kit");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->category, "instruments");
  EXPECT_EQ(def->required_capability, "can_load_devices");
  auto view = Registry::Global().Get("ensure_view");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->parameters["required"], Json::array({"view"}));
  EXPECT_EQ(view->parameters["type"], "object");
}

// GetInt drops the fraction toward zero (2.9 gives 2, -2.9 gives -2) and clamps to the int64 range
// (1e300 gives the maximum). Both readers give 0 for an absent key, null, or a value that is not a
// number; the text "5" is not converted.
TEST(ArgumentReaders, GetIntAndGetNumberTable) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    std::string value;  // JSON text of "v", or empty for an absent key
    int64_t as_int;
    double as_float;
  };
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. GetInt must therefore not go through
  // double, while GetNumber rounds it to 9007199254740992.
  const std::vector<Case> cases = {
      {"", 0, 0},
      {"null", 0, 0},
      {"7", 7, 7},
      {"-7", -7, -7},
      {"2.9", 2, 2.9},
      {"-2.9", -2, -2.9},
      {"\"5\"", 0, 0},
      {"true", 0, 0},
      {"[1]", 0, 0},
      {"{\"a\":1}", 0, 0},
      {"1e300", kMax, 1e300},
      {"-1e300", kMin, -1e300},
      {"9223372036854775807", kMax, 9223372036854775807.0},
      {"-9223372036854775808", kMin, -9223372036854775808.0},
      // Positive integers decode as unsigned: they must keep every digit below the limit.
      {"9007199254740993", 9007199254740993, 9007199254740992.0},
      {"18446744073709551615", kMax, 18446744073709551615.0},
  };
  for (const auto& c : cases) {
    Json args = c.value.empty() ? Json::object() : Json::parse("{\"v\":" + c.value + "}");
    EXPECT_EQ(GetInt(args, "v"), c.as_int) << c.value;
    EXPECT_EQ(GetNumber(args, "v"), c.as_float) << c.value;
  }
  // Arguments that are not an object at all, here an array and null, also read as 0 and do not
  // throw.
  EXPECT_EQ(GetInt(Json::array({1}), "v"), 0);
  EXPECT_EQ(GetNumber(nullptr, "v"), 0);
}

TEST(ResultList, CountFirstThenItems) {
  struct Case {
    Json items;
    std::string content;
    Json count;
  };
  const std::vector<Case> cases = {
      {Json::array(), "{\n  \"count\": 0,\n  \"items\": []\n}", 0},
      {Json::array({{{"b", 1}, {"a", "<x>"}}}),
       "{\n  \"count\": 1,\n  \"items\": [\n    {\n      \"a\": \"\\u003cx\\u003e\",\n      \"b\": 1\n    }\n  ]\n}",
       1},
      {nullptr, "{\n  \"count\": 0,\n  \"items\": null\n}", 0},
  };
  for (const auto& c : cases) {
    auto r = ResultList(c.items);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.content, c.content);
    // The data keeps the items as given; the escaping applies to the text only.
    EXPECT_EQ(r.data, (Json{{"count", c.count}, {"items", c.items}}));
  }
}

// The two tools that the tool path itself relies on: the lesson hooks' view switch and
// the drum-kit loader that replaces the browser family's.
class BuiltInToolsTest : public ::testing::Test {
 protected:
  // Goes through the process registry, so the capability and schema checks run before the built-in
  // handler, just as for the echo tools.
  Result<ToolResult> Run(const std::string& name, const std::string& args) {
    return Registry::Global().Execute(Context::Background(), session_, name, Json::parse(args));
  }
  // New for each test, while the process registry is shared by all of them; a test that registered
  // a tool there would affect the others.
  FakeSession session_;
};

// An empty view satisfies the schema, so its refusal has other wording, without the tool prefix,
// yet still nothing reaches the commander. The number 5 is stopped by the schema check. A view
// name is quoted and escaped in the reply but arrives at the commander unchanged.
TEST_F(BuiltInToolsTest, EnsureView) {
  struct Case {
    std::string args;
    Status daw;
    std::string content;
    bool is_error;
    std::string call;  // what reached the DAW, empty for nothing
  };
  const std::vector<Case> cases = {
      {R"({"view":"session"})", Status::Ok(), R"(View set to "session")", false, "EnsureView session"},
      {R"({"view":"a\"b\n"})", Status::Ok(), R"(View set to "a\"b\n")", false, "EnsureView a\"b\n"},
      {R"({"view":""})", Status::Ok(), "view parameter is required", true, ""},
      {R"({"view":5})", Status::Ok(), R"(Tool "ensure_view": view must be a string, got the number 5)", true, ""},
      {R"({"view":"mixer"})", Error("link down"), "Failed to ensure view: link down", true, "EnsureView mixer"},
  };
  for (const auto& c : cases) {
    // The session serves the whole table, so the log is emptied to leave only this case's call.
    session_.daw->calls.clear();
    session_.daw->view_status = c.daw;
    auto r = Run("ensure_view", c.args);
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_EQ(r->content, c.content) << c.args;
    EXPECT_EQ(r->is_error, c.is_error) << c.args;
    // For a refused case the log must be empty, which proves that the refusal came before the
    // commander.
    EXPECT_EQ(session_.daw->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// A samples object with entries selects the custom loader, and the kit name is then not used.
// Absent or empty samples select the bundled loader, where missing or empty sounds become kick,
// snare and hihat and a missing kit becomes 808. A track_index of 2.0 counts as an integer and
// arrives as 2.
TEST_F(BuiltInToolsTest, LoadDrumKitChoosesTheLoader) {
  session_.daw->caps = {"can_load_devices"};
  struct Case {
    std::string args;
    std::string call;
    std::vector<std::string> sounds;  // for the bundled loader
    std::string kit;
  };
  const std::vector<Case> cases = {
      {R"({"track_index":2})", "LoadBundledDrumKit 2", {"kick", "snare", "hihat"}, "808"},
      {R"({"track_index":2.0,"sounds":[]})", "LoadBundledDrumKit 2", {"kick", "snare", "hihat"}, "808"},
      {R"({"track_index":1,"kit":"lofi","sounds":["clap","rim"]})", "LoadBundledDrumKit 1", {"clap", "rim"}, "lofi"},
      {R"({"track_index":1,"samples":{},"kit":"boombap"})",
       "LoadBundledDrumKit 1",
       {"kick", "snare", "hihat"},
       "boombap"},
      {R"({"track_index":3,"samples":{"kick":"/k.wav"},"kit":"lofi"})", "LoadCustomDrumKit 3", {}, ""},
  };
  for (const auto& c : cases) {
    auto& fake = *session_.daw;
    fake.calls.clear();
    // Without this, the custom case would see the sounds and kit left by the bundled case before
    // it.
    fake.last_sounds.clear();
    fake.last_kit.clear();
    // The angle brackets show that a loader's reply is escaped in the content and left alone in
    // the data.
    fake.kit_reply = Json{{"loaded", 3}, {"kit", "<k>"}};
    auto r = Run("load_drum_kit", c.args);
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_FALSE(r->is_error) << c.args;
    EXPECT_EQ(fake.calls, std::vector<std::string>{c.call}) << c.args;
    EXPECT_EQ(fake.last_sounds, c.sounds) << c.args;
    EXPECT_EQ(fake.last_kit, c.kit) << c.args;
    EXPECT_EQ(r->content, "{\n  \"kit\": \"\\u003ck\\u003e\",\n  \"loaded\": 3\n}");
    EXPECT_EQ(r->data, (Json{{"loaded", 3}, {"kit", "<k>"}}));
  }
  // Only the last case reaches the custom loader, so its samples are still here after the loop.
  EXPECT_EQ(session_.daw->last_samples, (Json{{"kick", "/k.wav"}}));
}

// The cases follow the order of the checks: capability, missing names, schema, and last the loader
// itself, whose error gets a prefix naming the bundled or custom kit.
TEST_F(BuiltInToolsTest, LoadDrumKitFailures) {
  struct Case {
    std::set<std::string> caps;
    std::string args;
    std::string content;
  };
  const std::vector<Case> cases = {
      {{},
       R"({"track_index":0})",
       R"(Tool "load_drum_kit" requires capability "can_load_devices" which is not available on the connected DAW.)"},
      {{"can_load_devices"}, "{}", R"(Tool "load_drum_kit" missing required parameters: track_index)"},
      {{"can_load_devices"},
       R"({"track_index":2.7})",
       R"(Tool "load_drum_kit": track_index must be an integer, got the number 2.7)"},
      {{"can_load_devices"},
       R"({"track_index":1,"sounds":["clap",5]})",
       R"(Tool "load_drum_kit": sounds[1] must be a string, got the number 5)"},
      {{"can_load_devices"},
       R"({"track_index":1,"sounds":["kick","kick"]})",
       R"(Tool "load_drum_kit": sounds must not repeat an item, got the string "kick" twice)"},
      {{"can_load_devices"},
       R"({"track_index":1,"samples":["a.wav"]})",
       R"(Tool "load_drum_kit": samples must be an object, got an array of 1 item)"},
      {{"can_load_devices"},
       R"({"track_index":0})",
       "Failed to load bundled drum kit: load_drum_kit is only supported on REAPER"},
      {{"can_load_devices"},
       R"({"track_index":0,"samples":{"kick":"k.wav"}})",
       "Failed to load custom drum kit: load_drum_kit is only supported on REAPER"},
  };
  for (const auto& c : cases) {
    session_.daw->caps = c.caps;
    session_.daw->calls.clear();
    // Set for every case, though only the last two get as far as a loader; an earlier case that
    // slipped past its check would show this text instead of its own.
    session_.daw->kit_reply = Error("load_drum_kit is only supported on REAPER");
    auto r = Run("load_drum_kit", c.args);
    // These tools turn a loader's failure into an ok Result with is_error set, so the caller reads
    // it the same way as a refusal.
    ASSERT_TRUE(r.ok()) << c.args;
    EXPECT_TRUE(r->is_error) << c.args;
    EXPECT_EQ(r->content, c.content);
    EXPECT_TRUE(r->data.is_null());
  }
}

}  // namespace
}  // namespace registry_test
}  // namespace velarion::tools
