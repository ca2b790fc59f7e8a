/*
 * Lets the model finish a lesson step whose recipe failed. AttemptRecovery reads the DAW state,
 * builds a prompt from the failed calls, the saved variables and the prior steps, and then runs
 * rounds in which the model calls tools and is given their results. Results with status "ok"
 * refresh the recipe variables in the installed lesson context. Prompt, replies and tool results
 * are stored in one conversation, and each round rereads its history from there, so a message has
 * to be stored before the round that needs it. If the last reply still used tools, a closing round
 * without tools does the teaching.
 */
#include "lessons/recovery.h"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "chat/history.h"
#include "common/log.h"
#include "common/text.h"
#include "education/daw_terms.h"
#include "tools/tool_sets.h"

namespace velarion::lessons {
namespace {

constexpr const char* kDefault = "default";
// Limits the rounds that may call tools; the closing teaching round comes on top of these.
constexpr int kMaxRecoveryRounds = 10;
constexpr const char* kFinalTeaching =
    "All the setup is done. Now teach the student what was built and the underlying concept. Keep it concise and "
    "encouraging.";

std::shared_ptr<providers::ContentBlock> TextBlock(const std::string& text) {
  return std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(text));
}

// A failed call is packed the same way as a good one; the model learns of the failure from the
// status inside the JSON text.
std::shared_ptr<providers::ContentBlock> ResultBlock(const std::string& id, const Json& result) {
  return std::make_shared<providers::ContentBlock>(providers::ContentBlock::ToolResult(id, WriteJson(result), false));
}

std::vector<providers::Message> History(ChatHandler& chat) {
  auto history = chat.conversations()->GetMessages(kDefault);
  TruncateHistoricalToolResults(history, chat.conversations().get());
  return chat::RepairOrphanedToolUse(history);
}

// The npos check has to come first, because substr throws when its start lies past the end. For "
// ab " first is 2 and the last non-blank is 3, so the length is 3 - 2 + 1 = 2.
std::string TrimSpace(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool HasToolUse(const providers::Message& message) {
  for (const auto& b : message.content) {
    if (b->type == "tool_use") return true;
  }
  return false;
}

// The model ended on tool work rather than teaching: one more round, without tools, so the
// learner is taught what was built.
void FinalTeachingRound(ChatHandler& chat, const ContextPtr& ctx, const std::shared_ptr<providers::Provider>& provider,
                        const SendFunc& send) {
  if (ctx->Done()) return;
  auto history = chat.conversations()->GetMessages(kDefault);
  // Walks back to the newest assistant message, passing over the tool results stored after it as
  // user messages. If that message has no tool call the model has already ended in plain text, and
  // a second lesson would repeat it.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->role != "assistant") continue;
    if (!HasToolUse(*it)) return;
    break;
  }
  log::Info("Recovery: running final teaching round (all prior rounds used tools)");
  // Stored before History is read below, otherwise the model would not see this request.
  chat.conversations()->AddMessage(kDefault, "user", {TextBlock(kFinalTeaching)});
  send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  std::vector<providers::ToolSchema> no_tools;
  auto reply = chat.StreamResponseWithRetryTools(ctx, provider, History(chat), send, kDefault, &no_tools);
  // A failed reply is dropped without a report to the caller, so the recovery still counts as
  // complete.
  if (reply.ok()) chat.conversations()->AddMessage(kDefault, "assistant", reply->content);
}

// The lines of the recovery prompt that name what the DAW holds and what may be rebuilt,
// in the DAW's own terms: FL Studio's link can set steps and notes in the channels the
// learner has but never add a channel, a pattern or a plug-in, and Strudel holds patterns.
struct RecoveryTerms {
  const char* changed;   // what may have changed since earlier steps
  const char* missing;   // what became of the prior steps' work
  const char* compare;   // task 2
  const char* recreate;  // task 3
};

// The name is compared whole, without regard to case; every name other than these two, an empty
// one included, gets the track wording. The task texts carry their own numbers 2 and 3, because
// BuildRecoveryPrompt sets them between its tasks 1 and 4.
RecoveryTerms TermsFor(const std::string& daw_name) {
  const std::string daw = AsciiLower(daw_name);
  if (daw == "fl studio") {
    return {"a channel may have been deleted, moved or renamed, or its steps changed.",
            "Steps or notes they set that are missing now must be set again. FL Studio cannot add channels,\n"
            "patterns or plug-ins through these tools: a channel that is missing must be added by the learner.",
            "2. Identify what changed by comparing the saved variables to the actual channel list.",
            "3. Set again any missing steps or notes from prior steps in the channels that hold them; if a channel\n"
            "   is missing or renamed, ask the learner to add it or to say which channel holds that sound."};
  }
  if (daw == "strudel") {
    return {"a pattern may have been removed or replaced.",
            "Any patterns they played that are missing now must be played again.",
            "2. Identify what changed by comparing the saved variables to the patterns listed.",
            "3. Play again any missing patterns from prior steps."};
  }
  return {"a track may have been deleted, moved or modified.",
          "Any tracks, clips or notes they made that are missing now must be recreated.",
          "2. Identify what changed by comparing the saved variables to the actual track list.",
          "3. Recreate any missing tracks, devices, clips or MIDI notes from prior steps."};
}

}  // namespace

// Lists which tool and which result path fill each recipe variable, for steps 1 up to and
// including step_number. The current step counts, so that the model's own calls can fill the
// variables its recipe would have stored. A step number beyond the lesson stops at the last step,
// and one below 1 gives an empty list.
std::vector<RecipeVarDefinition> RecipeVarDefinitions(const education::Lesson& lesson, int64_t step_number) {
  std::vector<RecipeVarDefinition> out;
  for (int64_t n = 1; n <= step_number && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    const auto& step = lesson.steps[static_cast<size_t>(n - 1)];
    if (!step.recipe) continue;
    for (const auto& call : step.recipe->calls) {
      // Both parts are needed: without a name there is nothing to write to, and without a path
      // nothing to read from the result.
      if (!call.store_result.empty() && !call.extract_field.empty()) {
        out.push_back({call.store_result, call.tool, call.extract_field});
      }
    }
  }
  return out;
}

// Describes only the steps before step_number, unlike RecipeVarDefinitions: for step 3 it lists
// steps 1 and 2. For step 1 the text is empty, and BuildRecoveryPrompt then leaves out the whole
// section.
std::string BuildPriorStepsSummary(const education::Lesson& lesson, int64_t step_number) {
  std::string out;
  for (int64_t n = 1; n < step_number && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    const auto& step = lesson.steps[static_cast<size_t>(n - 1)];
    out += fmt::format("Step {} ({}):\n", n, step.name);
    if (step.recipe && !step.recipe->calls.empty()) {
      for (const auto& call : step.recipe->calls) {
        out += fmt::format("  - {}({})\n", call.tool, WriteJson(call.arguments));
        if (!call.store_result.empty()) {
          // The variable is written with its "$", the same form the prompt uses under its saved
          // variables, so the model can match the two lists.
          out += fmt::format("    \u2192 stored ${} from {}\n", call.store_result, call.extract_field);
        }
      }
    } else {
      out += "  (AI-driven step)\n";
    }
  }
  return out;
}

std::string BuildRecoveryPrompt(const LessonContext& context, const std::vector<BatchResult>& failed,
                                const std::string& daw_state, const std::string& prior_steps,
                                const std::string& daw_name) {
  const RecoveryTerms terms = TermsFor(daw_name);
  std::string out =
      "[LESSON RECOVERY MODE]\n"
      "The recipe for this step failed because the DAW state has changed since earlier steps:\n";
  out += std::string(terms.changed) + "\n\n";
  out += "## What Failed\n";
  for (const auto& r : failed) {
    if (GetString(r.result, "status") != "error") {
      out += fmt::format("- {}({}): ok\n", r.tool, CompactArgs(r.arguments));
    } else {
      out += fmt::format("- {}({}): {}\n", r.tool, CompactArgs(r.arguments), FailureReason(r.result));
    }
  }
  out += "\n## Current DAW State\n```json\n" + daw_state + "\n```\n\n";
  // The section is left out together with its heading when no variables are stored, as is the
  // prior steps section below, so the prompt has no empty headings.
  if (!context.recipe_vars.empty()) {
    out += "## Saved Variables (may be stale)\n";
    out += "Earlier steps set these values; they may reference tracks that were deleted or moved.\n";
    for (const auto& [name, value] : context.recipe_vars) out += fmt::format("- ${} = {}\n", name, WriteJson(value));
    out += "\n";
  }
  if (!prior_steps.empty()) {
    out += "## What Prior Steps Built\n";
    out += "These are the tool calls of prior steps that established the session state.\n";
    out += std::string(terms.missing) + "\n\n";
    out += prior_steps + "\n";
  }
  out += "## Your Task\n";
  out += "1. Read the current DAW state (use get_tracks if needed).\n";
  out += std::string(terms.compare) + "\n";
  out += std::string(terms.recreate) + "\n";
  // Trimmed so that blank lines around the instruction do not tear the numbered list apart.
  out += "4. Once the state is restored, complete this step's goal:\n   " + TrimSpace(context.instruction) + "\n";
  out += "5. After completing the step, teach the underlying concept.\n\n";
  out += "IMPORTANT: Do NOT mention 'recovery', 'fixing', or 'errors' to the student.\n";
  out += "Present this as a normal teaching step. If you recreated something, explain what\n";
  out += "you set up and why, as if you were teaching it for the first time.\n";
  return out;
}

// Writes the values found in one tool result to the variables that are defined from that tool. A
// path the result does not hold leaves the variable's earlier value in place. The caller passes
// only results with status "ok".
void UpdateRecipeVarsFromResult(ChatHandler& chat, const std::string& tool, const Json& result,
                                const std::vector<RecipeVarDefinition>& definitions) {
  for (const auto& def : definitions) {
    if (def.tool != tool) continue;
    auto value = ExtractField(result, def.path);
    if (!value) continue;
    // The write goes through the handler to the context installed at this moment, not to the one
    // AttemptRecovery was given. When it reports false, nothing is logged as updated.
    bool installed =
        chat.WithInstalledLessonContext([&](LessonContext& context) { context.recipe_vars[def.var] = *value; });
    if (!installed) continue;
    log::Info("Recovery: updated RecipeVar", {{"var", def.var}, {"value", WriteJson(*value)}, {"from_tool", tool}});
  }
}

std::vector<std::string> RecipeVarKeys(ChatHandler& chat) {
  std::vector<std::string> out;
  // The names are copied inside the callback, so the caller gets a list of its own and does not
  // hold on to the shared context.
  chat.WithInstalledLessonContext([&](LessonContext& context) {
    for (const auto& [name, value] : context.recipe_vars) out.push_back(name);
  });
  return out;
}

// Returns true once the model stops calling tools or the rounds run out, and false when the
// executor, the DAW state or the provider is missing, the model call fails or the run is
// cancelled. Messages stored and variables updated before a failure are kept. The start event goes
// out before any of these checks, so the client also sees it for a recovery that fails at once.
bool AttemptRecovery(ChatHandler& chat, const ContextPtr& ctx, const education::Lesson& lesson,
                     const std::string& lesson_id, const std::shared_ptr<LessonContext>& context, const SendFunc& send,
                     const std::vector<BatchResult>& failed) {
  const int64_t step_number = context->step_number;
  log::Info("Attempting AI-driven recovery after batch failure", {{"lesson", lesson_id}, {"step", step_number}});
  send({{"type", "lesson_recovery_start"}, {"lesson_id", lesson_id}, {"step_number", step_number}});
  auto fail = [&] {
    log::Warn("Recovery failed", {{"lesson", lesson_id}, {"step", step_number}});
    return false;
  };

  auto executor = chat.tool_executor();
  // Steps count from 1 while the vector counts from 0, so the range check has to come before the
  // index step_number - 1.
  if (executor && step_number >= 1 && step_number <= static_cast<int64_t>(lesson.steps.size())) {
    const std::string& hint = lesson.steps[static_cast<size_t>(step_number - 1)].view_hint;
    if (!hint.empty()) {
      log::Info("Recovery: applying view_hint", {{"view", hint}});
      // Best effort: the result is thrown away and the wait is limited to 5 seconds, so a view
      // that cannot be opened does not stop the recovery.
      auto [view_ctx, view_cancel] = Context::WithTimeout(ctx, std::chrono::seconds(5));
      (void)executor->CallTool(view_ctx, "ensure_view", {{"view", education::ViewHintForDAW(hint, chat.daw_name())}});
      view_cancel();
    }
  }
  if (!executor) return fail();

  std::string daw_state;
  {
    auto [call_ctx, call_cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto tracks = executor->CallTool(call_ctx, "get_tracks", Json::object());
    call_cancel();
    if (!tracks.ok()) {
      log::Error("Recovery: failed to read DAW state", {{"error", tracks.error()}});
      return fail();
    }
    // A disconnected DAW answers with status "error"; the model is shown that as it is.
    daw_state = WriteJson(*tracks);
  }

  // Read once, so that the prompt's wording and the tool list below are chosen for the same DAW
  // even if the handler's name changes during the run.
  const std::string daw = chat.daw_name();
  std::string prompt =
      BuildRecoveryPrompt(*context, failed, daw_state, BuildPriorStepsSummary(lesson, step_number), daw);
  // Taken from the lesson and not from the context, so clearing the context's recipe below does
  // not affect it.
  const auto definitions = RecipeVarDefinitions(lesson, step_number);
  // From here on the step is the model's: a later chat message must not replay the recipe.
  chat.WithInstalledLessonContext([](LessonContext& current) { current.recipe.reset(); });
  // Has to be stored before the first round, which takes its whole input from this conversation.
  chat.conversations()->AddMessage(kDefault, "user", {TextBlock(prompt)});

  auto provider = chat.provider();
  if (!provider) return false;
  std::vector<providers::ToolSchema> tools;
  // The DAW's full list, not only the step's suggestions: recovery may need any tool it
  // carries out, and none it always refuses.
  if (auto source = chat.tool_source()) tools = source(daw);
  // Without a tool source the list is still empty here, and the model is offered no tools.
  std::erase_if(tools, [&](const providers::ToolSchema& t) { return !tools::ToolWorksOn(t.name, daw); });

  send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  // Lives across all rounds, so a call made in round 0 is also refused when it comes back in round
  // 5.
  std::set<std::string> seen;
  for (int round = 0; round < kMaxRecoveryRounds; ++round) {
    if (ctx->Done()) return fail();
    auto history = History(chat);
    log::Info(
        "Recovery round",
        {{"round", round}, {"provider", provider->Name()}, {"messages", history.size()}, {"tools", tools.size()}});
    auto reply = chat.StreamResponseWithRetryTools(ctx, provider, history, send, kDefault, &tools);
    if (!reply.ok()) {
      log::Error("Recovery LLM error", {{"error", reply.error()}});
      return fail();
    }
    // Stored before any tool runs, because the results added later refer to the tool call ids in
    // this message.
    chat.conversations()->AddMessage(kDefault, "assistant", reply->content);
    std::vector<std::shared_ptr<providers::ContentBlock>> uses;
    for (const auto& b : reply->content) {
      if (b->type == "tool_use") uses.push_back(b);
    }
    // A reply without tool calls ends the recovery; FinalTeachingRound then finds this message and
    // returns without another round.
    if (uses.empty()) break;

    std::vector<std::shared_ptr<providers::ContentBlock>> answers;
    bool cancelled = false;
    for (const auto& use : uses) {
      // After a cancel the remaining calls are still answered, since a tool call without a result
      // would leave the conversation broken for the next request. With three calls and a cancel
      // during the second, the second keeps its real result and the third gets "cancelled".
      if (!cancelled && ctx->Done()) cancelled = true;
      if (cancelled) {
        answers.push_back(ResultBlock(use->tool_id, {{"status", "error"}, {"message", "cancelled"}}));
        continue;
      }
      // Input that is not an object, such as null, becomes an empty object, so both the repeat
      // check and the call get a proper argument map.
      Json args = use->tool_input.is_object() ? use->tool_input : Json::object();
      // Tools that only read skip the repeat check, because the model may need the same listing
      // again after it has changed something.
      if (!tools::ReadOnlyTools().count(use->tool_name)) {
        // Repeating a call that changes the project would build the same thing twice.
        if (!seen.insert(ChatHandler::CanonicalToolCallKey(use->tool_name, args)).second) {
          Json result = {{"status", "error"},
                         {"message", fmt::format("Already called {} with these arguments.", use->tool_name)}};
          send({{"type", "tool_result"}, {"tool", use->tool_name}, {"tool_use_id", use->tool_id}, {"result", result}});
          answers.push_back(ResultBlock(use->tool_id, result));
          continue;
        }
      }
      log::Info("Recovery: executing tool", {{"tool", use->tool_name}, {"args", WriteJson(args)}});
      auto [call_ctx, call_cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
      auto outcome = executor->CallTool(call_ctx, use->tool_name, args);
      call_cancel();
      // A call that could not be carried out takes the same shape as a tool's own error, so the
      // model can read the reason and the round goes on.
      Json result = outcome.ok() ? *outcome : Json{{"status", "error"}, {"message", outcome.error().text()}};
      send({{"type", "tool_result"}, {"tool", use->tool_name}, {"tool_use_id", use->tool_id}, {"result", result}});
      // Other statuses leave the variables alone, so a failed call does not replace a stored
      // value.
      if (const Json* status = Find(result, "status"); status && status->is_string() && *status == "ok") {
        UpdateRecipeVarsFromResult(chat, use->tool_name, result, definitions);
      }
      answers.push_back(ResultBlock(use->tool_id, result));
    }
    // All answers of a round go into one message, directly after the reply that asked for them.
    // The cancel check comes afterwards, so even a cancelled round is stored complete.
    chat.conversations()->AddMessage(kDefault, "user", answers);
    if (cancelled) return fail();
    send({{"type", "chat_start"}, {"conversation_id", kDefault}});
  }
  // Ten rounds that all used tools count as done too.
  FinalTeachingRound(chat, ctx, provider, send);

  // Overwrites whatever summary the context held, so that it tells of the recovery and not of the
  // failed recipe.
  chat.WithInstalledLessonContext(
      [](LessonContext& current) { current.batch_summary = "Step completed via AI recovery after recipe failure."; });
  // Used only for the log. It lists every variable the context holds, including those this
  // recovery did not touch.
  std::vector<std::string> keys = RecipeVarKeys(chat);
  log::Info("Recovery complete",
            {{"lesson", lesson_id}, {"step", step_number}, {"updated_vars", DisplayValue(Json(keys))}});
  return true;
}

}  // namespace velarion::lessons
