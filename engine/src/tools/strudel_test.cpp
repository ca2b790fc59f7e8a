// Strudel tools against a recording DAW, called through a registry as the session calls
// them.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/recording_daw.h"

namespace velarion::tools {
namespace strudel_test {
namespace {

using testing::recording::FakeSession;
using testing::recording::RecordingDaw;

struct Row {
  std::string tool;
  std::string args;  // JSON text
  std::string content;
  bool is_error;
  std::vector<std::string> calls;
  Json data = nullptr;
};

class StrudelToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterStrudelTools(registry_);
    session_.daw_name = "Strudel";
  }
  RecordingDaw& daw() { return *session_.daw; }

  void RunRows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      daw().calls.clear();
      auto r = registry_.Execute(Context::Background(), session_, row.tool, Json::parse(row.args));
      ASSERT_TRUE(r.ok()) << row.tool << " " << row.args;
      EXPECT_EQ(r->content, row.content) << row.tool << " " << row.args;
      EXPECT_EQ(r->is_error, row.is_error) << row.tool << " " << row.args;
      EXPECT_EQ(daw().calls, row.calls) << row.tool << " " << row.args;
      EXPECT_EQ(r->data, row.data) << row.tool << " " << row.args;
    }
  }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
};

TEST_F(StrudelToolsTest, RegistersFiveToolsOfferedOnEveryDaw) {
  const std::vector<std::pair<std::string, Json>> defs = {
      {"eval_pattern", {"code"}}, {"get_patterns", nullptr},  {"modify_pattern", {"pattern_id", "transform"}},
      {"hush", nullptr},          {"set_viz_mode", {"mode"}},
  };
  EXPECT_EQ(registry_.Count(), defs.size());
  for (const auto& [name, required] : defs) {
    auto def = registry_.Get(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->category, "strudel") << name;
    EXPECT_EQ(def->required_capability, "") << name;
    EXPECT_EQ(def->parameters.value("required", Json()), required) << name;
  }
  EXPECT_EQ(registry_.Get("set_viz_mode")->parameters["properties"]["mode"]["enum"],
            Json::array({"pianoroll", "scope", "spectrum"}));
  EXPECT_EQ(registry_.Get("eval_pattern")->parameters["properties"]["code"]["description"],
            R"x(Strudel code to evaluate, e.g. 's("bd bd bd bd")' or 'stack(s("bd bd bd bd"), s("~ sn ~ sn"))')x");
}

TEST_F(StrudelToolsTest, OtherDawsAreAnsweredWithoutTouchingThem) {
  const std::vector<std::pair<std::string, std::string>> calls = {
      {"eval_pattern", R"j({"code":"s(\"bd\")"})j"},
      {"get_patterns", "{}"},
      {"modify_pattern", R"j({"pattern_id":"main","transform":".fast(2)"})j"},
      {"hush", "{}"},
      {"set_viz_mode", R"j({"mode":"scope"})j"},
  };
  for (const char* name : {"Ableton Live", "FL Studio", "REAPER", ""}) {
    session_.daw_name = name;
    std::vector<Row> rows;
    for (const auto& [tool, args] : calls)
      rows.push_back({tool, args, tool + " is only available in Strudel mode", true, {}});
    RunRows(rows);
  }
  // The name is matched without regard to case.
  session_.daw_name = "STRUDEL (web)";
  RunRows({{"hush", "{}", "All patterns silenced", false, {"StopPlayback"}}});
}

TEST_F(StrudelToolsTest, EvalPatternPlaysOrReportsTheAdaptersRefusal) {
  RunRows({{"eval_pattern",
            R"j({"code":"s(\"bd*4\")"})j",
            R"j(Pattern playing: s("bd*4"))j",
            false,
            {R"j(EvalPattern s("bd*4"))j"}}});
  daw().replies["EvalPattern"] = {{"status", "error"}, {"message", "no code provided"}};
  RunRows({
      {"eval_pattern", R"j({"code":""})j", "Strudel error: no code provided", true, {"EvalPattern "}},
      {"eval_pattern", R"j({"code":7})j", R"(Tool "eval_pattern": code must be a string, got the number 7)", true, {}},
      {"eval_pattern", R"j({"code":null})j", R"(Tool "eval_pattern": code must be a string, got null)", true, {}},
  });
  daw().replies["EvalPattern"] = {{"status", "error"}, {"message", 3}};
  RunRows({{"eval_pattern", R"j({"code":"x"})j", "Strudel error: ", true, {"EvalPattern x"}}});
  daw().replies["EvalPattern"] = {{"status", "ok"}, {"message", "fine"}};
  RunRows({{"eval_pattern", R"j({"code":"x"})j", "Pattern playing: x", false, {"EvalPattern x"}}});
  daw().failing = {"EvalPattern"};
  RunRows({{"eval_pattern", R"j({"code":"x"})j", "Strudel evaluation failed: link down", true, {"EvalPattern x"}}});
}

TEST_F(StrudelToolsTest, GetPatternsCountsEveryStoredPattern) {
  const Json two = Json::array(
      {{{"id", "main"}, {"index", 0.0}, {"code", "s(\"bd\")"}}, {{"id", "bass"}, {"index", 1.0}, {"code", "silence"}}});
  daw().replies["GetPatterns"] = two;
  RunRows({{"get_patterns", "{}", "2 pattern(s) active", false, {"GetPatterns"}, {{"patterns", two}}}});
  daw().replies["GetPatterns"] = Json::array();
  RunRows({{"get_patterns", "{}", "0 pattern(s) active", false, {"GetPatterns"}, {{"patterns", Json::array()}}}});
  daw().failing = {"GetPatterns"};
  RunRows({{"get_patterns", "{}", "Failed to get patterns: link down", true, {"GetPatterns"}}});
}

// A transform without its leading dot used to be appended as it was, leaving code that
// cannot evaluate (`s("bd")fast(2)`).
TEST_F(StrudelToolsTest, ModifyPatternAppendsAMethodChain) {
  daw().replies["ModifyPattern"] = {{"status", "ok"}, {"code", "s(\"bd\").fast(2)"}};
  RunRows({
      {"modify_pattern",
       R"j({"pattern_id":"main","transform":".fast(2)"})j",
       "Pattern 'main' modified",
       false,
       {"ModifyPattern main .fast(2)"},
       {{"code", "s(\"bd\").fast(2)"}}},
      {"modify_pattern",
       R"j({"pattern_id":"main","transform":"fast(2)"})j",
       "Pattern 'main' modified",
       false,
       {"ModifyPattern main .fast(2)"},
       {{"code", "s(\"bd\").fast(2)"}}},
      {"modify_pattern",
       R"j({"pattern_id":"main","transform":"  .rev()"})j",
       "Pattern 'main' modified",
       false,
       {"ModifyPattern main   .rev()"},
       {{"code", "s(\"bd\").fast(2)"}}},
      {"modify_pattern",
       R"j({"pattern_id":"main","transform":""})j",
       "Pattern 'main' modified",
       false,
       {"ModifyPattern main "},
       {{"code", "s(\"bd\").fast(2)"}}},
  });
  daw().replies["ModifyPattern"] = {{"status", "ok"}};
  RunRows({{"modify_pattern",
            R"j({"pattern_id":"main","transform":".rev()"})j",
            "Pattern 'main' modified",
            false,
            {"ModifyPattern main .rev()"},
            {{"code", ""}}}});
  daw().replies["ModifyPattern"] = {{"status", "error"}, {"message", "unknown pattern: drums"}};
  RunRows({{"modify_pattern",
            R"j({"pattern_id":"drums","transform":".rev()"})j",
            "Failed: unknown pattern: drums",
            true,
            {"ModifyPattern drums .rev()"}}});
  daw().failing = {"ModifyPattern"};
  RunRows({{"modify_pattern",
            R"j({"pattern_id":"main","transform":".rev()"})j",
            "Failed to modify pattern: link down",
            true,
            {"ModifyPattern main .rev()"}}});
}

TEST_F(StrudelToolsTest, HushAndVizMode) {
  const std::string invalid = "'. Use one of: pianoroll, scope, spectrum";
  RunRows({
      {"hush", "{}", "All patterns silenced", false, {"StopPlayback"}},
      {"set_viz_mode",
       R"j({"mode":"pianoroll"})j",
       "Visualization switched to pianoroll",
       false,
       {"SetVizMode pianoroll"}},
      {"set_viz_mode", R"j({"mode":"scope"})j", "Visualization switched to scope", false, {"SetVizMode scope"}},
      {"set_viz_mode",
       R"j({"mode":"spectrum"})j",
       "Visualization switched to spectrum",
       false,
       {"SetVizMode spectrum"}},
      {"set_viz_mode",
       R"j({"mode":"Scope"})j",
       R"(Tool "set_viz_mode": mode must be one of "pianoroll", "scope", "spectrum", got the string "Scope")",
       true,
       {}},
      {"set_viz_mode", R"j({"mode":null})j", R"(Tool "set_viz_mode": mode must be a string, got null)", true, {}},
      {"set_viz_mode", "{}", "Tool \"set_viz_mode\" missing required parameters: mode", true, {}},
  });
  daw().failing = {"StopPlayback", "SetVizMode"};
  RunRows({
      {"hush", "{}", "Failed to silence: link down", true, {"StopPlayback"}},
      {"set_viz_mode", R"j({"mode":"scope"})j", "Failed to set viz mode: link down", true, {"SetVizMode scope"}},
  });
}

}  // namespace
}  // namespace strudel_test
}  // namespace velarion::tools
