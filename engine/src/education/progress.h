#pragma once
// The learner's progress in the state store's key-value table, under keys that begin with
// "education:": completed skills and lessons, each lesson's step, practice days and the
// active course. Nothing is kept in memory; every call reads and writes the store.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "education/records.h"
#include "state/store.h"

namespace velarion::education {

inline constexpr const char* kCompletedSkillsKey = "education:completed_skills";
inline constexpr const char* kCompletedLessonsKey = "education:completed_lessons";
inline constexpr const char* kLessonStepPrefix = "education:lesson_step:";
// What a lesson's recipes built in the DAW: its steps whose recipes ran and the values they
// stored (track indices and the names they gave). Kept with the progress, so a lesson picked
// up again after Leave, another lesson or a restart binds what the DAW holds.
inline constexpr const char* kLessonBuildPrefix = "education:lesson_build:";
inline constexpr const char* kPracticeDatesKey = "education:practice_dates";
inline constexpr const char* kActiveCourseKey = "education:active_course";
inline constexpr size_t kMaxPracticeDates = 365;

// JSON values by key. Get fails with a kNotFound error ("key not found: <key>") for a
// missing key; any other failure is the store's.
class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual Status Delete(const std::string& key) = 0;
  virtual Status DeletePrefix(const std::string& prefix) = 0;
  virtual Result<Json> Get(const std::string& key) = 0;
  virtual Status Set(const std::string& key, const Json& value) = 0;
  // When the key was last written (seconds since the Unix epoch), nullopt when absent.
  virtual Result<std::optional<double>> UpdatedAt(const std::string& key) = 0;
};

// The state store's education view as a StateStore.
std::shared_ptr<StateStore> NewStateStore(state::EducationStore store);

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct ProgressSummary {
  int64_t skills_completed = 0;
  int64_t skills_total = 0;
  std::vector<std::string> completed_skill_ids;
  int64_t lessons_completed = 0;
  std::vector<std::string> completed_lesson_ids;
  std::vector<SkillSummary> next_skills;
  int64_t streak = 0;
  std::string active_course;
  Json ToJson() const;
};

// The local calendar date of `t` as YYYY-MM-DD.
std::string LocalDate(std::chrono::system_clock::time_point t);
// The practice streak in days over `dates`, as of the local day of `now`.
int64_t CalculateStreak(const std::vector<std::string>& dates, std::chrono::system_clock::time_point now);
int64_t CalculateStreak(const std::vector<std::string>& dates);

class ProgressTracker {
 public:
  explicit ProgressTracker(std::shared_ptr<StateStore> store, Clock clock = nullptr);

  // Sets that cannot be read are empty.
  std::set<std::string> GetCompletedSkills();
  std::set<std::string> GetCompletedLessons();
  // Adds one id and writes the set back. A store failure while reading the set fails the
  // call and writes nothing, so an addition never drops earlier entries.
  Status CompleteSkill(const std::string& skill_id);
  Status CompleteLesson(const std::string& lesson_id);

  // The stored 0-based step, or -1 when never started or unreadable.
  int64_t GetLessonProgress(const std::string& lesson_id);
  // As GetLessonProgress, but a store failure is an error rather than "never started".
  Result<int64_t> ReadLessonProgress(const std::string& lesson_id);
  // When the lesson's step was last written; nullopt when never.
  std::optional<double> LessonMovedAt(const std::string& lesson_id);
  Status SaveLessonProgress(const std::string& lesson_id, int64_t step);

  // The lesson's build record as stored; null when none. A store failure is an error.
  Result<Json> ReadLessonBuild(const std::string& lesson_id);
  Status SaveLessonBuild(const std::string& lesson_id, const Json& record);
  // A fresh start (a finished lesson begun again) builds everything again.
  Status ClearLessonBuild(const std::string& lesson_id);

  // Records today as a practice day (once per day) and returns the streak.
  int64_t RecordSession();
  int64_t GetStreak();
  std::vector<std::string> GetPracticeDates();

  Status SetActiveCourse(const std::string& course_id);
  std::string GetActiveCourse();

  // `taught` as for GetNextSkills: the next skills are ones the DAW's lessons teach.
  ProgressSummary GetSummary(const std::set<std::string>* taught = nullptr);
  // Deletes every "education:" key, then every "step_recap:" key (that failure ignored).
  Status Reset();

  std::chrono::system_clock::time_point Now() const;

 private:
  // The stored set; an absent key or a value of another shape is empty, a store failure an error.
  Result<std::set<std::string>> ReadSet(const std::string& key);
  Status AddToSet(const std::string& key, const std::string& id);
  Result<std::vector<std::string>> ReadDates();

  std::shared_ptr<StateStore> store_;
  Clock clock_;
  // Serialises read-then-write updates, so two additions at once cannot drop one another.
  std::mutex update_mu_;
};

}  // namespace velarion::education
