#pragma once
// The lesson messages of the web interface: the education state and course listings,
// course choice, starting, advancing, revisiting and leaving a lesson, resetting progress,
// the lesson context restored for a new client, and the step runner that builds and teaches
// each step.

#include <string>

#include "education/engine.h"
#include "ws/lesson_chat.h"
#include "ws/server.h"

namespace velarion::ws {

void RegisterLessonHandlers(Server& server);
// Sends one "education_state" message to the client.
void SendEducationState(Server& server, const ClientPtr& client);
// Installs the lesson context of the active lesson for the current DAW; sends nothing.
void RestoreActiveLessonState(Server& server, const ClientPtr& client);

// The lesson context of one step, as the lesson handlers build it (before enrichment).
LessonContext BuildStepContext(const education::Lesson& lesson, const education::Step& step, int64_t step_number,
                               int64_t total_steps);
// 0 strong, 1 mid-size, 2 small local model.
ModelTier ClassifyModelTier(const ChatHandler* chat);
// The recap of a step from the newest assistant text of the conversation.
std::string AutoGenerateRecap(const std::vector<providers::Message>& conversation, const LessonContext* context);

// Builds and teaches the step of `context` (installed just before) on the calling task,
// reporting to `send`. Its cancel goes into the server's single slot.
void ExecuteStepAndTeach(Server& server, const ContextPtr& parent, std::shared_ptr<LessonContext> context,
                         const std::string& lesson_id, const SendFunc& send);

// Replays the recipes of the steps before `target_step` quietly (no tool messages), so the
// DAW and the recipe variables are as those steps left them, then runs the target step.
void CatchUpAndTeach(Server& server, const ContextPtr& parent, const education::Lesson& lesson, int64_t target_step,
                     std::shared_ptr<LessonContext> context, const std::string& lesson_id, const SendFunc& send);

}  // namespace velarion::ws
