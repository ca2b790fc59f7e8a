#pragma once
// What the education tools need of the education engine. The tools never reach the
// engine directly: start-up installs one provider, and until then every education tool
// answers that the engine is not available.

#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace velarion::tools {

// Maps are JSON objects and lists JSON arrays; the tools pass them on unchanged.
class EducationProvider {
 public:
  virtual ~EducationProvider() = default;
  virtual Result<Json> GetCourseLessons(const std::string& course_id) = 0;
  virtual Result<Json> GetProgress() = 0;
  virtual Result<Json> GetTeachingContext() = 0;
  virtual Result<Json> GotoStep(int64_t step_number) = 0;
  virtual Result<Json> ListCourses() = 0;
  virtual Result<Json> ListLessons(const std::string& daw_name) = 0;
  virtual Result<Json> NextStep(const std::string& lesson_id, const std::string& step_recap, bool force) = 0;
  virtual Result<Json> ProductionJournal(double hours) = 0;
  virtual Status SelectCourse(const std::string& course_id) = 0;
  virtual Result<Json> SessionDoctor(const Json& tracks) = 0;
  virtual Result<Json> StartLesson(const std::string& lesson_id) = 0;
};

// Installs the provider (replacing an earlier one).
void SetEducationProvider(std::shared_ptr<EducationProvider> provider);
// The installed provider, or null.
std::shared_ptr<EducationProvider> GetEducationProvider();

}  // namespace velarion::tools
