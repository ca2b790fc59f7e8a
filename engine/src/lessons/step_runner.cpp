// The step runner: builds what a lesson step asks for (its recipe, with one deterministic
// retry and then model repair) and then has the model teach it, or hands the learner an explore task. It runs on
// a task of its own and reports only to the client that asked.
#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "chat/history.h"
#include "common/log.h"
#include "common/text.h"
#include "education/daw_terms.h"
#include "lessons/lessons.h"
#include "lessons/recipe_batch.h"
#include "lessons/recovery.h"

namespace velarion::lessons {
namespace {

// A lesson task's context, cancelled after `timeout`, by the user's stop (it holds the host's
// one cancel slot while it lives) or when the task ends.
class CancelSlot {
 public:
  CancelSlot(Host& host, const ContextPtr& parent, std::chrono::seconds timeout) : host_(host) {
    auto [ctx, cancel] = Context::WithTimeout(parent, timeout);
    ctx_ = ctx;
    cancel_ = cancel;
    hook_ = std::make_shared<CancelFunc>(cancel);
    host_.SetCancel(hook_);
  }
  ~CancelSlot() {
    host_.ClearCancel(hook_);
    cancel_();
  }
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;

  const ContextPtr& context() const { return ctx_; }

 private:
  Host& host_;
  ContextPtr ctx_;
  CancelFunc cancel_;
  std::shared_ptr<CancelFunc> hook_;
};

constexpr const char* kDefault = "default";
constexpr int kMaxTeachingRounds = 10;

std::shared_ptr<providers::ContentBlock> TextBlock(const std::string& text) {
  return std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(text));
}

std::vector<providers::Message> History(ChatHandler& chat) {
  auto history = chat.conversations()->GetMessages(kDefault);
  TruncateHistoricalToolResults(history, chat.conversations().get());
  return chat::RepairOrphanedToolUse(history);
}

void RunExplore(ChatHandler& chat, const ContextPtr& ctx, const LessonContext& context, const std::string& lesson_id,
                const SendFunc& send) {
  if (ctx->Done()) return;
  send(StepReady(context, lesson_id));
  chat.conversations()->AddMessage(
      kDefault, "user", {TextBlock("Present the creative prompt for this explore step and let me try things out.")});
  if (ctx->Done()) return;
  send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  if (auto provider = chat.provider()) {
    auto reply = chat.StreamResponseWithRetryTools(ctx, provider, History(chat), send, kDefault, nullptr);
    if (!reply.ok()) {
      if (ctx->Done()) return;
      log::Error("Explore step LLM error", {{"error", reply.error()}});
    } else {
      // The learner acts in an explore step: tool calls of the reply are not run.
      chat.conversations()->AddMessage(kDefault, "assistant", reply->content);
    }
  }
  if (!ctx->Done()) send({{"type", "chat_end"}, {"conversation_id", kDefault}});
}

void Teach(ChatHandler& chat, const ContextPtr& ctx, const std::shared_ptr<LessonContext>& context,
           const std::string& lesson_id, const SendFunc& send) {
  if (ctx->Done()) return;
  send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  if (auto provider = chat.provider()) {
    std::shared_ptr<Json> recipe;
    chat.WithLessonContext(context, [&](LessonContext& c) { recipe = c.recipe; });
    const Json* calls = recipe ? Find(*recipe, "calls") : nullptr;
    bool has_calls = calls && calls->is_array() && !calls->empty();
    std::vector<providers::ToolSchema> no_tools;
    const std::vector<providers::ToolSchema>* offer = recipe ? &no_tools : nullptr;
    bool run_tools = !recipe || !has_calls;
    for (int round = 0; round < kMaxTeachingRounds; ++round) {
      if (ctx->Done()) return;
      auto reply = chat.StreamResponseWithRetryTools(ctx, provider, History(chat), send, kDefault, offer);
      if (!reply.ok()) {
        if (ctx->Done()) {
          log::Info("Lesson teaching turn stopped", {{"lesson", lesson_id}, {"round", round}});
          return;
        }
        log::Error("Lesson teaching LLM error", {{"error", reply.error()}, {"round", round}});
        break;
      }
      chat.conversations()->AddMessage(kDefault, "assistant", reply->content);
      std::vector<std::shared_ptr<providers::ContentBlock>> uses;
      for (const auto& b : reply->content) {
        if (b->type == "tool_use") uses.push_back(b);
      }
      if (!run_tools || uses.empty()) break;
      std::vector<std::shared_ptr<providers::ContentBlock>> results;
      auto executor = chat.tool_executor();
      for (const auto& use : uses) {
        if (ctx->Done()) return;
        if (!executor) break;
        Json args = use->tool_input.is_object() ? use->tool_input : Json::object();
        auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
        auto outcome = executor->CallTool(call_ctx, use->tool_name, args);
        cancel();
        Json result = outcome.ok() ? *outcome : Json{{"status", "error"}, {"message", outcome.error().text()}};
        send({{"type", "tool_result"}, {"tool", use->tool_name}, {"tool_use_id", use->tool_id}, {"result", result}});
        results.push_back(std::make_shared<providers::ContentBlock>(
            providers::ContentBlock::ToolResult(use->tool_id, WriteJson(result), false)));
      }
      if (!results.empty()) chat.conversations()->AddMessage(kDefault, "user", results);
    }
  }
  if (ctx->Done()) return;
  send({{"type", "chat_end"}, {"conversation_id", kDefault}});
  send(StepReady(*context, lesson_id));
}

// The failure text of a run: the first failed result's message, else its content.
std::string FailureText(const BatchResult& r, bool content_too) {
  const Json* m = Find(r.result, "message");
  if (m && m->is_string() && !m->get<std::string>().empty()) return m->get<std::string>();
  if (content_too) {
    if (const Json* c = Find(r.result, "content"); c && c->is_string()) return c->get<std::string>();
  }
  return "";
}

}  // namespace

Json StepReady(const LessonContext& c, const std::string& lesson_id) {
  return {{"type", "lesson_step_ready"},  {"lesson_id", lesson_id},     {"step_number", c.step_number},
          {"total_steps", c.total_steps}, {"step_name", c.instruction}, {"explore", c.is_explore}};
}

void ExecuteStepAndTeach(Host& host, const ContextPtr& parent, std::shared_ptr<LessonContext> context,
                         const std::string& lesson_id, const SendFunc& send) {
  auto chat = host.chat();
  if (!chat || !context) return;
  CancelSlot slot(host, parent, std::chrono::seconds(300));
  const ContextPtr& ctx = slot.context();
  // A step whose lesson was left, started again or moved on before this task began is not
  // run: its cancel came before the task could put its own in the slot.
  if (chat->GetLessonContext() != context) return;

  if (context->is_explore) return RunExplore(*chat, ctx, *context, lesson_id, send);

  std::shared_ptr<Json> recipe;
  chat->WithLessonContext(context, [&](LessonContext& c) { recipe = c.recipe; });
  const Json* calls = recipe ? Find(*recipe, "calls") : nullptr;
  if (!calls || !calls->is_array() || calls->empty()) {
    chat->conversations()->AddMessage(
        kDefault, "user", {TextBlock("Teach this lesson step. Demonstrate the concept using the DAW tools.")});
    return Teach(*chat, ctx, context, lesson_id, send);
  }

  auto results = ExecuteBatch(*chat, ctx, *recipe, send);
  if (ctx->Done()) return;
  if (const BatchResult* failed = FirstFailure(results)) {
    std::string error = FailureText(*failed, true);
    log::Warn("Batch recipe failed, attempting deterministic retry",
              {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
    chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) { c.recipe = recipe; });
    if (ctx->Done()) return;
    results = ExecuteBatch(*chat, ctx, *recipe, send);
    if (ctx->Done()) return;
    if (const BatchResult* again = FirstFailure(results)) {
      if (std::string text = FailureText(*again, false); !text.empty()) error = text;
      log::Warn("Deterministic retry also failed, attempting AI recovery",
                {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
      std::optional<education::Lesson> lesson;
      if (auto edu = host.edu()) lesson = edu->GetLesson(lesson_id);
      if (lesson && AttemptRecovery(*chat, ctx, *lesson, lesson_id, context, send, results)) {
        if (ctx->Done()) return;
        send({{"type", "chat_end"}, {"conversation_id", kDefault}});
        send(StepReady(*context, lesson_id));
        return;
      }
      // The refusal names the step it came from, as the catch-up's does.
      const int64_t n = context->step_number;
      if (lesson && n >= 1 && n <= static_cast<int64_t>(lesson->steps.size())) {
        if (const std::string& name = lesson->steps[static_cast<size_t>(n - 1)].name; !name.empty()) {
          error = "step " + Quote(name) + ": " + error;
        }
      }
      // Sent even when the run was stopped meanwhile: the learner can retry the step.
      send({{"type", "lesson_recipe_error"},
            {"lesson_id", lesson_id},
            {"step_number", context->step_number},
            {"message", error},
            {"can_retry", true}});
      return;
    }
    log::Info("Deterministic retry succeeded", {{"lesson", lesson_id}, {"step", context->step_number}});
  }
  std::string summary = FormatBatchSummary(results);
  // A newer step's context is not this run's to write.
  chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) {
    c.batch_summary = summary;
    c.recipe.reset();
  });
  if (ctx->Done()) return;
  chat->conversations()->AddMessage(
      kDefault, "user",
      {TextBlock(fmt::format("[BATCH EXECUTION COMPLETE]\nThe following tools were executed for this lesson step:\n{}"
                             "\nExplain what was done and teach the underlying concept. Do not call these tools "
                             "again.",
                             summary))});
  Teach(*chat, ctx, context, lesson_id, send);
}

namespace {

bool Replayable(const education::Step& step) { return step.recipe && !step.recipe->calls.empty(); }

// The accumulated variables, or an error when a replayed recipe failed or the run ended.
Result<RecipeVars> CatchUpPriorSteps(ChatHandler& chat, const ContextPtr& ctx, const education::Lesson& lesson,
                                     int64_t target_step, const SendFunc& send) {
  RecipeVars vars;
  if (target_step <= 1) return vars;
  int64_t count = 0;
  for (int64_t n = 1; n < target_step && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    if (Replayable(lesson.steps[static_cast<size_t>(n - 1)])) ++count;
  }
  if (count == 0) return vars;
  log::Info("Lesson catch-up starting",
            {{"lesson", lesson.id}, {"target_step", target_step}, {"steps_to_replay", count}});
  send({{"type", "lesson_catchup_start"}, {"lesson_id", lesson.id}, {"total_steps", count}});
  SendFunc quiet = [&send](const Json& m) {
    std::string type = GetString(m, "type");
    if (type != "tool_use_start" && type != "tool_result") send(m);
  };
  int64_t replayed = 0;
  for (int64_t n = 1; n < target_step && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    if (ctx->Done()) return *ctx->Err();
    const education::Step& step = lesson.steps[static_cast<size_t>(n - 1)];
    if (!Replayable(step)) {
      log::Info("Catch-up: skipping step without recipe", {{"step", n}, {"name", step.name}});
      continue;
    }
    ++replayed;
    send({{"type", "lesson_catchup_progress"},
          {"lesson_id", lesson.id},
          {"step", replayed},
          {"total_steps", count},
          {"step_name", step.name}});
    auto replay = std::make_shared<LessonContext>();
    replay->lesson_id = lesson.id;
    replay->step_number = n;
    replay->recipe_vars = vars;
    chat.SetLessonContext(replay);
    auto results = ExecuteBatch(chat, ctx, step.recipe->ToJson(), quiet);
    if (ctx->Done()) return *ctx->Err();
    if (const BatchResult* failed = FirstFailure(results)) {
      std::string message = FailureReason(failed->result);
      log::Error("Catch-up step failed",
                 {{"step", n}, {"name", step.name}, {"tool", failed->tool}, {"error", message}});
      send({{"type", "lesson_catchup_end"},
            {"lesson_id", lesson.id},
            {"success", false},
            {"error", fmt::format("Step {} failed: {}", Quote(step.name), message)}});
      return Errorf("catch-up failed at step {} ({}): {}", n, step.name, message);
    }
    chat.WithLessonContext(replay, [&](LessonContext& c) {
      for (const auto& [k, v] : c.recipe_vars) vars[k] = v;
    });
    std::vector<std::string> names;
    for (const auto& [k, v] : vars) names.push_back(k);
    log::Info("Catch-up step complete", {{"step", n}, {"name", step.name}, {"vars", DisplayValue(Json(names))}});
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : vars) names.push_back(k);
  log::Info("Lesson catch-up complete",
            {{"lesson", lesson.id}, {"steps_replayed", replayed}, {"vars", DisplayValue(Json(names))}});
  send({{"type", "lesson_catchup_end"}, {"lesson_id", lesson.id}, {"success", true}});
  return vars;
}

}  // namespace

void CatchUpAndTeach(Host& host, const ContextPtr& parent, const education::Lesson& lesson, int64_t target_step,
                     std::shared_ptr<LessonContext> context, const std::string& lesson_id, const SendFunc& send) {
  auto chat = host.chat();
  if (!chat || !context) return;
  CancelSlot slot(host, parent, std::chrono::seconds(600));
  const ContextPtr& ctx = slot.context();
  if (chat->GetLessonContext() != context) return;

  auto vars = CatchUpPriorSteps(*chat, ctx, lesson, target_step, send);
  if (!vars.ok()) {
    if (!ctx->Done()) log::Error("Catch-up failed", {{"lesson", lesson.id}, {"error", vars.error()}});
    return;
  }
  chat->WithLessonContext(context, [&](LessonContext& c) { c.recipe_vars = *vars; });
  chat->SetLessonContext(context);
  if (ctx->Done()) return;
  if (target_step >= 1 && target_step <= static_cast<int64_t>(lesson.steps.size())) {
    const std::string& hint = lesson.steps[static_cast<size_t>(target_step - 1)].view_hint;
    if (auto executor = chat->tool_executor(); executor && !hint.empty()) {
      auto [view_ctx, view_cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
      (void)executor->CallTool(view_ctx, "ensure_view", {{"view", education::ViewHintForDAW(hint, chat->daw_name())}});
      view_cancel();
    }
  }
  ExecuteStepAndTeach(host, ctx, chat->GetLessonContext(), lesson_id, send);
}

}  // namespace velarion::lessons
