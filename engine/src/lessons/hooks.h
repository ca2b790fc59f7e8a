#pragma once
// Keeps the lesson state in step when the model starts or advances a lesson itself with
// the "start_lesson" and "next_step" tools during a chat turn: binds the conversation,
// installs the step's lesson context, tells the interface, switches the DAW view the step
// asks for, and completes a lesson whose final step a turn ended on.

#include <memory>
#include <string>

#include "common/context.h"
#include "common/json.h"
#include "education/engine.h"
#include "lessons/chat_names.h"

namespace velarion::lessons {

// A new lesson context from the data map of a successful start_lesson or next_step.
LessonContext BuildLessonContextFromData(const Json& data);
// The text entries of the list under `key`, joined with "\n"; empty otherwise.
std::string FormatExploreList(const Json& explore, const std::string& key);

// After one tool result of a turn (only the tool's name is read of the tool use).
void HandleLessonHooks(ChatHandler& chat, const Json& result, const SendFunc& send, const std::string& conversation_id,
                       bool& next_step_called, const std::string& tool);
// Calls ensure_view with the step's view hint after start_lesson or next_step.
void ApplyViewHint(ChatHandler& chat, const Json& result, const std::string& tool);
// When a turn ends on the final step of a bound lesson and the model did not advance it.
void AutoCompleteFinalStep(ChatHandler& chat, const ContextPtr& ctx, const SendFunc& send,
                           const std::string& conversation_id, bool next_step_called);

// Installs the hooks above as the chat handler's lesson hooks. With `edu`, a step the chat's
// batch mode builds goes into the lesson's build record like any other.
void InstallLessonHooks(ChatHandler& chat, std::shared_ptr<education::Engine> edu = nullptr);

}  // namespace velarion::lessons
