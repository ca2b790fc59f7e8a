#pragma once
// The lessons: the education state and course listings, course choice, starting, advancing,
// revisiting and leaving a lesson, resetting progress, the lesson context restored for a new
// client, and the step runner that builds and teaches each step. The transport parses the
// learner's messages and calls one operation per message, with the SendFunc that answers
// the client who sent it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "education/engine.h"
#include "lessons/build_record.h"
#include "lessons/chat_names.h"
#include "lessons/host.h"

namespace velarion::lessons {

class Lessons : public std::enable_shared_from_this<Lessons> {
 public:
  explicit Lessons(std::shared_ptr<Host> host) : host_(std::move(host)) {}
  Lessons(const Lessons&) = delete;
  Lessons& operator=(const Lessons&) = delete;

  void SendCourseLessons(const std::string& course_id, const SendFunc& reply);
  void SelectCourse(const std::string& course_id, const SendFunc& reply);
  // `step_number` is null or an integer (as sent, so a number past the signed range is
  // answered as sent).
  void GotoStep(const std::string& lesson_id, const Json& step_number, const SendFunc& reply);
  // Starts a lesson and runs its step on a task that reports to `from`. A lesson whose step
  // this engine run has already started (a return to Learn, a reloaded page) is resumed
  // where it is: nothing of the step is run again, and a step still running reports to
  // `from` from then on. `retry` runs the stored step again, its DAW changes included.
  void Start(const std::string& lesson_id, const Requester& from, bool retry = false);
  // Moves to the next step (`skip` passes a step the learner has not finished) and runs it.
  void Advance(const std::string& lesson_id, bool skip, const Requester& from);
  void Leave(const SendFunc& reply);
  void ResetProgress(const SendFunc& reply);

 private:
  class StepRoute;

  void Enrich(LessonContext& c, const education::Lesson& lesson);
  void ApplyStepViewHint(const std::string& hint);
  void SendStepNotStarted(const SendFunc& reply, const std::string& lesson_id, int64_t step_number);
  // `rebuild`: the learner's Retry, which makes the step's changes again.
  void RunStep(const Requester& from, std::shared_ptr<LessonContext> context, const std::string& lesson_id,
               bool rebuild = false);
  bool ResumeStep(const Requester& from, const std::string& lesson_id);
  std::shared_ptr<StepRoute> LatestRoute() const;

  const std::shared_ptr<Host> host_;
  mutable std::mutex route_mu_;
  // The step task started last in this engine run, running or done, which a resumed lesson
  // takes over instead of running the step again.
  std::shared_ptr<StepRoute> latest_route_;
};

// Sends one "education_state" message: the courses, the progress and the active lesson of
// the current DAW.
void SendEducationState(Host& host, const SendFunc& reply);
// Installs the lesson context of the active lesson for the current DAW, unless one is
// installed already; sends nothing.
void RestoreActiveLesson(Host& host);

// The lesson context of one step, as the lesson handlers build it (before enrichment).
LessonContext BuildStepContext(const education::Lesson& lesson, const education::Step& step, int64_t step_number,
                               int64_t total_steps);
// 0 strong, 1 mid-size, 2 small local model.
ModelTier ClassifyModelTier(const ChatHandler* chat);
// The recap of a step from the newest assistant text of the conversation.
std::string AutoGenerateRecap(const std::vector<providers::Message>& conversation, const LessonContext* context);

// The step's last word when it stands ready for the learner.
Json StepReady(const LessonContext& c, const std::string& lesson_id);

// Where a lesson picked up again stands against the DAW, as the catch-up found it: the
// recipe values whose tracks must be made again, the tracks' names, and the step and call
// whose pattern Strudel no longer holds.
struct PickUp {
  std::set<std::string> redo;
  std::vector<std::string> missing_names;
  std::optional<std::pair<int64_t, size_t>> eval_again;
  Holding held;  // the record held against the DAW's tracks
};

// Builds and teaches the step of `context` (installed just before) on the calling task,
// reporting to `send`. Its cancel goes into the host's single slot. A step whose recipe an
// earlier run built (the lesson's build record) is not built again: what the DAW no longer
// holds is made again and the step is taught, unless `rebuild` (the learner's Retry).
// `pickup` is the catch-up's finding; without one the DAW is checked here.
void ExecuteStepAndTeach(Host& host, const ContextPtr& parent, std::shared_ptr<LessonContext> context,
                         const std::string& lesson_id, const SendFunc& send, bool rebuild = false,
                         const PickUp* pickup = nullptr);

// Brings the DAW and the recipe variables to where the steps before `target_step` left
// them, quietly (no tool messages): the steps an earlier run built are bound to what the DAW
// still holds and only what it lost is made again; steps never built here are replayed.
// Then runs the target step (`rebuild` as for ExecuteStepAndTeach).
void CatchUpAndTeach(Host& host, const ContextPtr& parent, const education::Lesson& lesson, int64_t target_step,
                     std::shared_ptr<LessonContext> context, const std::string& lesson_id, const SendFunc& send,
                     bool rebuild = false);

// The chat's own batch mode: builds the installed step `step` of `lesson_id` as a step run
// would, writing each call down and sending nothing the record holds as landed. `note` says
// what was not sent, and why, for the model.
std::vector<BatchResult> BuildStepFromChat(ChatHandler& chat, education::Engine* edu, const ContextPtr& ctx,
                                           const std::string& lesson_id, int64_t step, const Json& recipe,
                                           const SendFunc& send, std::string& note);

}  // namespace velarion::lessons
