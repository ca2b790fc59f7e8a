/*
 * Turns the results of the start_lesson and next_step tools into chat state and client messages,
 * and connects the lesson code to a chat handler through three callbacks. After a tool call the
 * result goes first to HandleLessonHooks, which replaces or clears the lesson context, and then to
 * ApplyViewHint, which switches the DAW's view. The auto-complete callback calls next_step itself
 * and sends the answer down the same path, so both ways of ending a lesson leave the same state.
 * That state is the handler's installed context and the lesson id stored for the conversation:
 * both are set at a start and cleared at completion.
 */
#include "lessons/hooks.h"

#include <chrono>

#include "common/log.h"
#include "education/daw_terms.h"
#include "lessons/lessons.h"
#include "lessons/recipe_batch.h"

namespace velarion::lessons {
namespace {

// A missing key and a value that is not a string both read as "", so callers only have to test for
// empty.
std::string TextOf(const Json& data, const char* key) {
  const Json* v = Find(data, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Accepts a float as well, so a step number written as 3.0 still reads as 3; a missing key, a
// string or a boolean gives 0.
int64_t IntOf(const Json& data, const char* key) {
  const Json* v = Find(data, key);
  if (!v) return 0;
  if (v->is_number_integer() || v->is_number_unsigned()) return GetInt(data, key);
  if (v->is_number_float()) return TruncToInt64(v->get<double>());
  return 0;
}

// Takes a pointer so that a lookup can be passed straight in, null included. Entries that are not
// strings are dropped, so the result can be shorter than the list.
std::vector<std::string> TextsOf(const Json* list) {
  std::vector<std::string> out;
  if (!list || !list->is_array()) return out;
  for (const auto& v : *list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

// The value under `key`, or null when the data lacks it.
Json Copy(const Json& data, const char* key) {
  const Json* v = Find(data, key);
  return v ? *v : Json();
}

// Strict on purpose of its callers' state changes: a result with no status, or one that is not a
// string, counts as failed.
bool StatusOk(const Json& result) {
  const Json* s = Find(result, "status");
  return s && s->is_string() && s->get<std::string>() == "ok";
}

}  // namespace

// Newlines go only between items: ["a", "b"] becomes "a\nb", and a missing key gives "".
std::string FormatExploreList(const Json& explore, const std::string& key) {
  auto items = TextsOf(Find(explore, key));
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
  return out;
}

// Never fails on absent fields, which stay empty or 0. The recipe's variables and reached_in_chat
// are not filled from the data; HandleLessonHooks sets them afterwards.
LessonContext BuildLessonContextFromData(const Json& data) {
  LessonContext c;
  c.lesson_id = TextOf(data, "lesson_id");
  c.lesson_title = TextOf(data, "lesson_title");
  c.instruction = TextOf(data, "step_instruction");
  c.explanation = TextOf(data, "step_explanation");
  c.step_number = IntOf(data, "step_number");
  c.total_steps = IntOf(data, "total_steps");
  c.tool_suggestions = TextsOf(Find(data, "tool_suggestions"));
  if (std::string listen = TextOf(data, "listen_prompt"); !listen.empty()) c.listen_prompts = {listen};
  if (const Json* explore = Find(data, "explore"); explore && explore->is_object()) {
    // Only an object under "explore" marks the step as open-ended, so an explicit false does not.
    // The flag also keeps AutoCompleteFinalStep from closing such a step.
    c.is_explore = true;
    c.explore_criteria = FormatExploreList(*explore, "evaluation_criteria");
    c.explore_hints = FormatExploreList(*explore, "hints");
    c.explore_tools = FormatExploreList(*explore, "feedback_tools");
    c.explore_creative_prompt = TextOf(*explore, "creative_prompt");
  }
  c.execution_mode = TextOf(data, "execution_mode");
  if (const Json* recipe = Find(data, "recipe"); recipe && recipe->is_object()) {
    c.recipe = std::make_shared<Json>(*recipe);
  }
  c.plugin_context = TextOf(data, "plugin_context");
  return c;
}

void HandleLessonHooks(ChatHandler& chat, const Json& result, const SendFunc& send, const std::string& conversation_id,
                       bool& next_step_called, const std::string& tool) {
  if (tool == "start_lesson") {
    const Json* data = Find(result, "data");
    // A failed start returns before anything is changed, so a lesson already under way stays
    // installed.
    if (!StatusOk(result) || !data || !data->is_object()) return;
    chat.conversations()->SetLesson(conversation_id, TextOf(*data, "lesson_id"));
    auto context = std::make_shared<LessonContext>(BuildLessonContextFromData(*data));
    context->reached_in_chat = true;
    log::Info("Setting lesson context from start_lesson", {{"lesson_id", context->lesson_id},
                                                           {"step", context->step_number},
                                                           {"total", context->total_steps},
                                                           {"instruction_len", context->instruction.size()},
                                                           {"tools", context->tool_suggestions.size()}});
    // Drops the reference text kept from a lesson completed earlier, which would otherwise stay
    // beside the new lesson's.
    chat.set_persisted_knowledge_module("");
    chat.SetLessonContext(context);
    Json message = {{"type", "lesson_started"},
                    {"lesson_id", Copy(*data, "lesson_id")},
                    {"lesson_title", Copy(*data, "lesson_title")},
                    {"total_steps", Copy(*data, "total_steps")}};
    if (const Json* names = Find(*data, "step_names")) message["step_names"] = *names;
    send(message);
    return;
  }
  if (tool != "next_step") return;
  // Set before the status is checked: a next_step that failed still counts as called, and
  // AutoCompleteFinalStep does nothing when it is given this flag as true.
  next_step_called = true;
  const Json* data = Find(result, "data");
  if (!StatusOk(result) || !data || !data->is_object()) return;
  const Json* done = Find(*data, "done");
  // Either sign is enough to end the lesson, but "done" must be a real boolean; a 1 there is
  // ignored.
  bool finished = (done && done->is_boolean() && done->get<bool>()) || TextOf(*data, "status") == "lesson_complete";
  if (finished) {
    chat.conversations()->SetLesson(conversation_id, "");
    // The module has to be copied out before the context is cleared below, since it lives in that
    // context.
    std::string module;
    chat.WithInstalledLessonContext([&](LessonContext& current) { module = current.knowledge_module; });
    // The lesson's reference text stays with the next prompts after the lesson ends.
    if (!module.empty()) chat.set_persisted_knowledge_module(module);
    chat.SetLessonContext(nullptr);
    send({{"type", "lesson_complete"},
          {"lesson_id", Copy(*data, "lesson_id")},
          {"skills_earned", Copy(*data, "skills_earned")}});
    return;
  }
  auto context = std::make_shared<LessonContext>(BuildLessonContextFromData(*data));
  context->reached_in_chat = true;
  // A context built from the step's data has no variables, so those stored by earlier recipes are
  // carried over; without them a later call that refers to "$keys" would have no track index to
  // use. This must come before SetLessonContext replaces the context being read.
  chat.WithInstalledLessonContext([&](LessonContext& current) {
    if (!current.recipe_vars.empty()) context->recipe_vars = current.recipe_vars;
  });
  chat.SetLessonContext(context);
  const Json* explore = Find(*data, "explore");
  Json message = {{"type", "lesson_step"},
                  {"lesson_id", Copy(*data, "lesson_id")},
                  {"step_number", Copy(*data, "step_number")},
                  {"total_steps", Copy(*data, "total_steps")},
                  {"step_name", Copy(*data, "step_name")},
                  {"explore", explore ? *explore : Json(false)}};
  if (std::string listen = TextOf(*data, "listen_prompt"); !listen.empty()) message["listen_prompt"] = listen;
  send(message);
  log::Info("Sending lesson_step event", {{"lesson_id", context->lesson_id},
                                          {"step_number", context->step_number},
                                          {"total_steps", context->total_steps}});
}

void ApplyViewHint(ChatHandler& chat, const Json& result, const std::string& tool) {
  if (tool != "start_lesson" && tool != "next_step") return;
  const Json* data = Find(result, "data");
  if (!data || !data->is_object()) return;
  std::string view = education::ViewHintForDAW(TextOf(*data, "view_hint"), chat.daw_name());
  auto executor = chat.tool_executor();
  // An empty view means there is nothing to switch to.
  if (view.empty() || !executor) return;
  log::Info("Applying view_hint", {{"view", view}});
  // Its own deadline, not the turn's: a stop must not leave the DAW half switched.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)executor->CallTool(ctx, "ensure_view", {{"view", view}});
  cancel();
}

// Closes a lesson whose last step was reached without next_step being called. With 5 steps, step 5
// goes on and step 4 returns early.
void AutoCompleteFinalStep(ChatHandler& chat, const ContextPtr& ctx, const SendFunc& send,
                           const std::string& conversation_id, bool next_step_called) {
  if (next_step_called) return;
  auto context = chat.GetLessonContext();
  if (!context || context->is_explore || context->step_number < context->total_steps) return;
  // The id comes from the conversation's own record, so a conversation with no lesson stored
  // completes nothing, even while a context is installed.
  std::string lesson = chat.conversations()->GetActiveLesson(conversation_id);
  if (lesson.empty()) return;
  log::Info("Auto-completing final lesson step", {{"lesson", lesson}, {"step", context->step_number}});
  auto executor = chat.tool_executor();
  if (!executor) return;
  // Derived from the turn's context, unlike the view switch, so stopping the turn also ends this
  // call.
  auto [call_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto result = executor->CallTool(
      call_ctx, "next_step", {{"lesson_id", lesson}, {"step_recap", "Auto-completed by system after final step."}});
  cancel();
  if (!result.ok()) return;
  // HandleLessonHooks needs a flag to write to, and the one passed in here is only a copy.
  bool own_flag = false;
  HandleLessonHooks(chat, *result, send, conversation_id, own_flag, "next_step");
}

// The callbacks are stored in the handler they point back to, hence the plain pointer, while the
// batch callback shares ownership of the engine.
void InstallLessonHooks(ChatHandler& chat, std::shared_ptr<education::Engine> edu) {
  ChatHandler* handler = &chat;
  LessonHooks hooks;
  hooks.after_tool = [handler](const ContextPtr&, const SendFunc& send, const std::string& conversation_id,
                               const Json& result, const providers::ContentBlock& tool_use, bool& next_step_called) {
    HandleLessonHooks(*handler, result, send, conversation_id, next_step_called, tool_use.tool_name);
    ApplyViewHint(*handler, result, tool_use.tool_name);
  };
  hooks.auto_complete = [handler](const ContextPtr& ctx, const SendFunc& send, const std::string& conversation_id,
                                  bool next_step_called) {
    AutoCompleteFinalStep(*handler, ctx, send, conversation_id, next_step_called);
  };
  hooks.batch = [handler, edu](const ContextPtr& ctx, const SendFunc& send, const std::string& text,
                               const std::string& conversation_id) -> std::optional<Status> {
    auto batch = IsBatchMode(*handler, conversation_id);
    // No value means the turn is not a batch step; a Status means it was handled here.
    if (!batch) return std::nullopt;
    const Json* calls = Find(batch->first, "calls");
    log::Info("Using batch execution mode",
              {{"lesson", batch->second}, {"recipe_calls", calls && calls->is_array() ? calls->size() : 0}});
    // The step number is read once, before the batch runs, so the builder keeps working for this
    // step even if the installed context changes meanwhile.
    int64_t step = 0;
    handler->WithInstalledLessonContext([&](LessonContext& c) { step = c.step_number; });
    const std::string lesson = batch->second;
    StepBuilder build = [handler, edu, lesson, step](const ContextPtr& run, const Json& recipe, const SendFunc& out,
                                                     std::string& note) {
      return BuildStepFromChat(*handler, edu.get(), run, lesson, step, recipe, out, note);
    };
    return HandleBatchStep(*handler, ctx, send, text, conversation_id, batch->first, lesson, build);
  };
  chat.SetLessonHooks(std::move(hooks));
}

}  // namespace velarion::lessons
