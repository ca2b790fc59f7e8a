#pragma once
// Runs a lesson step's recipe: its fixed tool calls in order, passing values from one call
// to later calls (and later steps) through named recipe variables, and writes the summary
// the model reads afterwards. Also the chat-side batch mode, where a learner's message
// while a "batch" step's recipe is pending runs the recipe and one explaining round.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "lessons/chat_names.h"

namespace velarion::lessons {

class CallLog;

// One call of a run: the tool, the arguments passed (as written for a skipped call) and
// its result map.
struct BatchResult {
  std::string tool;
  Json arguments;
  Json result;
};

using RecipeVars = std::map<std::string, Json>;

// Why a recipe call failed, for the learner and the model: the result's message, else its
// content (a tool's own refusal carries its text there and leaves the message empty).
std::string FailureReason(const Json& result);

// The value at the dotted `path` inside `map`; nullopt when a step is missing, null or not
// an object.
std::optional<Json> ExtractField(const Json& map, const std::string& path);
// The argument map with every "$name" or "$name.path" text replaced by the variable's
// value in its own kind; nullopt when any reference is unresolved.
std::optional<Json> ResolveVariables(const Json& arguments, const RecipeVars& vars);
// "name=value, ..." sorted, values in their default text form.
std::string CompactArgs(const Json& arguments);
std::string FormatBatchSummary(const std::vector<BatchResult>& results);

// Runs `recipe` (a StepRecipe as JSON) through the chat handler's tool executor. Calls are
// tagged with the "batch" execution mode. Stored variables are merged into the lesson
// context that was installed when the run started, and only while it is still installed.
// `log`, when given, writes each call down before it is sent and again when it is answered.
std::vector<BatchResult> ExecuteBatch(ChatHandler& chat, const ContextPtr& ctx, const Json& recipe,
                                      const SendFunc& send, CallLog* log = nullptr);
// The track or channel list in a get_tracks result, wherever the result keeps it; null when
// it holds none.
const Json* TrackList(const Json& result);
// The first result whose status is "error" or "partial", or null.
const BatchResult* FirstFailure(const std::vector<BatchResult>& results);

// Batch mode of a chat turn: when the conversation is bound to a lesson and the installed
// context holds a pending recipe in "batch" mode, the recipe (and the lesson id).
std::optional<std::pair<Json, std::string>> IsBatchMode(ChatHandler& chat, const std::string& conversation_id);
// Builds a step's recipe for the batch mode: the results of the calls sent, and in `note` what
// was not sent and why.
using StepBuilder =
    std::function<std::vector<BatchResult>(const ContextPtr&, const Json& recipe, const SendFunc&, std::string& note)>;
// Runs the recipe (through `build` when given), then one explaining round offered only
// next_step.
Status HandleBatchStep(ChatHandler& chat, const ContextPtr& ctx, const SendFunc& send, const std::string& text,
                       const std::string& conversation_id, const Json& recipe, const std::string& lesson_id,
                       const StepBuilder& build = nullptr);

}  // namespace velarion::lessons
