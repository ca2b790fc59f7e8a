#pragma once
// The education tools' provider over the lesson engine: it picks, for the DAW active at
// each call, the base lesson or its DAW variant, and turns the engine's records into the
// maps that tool results carry.

#include <functional>
#include <memory>
#include <string>

#include "education/engine.h"
#include "tools/education_provider.h"

namespace velarion::education {

// The DAW's display name at the moment of the call ("Ableton Live", "FL Studio", ...).
using DawNameFunc = std::function<std::string()>;

class EduAdapter : public tools::EducationProvider {
 public:
  EduAdapter(std::shared_ptr<Engine> engine, DawNameFunc daw_name);

  Result<Json> GetCourseLessons(const std::string& course_id) override;
  Result<Json> GetProgress() override;
  Result<Json> GetTeachingContext() override;
  Result<Json> GotoStep(int64_t step_number) override;
  Result<Json> ListCourses() override;
  Result<Json> ListLessons(const std::string& daw_name) override;
  Result<Json> NextStep(const std::string& lesson_id, const std::string& step_recap, bool force) override;
  Result<Json> ProductionJournal(double hours) override;
  Status SelectCourse(const std::string& course_id) override;
  Result<Json> SessionDoctor(const Json& tracks) override;
  Result<Json> StartLesson(const std::string& lesson_id) override;

  // "_fl", "_reaper", "_strudel" or empty, from the whole lower-cased DAW name.
  std::string DawSuffix() const;
  // The lesson id to use on the active DAW: its variant when one is loaded.
  std::string ResolveLesson(const std::string& id) const;
  // The engine's lesson list narrowed to the active DAW: each base lesson or its variant.
  Json FilteredLessons();

 private:
  std::shared_ptr<Engine> engine_;
  DawNameFunc daw_name_;
};

// The step entries that start and next maps share, from "step_name" to "execution_mode".
Json StepFields(const Lesson& lesson, const Step& step);

}  // namespace velarion::education
