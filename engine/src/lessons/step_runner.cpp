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
#include "lessons/build_record.h"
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

RecipeVars VarsOf(ChatHandler& chat, const std::shared_ptr<LessonContext>& context) {
  RecipeVars vars;
  chat.WithLessonContext(context, [&](LessonContext& c) { vars = c.recipe_vars; });
  return vars;
}

// Notes in the lesson's build record that the step's recipe has run to its end.
void MarkBuilt(Host& host, const std::string& lesson_id, int64_t step, const Json& recipe, const RecipeVars& vars) {
  if (auto edu = host.edu()) RecordStepBuilt(edu->GetProgress(), lesson_id, host.DawName(), step, recipe, vars);
}

// The index of the recipe's last eval_pattern call and its code.
std::optional<std::pair<size_t, std::string>> LastEval(const Json& recipe) {
  const Json* calls = Find(recipe, "calls");
  if (!calls || !calls->is_array()) return std::nullopt;
  std::optional<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < calls->size(); ++i) {
    if (GetString((*calls)[i], "tool") != "eval_pattern") continue;
    const Json* args = Find((*calls)[i], "arguments");
    out = std::make_pair(i, args ? GetString(*args, "code") : std::string());
  }
  return out;
}

// True when a pattern of the read holds code to play.
bool HoldsAnyCode(const Json& v) {
  if (v.is_object()) {
    const std::string code = GetString(v, "code");
    if (!code.empty() && code != "silence") return true;
  }
  if (v.is_object() || v.is_array()) {
    for (const auto& e : v) {
      if (HoldsAnyCode(e)) return true;
    }
  }
  return false;
}

// On Strudel the DAW is the page, and what it holds is the code the engine keeps for it:
// true when a stored pattern holds any code (the step's, or the learner's own played since:
// the step's pattern never goes over it), or when the patterns cannot be read. Only an engine
// run that holds no pattern (a restart) has the step's pattern evaluated again, so the step's
// own code is not looked for.
bool PatternHeld(ChatHandler& chat, const ContextPtr& ctx, const std::string& /*step_code*/) {
  auto executor = chat.tool_executor();
  if (!executor) return true;
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
  auto read = executor->CallTool(call_ctx, "get_patterns", Json::object());
  cancel();
  if (!read.ok() || GetString(*read, "status") == "error") return true;
  return HoldsAnyCode(*read);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + Quote(names[i]);
  return out;
}

void SendRecipeError(const SendFunc& send, const std::string& lesson_id, int64_t step, const std::string& error) {
  send({{"type", "lesson_recipe_error"},
        {"lesson_id", lesson_id},
        {"step_number", step},
        {"message", error},
        {"can_retry", true}});
}

// A step an earlier run built: the DAW keeps what it made, and the learner may have changed
// it since, so nothing is made again but what the DAW no longer holds; then the step is
// taught as it stands.
void TeachBuiltStep(Host& host, ChatHandler& chat, const ContextPtr& ctx, const std::shared_ptr<LessonContext>& context,
                    const std::string& lesson_id, const Json& recipe, const BuildRecord& record, const PickUp* pickup,
                    const SendFunc& send) {
  const int64_t n = context->step_number;
  PickUp found;
  if (!pickup) {
    Holding held = CheckHeld(chat.tool_executor().get(), ctx, record);
    // A value whose track is gone is dropped: a call that uses it and is not made again
    // here is refused as unset rather than writing into whatever track took its place.
    chat.WithLessonContextIfInstalled(context, [&](LessonContext& c) {
      for (const auto& [k, v] : held.vars) c.recipe_vars[k] = v;
      for (const auto& gone : held.missing) c.recipe_vars.erase(gone);
    });
    found.redo = held.missing;
    found.missing_names = held.missing_names;
    if (auto eval = LastEval(recipe); eval && !PatternHeld(chat, ctx, eval->second)) {
      found.eval_again = std::make_pair(n, eval->first);
    }
    pickup = &found;
  }
  std::set<std::string> redo = pickup->redo;
  std::optional<size_t> also;
  if (pickup->eval_again && pickup->eval_again->first == n) also = pickup->eval_again->second;
  Json again = RebuildCalls(recipe, redo, also);
  std::string made;
  if (!again.is_null()) {
    log::Info("Lesson step built before: making again only what the DAW lost",
              {{"lesson", lesson_id}, {"step", n}, {"calls", Find(again, "calls")->size()}});
    auto results = ExecuteBatch(chat, ctx, again, send);
    if (ctx->Done()) return;
    if (const BatchResult* failed = FirstFailure(results)) {
      return SendRecipeError(send, lesson_id, n, FailureReason(failed->result));
    }
    MarkBuilt(host, lesson_id, n, recipe, VarsOf(chat, context));
    made = FormatBatchSummary(results);
  } else {
    log::Info("Lesson step built before: nothing made again", {{"lesson", lesson_id}, {"step", n}});
  }
  chat.WithLessonContextIfInstalled(context, [&](LessonContext& c) {
    c.batch_summary = made;
    c.recipe.reset();
  });
  if (ctx->Done()) return;
  std::string text =
      "[STEP ALREADY BUILT]\nThis step's changes were made in the DAW when the learner first reached it, and the "
      "DAW still holds them (the learner may have changed them since; leave them as they are). Nothing was made "
      "again.";
  if (!made.empty()) {
    text = fmt::format(
        "[STEP ALREADY BUILT]\nThis step's changes were made in the DAW when the learner first reached it. The DAW "
        "no longer held {}, so only that was made again:\n{}\nTell the learner what was made again.",
        pickup->missing_names.empty() ? std::string("the step's pattern") : JoinNames(pickup->missing_names), made);
  }
  text +=
      "\nRecap what this step set up and teach the underlying concept. Do not build it again: the learner can press "
      "Retry to have the step made once more.";
  chat.conversations()->AddMessage(kDefault, "user", {TextBlock(text)});
  Teach(chat, ctx, context, lesson_id, send);
}

}  // namespace

Json StepReady(const LessonContext& c, const std::string& lesson_id) {
  return {{"type", "lesson_step_ready"},  {"lesson_id", lesson_id},     {"step_number", c.step_number},
          {"total_steps", c.total_steps}, {"step_name", c.instruction}, {"explore", c.is_explore}};
}

void ExecuteStepAndTeach(Host& host, const ContextPtr& parent, std::shared_ptr<LessonContext> context,
                         const std::string& lesson_id, const SendFunc& send, bool rebuild, const PickUp* pickup) {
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

  if (auto edu = host.edu(); edu && !rebuild) {
    BuildRecord record = LoadBuildRecord(edu->GetProgress(), lesson_id, host.DawName());
    if (record.built.count(context->step_number)) {
      return TeachBuiltStep(host, *chat, ctx, context, lesson_id, *recipe, record, pickup, send);
    }
  }

  auto results = ExecuteBatch(*chat, ctx, *recipe, send);
  if (ctx->Done()) return;
  if (const BatchResult* failed = FirstFailure(results)) {
    std::string error = FailureText(*failed, true);
    log::Warn("Batch recipe failed, attempting deterministic retry",
              {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
    chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) { c.recipe = recipe; });
    if (ctx->Done()) return;
    // Only the calls that failed are tried again: the others made their changes already, and
    // running them again would make a second track or clip.
    std::vector<size_t> failed_at;
    Json retry = *recipe;
    retry["calls"] = Json::array();
    const Json& all = *Find(*recipe, "calls");
    for (size_t i = 0; i < results.size() && i < all.size(); ++i) {
      if (GetString(results[i].result, "status") != "error") continue;
      failed_at.push_back(i);
      retry["calls"].push_back(all[i]);
    }
    auto retried = ExecuteBatch(*chat, ctx, retry, send);
    for (size_t k = 0; k < retried.size() && k < failed_at.size(); ++k) results[failed_at[k]] = std::move(retried[k]);
    if (ctx->Done()) return;
    if (const BatchResult* again = FirstFailure(results)) {
      if (std::string text = FailureText(*again, false); !text.empty()) error = text;
      log::Warn("Deterministic retry also failed, attempting AI recovery",
                {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
      std::optional<education::Lesson> lesson;
      if (auto edu = host.edu()) lesson = edu->GetLesson(lesson_id);
      if (lesson && AttemptRecovery(*chat, ctx, *lesson, lesson_id, context, send, results)) {
        MarkBuilt(host, lesson_id, context->step_number, *recipe, VarsOf(*chat, context));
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
      return SendRecipeError(send, lesson_id, context->step_number, error);
    }
    log::Info("Deterministic retry succeeded", {{"lesson", lesson_id}, {"step", context->step_number}});
  }
  MarkBuilt(host, lesson_id, context->step_number, *recipe, VarsOf(*chat, context));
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

// One step of a catch-up: the recipe to run (all of it for a step never built here, the
// calls that make again what the DAW lost for one built before).
struct CatchUpStep {
  int64_t n;
  Json recipe;
  bool whole;
};

// The accumulated variables, or an error when a replayed recipe failed or the run ended.
Result<RecipeVars> CatchUpPriorSteps(Host& host, ChatHandler& chat, const ContextPtr& ctx,
                                     const education::Lesson& lesson, int64_t target_step, const BuildRecord& record,
                                     PickUp& pickup, RecipeVars vars, const SendFunc& send) {
  if (target_step <= 1) return vars;
  std::vector<CatchUpStep> plan;
  for (int64_t n = 1; n < target_step && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    const education::Step& step = lesson.steps[static_cast<size_t>(n - 1)];
    if (!Replayable(step)) continue;
    Json recipe = step.recipe->ToJson();
    if (!record.built.count(n)) {
      // Never built on this DAW (an earlier version kept no record, or the step was jumped
      // over): replayed whole, and what it stores is new to the steps after it.
      for (const auto& call : *Find(recipe, "calls")) {
        if (std::string store = GetString(call, "store_result"); !store.empty()) pickup.redo.insert(store);
      }
      plan.push_back({n, std::move(recipe), true});
      continue;
    }
    std::optional<size_t> also;
    if (pickup.eval_again && pickup.eval_again->first == n) also = pickup.eval_again->second;
    if (Json again = RebuildCalls(recipe, pickup.redo, also); !again.is_null()) plan.push_back({n, again, false});
  }
  if (plan.empty()) return vars;
  const auto count = static_cast<int64_t>(plan.size());
  log::Info("Lesson catch-up starting",
            {{"lesson", lesson.id}, {"target_step", target_step}, {"steps_to_replay", count}});
  send({{"type", "lesson_catchup_start"}, {"lesson_id", lesson.id}, {"total_steps", count}});
  SendFunc quiet = [&send](const Json& m) {
    std::string type = GetString(m, "type");
    if (type != "tool_use_start" && type != "tool_result") send(m);
  };
  int64_t replayed = 0;
  for (const auto& item : plan) {
    if (ctx->Done()) return *ctx->Err();
    const education::Step& step = lesson.steps[static_cast<size_t>(item.n - 1)];
    ++replayed;
    send({{"type", "lesson_catchup_progress"},
          {"lesson_id", lesson.id},
          {"step", replayed},
          {"total_steps", count},
          {"step_name", step.name}});
    auto replay = std::make_shared<LessonContext>();
    replay->lesson_id = lesson.id;
    replay->step_number = item.n;
    replay->recipe_vars = vars;
    chat.SetLessonContext(replay);
    auto results = ExecuteBatch(chat, ctx, item.recipe, quiet);
    if (ctx->Done()) return *ctx->Err();
    if (const BatchResult* failed = FirstFailure(results)) {
      std::string message = FailureReason(failed->result);
      log::Error("Catch-up step failed",
                 {{"step", item.n}, {"name", step.name}, {"tool", failed->tool}, {"error", message}});
      send({{"type", "lesson_catchup_end"},
            {"lesson_id", lesson.id},
            {"success", false},
            {"error", fmt::format("Step {} failed: {}", Quote(step.name), message)}});
      return Errorf("catch-up failed at step {} ({}): {}", item.n, step.name, message);
    }
    chat.WithLessonContext(replay, [&](LessonContext& c) {
      for (const auto& [k, v] : c.recipe_vars) vars[k] = v;
    });
    MarkBuilt(host, lesson.id, item.n, step.recipe->ToJson(), vars);
    log::Info("Catch-up step complete", {{"step", item.n}, {"name", step.name}, {"whole", item.whole}});
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : vars) names.push_back(k);
  log::Info("Lesson catch-up complete",
            {{"lesson", lesson.id}, {"steps_replayed", replayed}, {"vars", DisplayValue(Json(names))}});
  send({{"type", "lesson_catchup_end"}, {"lesson_id", lesson.id}, {"success", true}});
  return vars;
}

// The newest eval_pattern of the steps up to `target_step`: the step and call.
std::optional<std::pair<int64_t, size_t>> NewestEval(const education::Lesson& lesson, int64_t target_step,
                                                     std::string& code) {
  std::optional<std::pair<int64_t, size_t>> out;
  for (int64_t n = 1; n <= target_step && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    const education::Step& step = lesson.steps[static_cast<size_t>(n - 1)];
    if (!Replayable(step)) continue;
    if (auto eval = LastEval(step.recipe->ToJson())) {
      out = std::make_pair(n, eval->first);
      code = eval->second;
    }
  }
  return out;
}

}  // namespace

void CatchUpAndTeach(Host& host, const ContextPtr& parent, const education::Lesson& lesson, int64_t target_step,
                     std::shared_ptr<LessonContext> context, const std::string& lesson_id, const SendFunc& send,
                     bool rebuild) {
  auto chat = host.chat();
  if (!chat || !context) return;
  CancelSlot slot(host, parent, std::chrono::seconds(600));
  const ContextPtr& ctx = slot.context();
  if (chat->GetLessonContext() != context) return;

  BuildRecord record;
  if (auto edu = host.edu()) record = LoadBuildRecord(edu->GetProgress(), lesson.id, host.DawName());
  PickUp pickup;
  RecipeVars vars = record.vars;
  if (!record.built.empty()) {
    Holding held = CheckHeld(chat->tool_executor().get(), ctx, record);
    vars = held.vars;
    pickup.redo = held.missing;
    pickup.missing_names = held.missing_names;
    std::string code;
    if (auto eval = NewestEval(lesson, target_step, code); eval && record.built.count(eval->first)) {
      if (!PatternHeld(*chat, ctx, code)) pickup.eval_again = eval;
    }
    if (!held.missing_names.empty()) {
      log::Info("Lesson picked up again: the DAW no longer holds some of its tracks",
                {{"lesson", lesson.id}, {"tracks", JoinNames(held.missing_names)}});
    }
  }
  auto caught_up = CatchUpPriorSteps(host, *chat, ctx, lesson, target_step, record, pickup, vars, send);
  if (!caught_up.ok()) {
    if (!ctx->Done()) log::Error("Catch-up failed", {{"lesson", lesson.id}, {"error", caught_up.error()}});
    return;
  }
  chat->WithLessonContext(context, [&](LessonContext& c) { c.recipe_vars = *caught_up; });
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
  ExecuteStepAndTeach(host, ctx, chat->GetLessonContext(), lesson_id, send, rebuild, &pickup);
}

}  // namespace velarion::lessons
