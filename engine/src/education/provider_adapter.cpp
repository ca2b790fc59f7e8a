/*
 * Turns the lesson engine's results into JSON replies fitted to the DAW in use. DawSuffix maps the
 * DAW's name to a lesson id suffix, ResolveLesson uses it to pick that DAW's variant of a lesson,
 * and the suffix is also passed to engine calls that depend on the DAW. Replies that carry a step
 * share the fields built by StepFields, and skill names are changed to the DAW's terms just before
 * output. The DAW's name is asked for again on each use, so a change of DAW takes effect without
 * rebuilding the adapter.
 */
#include "education/provider_adapter.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "common/text.h"
#include "education/daw_terms.h"
#include "education/skills.h"

namespace velarion::education {

// Builds the part of a reply that describes one step. Optional fields are left out when empty, so
// a reader must test for the key rather than for an empty value.
Json StepFields(const Lesson& lesson, const Step& step) {
  Json out = {{"step_name", step.name},
              {"step_instruction", step.instruction},
              {"step_explanation", step.explanation},
              {"tool_suggestions", step.tool_suggestions}};
  // Keeps the field a list even when the step has no suggestions, so readers can loop over it
  // without a type check.
  if (!out["tool_suggestions"].is_array()) out["tool_suggestions"] = Json::array();
  if (!lesson.plugin_context_data.empty()) out["plugin_context"] = lesson.plugin_context_data;
  if (!step.view_hint.empty()) out["view_hint"] = step.view_hint;
  if (!step.listen_prompt.empty()) out["listen_prompt"] = step.listen_prompt;
  if (step.explore) out["explore"] = step.explore->ToJson();
  if (step.recipe) out["recipe"] = step.recipe->ToJson();
  if (!step.execution_mode.empty()) out["execution_mode"] = step.execution_mode;
  return out;
}

EduAdapter::EduAdapter(std::shared_ptr<Engine> engine, DawNameFunc daw_name)
    : engine_(std::move(engine)), daw_name_(std::move(daw_name)) {}

// Compares in lower case, so "REAPER" and "Reaper" both give "_reaper". An unlisted name, or no
// name function at all, gives an empty suffix.
std::string EduAdapter::DawSuffix() const {
  std::string name = AsciiLower(daw_name_ ? daw_name_() : std::string());
  if (name == "fl studio") return "_fl";
  if (name == "reaper") return "_reaper";
  if (name == "strudel") return "_strudel";
  return "";
}

// With REAPER in use, "x" becomes "x_reaper" if the engine has that lesson and stays "x"
// otherwise. An id that already carries a suffix is returned as it is, so resolving twice does no
// harm.
std::string EduAdapter::ResolveLesson(const std::string& id) const {
  std::string suffix = DawSuffix();
  if (suffix.empty() || !LessonSuffix(id).empty()) return id;
  if (engine_->GetLesson(id + suffix)) return id + suffix;
  return id;
}

Json EduAdapter::FilteredLessons() {
  // The lessons the DAW is offered, each available as the DAW reads its prerequisites: the
  // same list and the same availability as the interface's course lists.
  auto offered = engine_->Offered(DawSuffix());
  // Read once before the loop, so all lessons in the reply are judged against the same completed
  // set.
  auto completed = engine_->GetProgress().GetCompletedLessons();
  Json out = Json::array();
  for (auto l : engine_->ListLessons()) {
    auto it = offered.find(l["id"].get<std::string>());
    if (it == offered.end()) continue;
    // Replaces the engine's own "available" value with one worked out for the offered lesson.
    l["available"] = engine_->Startable(it->second, completed);
    out.push_back(std::move(l));
  }
  return out;
}

// The argument is ignored; the reply is the list for the current DAW.
Result<Json> EduAdapter::ListLessons(const std::string&) { return FilteredLessons(); }

Result<Json> EduAdapter::ListCourses() {
  Json out = Json::array();
  for (const auto& c : engine_->ListCourses()) {
    Json m = c.ToJson();
    // The tag and order fields are dropped from the reply.
    m.erase("tag");
    m.erase("order");
    out.push_back(m);
  }
  return out;
}

Result<Json> EduAdapter::GetCourseLessons(const std::string& course_id) {
  Json filtered = FilteredLessons();
  auto courses = engine_->Courses();
  auto it = courses.find(course_id);
  // An unknown course is an error, while a known course with no lessons offered for this DAW gives
  // an empty list.
  if (it == courses.end()) return Errorf("unknown course: {}", course_id);
  std::set<std::string> wanted;
  // Course ids are resolved first because the filtered list may hold the DAW's variants, which
  // would not match the plain ids.
  for (const auto& id : it->second.lesson_ids) wanted.insert(ResolveLesson(id));
  Json out = Json::array();
  // The reply follows the order of the filtered list, not that of the course's lesson_ids.
  for (const auto& l : filtered) {
    if (wanted.count(l["id"].get<std::string>())) out.push_back(l);
  }
  return out;
}

Result<Json> EduAdapter::StartLesson(const std::string& lesson_id) {
  std::string id = ResolveLesson(lesson_id);
  if (auto lesson = engine_->GetLesson(id)) {
    // Checked before the engine is asked to start, so a lesson this DAW is not offered is refused
    // with its reason. An id the lookup does not find skips this check and goes to StartLesson.
    if (auto why = NotOfferedText(*lesson, DawSuffix()); !why.empty()) return Error(why);
  }
  auto started = engine_->StartLesson(id);
  if (!started.ok()) return started.error();
  const Lesson& lesson = started->lesson;
  Json names = Json::array();
  for (const auto& s : lesson.steps) names.push_back(s.name);
  Json out = StepFields(lesson, started->step);
  out["lesson_id"] = id;
  out["lesson_title"] = lesson.title;
  out["step_number"] = started->step_number;
  out["total_steps"] = started->total_steps;
  out["step_names"] = names;
  return out;
}

Result<Json> EduAdapter::NextStep(const std::string& lesson_id, const std::string& step_recap, bool force) {
  std::string id = ResolveLesson(lesson_id);
  auto next = engine_->NextStepWithOpts(id, step_recap, force);
  if (!next.ok()) return next.error();
  Json out = Json::object();
  // Without a next step the reply has no step fields, just the lesson id, the counters, `done` and
  // the skills earned.
  if (next->step) {
    auto lesson = engine_->GetLesson(id);
    // If the lesson lookup finds nothing, an empty Lesson stands in so that the step's own fields
    // are still sent.
    out = StepFields(lesson ? *lesson : Lesson{}, *next->step);
  }
  out["lesson_id"] = id;
  out["step_number"] = next->step_number;
  out["total_steps"] = next->total_steps;
  out["done"] = next->done;
  // Skill names are the learner's too: in the DAW's own terms, like the lesson.
  for (auto& skill : next->skills_earned)
    skill.name = SkillNameForDAW(skill.id, skill.name, daw_name_ ? daw_name_() : "");
  out["skills_earned"] = ToJson(next->skills_earned);
  return out;
}

Result<Json> EduAdapter::GotoStep(int64_t step_number) {
  // Nothing calls this through the tools; it moves the active lesson of the current DAW
  // back, as the lesson messages do.
  auto lesson = engine_->GetActiveLesson(DawSuffix());
  // Checked first because the id, the step fields and the total below all come from this lesson.
  if (!lesson) return Error("no active lesson");
  auto step = engine_->GotoStep(lesson->id, step_number, false);
  if (!step.ok()) return step.error();
  Json out = StepFields(*lesson, *step);
  out["lesson_id"] = lesson->id;
  out["step_number"] = step_number;
  out["total_steps"] = lesson->steps.size();
  return out;
}

Result<Json> EduAdapter::GetProgress() {
  auto summary = engine_->GetSummary(DawSuffix());
  // Changes display names only; the ids stay the same across DAWs, so completed skills still
  // match.
  for (auto& skill : summary.next_skills)
    skill.name = SkillNameForDAW(skill.id, skill.name, daw_name_ ? daw_name_() : "");
  return summary.ToJson();
}

Result<Json> EduAdapter::SessionDoctor(const Json&) {
  auto r = engine_->SessionDoctor(DawSuffix());
  // The DAW's own lesson ids already, each once.
  Json suggested = r.suggested_lessons;
  // Guarantees a list in the reply, even if the engine left the value null.
  if (!suggested.is_array()) suggested = Json::array();
  for (auto& skill : r.suggested_skills)
    skill.name = SkillNameForDAW(skill.id, skill.name, daw_name_ ? daw_name_() : "");
  return Json{{"completed_skills", r.completed_skills},
              {"suggested_lessons", suggested},
              {"suggested_skills", ToJson(r.suggested_skills)},
              {"streak", r.streak}};
}

// The numeric argument is ignored, so it does not narrow the journal.
Result<Json> EduAdapter::ProductionJournal(double) {
  auto r = engine_->ProductionJournal();
  // An empty tool_counts is written explicitly as {}, so the field is an object with or without
  // calls.
  return Json{{"total_tool_calls", r.total_tool_calls},
              {"tool_counts", r.tool_counts.empty() ? Json::object() : Json(r.tool_counts)},
              {"lessons_completed", r.lessons_completed},
              {"skills_earned", r.skills_earned},
              {"streak", r.streak}};
}

Result<Json> EduAdapter::GetTeachingContext() {
  auto tc = engine_->GetTeachingContext(DawSuffix());
  // An empty skills_taught is likewise written as [], so the field does not change type.
  return Json{{"active_lesson_id", tc.active_lesson_id},
              {"active_lesson_title", tc.active_lesson_title},
              {"current_step_number", tc.current_step_number},
              {"total_steps", tc.total_steps},
              {"remaining_steps", tc.remaining_steps},
              {"skills_taught", tc.skills_taught.empty() ? Json::array() : Json(tc.skills_taught)},
              {"step_instruction", tc.step_instruction}};
}

Status EduAdapter::SelectCourse(const std::string& course_id) { return engine_->SelectCourse(course_id); }

}  // namespace velarion::education
