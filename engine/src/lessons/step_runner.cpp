// The step runner: builds what a lesson step asks for (its recipe, with one deterministic
// retry and then model repair) and then has the model teach it, or hands the learner an explore task. It runs on
// a task of its own and reports only to the client that asked.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Whether any call of the recipe makes a track the record follows.
bool MakesTracks(const Json& recipe) {
  const Json* calls = Find(recipe, "calls");
  if (!calls || !calls->is_array()) return false;
  for (const auto& call : *calls) {
    if (!TrackVarOf(call).empty()) return true;
  }
  return false;
}

// Notes in the lesson's build record that the step's recipe has run to its end, with the
// DAW's track list as the step left it when the step makes tracks.
void MarkBuilt(education::Engine* edu, ChatHandler& chat, const ContextPtr& ctx, const std::string& lesson_id,
               int64_t step, const Json& recipe, const RecipeVars& vars) {
  if (!edu) return;
  std::optional<std::vector<std::string>> tracks;
  if (MakesTracks(recipe)) tracks = ReadTrackNames(chat.tool_executor().get(), ctx);
  RecordStepBuilt(edu->GetProgress(), lesson_id, chat.daw_name(), step, recipe, vars, tracks);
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

// What the learner reads when a pick-up cannot tell what the lesson made: nothing of the
// step is sent, and Retry builds what is in doubt.
std::string AskText(const std::vector<std::string>& reasons) {
  std::string why;
  for (size_t i = 0; i < reasons.size(); ++i) why += (i ? "; " : "") + reasons[i];
  return fmt::format(
      "Not built, so that nothing is made twice: {}. Check your DAW: Retry Step builds it again, Skip this step "
      "goes on as your project stands.",
      why);
}

// Reads a clip back to tell whether a call whose answer never came landed: true when it did,
// false when it did not, nullopt when that cannot be told.
Probe ClipProbe(ChatHandler& chat, const ContextPtr& ctx) {
  return [&chat, ctx](const Json& call, const RecipeVars& vars) -> std::optional<bool> {
    const std::string tool = GetString(call, "tool");
    auto executor = chat.tool_executor();
    if (tool == "get_track_devices") {
      if (!executor) return std::nullopt;
      auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
      auto read = executor->CallTool(call_ctx, tool, *Find(call, "arguments"));
      cancel();
      const Json* devices = read.ok() && GetString(*read, "status") != "error" ? TrackList(*read) : nullptr;
      if (!devices) return std::nullopt;
      return !devices->empty();
    }
    if (tool != "create_clip" && tool != "add_notes") return std::nullopt;
    const Json* written = Find(call, "arguments");
    auto args = ResolveVariables(
        written ? education::RecipeArgumentsForDAW(tool, *written, chat.daw_name()) : Json::object(), vars);
    if (!args || !executor) return std::nullopt;
    const Json* track = Find(*args, "track_index");
    const Json* clip = Find(*args, "clip_index");
    if (!track || !clip) return std::nullopt;
    auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto read = executor->CallTool(call_ctx, "get_clip_notes", {{"track_index", *track}, {"clip_index", *clip}});
    cancel();
    const bool ok = read.ok() && GetString(*read, "status") != "error";
    const Json* notes = ok ? TrackList(*read) : nullptr;
    if (tool == "create_clip") return ok && notes != nullptr;
    if (!notes) return std::nullopt;
    const Json* wanted = Find(*args, "notes");
    if (!wanted || !wanted->is_array() || wanted->empty()) return std::nullopt;
    size_t found = 0;
    for (const auto& w : *wanted) {
      for (const auto& n : *notes) {
        const Json* p = Find(n, "pitch");
        const Json* s = Find(n, "start_time");
        const Json* wp = Find(w, "pitch");
        const Json* ws = Find(w, "start_time");
        if (p && s && wp && ws && p->is_number() && s->is_number() && wp->is_number() && ws->is_number() &&
            p->get<double>() == wp->get<double>() && std::abs(s->get<double>() - ws->get<double>()) < 1e-6) {
          ++found;
          break;
        }
      }
    }
    if (found == wanted->size()) return true;
    if (found == 0) return false;
    return std::nullopt;
  };
}

std::vector<std::string> LessonIds(education::Engine& edu) {
  std::vector<std::string> out;
  for (const auto& [id, lesson] : edu.Lessons()) out.push_back(id);
  return out;
}

// Holds the lesson's record against the DAW. On a Retry, the learner has looked: what the
// pick-up would have asked about is made again.
PickUp FindPickUp(education::Engine* edu, ChatHandler& chat, const ContextPtr& ctx, const std::string& lesson_id,
                  const BuildRecord& record, bool retry) {
  PickUp p;
  OtherTracks others;
  if (edu) others = OtherLessonsTracks(edu->GetProgress(), LessonIds(*edu), lesson_id, chat.daw_name());
  p.held = CheckHeld(chat.tool_executor().get(), ctx, record, others);
  if (retry) {
    for (const auto& [var, why] : p.held.ask) {
      p.held.missing.insert(var);
      if (auto n = record.names.find(var); n != record.names.end()) p.held.missing_names.push_back(n->second);
    }
    p.held.ask.clear();
  }
  p.redo = p.held.missing;
  p.missing_names = p.held.missing_names;
  return p;
}

// The record's doubts that concern `recipe`: a variable it stores or uses that the learner
// must be asked about.
std::vector<std::string> AsksOf(const Json& recipe, const Holding& held) {
  std::vector<std::string> out;
  const Json* calls = Find(recipe, "calls");
  if (!calls || !calls->is_array() || held.ask.empty()) return out;
  std::set<std::string> vars;
  for (const auto& call : *calls) {
    if (std::string store = GetString(call, "store_result"); !store.empty()) vars.insert(store);
    const Json* args = Find(call, "arguments");
    for (const auto& v : ReferencedVars(args ? *args : Json())) vars.insert(v);
  }
  for (const auto& [var, why] : held.ask) {
    if (vars.count(var)) out.push_back(why);
  }
  return out;
}

// What of step `n` is still to be sent, as the record and the DAW say; its `recipe` null
// when nothing is. `full` is the step's recipe with its calls numbered.
RestPlan PlanStep(ChatHandler& chat, const ContextPtr& ctx, const BuildRecord& record, int64_t n, const Json& full,
                  PickUp& pickup, bool retry) {
  std::optional<size_t> also;
  if (pickup.eval_again && pickup.eval_again->first == n) also = pickup.eval_again->second;
  RestPlan plan;
  if (auto asks = AsksOf(full, pickup.held); !asks.empty()) {
    plan.ask = asks;
    return plan;
  }
  auto states = record.calls.find(n);
  if (states != record.calls.end()) {
    auto kept = states->second;
    // On a Retry the learner has looked: a call in doubt is sent again.
    if (retry) std::erase_if(kept, [](const auto& s) { return s.second == CallState::kSent; });
    plan = PlanRest(full, &kept, pickup.redo, pickup.held, ClipProbe(chat, ctx), also);
  } else if (record.built.count(n)) {
    plan = PlanRest(full, nullptr, pickup.redo, pickup.held, nullptr, also);
  } else {
    // Never begun here: sent whole, and what it stores is new to the steps after it.
    for (const auto& call : *Find(full, "calls")) {
      if (std::string store = GetString(call, "store_result"); !store.empty()) pickup.redo.insert(store);
    }
    plan.recipe = full;
  }
  return plan;
}

// The record of the calls of `plan` found already done in the DAW, and of the calls about to
// be sent again; before a step that makes tracks, the DAW's list as it stands.
void BeginCalls(CallLog& log, ChatHandler& chat, const ContextPtr& ctx, const RestPlan& plan) {
  std::set<size_t> again;
  if (const Json* calls = plan.recipe.is_null() ? nullptr : Find(plan.recipe, "calls")) {
    for (size_t i = 0; i < calls->size(); ++i) again.insert(CallIndex((*calls)[i], i));
  }
  log.Reset(again);
  for (const auto& f : plan.found) {
    log.Answered(f.at, {{"status", "ok"}}, false, f.value.is_null() ? std::nullopt : std::optional<Json>(f.value));
  }
  if (!plan.recipe.is_null() && MakesTracks(plan.recipe)) {
    if (auto names = ReadTrackNames(chat.tool_executor().get(), ctx)) log.SeeTracks(*names);
  }
}

// A step an earlier run built: the DAW keeps what it made, and the learner may have changed
// it since, so nothing is made again but what the DAW no longer holds; then the step is
// taught as it stands.
void TeachBuiltStep(Host& host, ChatHandler& chat, const ContextPtr& ctx, const std::shared_ptr<LessonContext>& context,
                    const std::string& lesson_id, const Json& full, const BuildRecord& record, const PickUp* pickup,
                    const SendFunc& send, bool retry = false) {
  const int64_t n = context->step_number;
  auto edu = host.edu();
  PickUp found;
  if (!pickup) {
    found = FindPickUp(edu.get(), chat, ctx, lesson_id, record, retry);
    if (auto eval = LastEval(full); eval && !PatternHeld(chat, ctx, eval->second)) {
      found.eval_again = std::make_pair(n, eval->first);
    }
    // A value whose track is gone or in doubt is dropped: a call that uses it and is not
    // made again here is refused as unset rather than writing into whatever track took its
    // place. (A catch-up's finding comes with the values it has bound and made again.)
    chat.WithLessonContextIfInstalled(context, [&](LessonContext& c) {
      for (const auto& [k, v] : found.held.vars) c.recipe_vars[k] = v;
      for (const auto& gone : found.held.missing) c.recipe_vars.erase(gone);
      for (const auto& [doubt, why] : found.held.ask) c.recipe_vars.erase(doubt);
    });
    pickup = &found;
  }
  PickUp work = *pickup;
  RestPlan plan = PlanStep(chat, ctx, record, n, full, work, retry);
  if (!plan.ask.empty()) return SendRecipeError(send, lesson_id, n, AskText(plan.ask));
  std::string made;
  if (!plan.recipe.is_null()) {
    log::Info("Lesson step built before: making again only what the DAW lost",
              {{"lesson", lesson_id}, {"step", n}, {"calls", Find(plan.recipe, "calls")->size()}});
    std::optional<CallLog> log;
    if (edu) {
      log.emplace(edu->GetProgress(), lesson_id, chat.daw_name(), n, full);
      BeginCalls(*log, chat, ctx, plan);
    }
    auto results = ExecuteBatch(chat, ctx, plan.recipe, send, log ? &*log : nullptr);
    if (ctx->Done()) return;
    if (const BatchResult* failed = FirstFailure(results)) {
      return SendRecipeError(send, lesson_id, n, FailureReason(failed->result));
    }
    MarkBuilt(edu.get(), chat, ctx, lesson_id, n, full, VarsOf(chat, context));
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

  std::shared_ptr<Json> stored;
  chat->WithLessonContext(context, [&](LessonContext& c) { stored = c.recipe; });
  const Json* calls = stored ? Find(*stored, "calls") : nullptr;
  if (!calls || !calls->is_array() || calls->empty()) {
    chat->conversations()->AddMessage(
        kDefault, "user", {TextBlock("Teach this lesson step. Demonstrate the concept using the DAW tools.")});
    return Teach(*chat, ctx, context, lesson_id, send);
  }
  const Json full = NumberCalls(*stored);
  auto recipe = std::make_shared<Json>(full);
  const int64_t n = context->step_number;
  auto edu = host.edu();
  std::optional<CallLog> log;
  if (edu) {
    BuildRecord record = LoadBuildRecord(edu->GetProgress(), lesson_id, chat->daw_name());
    const bool begun = record.calls.count(n) > 0;
    if (record.built.count(n)) {
      // A Retry of a built step builds it whole again, unless the pick-up doubted one of its
      // tracks: then only that is made again.
      PickUp found;
      if (rebuild) {
        found = FindPickUp(edu.get(), *chat, ctx, lesson_id, record, false);
        if (AsksOf(full, found.held).empty()) found = {};
      }
      if (!rebuild || !found.held.ask.empty()) {
        return TeachBuiltStep(host, *chat, ctx, context, lesson_id, full, record, pickup, send, rebuild);
      }
    } else if (begun) {
      // Begun before and cut short, refused or in doubt: only what has not landed is sent.
      PickUp found;
      if (!pickup) {
        found = FindPickUp(edu.get(), *chat, ctx, lesson_id, record, rebuild);
        chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) {
          for (const auto& [k, v] : found.held.vars) c.recipe_vars[k] = v;
          for (const auto& gone : found.held.missing) c.recipe_vars.erase(gone);
          for (const auto& [doubt, why] : found.held.ask) c.recipe_vars.erase(doubt);
        });
        pickup = &found;
      }
      PickUp work = *pickup;
      RestPlan plan = PlanStep(*chat, ctx, record, n, full, work, rebuild);
      if (!plan.ask.empty()) return SendRecipeError(send, lesson_id, n, AskText(plan.ask));
      chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) {
        for (const auto& f : plan.found) {
          if (!f.var.empty()) c.recipe_vars[f.var] = f.value;
        }
      });
      log.emplace(edu->GetProgress(), lesson_id, chat->daw_name(), n, full);
      BeginCalls(*log, *chat, ctx, plan);
      if (plan.recipe.is_null()) {
        MarkBuilt(edu.get(), *chat, ctx, lesson_id, n, full, VarsOf(*chat, context));
        record = LoadBuildRecord(edu->GetProgress(), lesson_id, chat->daw_name());
        return TeachBuiltStep(host, *chat, ctx, context, lesson_id, full, record, nullptr, send);
      }
      log::Info("Lesson step begun before: sending only what has not landed",
                {{"lesson", lesson_id}, {"step", n}, {"calls", Find(plan.recipe, "calls")->size()}});
      recipe = std::make_shared<Json>(plan.recipe);
    }
    if (!log) {
      log.emplace(edu->GetProgress(), lesson_id, chat->daw_name(), n, full);
      RestPlan whole;
      whole.recipe = full;
      BeginCalls(*log, *chat, ctx, whole);
    }
  }
  CallLog* logged = log ? &*log : nullptr;

  auto results = ExecuteBatch(*chat, ctx, *recipe, send, logged);
  if (ctx->Done()) return;
  if (const BatchResult* failed = FirstFailure(results)) {
    std::string error = FailureText(*failed, true);
    log::Warn("Batch recipe failed, attempting deterministic retry",
              {{"lesson", lesson_id}, {"step", n}, {"error", error}});
    chat->WithLessonContextIfInstalled(context, [&](LessonContext& c) { c.recipe = recipe; });
    if (ctx->Done()) return;
    // Only the calls that failed are tried again: the others made their changes already, and
    // running them again would make a second track or clip. A call whose outcome is unknown
    // is not sent again: the DAW may have done it.
    std::vector<size_t> failed_at;
    Json retry = *recipe;
    retry["calls"] = Json::array();
    const Json& all = *Find(*recipe, "calls");
    for (size_t i = 0; i < results.size() && i < all.size(); ++i) {
      if (GetString(results[i].result, "status") != "error") continue;
      if (OutcomeUnknown(FailureReason(results[i].result))) continue;
      failed_at.push_back(i);
      retry["calls"].push_back(all[i]);
    }
    auto retried = ExecuteBatch(*chat, ctx, retry, send, logged);
    for (size_t k = 0; k < retried.size() && k < failed_at.size(); ++k) results[failed_at[k]] = std::move(retried[k]);
    if (ctx->Done()) return;
    if (const BatchResult* again = FirstFailure(results)) {
      if (std::string text = FailureText(*again, false); !text.empty()) error = text;
      log::Warn("Deterministic retry also failed, attempting AI recovery",
                {{"lesson", lesson_id}, {"step", n}, {"error", error}});
      std::optional<education::Lesson> lesson;
      if (edu) lesson = edu->GetLesson(lesson_id);
      if (lesson && AttemptRecovery(*chat, ctx, *lesson, lesson_id, context, send, results)) {
        MarkBuilt(edu.get(), *chat, ctx, lesson_id, n, full, VarsOf(*chat, context));
        if (ctx->Done()) return;
        send({{"type", "chat_end"}, {"conversation_id", kDefault}});
        send(StepReady(*context, lesson_id));
        return;
      }
      // The refusal names the step it came from, as the catch-up's does.
      if (lesson && n >= 1 && n <= static_cast<int64_t>(lesson->steps.size())) {
        if (const std::string& name = lesson->steps[static_cast<size_t>(n - 1)].name; !name.empty()) {
          error = "step " + Quote(name) + ": " + error;
        }
      }
      // Sent even when the run was stopped meanwhile: the learner can retry the step.
      return SendRecipeError(send, lesson_id, n, error);
    }
    log::Info("Deterministic retry succeeded", {{"lesson", lesson_id}, {"step", n}});
  }
  MarkBuilt(edu.get(), *chat, ctx, lesson_id, n, full, VarsOf(*chat, context));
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

std::vector<BatchResult> BuildStepFromChat(ChatHandler& chat, education::Engine* edu, const ContextPtr& ctx,
                                           const std::string& lesson_id, int64_t step, const Json& recipe,
                                           const SendFunc& send, std::string& note) {
  const Json full = NumberCalls(recipe);
  if (!edu) return ExecuteBatch(chat, ctx, full, send);
  BuildRecord record = LoadBuildRecord(edu->GetProgress(), lesson_id, chat.daw_name());
  RestPlan plan;
  if (record.built.count(step) || record.calls.count(step)) {
    PickUp pickup = FindPickUp(edu, chat, ctx, lesson_id, record, false);
    chat.WithInstalledLessonContext([&](LessonContext& c) {
      for (const auto& [k, v] : pickup.held.vars) c.recipe_vars[k] = v;
      for (const auto& gone : pickup.held.missing) c.recipe_vars.erase(gone);
    });
    plan = PlanStep(chat, ctx, record, step, full, pickup, false);
    if (!plan.ask.empty()) {
      note = AskText(plan.ask);
      return {};
    }
    chat.WithInstalledLessonContext([&](LessonContext& c) {
      for (const auto& f : plan.found) {
        if (!f.var.empty()) c.recipe_vars[f.var] = f.value;
      }
    });
    if (plan.recipe.is_null()) {
      if (!record.built.count(step)) MarkBuilt(edu, chat, ctx, lesson_id, step, full, {});
      note = "This step was already built in the DAW; nothing was sent again.";
      return {};
    }
  } else {
    plan.recipe = full;
  }
  CallLog log(edu->GetProgress(), lesson_id, chat.daw_name(), step, full);
  BeginCalls(log, chat, ctx, plan);
  auto results = ExecuteBatch(chat, ctx, plan.recipe, send, &log);
  if (!ctx->Done() && !FirstFailure(results)) {
    RecipeVars vars;
    chat.WithInstalledLessonContext([&](LessonContext& c) { vars = c.recipe_vars; });
    MarkBuilt(edu, chat, ctx, lesson_id, step, full, vars);
  }
  return results;
}

namespace {

bool Replayable(const education::Step& step) { return step.recipe && !step.recipe->calls.empty(); }

// The accumulated variables, or an error when a replayed recipe failed, the learner must be
// asked, or the run ended.
Result<RecipeVars> CatchUpPriorSteps(Host& host, ChatHandler& chat, const ContextPtr& ctx,
                                     const education::Lesson& lesson, int64_t target_step, const BuildRecord& record,
                                     PickUp& pickup, RecipeVars vars, const SendFunc& send, bool retry) {
  if (target_step <= 1) return vars;
  struct Planned {
    int64_t n;
    Json full;
    RestPlan plan;
  };
  std::vector<Planned> plan;
  for (int64_t n = 1; n < target_step && n <= static_cast<int64_t>(lesson.steps.size()); ++n) {
    const education::Step& step = lesson.steps[static_cast<size_t>(n - 1)];
    if (!Replayable(step)) continue;
    Json full = NumberCalls(step.recipe->ToJson());
    RestPlan rest = PlanStep(chat, ctx, record, n, full, pickup, retry);
    if (!rest.ask.empty()) {
      const std::string text = fmt::format("Step {}: {}", Quote(step.name), AskText(rest.ask));
      log::Info("Lesson catch-up stopped: the learner is asked", {{"lesson", lesson.id}, {"step", n}, {"why", text}});
      send({{"type", "lesson_catchup_end"}, {"lesson_id", lesson.id}, {"success", false}, {"error", text}});
      return Error(text);
    }
    for (const auto& f : rest.found) {
      if (!f.var.empty()) vars[f.var] = f.value;
    }
    if (rest.recipe.is_null() && rest.found.empty() && !record.calls.count(n)) continue;
    plan.push_back({n, std::move(full), std::move(rest)});
  }
  if (plan.empty()) return vars;
  const auto count = static_cast<int64_t>(
      std::count_if(plan.begin(), plan.end(), [](const Planned& p) { return !p.plan.recipe.is_null(); }));
  log::Info("Lesson catch-up starting",
            {{"lesson", lesson.id}, {"target_step", target_step}, {"steps_to_replay", count}});
  if (count > 0) send({{"type", "lesson_catchup_start"}, {"lesson_id", lesson.id}, {"total_steps", count}});
  SendFunc quiet = [&send](const Json& m) {
    std::string type = GetString(m, "type");
    if (type != "tool_use_start" && type != "tool_result") send(m);
  };
  auto edu = host.edu();
  int64_t replayed = 0;
  for (const auto& item : plan) {
    if (ctx->Done()) return *ctx->Err();
    const education::Step& step = lesson.steps[static_cast<size_t>(item.n - 1)];
    std::optional<CallLog> log;
    if (edu) {
      log.emplace(edu->GetProgress(), lesson.id, chat.daw_name(), item.n, item.full);
      BeginCalls(*log, chat, ctx, item.plan);
    }
    if (item.plan.recipe.is_null()) {
      // Every call of a step begun before was found in the DAW.
      MarkBuilt(edu.get(), chat, ctx, lesson.id, item.n, item.full, vars);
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
    replay->step_number = item.n;
    replay->recipe_vars = vars;
    chat.SetLessonContext(replay);
    auto results = ExecuteBatch(chat, ctx, item.plan.recipe, quiet, log ? &*log : nullptr);
    if (ctx->Done()) return *ctx->Err();
    if (const BatchResult* failed = FirstFailure(results)) {
      std::string message = FailureReason(failed->result);
      log::Error("Catch-up step failed",
                 {{"step", item.n}, {"name", step.name}, {"tool", failed->tool}, {"error", message}});
      const std::string text = fmt::format("Step {} failed: {}", Quote(step.name), message);
      send({{"type", "lesson_catchup_end"}, {"lesson_id", lesson.id}, {"success", false}, {"error", text}});
      return Error(text);
    }
    chat.WithLessonContext(replay, [&](LessonContext& c) {
      for (const auto& [k, v] : c.recipe_vars) vars[k] = v;
    });
    MarkBuilt(edu.get(), chat, ctx, lesson.id, item.n, item.full, vars);
    log::Info("Catch-up step complete", {{"step", item.n}, {"name", step.name}});
  }
  std::vector<std::string> names;
  for (const auto& [k, v] : vars) names.push_back(k);
  log::Info("Lesson catch-up complete",
            {{"lesson", lesson.id}, {"steps_replayed", replayed}, {"vars", DisplayValue(Json(names))}});
  if (count > 0) send({{"type", "lesson_catchup_end"}, {"lesson_id", lesson.id}, {"success", true}});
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

  auto edu = host.edu();
  BuildRecord record;
  if (edu) record = LoadBuildRecord(edu->GetProgress(), lesson.id, chat->daw_name());
  PickUp pickup;
  RecipeVars vars = record.vars;
  if (!record.empty()) {
    pickup = FindPickUp(edu.get(), *chat, ctx, lesson.id, record, rebuild);
    vars = pickup.held.vars;
    for (const auto& [doubt, why] : pickup.held.ask) vars.erase(doubt);
    std::string code;
    if (auto eval = NewestEval(lesson, target_step, code); eval && record.built.count(eval->first)) {
      if (!PatternHeld(*chat, ctx, code)) pickup.eval_again = eval;
    }
    if (!pickup.missing_names.empty()) {
      log::Info("Lesson picked up again: the DAW no longer holds some of its tracks",
                {{"lesson", lesson.id}, {"tracks", JoinNames(pickup.missing_names)}});
    }
  }
  auto caught_up = CatchUpPriorSteps(host, *chat, ctx, lesson, target_step, record, pickup, vars, send, rebuild);
  if (!caught_up.ok()) {
    if (!ctx->Done()) {
      log::Error("Catch-up failed", {{"lesson", lesson.id}, {"error", caught_up.error()}});
      // The step is neither run nor taught; the learner can Retry or skip it, which the
      // catch-up's own end does not offer.
      SendRecipeError(send, lesson_id, target_step, caught_up.error().text());
    }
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
  // The target step's own doubts were not the catch-up's to settle.
  ExecuteStepAndTeach(host, ctx, chat->GetLessonContext(), lesson_id, send, rebuild,
                      record.empty() ? nullptr : &pickup);
}

}  // namespace velarion::lessons
