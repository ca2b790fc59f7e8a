#pragma once
// Model-driven repair of a lesson step whose recipe failed twice: the model sees what
// failed, the DAW's track list, the saved recipe variables and what earlier steps built,
// rebuilds what is missing with tools, and teaches the step as a normal one.

#include <string>
#include <vector>

#include "common/context.h"
#include "education/records.h"
#include "lessons/chat_names.h"
#include "lessons/recipe_batch.h"

namespace velarion::lessons {

// A recipe call that keeps a value: which variable, from which tool, at which path.
struct RecipeVarDefinition {
  std::string var, tool, path;
};

// Runs the repair for the step of `context`; true when the step counts as completed (the
// caller then ends it with "chat_end" and "lesson_step_ready").
bool AttemptRecovery(ChatHandler& chat, const ContextPtr& ctx, const education::Lesson& lesson,
                     const std::string& lesson_id, const std::shared_ptr<LessonContext>& context, const SendFunc& send,
                     const std::vector<BatchResult>& failed);

// What the recipes of steps 1 .. step_number - 1 called and stored.
std::string BuildPriorStepsSummary(const education::Lesson& lesson, int64_t step_number);
// The prompt, its account of what changed and what to rebuild in the terms of `daw_name`.
std::string BuildRecoveryPrompt(const LessonContext& context, const std::vector<BatchResult>& failed,
                                const std::string& daw_state, const std::string& prior_steps,
                                const std::string& daw_name = "");
// Every stored value of the recipes of steps 1 .. step_number, in step and call order.
std::vector<RecipeVarDefinition> RecipeVarDefinitions(const education::Lesson& lesson, int64_t step_number);
// Sets every variable that `tool` defines from `result` in the installed lesson context.
void UpdateRecipeVarsFromResult(ChatHandler& chat, const std::string& tool, const Json& result,
                                const std::vector<RecipeVarDefinition>& definitions);
// The sorted names of the installed context's recipe variables.
std::vector<std::string> RecipeVarKeys(ChatHandler& chat);

}  // namespace velarion::lessons
