/*
 * Drives the lesson hooks directly, with a real chat handler but a recording tool executor in
 * place of a DAW. A test feeds in a tool result or a lesson context, then checks four places where
 * effects can show: the installed context, the conversation's lesson binding, the messages sent to
 * the interface and the tool calls made. The fixture's state lasts through a test, so those that
 * look at one stage of a lesson clear the earlier messages first.
 */
#include "lessons/hooks.h"

#include <gtest/gtest.h>

namespace velarion::lessons {
namespace {

// Records tool calls and answers each from a function.
class FakeExecutor : public session::ToolExecutor {
 public:
  std::vector<std::pair<std::string, Json>> calls;
  // Replaceable per test. This default reports success but carries no data.
  std::function<Result<Json>(const std::string&, const Json&)> answer = [](const std::string&, const Json&) {
    return Result<Json>(Json{{"status", "ok"}});
  };
  Result<Json> CallTool(const ContextPtr&, const std::string& name, const Json& args) override {
    calls.emplace_back(name, args);
    return answer(name, args);
  }
};

// Member initialisers run before the constructor body, so `executor` already exists when the
// handler receives it. The fixture keeps its own pointer to read the recorded calls afterwards.
class LessonHooksTest : public ::testing::Test {
 protected:
  LessonHooksTest() : chat(std::make_shared<ConversationStore>()) { chat.SetToolExecutor(executor); }
  // The returned function captures the fixture by pointer and must not outlive it.
  SendFunc Sender() {
    return [this](const Json& m) { sent.push_back(m); };
  }
  void Hook(const std::string& tool, const Json& result, bool& flag) {
    HandleLessonHooks(chat, result, Sender(), "default", flag, tool);
  }

  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  ChatHandler chat;
  std::vector<Json> sent;
};

// Mixes in values the context builder has to sort out: a step total held as a floating-point
// number, and a 3 among the tool names.
const Json kStart = {{"lesson_id", "first_beat_fl"},
                     {"lesson_title", "Your First Beat"},
                     {"step_number", 1},
                     {"total_steps", 2.0},
                     {"step_name", "Tempo"},
                     {"step_instruction", "Set it"},
                     {"tool_suggestions", {"set_tempo", 3, "play"}},
                     {"step_names", {"Tempo", "Play"}},
                     {"listen_prompt", "Hear"},
                     {"view_hint", "session"},
                     {"execution_mode", "batch"},
                     {"recipe", {{"calls", Json::array()}, {"explanation_text", "x"}}}};

TEST_F(LessonHooksTest, StartLessonBindsInstallsAndAnnounces) {
  chat.set_persisted_knowledge_module("old reference");
  bool flag = false;
  Hook("start_lesson", {{"status", "ok"}, {"data", kStart}}, flag);
  // Only next_step raises the flag; starting a lesson is not an advance.
  EXPECT_FALSE(flag);
  EXPECT_EQ(chat.conversations()->GetActiveLesson("default"), "first_beat_fl");
  // A new lesson drops the reference text left over from before.
  EXPECT_EQ(chat.persisted_knowledge_module(), "");
  auto c = chat.GetLessonContext();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->step_number, 1);
  EXPECT_EQ(c->total_steps, 2);
  // The non-string 3 is dropped, and the names around it keep their order.
  EXPECT_EQ(c->tool_suggestions, (std::vector<std::string>{"set_tempo", "play"}));
  EXPECT_EQ(c->listen_prompts, std::vector<std::string>{"Hear"});
  EXPECT_EQ(c->execution_mode, "batch");
  ASSERT_TRUE(c->recipe);
  EXPECT_FALSE(c->is_explore);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (Json{{"type", "lesson_started"},
                           {"lesson_id", "first_beat_fl"},
                           {"lesson_title", "Your First Beat"},
                           {"total_steps", 2.0},
                           {"step_names", {"Tempo", "Play"}}}));
}

// Three ways to have nothing usable: an error status despite full data, no data at all, and data
// that is a string instead of a map. The flag still rises for each, since it records that
// next_step was called, not that it worked.
TEST_F(LessonHooksTest, FailedOrDataLessResultsChangeNothingButTheFlag) {
  const std::vector<Json> results = {
      {{"status", "error"}, {"data", kStart}}, {{"status", "ok"}}, {{"status", "ok"}, {"data", "text"}}};
  for (const auto& r : results) {
    bool flag = false;
    Hook("start_lesson", r, flag);
    Hook("next_step", r, flag);
    EXPECT_TRUE(flag);
    Hook("get_tracks", r, flag);
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(chat.GetLessonContext());
  EXPECT_EQ(chat.conversations()->GetActiveLesson("default"), "");
}

TEST_F(LessonHooksTest, NextStepMovesOnKeepingRecipeVariables) {
  bool flag = false;
  Hook("start_lesson", {{"status", "ok"}, {"data", kStart}}, flag);
  // Written into the installed context itself. The next step's data holds no variables, so the 2
  // can reach the new context only by being carried over.
  chat.GetLessonContext()->recipe_vars["drum_track_index"] = 2;
  sent.clear();
  Json next = {{"lesson_id", "first_beat_fl"},
               {"step_number", 2},
               {"total_steps", 2},
               {"done", false},
               {"step_name", "Play"},
               {"explore", {{"creative_prompt", "Go"}, {"hints", {"a", "b"}}}},
               {"listen_prompt", ""},
               {"skills_earned", Json::array()}};
  Hook("next_step", {{"status", "ok"}, {"data", next}}, flag);
  EXPECT_TRUE(flag);
  auto c = chat.GetLessonContext();
  EXPECT_EQ(c->recipe_vars.at("drum_track_index"), 2);
  EXPECT_TRUE(c->is_explore);
  EXPECT_EQ(c->explore_hints, "a\nb");
  // The title is not carried over like the variables: this result has none, so it ends up empty.
  EXPECT_EQ(c->lesson_title, "");
  EXPECT_EQ(sent.at(0), (Json{{"type", "lesson_step"},
                              {"lesson_id", "first_beat_fl"},
                              {"step_number", 2},
                              {"total_steps", 2},
                              {"step_name", "Play"},
                              {"explore", next["explore"]}}));
  // Without an explore block the message still has the key, set to false, so the interface can
  // read it either way.
  next.erase("explore");
  Hook("next_step", {{"status", "ok"}, {"data", next}}, flag);
  EXPECT_EQ(sent.at(1)["explore"], false);
  EXPECT_EQ(chat.conversations()->GetActiveLesson("default"), "first_beat_fl");
}

// Finishing removes the context and the binding, but first its knowledge text moves to the
// persisted slot, where later chat can still use it. Starting a lesson empties that slot.
TEST_F(LessonHooksTest, DoneEndsTheLessonAndKeepsItsReference) {
  bool flag = false;
  Hook("start_lesson", {{"status", "ok"}, {"data", kStart}}, flag);
  chat.GetLessonContext()->knowledge_module = "# Rhythm";
  sent.clear();
  Json done = {{"lesson_id", "first_beat_fl"},
               {"step_number", 0},
               {"done", true},
               {"skills_earned", {{{"id", "drum_basics"}, {"name", "Drum Programming"}}}}};
  Hook("next_step", {{"status", "ok"}, {"data", done}}, flag);
  EXPECT_FALSE(chat.GetLessonContext());
  EXPECT_EQ(chat.conversations()->GetActiveLesson("default"), "");
  EXPECT_EQ(chat.persisted_knowledge_module(), "# Rhythm");
  Json complete = {
      {"type", "lesson_complete"}, {"lesson_id", "first_beat_fl"}, {"skills_earned", done["skills_earned"]}};
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], complete);
}

TEST_F(LessonHooksTest, ViewHintGoesToEnsureView) {
  // Of these three calls only this one reaches the executor: the second names an unrelated tool,
  // and the third has an empty hint.
  ApplyViewHint(chat, {{"status", "error"}, {"data", kStart}}, "start_lesson");
  ApplyViewHint(chat, {{"status", "ok"}, {"data", kStart}}, "get_tracks");
  ApplyViewHint(chat, {{"status", "ok"}, {"data", {{"view_hint", ""}}}}, "next_step");
  ASSERT_EQ(executor->calls.size(), 1u);  // the status is not looked at
  EXPECT_EQ(executor->calls[0], (std::pair<std::string, Json>{"ensure_view", {{"view", "session"}}}));
}

// The first row meets every condition: step 2 of 2, not explore, bound, not yet advanced. Each
// later row breaks exactly one of them, so a failure points to the check that was lost.
TEST_F(LessonHooksTest, AutoCompleteOnlyOnABoundFinalTeachingStep) {
  struct Case {
    int64_t step, total;
    bool explore, bound, flag;
    bool calls;
  };
  const std::vector<Case> cases = {
      {2, 2, false, true, false, true},   {1, 2, false, true, false, false}, {2, 2, true, true, false, false},
      {2, 2, false, false, false, false}, {2, 2, false, true, true, false},
  };
  // Answers as a finished lesson would, so the hook has a completion to announce.
  executor->answer = [](const std::string&, const Json& args) {
    return Result<Json>(
        Json{{"status", "ok"},
             {"data", {{"lesson_id", args["lesson_id"]}, {"done", true}, {"skills_earned", Json::array()}}}});
  };
  for (const auto& c : cases) {
    executor->calls.clear();
    sent.clear();
    auto ctx = std::make_shared<LessonContext>();
    ctx->step_number = c.step;
    ctx->total_steps = c.total;
    ctx->is_explore = c.explore;
    // Installed afresh for each row, because the completing row removes it.
    chat.SetLessonContext(ctx);
    chat.conversations()->SetLesson("default", c.bound ? "first_beat" : "");
    AutoCompleteFinalStep(chat, Context::Background(), Sender(), "default", c.flag);
    if (!c.calls) {
      EXPECT_TRUE(executor->calls.empty()) << c.step << c.explore << c.bound << c.flag;
      continue;
    }
    ASSERT_EQ(executor->calls.size(), 1u);
    // The context built above has no lesson id, so the one sent here comes from the conversation's
    // binding.
    EXPECT_EQ(executor->calls[0].second,
              (Json{{"lesson_id", "first_beat"}, {"step_recap", "Auto-completed by system after final step."}}));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "lesson_complete");
    EXPECT_FALSE(chat.GetLessonContext());
  }
}

}  // namespace
}  // namespace velarion::lessons
