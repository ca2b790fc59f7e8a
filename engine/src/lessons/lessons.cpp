#include "lessons/lessons.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "common/log.h"
#include "common/text.h"
#include "education/daw_terms.h"
#include "education/skills.h"
#include "lessons/lesson_chat.h"
#include "session/session.h"

namespace velarion::lessons {
namespace {

using education::Lesson;

constexpr const char* kDefault = "default";

Json ErrorFrame(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

// Completed lessons, each finished DAW variant also counting as its base lesson.
std::set<std::string> CompletedSet(const education::ProgressSummary& summary) {
  std::set<std::string> out;
  for (const auto& id : summary.completed_lesson_ids) {
    out.insert(id);
    out.insert(education::BaseLessonID(id));
  }
  return out;
}

// `lesson` is one of the DAW's offered lessons, its prerequisites as the DAW reads them.
bool Available(const education::Engine& edu, const Lesson& lesson, const std::set<std::string>& completed, bool beta) {
  return beta || edu.Startable(lesson, completed);
}

// The lesson a course lists on this DAW: its variant when one is loaded, else the base
// lesson; nullptr when the DAW is not offered either.
const Lesson* CourseLesson(const std::map<std::string, Lesson>& offered, const std::string& id,
                           const std::string& suffix) {
  auto it = suffix.empty() ? offered.end() : offered.find(id + suffix);
  if (it == offered.end()) it = offered.find(id);
  return it == offered.end() ? nullptr : &it->second;
}

std::vector<std::string> StepNames(const Lesson& lesson) {
  std::vector<std::string> names;
  for (const auto& st : lesson.steps) names.push_back(st.name);
  return names;
}

// Copies the recipe variables of the installed context when it belongs to the same lesson:
// another lesson's track indices would make a recipe edit the wrong track.
void CarryRecipeVars(ChatHandler& chat, LessonContext& next) {
  chat.WithInstalledLessonContext([&](LessonContext& current) {
    if (current.lesson_id == next.lesson_id && !current.recipe_vars.empty()) next.recipe_vars = current.recipe_vars;
  });
}

bool BetaLessons(Host& host) {
  auto executor = host.tools();
  auto* view = executor ? executor->BetaSwitch() : nullptr;
  return view && view->BetaLessons();
}

}  // namespace

// Model tier, plug-in text, knowledge text, teaching points and the bridges to skills the
// learner already has.
void Lessons::Enrich(LessonContext& c, const Lesson& lesson) {
  c.model_tier = ClassifyModelTier(host_->chat().get());
  if (c.plugin_context.empty()) c.plugin_context = lesson.plugin_context_data;
  if (auto index = host_->knowledge_index(); index && !lesson.skills_taught.empty()) {
    auto it = index->skill_to_content.find(lesson.skills_taught.front());
    if (it != index->skill_to_content.end()) c.knowledge_module = it->second;
  }
  for (const auto& id : lesson.skills_taught) {
    if (auto skill = education::GetSkill(id)) {
      for (const auto& point : skill->teaching_points) {
        c.teaching_points.push_back(education::TextForDAW(point, host_->DawName()));
      }
    }
  }
  if (auto edu = host_->edu(); !c.skill_bridges.empty() && edu) {
    auto done = edu->GetProgress().GetCompletedSkills();
    std::vector<SkillBridge> kept;
    for (const auto& b : c.skill_bridges) {
      if (done.count(b.skill)) kept.push_back(b);
    }
    c.skill_bridges = std::move(kept);
  }
}

void Lessons::ApplyStepViewHint(const std::string& hint) {
  auto executor = host_->tools();
  if (hint.empty() || !executor) return;
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(5));
  (void)executor->CallTool(ctx, "ensure_view", {{"view", education::ViewHintForDAW(hint, host_->DawName())}});
  cancel();
}

void Lessons::SendCourseLessons(const std::string& course_id, const SendFunc& reply) {
  Json empty = {{"type", "course_lessons"}, {"course_id", course_id}, {"lessons", Json::array()}};
  auto edu = host_->edu();
  if (!edu) return reply(empty);
  std::string suffix = host_->DawSuffix();
  auto summary = edu->GetProgress().GetSummary();
  auto completed = CompletedSet(summary);
  bool beta = BetaLessons(*host_);
  auto courses = edu->Courses();
  auto course = courses.find(course_id);
  if (course == courses.end() || (course->second.tag == "beta" && !beta)) return reply(empty);
  auto lessons = edu->Offered(suffix);
  Json list = Json::array();
  // Positions count the lessons listed here, so the last one's is the course's count.
  int64_t position = 0;
  for (const auto& base : course->second.lesson_ids) {
    const Lesson* offered = CourseLesson(lessons, base, suffix);
    if (!offered) continue;
    ++position;
    const Lesson& l = *offered;
    Json roles = Json::array();
    for (const auto& r : l.instrument_roles) roles.push_back(r.role);
    list.push_back({{"id", l.id},
                    {"title", l.title},
                    {"description", education::ListingDescriptionForDAW(l.id, l.description, host_->DawName())},
                    {"estimated_minutes", l.estimated_minutes},
                    {"completed", completed.count(l.id) > 0},
                    {"available", Available(*edu, l, completed, beta)},
                    {"skills_taught", l.skills_taught},
                    {"current_step", edu->GetLessonStepProgress(l.id)},
                    {"total_steps", l.steps.size()},
                    {"position", position},
                    {"instrument_roles", roles}});
  }
  reply({{"type", "course_lessons"},
         {"course_id", course_id},
         {"title", course->second.title},
         {"description", course->second.description},
         {"difficulty", course->second.difficulty},
         {"lessons", list}});
}

void Lessons::SelectCourse(const std::string& course_id, const SendFunc& reply) {
  auto edu = host_->edu();
  if (!edu) return reply(ErrorFrame("Education not available"));
  if (auto st = edu->SelectCourse(course_id); !st.ok()) return reply(ErrorFrame(st.text()));
  reply({{"type", "course_selected"}, {"course_id", course_id}});
}

void Lessons::GotoStep(const std::string& lesson_id, const Json& n, const SendFunc& reply) {
  auto edu = host_->edu();
  if (!edu) return reply(ErrorFrame("Education not available"));
  // A number past the signed range names no step; it is answered with the number as sent,
  // not wrapped into a negative one.
  if (n.is_number_unsigned() && n.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    auto lesson = edu->GetLesson(lesson_id);
    if (!lesson) return reply(ErrorFrame("unknown lesson: " + lesson_id));
    return reply(ErrorFrame(fmt::format("step {} is out of range (1-{})", n.get<uint64_t>(), lesson->steps.size())));
  }
  int64_t step_number = n.is_number_integer() ? n.get<int64_t>() : 0;
  auto step = edu->GotoStep(lesson_id, step_number, edu->DevMode());
  if (!step.ok()) return reply(ErrorFrame(step.error().text()));
  if (auto chat = host_->chat()) {
    chat->conversations()->Clear(kDefault);
    chat->conversations()->SetLesson(kDefault, lesson_id);
  }
  auto lesson = edu->GetLesson(lesson_id);
  reply({{"type", "lesson_step"},
         {"lesson_id", lesson_id},
         {"step_number", step_number},
         {"total_steps", lesson ? lesson->steps.size() : 0},
         {"step_name", step->name},
         {"goto", true}});
  SendEducationState(*host_, reply);
}

// Where a step task reports, and what a resumed lesson needs of it. An interface whose link
// dropped while a step ran (a reloaded page), that comes back to Learn, or a second page on
// the same lesson resumes it with lesson_start; when that names the step this route ran, the
// newcomer joins the route instead of the step being run again, which would send its recipe
// calls to the DAW a second time. The newcomer is first shown where the step's teaching turn
// stands, and from then on every page on the route gets the step's frames, as a chat turn's
// go to every page that joined it. The step's last word (ready, or its recipe error) is kept
// for a resume after the task ended.
class Lessons::StepRoute {
 public:
  StepRoute(const Requester& from, std::shared_ptr<LessonContext> context, std::string lesson_id)
      : clients_{from}, context_(std::move(context)), lesson_id_(std::move(lesson_id)) {
    if (from.hold_place) from.hold_place(true);
  }

  const std::string& lesson_id() const { return lesson_id_; }
  const std::shared_ptr<LessonContext>& context() const { return context_; }

  void Send(const Json& message) {
    // Held while sending, so a page that joins sees each frame once: before its summary, or
    // after.
    std::lock_guard lock(mu_);
    const std::string type = message.value("type", "");
    round_.Note(message);
    if (type == "lesson_step_ready" || type == "lesson_recipe_error") last_word_ = message;
    for (const Requester& c : clients_) c.send(message);
  }
  void Finish() {
    std::lock_guard lock(mu_);
    running_ = false;
    for (const Requester& c : clients_) {
      if (c.hold_place) c.hold_place(false);
    }
    clients_.clear();
  }
  // Puts `from` on the route after `started` (the lesson's place). False, sending nothing,
  // when the task ended without its last word (stopped part way): only running the step
  // again can tell where it stands.
  bool TakeOver(const Requester& from, const Json& started) {
    std::lock_guard lock(mu_);
    if (!running_) {
      if (last_word_.is_null()) return false;
      from.send(started);
      from.send(last_word_);
      return true;
    }
    from.send(started);
    // The requester is brought to where the teaching turn is, on this connection too: a page
    // that starts the lesson again has cleared its lesson chat, and one that kept it puts the
    // replayed round (its start marked "resumed") in place of its own copy.
    for (const Json& frame : round_.Replay()) from.send(frame);
    // A page already on the route (its own lesson_start again) is there once; pages whose
    // connection ended leave, so the route holds none of them while the step runs on.
    std::erase_if(clients_, [&from](const Requester& c) {
      const bool same = from.id != 0 && c.id == from.id;
      const bool gone = c.connected && !c.connected();
      if ((same || gone) && c.hold_place) c.hold_place(false);
      return same || gone;
    });
    if (from.hold_place) from.hold_place(true);
    clients_.push_back(from);
    return true;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Requester> clients_;
  const std::shared_ptr<LessonContext> context_;
  const std::string lesson_id_;
  bool running_ = true;
  chat::RoundSoFar round_;
  Json last_word_;
};

std::shared_ptr<Lessons::StepRoute> Lessons::LatestRoute() const {
  std::lock_guard lock(route_mu_);
  return latest_route_;
}

// A started step whose task could not start still gets its end, one the learner can retry.
void Lessons::SendStepNotStarted(const SendFunc& reply, const std::string& lesson_id, int64_t step_number) {
  reply({{"type", "lesson_recipe_error"},
         {"lesson_id", lesson_id},
         {"step_number", step_number},
         {"message", host_->BusyText()},
         {"can_retry", true}});
}

// Starts the step task for the installed context.
void Lessons::RunStep(const Requester& from, std::shared_ptr<LessonContext> context, const std::string& lesson_id,
                      bool rebuild) {
  auto route = std::make_shared<StepRoute>(from, context, lesson_id);
  {
    std::lock_guard lock(route_mu_);
    latest_route_ = route;
  }
  bool started = host_->Go([self = shared_from_this(), route, context, lesson_id, rebuild](const ContextPtr& root) {
    // A step's work is one Learn turn: its frames belong to the lesson's chat, and it is
    // taught as a lesson whatever mode the learner looks at meanwhile.
    SendFunc send = chat::StampTurn([route](const Json& m) { route->Send(m); }, "learn", chat::NewTurnId());
    ExecuteStepAndTeach(*self->host_, Context::WithValue(root, session::kAppModeKey, std::string("learn")), context,
                        lesson_id, send, rebuild);
    route->Finish();
  });
  if (!started) {
    route->Finish();
    SendStepNotStarted(from.send, lesson_id, context->step_number);
  }
}

// A lesson_start that names the lesson whose step this engine run started, still the stored
// step with its context installed: the requester is told where the lesson stands and takes
// the step's route over.
bool Lessons::ResumeStep(const Requester& from, const std::string& lesson_id) {
  auto edu = host_->edu();
  auto chat = host_->chat();
  if (!edu || !chat) return false;
  auto context = chat->GetLessonContext();
  auto lesson = edu->GetLesson(lesson_id);
  if (!context || !lesson) return false;
  // The stored step is 0-based; the context's is the 1-based step being run.
  if (edu->GetLessonStepProgress(lesson_id) + 1 != context->step_number) return false;
  if (context->step_number < 1 || context->step_number > static_cast<int64_t>(lesson->steps.size())) return false;
  const education::Step& step = lesson->steps[static_cast<size_t>(context->step_number - 1)];
  Json message = {{"type", "lesson_started"},
                  {"lesson_id", lesson->id},
                  {"lesson_title", lesson->title},
                  {"total_steps", lesson->steps.size()},
                  {"step_number", context->step_number},
                  {"step_names", StepNames(*lesson)},
                  {"explore", step.explore.has_value()}};
  if (!step.listen_prompt.empty()) message["listen_prompt"] = step.listen_prompt;
  auto route = LatestRoute();
  if (route && route->lesson_id() == lesson_id && route->context() == context) {
    if (!route->TakeOver(from, message)) return false;
    from.send(LessonChat(*host_));
    log::Info("Resumed lesson where it was", {{"lesson", lesson_id}, {"step", context->step_number}});
    return true;
  }
  // The chat reached this step with the model's own lesson tools: no step run of ours
  // stands behind it, and what the chat built is already on the DAW. Show the place and hand
  // the learner the step as it stands.
  if (!context->reached_in_chat || context->lesson_id != lesson_id ||
      chat->conversations()->GetActiveLesson(kDefault) != lesson_id) {
    return false;
  }
  from.send(message);
  from.send(StepReady(*context, lesson_id));
  from.send(LessonChat(*host_));
  log::Info("Resumed lesson the chat had reached", {{"lesson", lesson_id}, {"step", context->step_number}});
  return true;
}

void Lessons::Start(const std::string& lesson_id, const Requester& from, bool retry) {
  const SendFunc& reply = from.send;
  auto edu = host_->edu();
  if (!edu) return reply(ErrorFrame("Education not available"));
  auto chat = host_->chat();
  if (!chat) return reply(ErrorFrame("Chat handler not available"));
  if (!retry && ResumeStep(from, lesson_id)) return;
  if (auto lesson = edu->GetLesson(lesson_id)) {
    if (auto why = education::NotOfferedText(*lesson, host_->DawSuffix()); !why.empty()) return reply(ErrorFrame(why));
  }
  host_->CancelGeneration();
  auto started = edu->StartLesson(lesson_id);
  if (!started.ok()) return reply(ErrorFrame(started.error().text()));
  const Lesson& lesson = started->lesson;
  chat->conversations()->Clear(kDefault);
  chat->conversations()->SetLesson(kDefault, lesson.id);

  auto context = std::make_shared<LessonContext>(
      BuildStepContext(lesson, started->step, started->step_number, started->total_steps));
  Enrich(*context, lesson);
  CarryRecipeVars(*chat, *context);
  // Read before the context is shared: from then on its variables change under the chat's lock.
  const bool nothing_carried = context->recipe_vars.empty();
  chat->SetLessonContext(context);

  Json message = {{"type", "lesson_started"},
                  {"lesson_id", lesson.id},
                  {"lesson_title", lesson.title},
                  {"total_steps", started->total_steps},
                  {"step_number", started->step_number},
                  {"step_names", StepNames(lesson)},
                  {"explore", started->step.explore.has_value()}};
  if (!started->step.listen_prompt.empty()) message["listen_prompt"] = started->step.listen_prompt;
  reply(message);
  // The chat starts over: the earlier steps' cards show their instructions.
  reply(LessonChat(*host_));
  ApplyStepViewHint(started->step.view_hint);
  if (started->step_number > 1 && nothing_carried) {
    // Picked up later in the lesson with nothing carried (after Leave, New Chat, another
    // lesson or an engine restart): the earlier steps are bound to what the DAW holds from
    // their runs, and only what it lost is made again. The catch-up is this run's start of
    // the step, which a later resume takes over like any other.
    auto route = std::make_shared<StepRoute>(from, context, lesson.id);
    {
      std::lock_guard lock(route_mu_);
      latest_route_ = route;
    }
    bool began = host_->Go([self = shared_from_this(), route, lesson, context, step = started->step_number,
                            retry](const ContextPtr& root) {
      SendFunc send = chat::StampTurn([route](const Json& m) { route->Send(m); }, "learn", chat::NewTurnId());
      CatchUpAndTeach(*self->host_, Context::WithValue(root, session::kAppModeKey, std::string("learn")), lesson, step,
                      context, lesson.id, send, retry);
      route->Finish();
    });
    if (!began) {
      route->Finish();
      SendStepNotStarted(reply, lesson.id, started->step_number);
    }
    return;
  }
  RunStep(from, context, lesson.id, retry);
}

void Lessons::Advance(const std::string& lesson_id, bool force, const Requester& from) {
  const SendFunc& reply = from.send;
  auto edu = host_->edu();
  if (!edu) return reply(ErrorFrame("Education not available"));
  auto chat = host_->chat();
  if (!chat) return reply(ErrorFrame("Chat handler not available"));
  host_->CancelGeneration();
  auto current = chat->GetLessonContext();
  std::string recap = AutoGenerateRecap(chat->conversations()->GetMessages(kDefault), current.get());
  auto next = edu->NextStepWithOpts(lesson_id, recap, force);
  if (!next.ok()) return reply(ErrorFrame(next.error().text()));
  if (next->done) {
    chat->conversations()->SetLesson(kDefault, "");
    chat->SetLessonContext(nullptr);
    for (auto& skill : next->skills_earned) {
      skill.name = education::SkillNameForDAW(skill.id, skill.name, host_->DawName());
    }
    reply({{"type", "lesson_complete"},
           {"lesson_id", lesson_id},
           {"skills_earned", education::ToJson(next->skills_earned)}});
    SendEducationState(*host_, reply);
    return;
  }
  auto lesson = edu->GetLesson(lesson_id).value_or(Lesson{});
  auto context =
      std::make_shared<LessonContext>(BuildStepContext(lesson, *next->step, next->step_number, next->total_steps));
  context->lesson_id = lesson_id;
  Enrich(*context, lesson);
  CarryRecipeVars(*chat, *context);
  chat->SetLessonContext(context);
  log::Info("Emitting lesson_step for advance",
            {{"from_step", next->step_number - 1}, {"to_step", next->step_number}, {"step_name", next->step->name}});
  Json message = {{"type", "lesson_step"},
                  {"lesson_id", lesson_id},
                  {"step_number", next->step_number},
                  {"total_steps", next->total_steps},
                  {"step_name", next->step->name},
                  {"explore", next->step->explore.has_value()}};
  if (!next->step->listen_prompt.empty()) message["listen_prompt"] = next->step->listen_prompt;
  reply(message);
  ApplyStepViewHint(next->step->view_hint);
  RunStep(from, context, lesson_id);
}

void Lessons::Leave(const SendFunc& reply) {
  host_->CancelGeneration();
  if (auto chat = host_->chat()) {
    chat->conversations()->SetLesson(kDefault, "");
    chat->SetLessonContext(nullptr);
    chat->conversations()->Clear(kDefault);
  }
  // A step task that began between the first cancel and the context's removal has put its
  // cancel in the slot by now; one that begins later finds no context and does not run.
  host_->CancelGeneration();
  SendEducationState(*host_, reply);
}

void Lessons::ResetProgress(const SendFunc& reply) {
  if (auto edu = host_->edu()) {
    if (auto st = edu->ResetProgress(); !st.ok()) return reply(ErrorFrame("Failed to reset progress: " + st.text()));
  }
  SendEducationState(*host_, reply);
}

LessonContext BuildStepContext(const Lesson& lesson, const education::Step& step, int64_t step_number,
                               int64_t total_steps) {
  LessonContext c;
  c.lesson_id = lesson.id;
  c.lesson_title = lesson.title;
  c.step_number = step_number;
  c.total_steps = total_steps;
  c.instruction = step.instruction;
  c.explanation = step.explanation;
  c.tool_suggestions = step.tool_suggestions;
  if (!step.listen_prompt.empty()) c.listen_prompts = {step.listen_prompt};
  c.execution_mode = step.GetExecutionMode();
  if (step.recipe) c.recipe = std::make_shared<Json>(step.recipe->ToJson());
  for (const auto& q : step.common_questions) c.common_questions.push_back({q.question, q.answer});
  for (const auto& t : step.troubleshooting) c.troubleshooting.push_back({t.symptom, t.guidance});
  for (const auto& b : step.connects_to) c.skill_bridges.push_back({b.skill, b.bridge});
  if (step.explore) {
    auto join = [](const std::vector<std::string>& items) {
      std::string out;
      for (size_t i = 0; i < items.size(); ++i) out += (i ? "\n" : "") + items[i];
      return out;
    };
    c.is_explore = true;
    c.explore_creative_prompt = step.explore->creative_prompt;
    c.explore_criteria = join(step.explore->evaluation_criteria);
    c.explore_hints = join(step.explore->hints);
    c.explore_tools = join(step.explore->feedback_tools);
  }
  c.plugin_context = lesson.plugin_context_data;
  return c;
}

ModelTier ClassifyModelTier(const ChatHandler* chat) {
  if (!chat) return 0;
  auto provider = chat->provider();
  if (!provider) return 0;
  if (chat->is_local()) {
    int64_t size = chat->model_size_bytes();
    return size >= 1 && size <= 4294967295LL ? 2 : 1;
  }
  std::string name = provider->ShortName();
  if (name == "groq" || name == "gemini") return 1;
  if (name == "proxy" && AsciiLower(provider->ModelID()).find("haiku") != std::string::npos) return 1;
  return 0;
}

std::string AutoGenerateRecap(const std::vector<providers::Message>& conversation, const LessonContext* context) {
  std::string text;
  for (auto it = conversation.rbegin(); it != conversation.rend() && text.empty(); ++it) {
    if (it->role != "assistant") continue;
    for (const auto& block : it->content) {
      if (block->type == "text" && !block->text.empty()) {
        text = block->text;
        break;
      }
    }
  }
  if (text.size() > 200) text = std::string(CutUtf8(text, 200)) + "...";
  std::string instruction = context ? context->instruction : "";
  if (!text.empty()) return instruction.empty() ? text : fmt::format("Step: {}. {}", instruction, text);
  if (!instruction.empty()) return "Completed step: " + instruction;
  return "User advanced via Continue button.";
}

void SendEducationState(Host& host, const SendFunc& reply) {
  auto edu = host.edu();
  if (!edu) return reply({{"type", "education_state"}, {"available", false}});
  std::string suffix = host.DawSuffix();
  // The meter counts the skills of the lessons listed here, hidden beta courses' not among them.
  bool beta = BetaLessons(host);
  auto summary = edu->GetSummary(suffix, beta);
  for (auto& skill : summary.next_skills) {
    skill.name = education::SkillNameForDAW(skill.id, skill.name, host.DawName());
  }
  auto completed = CompletedSet(summary);
  auto lessons = edu->Offered(suffix);
  Json courses = Json::array();
  for (const auto& course : edu->ListCourses()) {
    if (course.tag == "beta" && !beta) continue;
    Json ids = Json::array();
    int64_t total = 0, available = 0, done = 0;
    for (const auto& base : course.lesson_ids) {
      // The same rule as the course's lesson list: the variant, else the base lesson, when
      // the DAW is offered it.
      const Lesson* l = CourseLesson(lessons, base, suffix);
      if (!l) continue;
      ids.push_back(base);
      ++total;
      if (Available(*edu, *l, completed, beta)) ++available;
      if (completed.count(l->id)) ++done;
    }
    courses.push_back({{"id", course.id},
                       {"title", course.title},
                       {"description", course.description},
                       {"difficulty", course.difficulty},
                       {"tag", course.tag},
                       {"lesson_ids", ids},
                       {"lessons_total", total},
                       {"lessons_available", available},
                       {"lessons_completed", done},
                       {"active", course.id == summary.active_course}});
  }
  Json active = nullptr;
  // Only lessons of the current DAW compete, so a variant started on another DAW never
  // shadows the lesson in progress here.
  std::string active_suffix = host.DawSuffix();
  if (auto lesson = edu->GetActiveLesson(active_suffix)) {
    auto tc = edu->GetTeachingContext(active_suffix);
    active = {{"lesson_id", lesson->id},
              {"title", lesson->title},
              {"step", tc.current_step_number},
              {"total", tc.total_steps},
              {"step_names", StepNames(*lesson)}};
  }
  reply({{"type", "education_state"},
         {"available", true},
         {"courses", courses},
         {"progress", summary.ToJson()},
         {"active_lesson", active}});
}

void RestoreActiveLesson(Host& host) {
  auto edu = host.edu();
  auto chat = host.chat();
  if (!edu || !chat) return;
  // A context already installed is the live one (another client, or this one reconnecting):
  // rebuilding it would drop its recipe variables and pending recipe.
  if (chat->GetLessonContext()) return;
  std::string suffix = host.DawSuffix();
  auto lesson = edu->GetActiveLesson(suffix);
  auto step = edu->GetCurrentStep(suffix);
  if (!lesson || !step) return;
  auto tc = edu->GetTeachingContext(suffix);
  auto context = std::make_shared<LessonContext>();
  context->lesson_id = lesson->id;
  context->lesson_title = lesson->title;
  context->step_number = tc.current_step_number;
  context->total_steps = tc.total_steps;
  context->instruction = step->instruction;
  context->explanation = step->explanation;
  context->tool_suggestions = step->tool_suggestions;
  if (!step->listen_prompt.empty()) context->listen_prompts = {step->listen_prompt};
  chat->SetLessonContext(context);
}

}  // namespace velarion::lessons
