/*
 * Runs the VST tools through the registry against a fake DAW that records what it is sent and
 * plays back scripted replies. The fixture registers the tools, and Run executes one by name, so a
 * call passes the registry's capability and argument checks before a handler sees it. The tests
 * then compare the answer text, the recorded bridge traffic and, for snapshots, the text left in
 * the fake state store. Table-driven tests call Fresh at the start of a row to swap in a new
 * commander, while the registry and the state store last for the whole test.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/text.h"
#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace vst_test {
namespace {

// A DAW with a VST bridge: every bridge command is recorded with its parameter map and
// answered from `replies` by address (an empty map when none is scripted).
class BridgeCommander : public testing::UnusedCommander {
 public:
  // One bridge call as the handler made it. A null params and an empty object are different
  // values: "/vst/presets" is sent with null, an unfiltered "/vst/scan" with {}.
  struct Sent {
    std::string address;
    Json params;
    bool operator==(const Sent&) const = default;
  };
  // Turned off to play a DAW whose bridge did not answer; HasCapability reads it at the time of
  // the call.
  bool bridge = true;
  // An entry holds either a map or an Error, so the same table scripts both successes and
  // failures. An address gives the same reply however often it is asked.
  std::map<std::string, Result<Json>> replies;
  // Kept in call order, which the tests rely on for tools that send two commands.
  std::vector<Sent> sent;

  bool HasCapability(const std::string& name) const override { return name == "has_vst_bridge" && bridge; }
  // The call is recorded before the reply is looked up, so a command scripted to fail still shows
  // up in sent.
  Result<Json> VSTBridgeCommand(Ctx, const std::string& address, const Json& params) override {
    sent.push_back({address, params});
    auto it = replies.find(address);
    return it == replies.end() ? Result<Json>(Json::object()) : it->second;
  }

  Error Unused() override { return No(); }

 private:
  static Error No() { return Error("not used by the VST tools"); }
};

using FakeSession = testing::FakeSession<BridgeCommander>;

using Sent = BridgeCommander::Sent;

// GoogleTest builds a new fixture object for each test, so no registration, scripted reply or
// stored snapshot passes from one test to the next.
class VstToolsTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterVstTools(registry_); }
  // Two kinds of failure are kept apart. A tool that refuses or fails comes back as a ToolResult
  // with is_error set, which the caller checks. An error from Execute itself is a test failure,
  // recorded here and then turned into a failed ToolResult so the caller still has something to
  // compare.
  ToolResult Run(const std::string& tool, const Json& args) {
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    EXPECT_TRUE(r.ok()) << tool;
    return r.ok() ? *r : ToolResult::Fail(r.error().text());
  }
  // Drops the scripted replies and the recorded calls and sets bridge back to true. Script replies
  // after this call, and ask daw() again instead of holding on to an earlier reference.
  void Fresh() { session_.daw = std::make_shared<BridgeCommander>(); }
  BridgeCommander& daw() { return *session_.daw; }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

// Checks the registered definitions first, then that the capability they name really gates
// execution.
TEST_F(VstToolsTest, DefinitionsNeedTheBridge) {
  struct Row {
    const char* name;
    std::vector<std::string> required;
  } rows[] = {
      {"load_vst", {"name"}},
      {"list_vsts", {}},
      {"get_vst_params", {}},
      {"set_vst_param", {"value"}},
      {"set_vst_params_batch", {"params"}},
      {"get_vst_presets", {}},
      {"set_vst_preset", {}},
      {"save_vst_snapshot", {"snapshot_name"}},
  };
  for (const auto& r : rows) {
    auto def = registry_.Get(r.name);
    ASSERT_TRUE(def) << r.name;
    EXPECT_EQ(def->category, "vst");
    EXPECT_EQ(def->required_capability, "has_vst_bridge");
    // A schema with no required arguments leaves the key out altogether, so the check is for its
    // absence and not for an empty list.
    if (r.required.empty()) {
      EXPECT_FALSE(def->parameters.contains("required")) << r.name;
    } else {
      EXPECT_EQ(def->parameters["required"], Json(r.required)) << r.name;
    }
  }
  // Catches a tool that was added without a row above, which the loop alone would miss.
  EXPECT_EQ(registry_.Count(), std::size(rows));
  // The whole schema is compared as text. The 10000 limit on index, maxItems and
  // additionalProperties are not written in BatchParamsSchema itself, so a change to the shared
  // schema code shows up here too.
  EXPECT_EQ(WriteJson(registry_.Get("set_vst_params_batch")->parameters["properties"]["params"]),
            R"x({"description":"Array of {index, value} pairs","items":{"additionalProperties":false,)x"
            R"x("properties":{"index":{"description":"Parameter index (1-based) (at most 10000)","maximum":10000,)x"
            R"x("minimum":1,"type":"integer"},"value":{"description":"Normalized value 0.0-1.0","maximum":1,)x"
            R"x("minimum":0,"type":"number"}},"required":["index","value"],)x"
            R"x("type":"object"},"maxItems":4096,"type":"array"})x");

  // The tools are already registered at this point, so the refusal below shows that the capability
  // is asked for when the tool runs.
  daw().bridge = false;
  auto refused = Run("load_vst", {{"name", "Vital"}});
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.content,
            R"(Tool "load_vst" requires capability "has_vst_bridge" which is not available on the connected DAW.)");
  // The arguments were good enough to send "/vst/load", so an empty list proves the handler was
  // not reached.
  EXPECT_TRUE(daw().sent.empty());
}

// Pins which arguments travel and which are dropped. Offset 0 with limit 100 sends {}, while limit
// 0 is sent because it differs from the default of 100. "Cutoff" with index 4 sends the name
// alone.
TEST_F(VstToolsTest, ParameterMapsSent) {
  struct Row {
    const char* tool;
    Json args;
    std::vector<Sent> sent;
  } rows[] = {
      {"load_vst", {{"name", "Vital"}, {"format", "auto"}}, {{"/vst/load", {{"name", "Vital"}}}}},
      {"load_vst", {{"name", "Vital"}, {"format", "vst3"}}, {{"/vst/load", {{"name", "Vital"}, {"format", "vst3"}}}}},
      {"list_vsts", {{"format", "all"}, {"type", "all"}}, {{"/vst/scan", Json::object()}}},
      {"list_vsts",
       {{"format", "vst3"}, {"type", "instrument"}},
       {{"/vst/scan", {{"format", "vst3"}, {"type", "instrument"}}}}},
      {"get_vst_params", {{"offset", 0}, {"limit", 100}}, {{"/vst/params", Json::object()}}},
      {"get_vst_params", Json::object(), {{"/vst/params", Json::object()}}},
      {"get_vst_params", {{"offset", 200}, {"limit", 50}}, {{"/vst/params", {{"offset", 200}, {"limit", 50}}}}},
      {"get_vst_params", {{"limit", 50}}, {{"/vst/params", {{"limit", 50}}}}},
      {"get_vst_params", {{"limit", 0}}, {{"/vst/params", {{"limit", 0}}}}},
      {"set_vst_param",
       {{"name", "Cutoff"}, {"index", 4}, {"value", 0.5}},
       {{"/vst/set", {{"name", "Cutoff"}, {"value", 0.5}}}}},
      {"set_vst_param", {{"index", 1}, {"value", 1}}, {{"/vst/set", {{"index", 1}, {"value", 1}}}}},
      {"get_vst_presets", Json::object(), {{"/vst/presets", nullptr}}},
      {"set_vst_preset", {{"index", 3}}, {{"/vst/preset", {{"index", 3}}}}},
      {"save_vst_snapshot", {{"snapshot_name", "A"}}, {{"/vst/info", nullptr}, {"/vst/save_state", nullptr}}},
  };
  for (const auto& row : rows) {
    // Without a new commander, the calls of earlier rows would still be in sent and the counts
    // below would be off.
    Fresh();
    auto r = Run(row.tool, row.args);
    EXPECT_FALSE(r.is_error) << row.tool << ": " << r.content;
    // Must be an ASSERT: the loop indexes daw().sent by the expected size and would run past its
    // end if fewer calls were made.
    ASSERT_EQ(daw().sent.size(), row.sent.size()) << row.tool;
    for (size_t i = 0; i < row.sent.size(); ++i) {
      EXPECT_EQ(daw().sent[i].address, row.sent[i].address);
      // Compared as written text, which tells null from {}. For value 1 the handler sends a double
      // while the row holds an integer, so the row also depends on WriteJson writing both alike.
      EXPECT_EQ(WriteJson(daw().sent[i].params), WriteJson(row.sent[i].params)) << row.tool << " " << row.args;
    }
  }
}

// Covers how replies become answers. A param_count of 812.7 is cut to 812, and one the device did
// not give is left out. The value in "Set parameter 5 to 0.2500" is the one requested, not one
// read back. A bare array reply is wrapped under "result".
TEST_F(VstToolsTest, AnswersFromReplies) {
  struct Row {
    const char* tool;
    Json args;
    Json reply;
    std::string content;
  } rows[] = {
      {"load_vst",
       {{"name", "Vital"}},
       {{"plugin", "Vital"}, {"param_count", 812.7}},
       "{\n  \"param_count\": 812,\n  \"plugin\": \"Vital\",\n  \"status\": \"loaded\"\n}"},
      {"load_vst", {{"name", "Vital"}}, {{"ok", true}}, "{\n  \"status\": \"loaded\"\n}"},
      {"set_vst_param",
       {{"index", 5}, {"value", 0.25}},
       {{"index", 5}, {"name", "Cutoff"}},
       "Set parameter 5 (Cutoff) to 0.2500"},
      {"set_vst_param", {{"index", 5}, {"value", 0.25}}, {{"index", 5}}, "Set parameter 5 to 0.2500"},
      {"set_vst_param", {{"index", 5}, {"value", 0.25}}, {{"index", "5"}, {"name", ""}}, "Set parameter 5 to 0.2500"},
      {"set_vst_param", {{"name", "Cutoff"}, {"value", 1}}, {{"name", "Cutoff"}}, "Parameter set successfully"},
      {"list_vsts",
       Json::object(),
       {{"plugins", {"Vital"}}, {"a<b", 1}},
       "{\n  \"a\\u003cb\": 1,\n  \"plugins\": [\n    \"Vital\"\n  ]\n}"},
      {"get_vst_params", Json::object(), Json::array({1, 2}), "{\n  \"result\": [\n    1,\n    2\n  ]\n}"},
  };
  for (const auto& row : rows) {
    Fresh();
    // The row's reply is scripted for all four addresses, which saves naming one per row; a tool
    // here sends a single command and so picks up just its own.
    daw().replies = {
        {"/vst/load", row.reply}, {"/vst/set", row.reply}, {"/vst/scan", row.reply}, {"/vst/params", row.reply}};
    auto r = Run(row.tool, row.args);
    EXPECT_FALSE(r.is_error) << r.content;
    EXPECT_EQ(r.content, row.content);
    // An answer starting with a brace marks a structured result, whose data must serialize to the
    // very text shown. The plain sentences carry no data. The expected content must not be empty,
    // since front() is called on it.
    if (row.content.front() == '{') {
      EXPECT_EQ(WriteJsonIndent(r.data, 2), row.content);
    } else {
      EXPECT_TRUE(r.data.is_null());
    }
  }
}

// In the first row 7 takes position 0 and "Bright Pad" 1, so "init" matches "Init" at 2, ahead of
// the exact spelling at 3. The second row shows that case is ignored beyond ASCII and that a name
// is looked up even when an index is given.
TEST_F(VstToolsTest, PresetByNamePicksTheListPosition) {
  struct Row {
    Json args;
    // Placed under "presets" in the scripted reply. It need not be a list: text in its place must
    // end in the same "not found" answer as a list without the name.
    Json presets;
    std::vector<Sent> sent;
    std::string content;
    bool error;
  } rows[] = {
      {{{"name", "init"}},
       Json::array({7, "Bright Pad", "Init", "init"}),
       {{"/vst/presets", nullptr}, {"/vst/preset", {{"index", 2}}}},
       R"(Switched to preset "init")",
       false},
      {{{"name", "ÉTÉ"}, {"index", 0}},
       Json::array({"été"}),
       {{"/vst/presets", nullptr}, {"/vst/preset", {{"index", 0}}}},
       R"(Switched to preset "ÉTÉ")",
       false},
      {{{"name", "Lead"}},
       Json::array({"Init"}),
       {{"/vst/presets", nullptr}},
       R"(Preset "Lead" not found. Use get_vst_presets to see available presets.)",
       true},
      {{{"name", "Lead"}},
       "not a list",
       {{"/vst/presets", nullptr}},
       R"(Preset "Lead" not found. Use get_vst_presets to see available presets.)",
       true},
      {{{"index", 4}, {"name", 3}},
       Json::array(),
       {},
       R"(Tool "set_vst_preset": name must be a string, got the number 3)",
       true},
      {Json::object(), Json::array(), {}, "Either 'index' or 'name' is required", true},
  };
  for (const auto& row : rows) {
    Fresh();
    daw().replies = {{"/vst/presets", Json{{"presets", row.presets}}}};
    auto r = Run("set_vst_preset", row.args);
    EXPECT_EQ(r.is_error, row.error) << row.content;
    EXPECT_EQ(r.content, row.content);
    // Compares the full sequence, so a failed lookup is also shown to send no "/vst/preset" after
    // the list was fetched.
    EXPECT_EQ(daw().sent, row.sent) << row.content;
  }
}

// One bad entry turns down the whole call: with {index 1, value 0.5} followed by {index 4},
// nothing is sent, not even the first. Messages starting with the tool's name come from the
// argument check; the empty list passes that check and gets the handler's own "No parameters
// provided".
TEST_F(VstToolsTest, BatchSendsOnlyEntriesWithNumericValues) {
  struct Row {
    Json params;
    Json sent;  // the list carried, or null when nothing is sent
    std::string content;
    bool error;
  } rows[] = {
      {Json::array({{{"index", 1}, {"value", 0.5}}, {{"index", 2}, {"value", 1}}}),
       Json::array({{{"index", 1}, {"value", 0.5}}, {{"index", 2}, {"value", 1}}}), "Set 2 parameters successfully",
       false},
      {Json::array({{{"index", 1}, {"value", 0.5}}, 3}), nullptr,
       R"(Tool "set_vst_params_batch": params[1] must be an object, got the number 3)", true},
      {Json::array({{{"index", 1}, {"value", 0.5}}, {{"index", 4}}}), nullptr,
       R"(Tool "set_vst_params_batch": params[1].value is required)", true},
      {Json::array({{{"index", 6}, {"value", "0.3"}}}), nullptr,
       R"(Tool "set_vst_params_batch": params[0].value must be a number, got the string "0.3")", true},
      {Json::array(), nullptr, "No parameters provided", true},
      {Json{{"index", 1}, {"value", 0.5}}, nullptr,
       R"(Tool "set_vst_params_batch": params must be an array, got an object)", true},
      {nullptr, nullptr, R"(Tool "set_vst_params_batch": params must be an array, got null)", true},
  };
  for (const auto& row : rows) {
    Fresh();
    auto r = Run("set_vst_params_batch", {{"params", row.params}});
    EXPECT_EQ(r.is_error, row.error) << row.content;
    EXPECT_EQ(r.content, row.content);
    if (row.sent.is_null()) {
      EXPECT_TRUE(daw().sent.empty()) << row.content;
    } else {
      // An ASSERT because the next line reads the first element.
      ASSERT_EQ(daw().sent.size(), 1u);
      EXPECT_EQ(daw().sent[0], (Sent{"/vst/set_batch", {{"params", row.sent}}})) << row.content;
    }
  }
}

// The entries carry index 1 to 25, but the message counts list positions from 0, hence params[0]
// for the entry with index 1. It stops at the first offender however many follow.
TEST_F(VstToolsTest, BatchEntriesWithoutAValueAreRefusedNamingTheFirst) {
  Json params = Json::array();
  for (int i = 1; i <= 25; ++i) params.push_back({{"index", i}});
  auto r = Run("set_vst_params_batch", {{"params", params}});
  EXPECT_EQ(r.content, R"(Tool "set_vst_params_batch": params[0].value is required)");
  EXPECT_TRUE(daw().sent.empty());
}

TEST_F(VstToolsTest, RefusalsAndBridgeFailures) {
  struct Row {
    const char* tool;
    Json args;
    std::string failing;  // the address that fails, empty for none
    std::string content;
  } rows[] = {
      {"load_vst", {{"name", ""}}, "", "Plugin name is required"},
      {"load_vst", {{"name", 5}}, "", R"(Tool "load_vst": name must be a string, got the number 5)"},
      {"set_vst_param", {{"value", 0.5}}, "", "Either 'index' or 'name' is required"},
      {"save_vst_snapshot",
       {{"snapshot_name", nullptr}},
       "",
       R"(Tool "save_vst_snapshot": snapshot_name must be a string, got null)"},
      {"load_vst", {{"name", "Vital"}}, "/vst/load", R"(Failed to load plugin "Vital": VST bridge error: boom)"},
      {"list_vsts", Json::object(), "/vst/scan", "Failed to scan plugins: VST bridge error: boom"},
      {"get_vst_params", Json::object(), "/vst/params", "Failed to get VST parameters: VST bridge error: boom"},
      {"set_vst_param",
       {{"index", 1}, {"value", 0.5}},
       "/vst/set",
       "Failed to set VST parameter: VST bridge error: boom"},
      {"set_vst_params_batch",
       {{"params", Json::array({{{"index", 1}, {"value", 0.5}}})}},
       "/vst/set_batch",
       "Failed to set VST parameters batch: VST bridge error: boom"},
      {"get_vst_presets", Json::object(), "/vst/presets", "Failed to get VST presets: VST bridge error: boom"},
      {"set_vst_preset", {{"name", "Init"}}, "/vst/presets", "Failed to get presets list: VST bridge error: boom"},
      {"set_vst_preset", {{"index", 1}}, "/vst/preset", "Failed to set VST preset: VST bridge error: boom"},
      {"save_vst_snapshot", {{"snapshot_name", "A"}}, "/vst/info", "Failed to get plugin info: VST bridge error: boom"},
      {"save_vst_snapshot",
       {{"snapshot_name", "A"}},
       "/vst/save_state",
       "Failed to capture VST state: VST bridge error: boom"},
  };
  for (const auto& row : rows) {
    Fresh();
    // Just this address fails and the others answer with an empty map, so a later step can be
    // reached: for "/vst/save_state" to fail, "/vst/info" must have succeeded first.
    if (!row.failing.empty()) daw().replies.emplace(row.failing, Error("VST bridge error: boom"));
    auto r = Run(row.tool, row.args);
    EXPECT_TRUE(r.is_error) << row.content;
    EXPECT_EQ(r.content, row.content);
    // A row with no failing address is a refusal over its arguments, which must come before the
    // bridge hears anything.
    if (row.failing.empty()) {
      EXPECT_TRUE(daw().sent.empty()) << row.content;
    }
  }
  // Fresh leaves the state store alone, so one check after the loop covers all the rows.
  EXPECT_TRUE(session_.state.values.empty()) << "a failed capture stored a snapshot";
}

TEST_F(VstToolsTest, SnapshotRecordKeepsKeysInOrder) {
  // The info reply carries a format that the stored record must not pick up, while the state is
  // kept whole, chunk included.
  daw().replies = {{"/vst/info", Json{{"name", "Vital"}, {"param_count", 812}, {"format", "vst3"}}},
                   {"/vst/save_state", Json{{"params", {0.5, 0.25}}, {"chunk", "AAEC"}}}};
  auto r = Run("save_vst_snapshot", {{"snapshot_name", "Pad A"}});
  EXPECT_FALSE(r.is_error);
  EXPECT_EQ(r.content, R"(Saved VST snapshot "Pad A" (Vital, 812 params))");
  // The key is the prefix plus the snapshot name as given, with its capitals and space.
  EXPECT_EQ(session_.state.values["vst_snapshot:Pad A"],
            R"({"name":"Pad A","param_count":812,"plugin":"Vital","state":{"chunk":"AAEC","params":[0.5,0.25]}})");

  // The same name again replaces the record; a reply without a name or count keeps nulls.
  daw().replies.insert_or_assign("/vst/info", Json::object());
  // insert_or_assign is needed because the address already has a reply; emplace would keep the old
  // one.
  daw().replies.insert_or_assign("/vst/save_state", Json{{"params", Json::array()}});
  r = Run("save_vst_snapshot", {{"snapshot_name", "Pad A"}});
  EXPECT_EQ(r.content, R"(Saved VST snapshot "Pad A" (unknown plugin, 0 params))");
  // Still one entry, so the second save overwrote the first under the same key.
  EXPECT_EQ(session_.state.values.size(), 1u);
  EXPECT_EQ(session_.state.values["vst_snapshot:Pad A"],
            R"({"name":"Pad A","param_count":null,"plugin":null,"state":{"params":[]}})");

  // Both bridge commands still succeed here, so the error can come only from the store, whose own
  // text follows the tool's prefix.
  session_.state.fail_set = true;
  r = Run("save_vst_snapshot", {{"snapshot_name", "B"}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, R"(Failed to save snapshot: kv set "vst_snapshot:B": disk I/O error)");
}

}  // namespace
}  // namespace vst_test
}  // namespace velarion::tools
