/*
 * Runs a lesson step's recipe, a list of tool calls with "$name" placeholders, against the DAW
 * without asking the model for each call, then has the model explain the outcome. ExecuteBatch
 * works through the calls in order on a local copy of the recipe variables: it resolves the
 * arguments, checks the target's name where the call asks for it, sends the call and stores a
 * field of the result for later calls. HandleBatchStep turns the results into a text summary, adds
 * it to the conversation and streams one model reply. The lesson context is the shared state:
 * IsBatchMode reads the recipe from it, and HandleBatchStep clears that recipe once it has run.
 */
#include "lessons/recipe_batch.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "adapters/lesson_code.h"
#include "chat/history.h"
#include "common/log.h"
#include "common/text.h"
#include "education/daw_terms.h"
#include "lessons/build_record.h"
#include "lessons/channel_names.h"
#include "lessons/hooks.h"
#include "session/session.h"

namespace velarion::lessons {
namespace {

// Two wordings for one event: this one goes to the client as a tool_result, the next into the
// results, and so into the summary the model reads.
constexpr const char* kSkippedSent = "Skipped: a previous step failed to produce a required value";
constexpr const char* kSkippedRecorded = "Skipped: unresolved variable from failed step";

// The track or channel list in a get_tracks result: its items, wherever the result keeps them.
const Json* TrackItems(const Json& result) {
  // Accepts four shapes: a bare array, {"items": [...]}, {"data": [...]} and {"data": {"items":
  // [...]}}. The returned pointer points into `result`, which must outlive it.
  for (const Json* at : {&result, Find(result, "data")}) {
    if (!at) continue;
    if (at->is_array()) return at;
    if (const Json* items = Find(*at, "items"); items && items->is_array()) return items;
  }
  return nullptr;
}

// Why a call that writes into a track or channel it did not make must not run: none of the
// entries `expected` matches whole words of the target's name, the name also says another
// sound (MatchRole), or the names cannot be read. Empty when the name matches. `tracks` holds the get_tracks result
// once read.
std::string NameMismatch(session::ToolExecutor* executor, const ContextPtr& ctx, const Json& args, const Json& expected,
                         std::optional<Json>& tracks) {
  // "channel" wins when both keys are present. The arguments arrive already resolved, so an index
  // written as "$name" is a number by now. Without an integer index there is no target to check,
  // and the call goes ahead.
  const Json* index = Find(args, "channel");
  if (!index) index = Find(args, "track_index");
  if (!index || !index->is_number_integer()) return "";
  const int64_t at = index->get<int64_t>();
  std::vector<std::string> words;
  for (const auto& w : expected) {
    if (w.is_string()) words.push_back(w.get<std::string>());
  }
  // An unset `tracks` means not read yet, while a null Json means the read failed. A failed read
  // is therefore kept too, and later checks in the batch report an unreadable name instead of
  // waiting up to 30 seconds again.
  if (!tracks && executor) {
    auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto read = executor->CallTool(call_ctx, "get_tracks", Json::object());
    cancel();
    tracks = read.ok() ? *read : Json();
  }
  const Json* items = tracks ? TrackItems(*tracks) : nullptr;
  std::string name;
  bool found = false;
  // The conditional yields a temporary copy of the list, which the range-for keeps alive for the
  // whole loop. The loop does not stop at a match, so with duplicate indexes the last named entry
  // counts.
  for (const auto& item : items ? *items : Json::array()) {
    const Json* i = Find(item, "index");
    const Json* n = Find(item, "name");
    // The DAW's records carry every number as a double.
    if (i && i->is_number() && i->get<double>() == static_cast<double>(at) && n && n->is_string()) {
      name = n->get<std::string>();
      found = true;
    }
  }
  const RoleMatch role = found ? MatchRole(name, words) : RoleMatch{};
  // Both conditions must hold: an expected word is in the name and no other sound is. Everything
  // below returns a reason, which stops the call.
  if (role.matched && role.other.empty()) return "";
  const std::string wanted = fmt::format("{}", fmt::join(words, ", "));
  // The index counts from 0 and the messages count from 1, so index 3 is reported to the learner
  // as channel 4.
  if (role.matched) {
    return fmt::format(
        "Not changed: channel {} is \"{}\", whose name also says another sound (\"{}\") beside the words this step "
        "expects ({}), so it may not hold this one. Ask the learner which channel holds it before changing or "
        "clearing anything.",
        at + 1, name, role.other, wanted);
  }
  if (!found) {
    return fmt::format(
        "Not changed: could not read the name of channel {}, which this step expects to be named with one of "
        "the words {}. Ask the learner which channel holds it before changing anything.",
        at + 1, wanted);
  }
  return fmt::format(
      "Not changed: channel {} is \"{}\", whose name has none of the words this step expects ({}) as a whole "
      "word. Ask the learner which channel holds it before changing or clearing anything.",
      at + 1, name, wanted);
}

// `ref` comes without its "$". For "drums.data.index" the variable is "drums" and "data.index" is
// looked up inside its value; without a dot the whole value is returned. An unknown or null
// variable, or a path into a value that is not an object, gives nullopt.
std::optional<Json> ResolveVarPath(const std::string& ref, const RecipeVars& vars) {
  auto dot = ref.find('.');
  std::string name = ref.substr(0, dot);
  auto it = vars.find(name);
  if (it == vars.end() || it->second.is_null()) return std::nullopt;
  if (dot == std::string::npos) return it->second;
  if (!it->second.is_object()) return std::nullopt;
  return ExtractField(it->second, ref.substr(dot + 1));
}

// Only a string that begins with "$" is a reference, and it is replaced whole, keeping the
// variable's type: "$drums" holding 4 becomes the number 4, while "Track $drums" stays as text.
// One unresolved reference at any depth makes the entire value nullopt, so no call is sent half
// filled in. Object keys are left as written.
std::optional<Json> ResolveValue(const Json& v, const RecipeVars& vars) {
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (!s.empty() && s[0] == '$') return ResolveVarPath(s.substr(1), vars);
    return v;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      auto r = ResolveValue(e, vars);
      if (!r) return std::nullopt;
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (v.is_object()) {
    Json out = Json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = ResolveValue(it.value(), vars);
      if (!r) return std::nullopt;
      out[it.key()] = std::move(*r);
    }
    return out;
  }
  return v;
}

// The limit counts bytes of the text itself; the three dots come on top of it.
std::string Cut(const std::string& text, size_t limit) {
  if (text.size() <= limit) return text;
  return std::string(CutUtf8(text, limit)) + "...";
}

std::vector<std::string> Keys(const RecipeVars& vars) {
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k);
  return out;
}

std::string ErrorText(const Json& result) {
  const Json* m = Find(result, "message");
  if (m && m->is_string() && !m->get<std::string>().empty()) return m->get<std::string>();
  return "";
}

}  // namespace

std::string FailureReason(const Json& result) {
  if (std::string text = ErrorText(result); !text.empty()) return text;
  if (const Json* c = Find(result, "content"); c && c->is_string()) return c->get<std::string>();
  return "";
}

// Walks the dotted path through nested objects. A null on the way or at the end counts as missing,
// and arrays cannot be entered, so "items.0" yields nullopt when "items" is an array.
std::optional<Json> ExtractField(const Json& map, const std::string& path) {
  const Json* current = &map;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!current->is_object()) return std::nullopt;
    auto it = current->find(key);
    if (it == current->end() || it->is_null()) return std::nullopt;
    current = &*it;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return *current;
}

// Missing or empty arguments resolve to an empty object, so nullopt means just one thing to the
// caller: a reference had no value.
std::optional<Json> ResolveVariables(const Json& arguments, const RecipeVars& vars) {
  if (!arguments.is_object() || arguments.empty()) return Json::object();
  return ResolveValue(arguments, vars);
}

std::string CompactArgs(const Json& arguments) {
  if (!arguments.is_object() || arguments.empty()) return "";
  std::vector<std::string> items;
  for (auto it = arguments.begin(); it != arguments.end(); ++it) {
    items.push_back(it.key() + "=" + DisplayValue(it.value()));
  }
  // Sorting the finished "key=value" texts makes the order independent of how the Json object
  // iterates.
  std::sort(items.begin(), items.end());
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out;
}

std::string FormatBatchSummary(const std::vector<BatchResult>& results) {
  std::string out;
  for (const auto& r : results) {
    const Json* s = Find(r.result, "status");
    std::string status = s && s->is_string() ? s->get<std::string>() : "";
    std::string text = ErrorText(r.result);
    if (text.empty()) {
      if (const Json* c = Find(r.result, "content"); c && c->is_string()) text = c->get<std::string>();
    }
    out += fmt::format("- {}({}): {}", r.tool, CompactArgs(r.arguments), status);
    if (!text.empty()) out += " - " + Cut(text, 200);
    out += "\n";
    // The data is cut as text, so a long value ends in the middle of its JSON; it is meant for
    // reading, not for parsing back.
    if (const Json* d = Find(r.result, "data"); d && !d->is_null()) {
      out += "  Data: " + Cut(WriteJson(*d), 500) + "\n";
    }
  }
  return out;
}

const Json* TrackList(const Json& result) { return TrackItems(result); }

// A "skipped" call is not a failure here, so a write held back over a channel's name does not by
// itself make this return a result. The pointer is into `results` and is valid only while that
// vector is unchanged.
const BatchResult* FirstFailure(const std::vector<BatchResult>& results) {
  for (const auto& r : results) {
    const Json* s = Find(r.result, "status");
    // A call done in part (a kit with sounds missing) leaves the step unbuilt as well.
    if (s && s->is_string() && (*s == "error" || *s == "partial")) return &r;
  }
  return nullptr;
}

// Returns one result per call reached, in recipe order, including calls that were skipped or could
// not be resolved. A failed call does not stop the batch; later calls are held back only if a
// variable they need has no value. `log` may be null.
std::vector<BatchResult> ExecuteBatch(ChatHandler& chat, const ContextPtr& ctx, const Json& recipe,
                                      const SendFunc& send, CallLog* log) {
  auto start_context = chat.GetLessonContext();
  RecipeVars vars;
  chat.WithLessonContext(start_context, [&](LessonContext& c) { vars = c.recipe_vars; });
  const Json* calls = Find(recipe, "calls");
  size_t count = calls && calls->is_array() ? calls->size() : 0;
  log::Info("Batch execution starting",
            {{"recipe_calls", count}, {"seeded_vars", vars.size()}, {"var_keys", DisplayValue(Json(Keys(vars)))}});
  auto executor = chat.tool_executor();
  std::vector<BatchResult> results;
  std::optional<Json> tracks;  // read once, by the first call that checks a channel's name
  for (size_t i = 0; i < count; ++i) {
    // Cancellation is checked between calls, so the results can be shorter than the recipe. What
    // was stored until then still goes through the write-back below.
    if (ctx->Done()) break;
    const Json& call = (*calls)[i];
    std::string tool = GetString(call, "tool");
    Json written = Json::object();
    if (const Json* a = Find(call, "arguments"); a && a->is_object()) written = *a;
    // The arguments are adapted to the DAW before the variables are filled in, so this step sees
    // the placeholders and not their values.
    written = education::RecipeArgumentsForDAW(tool, written, chat.daw_name());
    auto args = ResolveVariables(written, vars);
    if (!args) {
      log::Warn("Batch recipe aborted: unresolved variable", {{"tool", tool}, {"args", WriteJson(written)}});
      send({{"type", "tool_result"}, {"tool", tool}, {"result", {{"status", "error"}, {"message", kSkippedSent}}}});
      results.push_back({tool, written, {{"status", "error"}, {"message", kSkippedRecorded}}});
      // Nothing is stored for this call, so a later call that depends on its result meets the same
      // check, unless the variable already had a value from the seeded context.
      continue;
    }
    // A write into a channel the lesson did not make goes only where the name is the one
    // the step expects; anything else is left as the learner has it.
    if (const Json* expected = Find(call, "expects_name"); expected && expected->is_array() && !expected->empty()) {
      // The check comes before "tool_use_start" and before the log hears of the call, so a
      // held-back write is reported as skipped and never as sent.
      if (auto why = NameMismatch(executor.get(), ctx, *args, *expected, tracks); !why.empty()) {
        Json skipped = {{"status", "skipped"}, {"message", why}};
        log::Info("Batch call skipped: channel name differs", {{"tool", tool}});
        send({{"type", "tool_result"}, {"tool", tool}, {"result", skipped}});
        results.push_back({tool, *args, skipped});
        continue;
      }
    }
    send({{"type", "tool_use_start"}, {"tool", tool}});
    const size_t at = CallIndex(call, i);
    // Noted before the call goes out, so a run that ends while waiting for the answer still leaves
    // a trace that the DAW may have been changed.
    if (log && executor) log->Sent(at);
    Json result;
    if (executor) {
      auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
      // The tags sit on top of the timeout context, so the tool sees the batch mode, the lesson
      // code mark and the 30-second limit together.
      auto tagged = Context::WithValue(Context::WithValue(call_ctx, session::kExecutionModeKey, std::string("batch")),
                                       adapters::kLessonCodeKey, true);
      auto outcome = executor->CallTool(tagged, tool, *args);
      cancel();
      result = outcome.ok() ? *outcome : Json{{"status", "error"}, {"message", outcome.error().text()}};
    } else {
      result = {{"status", "error"}, {"message", "Tool execution not available"}};
    }
    log::Info("Batch tool result", {{"tool", tool}, {"status", DisplayValue(result.value("status", Json()))}});
    send({{"type", "tool_result"}, {"tool", tool}, {"result", result}});
    results.push_back({tool, *args, result});
    std::string store = GetString(call, "store_result");
    std::string path = GetString(call, "extract_field");
    std::optional<Json> stored;
    // Both keys are needed to store anything. With store_result "drums" and extract_field
    // "data.index", a result of {"data": {"index": 4}} makes "$drums" 4 for the calls that follow.
    // If the field is missing, an earlier value under that name stays.
    if (!store.empty() && !path.empty()) {
      if ((stored = ExtractField(result, path))) vars[store] = *stored;
    }
    // Passes on whether the run was already cancelled when the answer came, and the value stored
    // from it, if there was one.
    if (log && executor) log->Answered(at, result, ctx->Done(), stored);
  }
  if (start_context && !vars.empty()) {
    // Only into the context this run served: a newer step's context is not this run's.
    bool still_current = chat.WithLessonContextIfInstalled(start_context, [&](LessonContext& c) {
      // Merged key by key, so variables in the context that this run does not know are kept.
      for (const auto& [k, v] : vars) c.recipe_vars[k] = v;
    });
    if (still_current) {
      log::Info("Batch execution complete, RecipeVars persisted", {{"var_keys", DisplayValue(Json(Keys(vars)))}});
    }
  }
  return results;
}

// Gives a copy of the recipe with the id of the conversation's active lesson. The copy matters
// because HandleBatchStep resets the context's recipe while the caller's one is still in use.
// After that reset this returns nullopt, so a later message does not run the same recipe again.
std::optional<std::pair<Json, std::string>> IsBatchMode(ChatHandler& chat, const std::string& conversation_id) {
  std::string lesson = chat.conversations()->GetActiveLesson(conversation_id);
  if (lesson.empty()) return std::nullopt;
  std::optional<std::pair<Json, std::string>> out;
  chat.WithInstalledLessonContext([&](LessonContext& context) {
    if (context.recipe && context.execution_mode == "batch") out = std::make_pair(*context.recipe, lesson);
  });
  return out;
}

Status HandleBatchStep(ChatHandler& chat, const ContextPtr& ctx, const SendFunc& send, const std::string& text,
                       const std::string& conversation_id, const Json& recipe, const std::string& lesson_id,
                       const StepBuilder& build) {
  // Checked before any call is made: without a provider nobody could explain the step, so the DAW
  // is left untouched.
  auto provider = chat.provider();
  if (!provider) return Error("no AI provider configured");
  std::string note;
  // A given `build` takes the place of ExecuteBatch and may fill `note`, which is appended to the
  // summary for the model.
  auto results = build ? build(ctx, recipe, send, note) : ExecuteBatch(chat, ctx, recipe, send);
  std::string summary = FormatBatchSummary(results);
  if (!note.empty()) summary += (summary.empty() ? "" : "\n") + note + "\n";
  chat.WithInstalledLessonContext([&](LessonContext& context) {
    context.batch_summary = summary;
    context.recipe.reset();
  });
  // The results travel as plain text inside the learner's own message, because the model never
  // issued these calls and there are no tool_use blocks to answer.
  chat.conversations()->AddMessage(
      conversation_id, "user",
      {std::make_shared<providers::ContentBlock>(providers::ContentBlock::Text(fmt::format(
          "{}\n\n[BATCH EXECUTION COMPLETE]\nThe following tools were executed for this lesson step:\n{}\nExplain "
          "what was done and teach the underlying concept. Do not call these tools again -- they have already "
          "executed successfully.",
          text, summary)))});

  // The model is offered next_step alone, so its explanation cannot repeat the changes the recipe
  // has just made.
  std::optional<std::vector<providers::ToolSchema>> only_next;
  if (auto source = chat.tool_source()) {
    for (const auto& t : source(chat.daw_name())) {
      if (t.name == "next_step") {
        only_next = std::vector<providers::ToolSchema>{t};
        break;
      }
    }
  }
  send({{"type", "chat_start"}, {"conversation_id", conversation_id}});
  auto history = chat.conversations()->GetMessages(conversation_id);
  log::Info("Batch explanation round", {{"provider", provider->Name()},
                                        {"messages", history.size()},
                                        {"lesson", lesson_id},
                                        {"execution_mode", "batch"},
                                        {"batch_tools_executed", results.size()}});
  // Repair comes after truncation, so the history that is sent is the one whose tool calls and
  // results were last matched up.
  TruncateHistoricalToolResults(history, chat.conversations().get());
  history = chat::RepairOrphanedToolUse(history);
  auto reply = chat.StreamResponseWithRetryTools(ctx, provider, history, send, conversation_id,
                                                 only_next ? &*only_next : nullptr);
  if (!reply.ok()) return reply.error();
  // The reply is stored before its tool calls are answered, since a tool result must follow the
  // message that holds its tool_use.
  chat.conversations()->AddMessage(conversation_id, "assistant", reply->content);

  auto executor = chat.tool_executor();
  bool next_step_called = false;
  std::vector<std::shared_ptr<providers::ContentBlock>> answers;
  for (const auto& block : reply->content) {
    if (block->type != "tool_use") continue;
    if (block->tool_name != "next_step") {
      log::Warn("Unexpected tool call in batch mode", {{"tool", block->tool_name}});
      // The refusal is still recorded as a tool result under the call's id, as chat APIs expect an
      // answer to a tool call before the conversation goes on.
      Json refused = {{"status", "error"}, {"message", "only next_step is available in batch mode"}};
      answers.push_back(std::make_shared<providers::ContentBlock>(
          providers::ContentBlock::ToolResult(block->tool_id, WriteJson(refused), false)));
      continue;
    }
    if (!executor) continue;
    Json args = block->tool_input.is_object() ? block->tool_input : Json::object();
    auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
    auto outcome = executor->CallTool(call_ctx, "next_step", args);
    cancel();
    Json result = outcome.ok() ? *outcome : Json{{"status", "error"}, {"message", outcome.error().text()}};
    send({{"type", "tool_result"}, {"tool", "next_step"}, {"tool_use_id", block->tool_id}, {"result", result}});
    HandleLessonHooks(chat, result, send, conversation_id, next_step_called, "next_step");
    ApplyViewHint(chat, result, "next_step");
    answers.push_back(std::make_shared<providers::ContentBlock>(
        providers::ContentBlock::ToolResult(block->tool_id, WriteJson(result), false)));
  }
  // All answers go into one user message directly after the assistant's; an empty message is not
  // added.
  if (!answers.empty()) chat.conversations()->AddMessage(conversation_id, "user", answers);
  // Runs even when the model called no tool, and before "chat_end", so what it sends still belongs
  // to this chat turn.
  AutoCompleteFinalStep(chat, ctx, send, conversation_id, next_step_called);
  send({{"type", "chat_end"}, {"conversation_id", conversation_id}});
  return Status::Ok();
}

}  // namespace velarion::lessons
