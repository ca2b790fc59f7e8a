// The step runner: builds what a lesson step asks for (its recipe, with one deterministic
// retry) and then has the model teach it, or hands the learner an explore task. It runs on
// a task of its own and reports only to the client that asked.
#include <chrono>

#include <fmt/format.h>

#include "common/log.h"
#include "ws/history.h"
#include "ws/lesson_messages.h"
#include "ws/recipe_batch.h"

namespace velarion::ws {
namespace {

// Every lesson step reads and writes this one conversation, so a step's teaching follows on from
// the messages of the steps before it.
constexpr const char* kDefault = "default";
// Bounds the exchange of tool calls and results in Teach. If the tenth reply still asks for tools,
// they are run and their results stored, but no further reply is requested.
constexpr int kMaxTeachingRounds = 10;

std::shared_ptr<providers::ContentBlock> TextBlock(const std::string& text) {
  return std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(text));
}

Json StepReady(const LessonContext& c, const std::string& lesson_id) {
  return {{"type", "lesson_step_ready"},
          {"lesson_id", lesson_id},
          {"step_number", c.step_number},
          {"total_steps", c.total_steps},
          {"step_name", c.instruction},
          {"explore", c.is_explore}};
}

// Called again before each model request, so a round sees the reply and tool results that the
// round before it stored.
std::vector<providers::Message> History(ChatHandler& chat) {
  auto history = chat.conversations()->GetMessages(kDefault);
  TruncateHistoricalToolResults(history, chat.conversations().get());
  return RepairOrphanedToolUse(history);
}

// Announces the step before the model speaks, the reverse of Teach. A missing provider or a failed
// reply still closes the chat with chat_end; a stopped run returns silently.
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

// The caller must already have stored the user message that this reply answers. Each round streams
// a reply, stores it, runs its tool calls and stores their results for the next round, until a
// reply asks for no tools.
void Teach(ChatHandler& chat, const ContextPtr& ctx, const std::shared_ptr<LessonContext>& context,
           const std::string& lesson_id, const SendFunc& send) {
  if (ctx->Done()) return;
  send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  if (auto provider = chat.provider()) {
    std::shared_ptr<Json> recipe;
    {
      // The pointer is copied under the chat's mutex because ExecuteStepAndTeach writes this field
      // under it. The copy also keeps the recipe alive while `calls` points into it after the lock
      // is released.
      std::lock_guard lock(chat.mutex());
      recipe = context->recipe;
    }
    const Json* calls = recipe ? Find(*recipe, "calls") : nullptr;
    bool has_calls = calls && calls->is_array() && !calls->empty();
    std::vector<providers::ToolSchema> no_tools;
    const std::vector<providers::ToolSchema>* offer = recipe ? &no_tools : nullptr;
    // Without a recipe the model's tool calls are run. With a recipe it is offered an empty tool
    // list, and if that recipe has calls, the loop ends after one reply.
    bool run_tools = !recipe || !has_calls;
    for (int round = 0; round < kMaxTeachingRounds; ++round) {
      if (ctx->Done()) return;
      auto reply = chat.StreamResponseWithRetryTools(ctx, provider, History(chat), send, kDefault, offer);
      if (!reply.ok()) {
        if (ctx->Done()) return;
        log::Error("Lesson teaching LLM error", {{"error", reply.error()}, {"round", round}});
        // A model failure only leaves the loop: the page still gets chat_end and the step's ready
        // message below.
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
        // Each call has 30 seconds of its own, but as a child of the step's context it also ends
        // when the step is stopped or runs out of time.
        auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
        auto outcome = executor->CallTool(call_ctx, use->tool_name, args);
        cancel();
        // A failed call becomes an ordinary result, so the model reads the error in the next round
        // and the page shows it.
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
  // The first failure may fall back to content. The retry passes false, so an empty answer there
  // means there is no newer message to report.
  if (content_too) {
    if (const Json* c = Find(r.result, "content"); c && c->is_string()) return c->get<std::string>();
  }
  return "";
}

}  // namespace

void ExecuteStepAndTeach(Server& server, const ContextPtr& parent, std::shared_ptr<LessonContext> context,
                         const std::string& lesson_id, const SendFunc& send) {
  auto chat = server.chat();
  if (!chat || !context) return;
  // One limit of 300 seconds covers both recipe runs and the teaching after them.
  auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(300));
  auto hook = std::make_shared<CancelFunc>(cancel);
  server.SetCancelChat(hook);
  // Runs on every return path below. It clears this run's own hook and then cancels the context,
  // so an early return needs no cleanup of its own.
  struct Release {
    Server& s;
    std::shared_ptr<CancelFunc> hook;
    CancelFunc cancel;
    ~Release() {
      s.ClearCancelChat(hook);
      cancel();
    }
  } release{server, hook, cancel};

  if (context->is_explore) return RunExplore(*chat, ctx, *context, lesson_id, send);

  std::shared_ptr<Json> recipe;
  {
    std::lock_guard lock(chat->mutex());
    recipe = context->recipe;
  }
  const Json* calls = recipe ? Find(*recipe, "calls") : nullptr;
  // With no calls to run, the model demonstrates the step itself through tool calls in Teach.
  if (!calls || !calls->is_array() || calls->empty()) {
    chat->conversations()->AddMessage(kDefault, "user",
                                      {TextBlock("Teach this lesson step. Demonstrate the concept using the DAW tools.")});
    return Teach(*chat, ctx, context, lesson_id, send);
  }

  auto results = ExecuteBatch(*chat, ctx, *recipe, send);
  if (ctx->Done()) return;
  // One failed result is enough to run the whole recipe again, including the calls that succeeded.
  if (const BatchResult* failed = FirstFailure(results)) {
    std::string error = FailureText(*failed, true);
    log::Warn("Batch recipe failed, attempting deterministic retry",
              {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
    {
      std::lock_guard lock(chat->mutex());
      if (chat->LessonContextLocked() == context) context->recipe = recipe;
    }
    if (ctx->Done()) return;
    results = ExecuteBatch(*chat, ctx, *recipe, send);
    if (ctx->Done()) return;
    if (const BatchResult* again = FirstFailure(results)) {
      // If the retry gives no message, the first run's text stays: "port closed" followed by an
      // empty message still reports "port closed".
      if (std::string text = FailureText(*again, false); !text.empty()) error = text;
      log::Warn("Deterministic retry also failed, attempting AI recovery",
                {{"lesson", lesson_id}, {"step", context->step_number}, {"error", error}});
      // Model-driven repair of the project is not part of this engine yet: the learner is
      // told and can retry the step.
      if (ctx->Done()) return;
      send({{"type", "lesson_recipe_error"},
            {"lesson_id", lesson_id},
            {"step_number", context->step_number},
            {"message", error},
            {"can_retry", true}});
      // The context keeps its recipe and no teaching starts, so another run with this context
      // executes the recipe again.
      return;
    }
    log::Info("Deterministic retry succeeded", {{"lesson", lesson_id}, {"step", context->step_number}});
  }
  // After a successful retry this describes the second run only, since its results replaced the
  // first's.
  std::string summary = FormatBatchSummary(results);
  {
    std::lock_guard lock(chat->mutex());
    // A newer step's context is not this run's to write.
    if (chat->LessonContextLocked() == context) {
      context->batch_summary = summary;
      // Teach reads this field afresh, so it then takes its no-recipe path. A later run with the
      // same context skips the batch as well.
      context->recipe.reset();
    }
  }
  if (ctx->Done()) return;
  chat->conversations()->AddMessage(
      kDefault, "user",
      {TextBlock(fmt::format("[BATCH EXECUTION COMPLETE]\nThe following tools were executed for this lesson step:\n{}"
                             "\nExplain what was done and teach the underlying concept. Do not call these tools "
                             "again.",
                             summary))});
  Teach(*chat, ctx, context, lesson_id, send);
}

}  // namespace velarion::ws
