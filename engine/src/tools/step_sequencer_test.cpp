// The step sequencer tools against an in-memory channel rack: the grid text, the order of
// a batch's reads and writes, and how loosely typed arguments are read.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tools/registry.h"
#include "tools/testing/fake_session.h"
#include "tools/testing/unused_commander.h"

namespace velarion::tools {
namespace step_sequencer_test {
namespace {

// Step rows by (channel, pattern). Operations named in `failing` fail with "link down";
// SetStep also fails for the steps in `failing_steps`. Every call is logged.
class FakeRack : public testing::UnusedCommander {
 public:
  // Looked up with operator[], so a key no test has filled becomes an empty row. Reading it gives
  // no steps, and switching a step in it succeeds without changing anything.
  std::map<std::pair<int64_t, int64_t>, std::vector<bool>> rows;
  // Holds method names such as "GetStepGrid". A name listed here makes each call of that method
  // fail until the set is changed.
  std::set<std::string> failing;
  std::set<int64_t> failing_steps;
  std::set<int64_t> unanswered_steps;  // SetStep's reply never came
  bool has_step_sequencer = true;
  // Tests compare this log as a whole, which checks the order of the calls and also that nothing
  // else was sent.
  std::vector<std::string> calls;
  Json last_params;

  Result<std::vector<bool>> GetStepGrid(Ctx, int64_t channel, int64_t pattern) override {
    // Logged before the failure check, here and in the other methods, so a refused call still
    // shows up as an attempt.
    calls.push_back("read " + std::to_string(channel) + "/" + std::to_string(pattern));
    if (failing.contains("GetStepGrid")) return Error("link down");
    return rows[{channel, pattern}];
  }
  Status SetStep(Ctx, int64_t channel, int64_t pattern, int64_t step, bool on) override {
    // The entry gives the direction and the step but not the channel or pattern. Tests that care
    // about those look at `rows`.
    calls.push_back((on ? "on " : "off ") + std::to_string(step));
    // Applies to switching on and off alike, and returns before the row is touched, so a refused
    // step keeps its state.
    if (failing.contains("SetStep") || failing_steps.contains(step)) return Error("link down");
    if (unanswered_steps.contains(step)) {
      // The wording matters: the code under test tells an unknown outcome from a refusal by the
      // error text alone. The row is left as it was.
      return Error("outcome of \"set_grid_bit\" unknown: no reply; check the DAW before repeating it");
    }
    auto& row = rows[{channel, pattern}];
    // A step outside the row is accepted and ignored, so the fake never grows a row.
    if (step >= 0 && static_cast<size_t>(step) < row.size()) row[static_cast<size_t>(step)] = on;
    return Status::Ok();
  }
  Status SetStepParams(Ctx, int64_t channel, int64_t pattern, int64_t step, const Json& params) override {
    calls.push_back("params " + std::to_string(channel) + "/" + std::to_string(pattern) + " " + std::to_string(step));
    // Stored before the failure check, so it shows what was sent even when the call then fails.
    last_params = params;
    if (failing.contains("SetStepParams")) return Error("link down");
    return Status::Ok();
  }
  // Answers for this one capability only. Any other name is reported as missing.
  bool HasCapability(const std::string& name) const override {
    return name == "has_step_sequencer" && has_step_sequencer;
  }

 private:
  Error Unused() override {
    // Leaves a trace in the log, so a call that ends up here breaks an exact comparison of `calls`
    // even if the handler swallows the error.
    calls.push_back("unexpected");
    return Error("not used here");
  }
};

using FakeSession = testing::FakeSession<FakeRack, false>;

// A row of `length` steps with `on` switched on.
std::vector<bool> Row(size_t length, std::initializer_list<size_t> on) {
  // Each index in `on` must be below `length`, because the write is not range checked. Row(3, {})
  // gives three steps, all off.
  std::vector<bool> row(length, false);
  for (size_t i : on) row[i] = true;
  return row;
}

// GoogleTest builds a new fixture for each test, so the registry, rows, log and failure settings
// start fresh every time. Within one test they carry over, which is why the tests clear `calls`
// between steps.
class StepSequencerTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterStepSequencerTools(registry_); }

  ToolResult Call(const std::string& tool, const Json& args) {
    // Goes through the registry and not straight to a handler, so the capability and schema checks
    // are tested as well. A refusal counts as a successful Execute whose ToolResult has is_error
    // set. An error of the Result itself fails the test.
    auto result = registry_.Execute(Context::Background(), session_, tool, args);
    EXPECT_TRUE(result.ok()) << tool << ": " << (result.ok() ? "" : result.error().text());
    return result.ok() ? *result : ToolResult::Fail("no result");
  }
  FakeRack& rack() { return *session_.daw; }

  Registry registry_;
  FakeSession session_{"FL Studio"};
};

TEST_F(StepSequencerTest, RefusedWhereTheDawHasNoStepSequencer) {
  rack().has_step_sequencer = false;
  // Each call has valid arguments, so the missing capability is the only thing left to refuse it
  // for.
  const std::vector<std::pair<const char*, Json>> calls = {
      {"get_step_grid", {{"channel", 0}}},
      {"set_steps_batch", {{"channel", 0}, {"steps", Json::array({0})}}},
      {"set_step", {{"channel", 0}, {"step", 0}, {"value", 1}}},
      {"set_step_params", {{"channel", 0}, {"step", 0}, {"velocity", 90}}},
  };
  for (const auto& [tool, args] : calls) {
    ToolResult result = Call(tool, args);
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.content, "Tool \"" + std::string(tool) +
                                  "\" requires capability \"has_step_sequencer\" which is not available on the "
                                  "connected DAW.");
    EXPECT_EQ(registry_.Get(tool)->category, "composition");
  }
  // The refusal has to happen before any handler sends something, and an empty log after all four
  // calls proves it.
  EXPECT_TRUE(rack().calls.empty());
}

TEST_F(StepSequencerTest, GridTextMarksEveryBarAfterTheFirst) {
  struct Case {
    std::vector<bool> row;
    std::string grid;
  };
  // The rows of 17 and 48 steps place single steps right at the bar edges, where an error of one
  // would show. The short and the empty row check that no mark appears without a second bar.
  const std::vector<Case> cases = {
      {Row(16, {0, 4, 8, 12}), "x---x---x---x---"},
      {Row(32, {0, 4, 8, 12, 16, 20, 24, 28}), "x---x---x---x---|x---x---x---x---"},
      {Row(17, {16}), "----------------|x"},
      {Row(48, {15, 47}), "---------------x|----------------|---------------x"},
      {Row(3, {}), "---"},
      {{}, ""},
  };
  for (const auto& c : cases) {
    // The calls below leave out the pattern, so the row has to be stored under pattern 0 to be
    // found.
    rack().rows[{2, 0}] = c.row;
    ToolResult result = Call("get_step_grid", {{"channel", 2}});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.content, "Channel 2 grid: " + c.grid);
    EXPECT_EQ(result.data, (Json{{"channel", 2}, {"pattern", 0}, {"grid", c.grid}, {"steps", c.row}}));
  }
  rack().calls.clear();
  // A number with a zero fraction passes as an integer, so 1.0 reads channel 1, while 1.8 below is
  // refused and never reaches the rack.
  Call("get_step_grid", {{"channel", 1.0}, {"pattern", 3}});
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"read 1/3"}));
  rack().calls.clear();
  EXPECT_EQ(Call("get_step_grid", {{"channel", 1.8}}).content,
            R"(Tool "get_step_grid": channel must be an integer, got the number 1.8)");
  EXPECT_TRUE(rack().calls.empty());
  rack().failing = {"GetStepGrid"};
  EXPECT_EQ(Call("get_step_grid", {{"channel", 1}}).content, "Failed to read step grid: link down");
}

TEST_F(StepSequencerTest, BatchClearsSetsInOrderAndReadsBack) {
  struct Case {
    Json args;
    std::vector<std::string> calls;
    std::string content;
    Json steps_set;
  };
  // Each case starts with steps 2 and 6 on. Without clearing they stay, so setting 0, 4 and 12
  // gives "x-x-x-x-----x---". With clear_first and an empty list, only the two steps that are on
  // are switched off. The repeated 3 is sent and counted twice.
  const std::vector<Case> cases = {
      {{{"steps", Json::array({0, 4.0, 12})}},
       {"on 0", "on 4", "on 12", "read 1/0"},
       "Set 3 steps on channel 1: x-x-x-x-----x---",
       {0, 4, 12}},
      {{{"steps", Json::array()}, {"clear_first", true}},
       {"read 1/0", "off 2", "off 6", "read 1/0"},
       "Set 0 steps on channel 1: ----------------",
       Json::array()},
      {{{"steps", Json::array({3, 3})}, {"clear_first", false}},
       {"on 3", "on 3", "read 1/0"},
       "Set 2 steps on channel 1: --xx--x---------",
       {3, 3}},
  };
  for (const auto& c : cases) {
    // Reset for each case, since the calls change the row and the expected grids assume only 2 and
    // 6 are on.
    rack().rows[{1, 0}] = Row(16, {2, 6});
    rack().calls.clear();
    Json args = c.args;
    args["channel"] = 1;
    ToolResult result = Call("set_steps_batch", args);
    EXPECT_FALSE(result.is_error) << result.content;
    EXPECT_EQ(rack().calls, c.calls) << args.dump();
    EXPECT_EQ(result.content, c.content) << args.dump();
    EXPECT_EQ(result.data["steps_set"], c.steps_set) << args.dump();
    EXPECT_EQ(result.data["pattern"], 0);
    // Takes what follows the first ": " in the text, so the grid shown to the user and the one in
    // the data cannot drift apart.
    EXPECT_EQ(result.data["grid"], result.content.substr(result.content.find(": ") + 2));
  }
  // Steps of the wrong type are refused whole, before the rack hears anything.
  const std::vector<std::pair<Json, std::string>> refused = {
      {{{"steps", Json::array({0, 4.7, "8", 12})}}, "steps[1] must be an integer, got the number 4.7"},
      {{{"steps", Json::array({3, true})}}, "steps[1] must be an integer, got the boolean true"},
      {{{"steps", Json::array({3})}, {"clear_first", "true"}},
       R"(clear_first must be true or false, got the string "true")"},
      {{{"steps", "0,4"}}, R"(steps must be an array, got the string "0,4")"},
      {{{"steps", Json::array({-1})}}, "steps[0] must be at least 0, got the number -1"},
  };
  for (const auto& [given, why] : refused) {
    rack().calls.clear();
    Json args = given;
    args["channel"] = 1;
    // The first list has two bad members, 4.7 and "8", and the expected message names only the
    // first of them.
    ToolResult result = Call("set_steps_batch", args);
    EXPECT_TRUE(result.is_error) << args.dump();
    EXPECT_EQ(result.content, R"(Tool "set_steps_batch": )" + why);
    EXPECT_TRUE(rack().calls.empty()) << args.dump();
  }
}

// A refused switch stops the batch: the steps it cleared go back on, and the answer names
// what went in and what was not attempted. A clearing refused, or a row that cannot be read
// before clearing, is a failure, never "Set N steps".
TEST_F(StepSequencerTest, BatchFailuresPutTheClearedStepsBackAndSaySo) {
  // Step 1 is cleared, step 0 goes in and step 8 is refused. Step 12 is then never sent, and step
  // 1 goes back on. The row ends with 0 and 1 on: steps already set stay set, as only the clearing
  // is undone.
  rack().rows[{0, 2}] = Row(16, {1});
  rack().failing_steps = {8};
  rack().failing = {};
  ToolResult stopped = Call(
      "set_steps_batch", {{"channel", 0}, {"pattern", 2}, {"steps", Json::array({0, 8, 12})}, {"clear_first", true}});
  EXPECT_TRUE(stopped.is_error);
  EXPECT_EQ(stopped.content,
            "Failed to set step 8: link down; went in before it: step 1 cleared, step 0 set; not attempted: setting "
            "step 12. The cleared step 1 went back on");
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"read 0/2", "off 1", "on 0", "on 8", "on 1"}));
  // The extra parentheses are needed because the preprocessor would otherwise take the comma
  // inside the braces as the end of a macro argument.
  EXPECT_EQ((rack().rows[{0, 2}]), Row(16, {0, 1}));

  rack().calls.clear();
  // Now the refusal comes while clearing. Step 1 is off, 5 is refused and 9 is never tried, so
  // putting 1 back restores the row exactly as it was.
  rack().failing_steps = {5};
  rack().rows[{0, 2}] = Row(16, {1, 5, 9});
  ToolResult clearing =
      Call("set_steps_batch", {{"channel", 0}, {"pattern", 2}, {"steps", Json::array({0})}, {"clear_first", true}});
  EXPECT_TRUE(clearing.is_error);
  EXPECT_EQ(clearing.content,
            "Failed to clear step 5: link down; went in before it: step 1 cleared; not attempted: clearing step 9, "
            "setting step 0. The cleared step 1 went back on");
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"read 0/2", "off 1", "off 5", "on 1"}));
  EXPECT_EQ((rack().rows[{0, 2}]), Row(16, {1, 5, 9}));

  rack().calls.clear();
  rack().failing_steps.clear();
  // Fails the read that comes before clearing. The single entry in the log shows that no switch
  // follows it.
  rack().failing = {"GetStepGrid"};
  ToolResult unread = Call("set_steps_batch", {{"channel", 0}, {"steps", Json::array({4})}, {"clear_first", true}});
  EXPECT_TRUE(unread.is_error);
  EXPECT_EQ(unread.content, "Failed to read the step row before clearing it: link down; nothing was changed");
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"read 0/0"}));
}

// A clearing switch whose reply never came may have gone in: nothing more is sent, and the
// answer names the steps cleared before it and those not attempted.
TEST_F(StepSequencerTest, BatchStopsAtAClearingOfUnknownOutcome) {
  rack().rows[{0, 2}] = Row(16, {1, 5, 9});
  // Step 5 is the second one to be cleared, so step 1 is already off when the reply goes missing.
  // A refusal at this point would switch 1 back on. Here the log must end at "off 5".
  rack().unanswered_steps = {5};
  ToolResult stopped =
      Call("set_steps_batch", {{"channel", 0}, {"pattern", 2}, {"steps", Json::array({0, 8})}, {"clear_first", true}});
  EXPECT_TRUE(stopped.is_error);
  // Compared with the refusal case, the text opens with "Tried to" and has no closing sentence
  // about steps going back on.
  EXPECT_EQ(stopped.content,
            "Tried to clear step 5: outcome of \"set_grid_bit\" unknown: no reply; check the DAW before repeating it; "
            "went in before it: step 1 cleared; not attempted: clearing step 9, setting steps 0, 8");
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"read 0/2", "off 1", "off 5"}));
}

TEST_F(StepSequencerTest, BatchRefusesAnEndlessListBeforeTouchingTheDaw) {
  Json steps = Json::array();
  // One entry over the limit of 1024. The indices stay between 0 and 15, so the length is the only
  // reason to refuse.
  for (int i = 0; i < 1025; ++i) steps.push_back(i % 16);
  ToolResult result = Call("set_steps_batch", {{"channel", 0}, {"steps", steps}});
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.content, "Too many steps: 1025 (at most 1024 per call); nothing was set");
  EXPECT_TRUE(rack().calls.empty());
}

TEST_F(StepSequencerTest, SetStepTurnsOnForAnyNonZeroNumber) {
  struct Case {
    Json value;
    std::string call;
    std::string content;
  };
  // An empty `call` means the rack must not hear anything. Zero and the positive numbers reach the
  // handler, while -1, 0.9, "1" and true are stopped by the schema check, so the boolean is not
  // taken as "on".
  const std::vector<Case> cases = {
      {1, "on 5", "Step 5 on channel 3 set to ON"},
      {2, "on 5", "Step 5 on channel 3 set to ON"},
      {0, "off 5", "Step 5 on channel 3 set to OFF"},
      {-1, "", R"(Tool "set_step": value must be at least 0, got the number -1)"},
      {0.9, "", R"(Tool "set_step": value must be an integer, got the number 0.9)"},
      {"1", "", R"(Tool "set_step": value must be an integer, got the string "1")"},
      {true, "", R"(Tool "set_step": value must be an integer, got the boolean true)"},
  };
  for (const auto& c : cases) {
    rack().calls.clear();
    // No row exists for channel 3, pattern 1, so this checks the log and the answer, not a changed
    // row.
    ToolResult result = Call("set_step", {{"channel", 3}, {"step", 5}, {"value", c.value}, {"pattern", 1}});
    EXPECT_EQ(result.content, c.content) << c.value.dump();
    EXPECT_EQ(rack().calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.value.dump();
  }
  rack().failing = {"SetStep"};
  EXPECT_EQ(Call("set_step", {{"channel", 3}, {"step", 5}, {"value", 1}}).content, "Failed to set step: link down");
}

TEST_F(StepSequencerTest, StepParamsSendOnlyUsableValues) {
  struct Case {
    Json args;
    Json params;  // null: nothing sent
    std::string content;
  };
  const std::string none = "No parameters specified. Set at least velocity or pan.";
  // A null velocity counts as not given, while a pan of 0 is sent. Values of the wrong type or out
  // of range refuse the call, and a call with neither parameter gets the handler's own message.
  const std::vector<Case> cases = {
      {{{"velocity", 100}, {"pan", 64}}, {{"velocity", 100}, {"pan", 64}}, "Step 7 on channel 1: velocity=100, pan=64"},
      {{{"pan", 10.0}}, {{"pan", 10}}, "Step 7 on channel 1: pan=10"},
      {{{"velocity", nullptr}, {"pan", 0}}, {{"pan", 0}}, "Step 7 on channel 1: pan=0"},
      {{{"pan", 10.9}}, nullptr, R"(Tool "set_step_params": pan must be an integer, got the number 10.9)"},
      {{{"velocity", "loud"}},
       nullptr,
       R"(Tool "set_step_params": velocity must be an integer, got the string "loud")"},
      {{{"pan", -1}}, nullptr, R"(Tool "set_step_params": pan must be at least 0, got the number -1)"},
      {{{"velocity", 300}}, nullptr, R"(Tool "set_step_params": velocity must be at most 127, got the number 300)"},
      {{{"velocity", -5}}, nullptr, R"(Tool "set_step_params": velocity must be at least 0, got the number -5)"},
      {Json::object(), nullptr, none},
  };
  for (const auto& c : cases) {
    rack().calls.clear();
    // Cleared to null so that a case which sends nothing compares equal to its null `params`, and
    // a value left by the case before cannot pass for a new one.
    rack().last_params = nullptr;
    Json args = c.args;
    // Adds the required channel and step, so each case lists only the parameters it is about.
    args.update({{"channel", 1}, {"step", 7}});
    ToolResult result = Call("set_step_params", args);
    EXPECT_EQ(result.content, c.content) << args.dump();
    EXPECT_EQ(result.is_error, c.params.is_null()) << args.dump();
    EXPECT_EQ(rack().last_params, c.params) << args.dump();
    // The case with both velocity and pan expects one call too, so the two must travel together.
    EXPECT_EQ(rack().calls.size(), c.params.is_null() ? 0u : 1u) << args.dump();
  }
  rack().calls.clear();
  rack().failing = {"SetStepParams"};
  EXPECT_EQ(Call("set_step_params", {{"channel", 1}, {"step", 7}, {"pattern", 4}, {"pan", 1}}).content,
            "Failed to set step params: link down");
  // The failed call is still logged, which also shows that a given pattern is passed on and not
  // replaced by 0.
  EXPECT_EQ(rack().calls, (std::vector<std::string>{"params 1/4 7"}));
}

}  // namespace
}  // namespace step_sequencer_test
}  // namespace velarion::tools
