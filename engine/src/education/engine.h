#pragma once
// The lesson engine: the lessons and built-in courses in memory, and the learner's moves
// through them. It keeps no learner state of its own: positions, completions and the
// chosen course live in the progress tracker, so answers survive restarts.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "education/progress.h"
#include "education/records.h"
#include "state/store.h"

namespace velarion::education {

// The five courses compiled into the engine.
const std::vector<Course>& BuiltInCourses();

// Told of the active lesson and its 1-based step; ("", 0) means none.
class SessionNotifier {
 public:
  virtual ~SessionNotifier() = default;
  virtual void SetActiveLesson(const std::string& lesson_id, int64_t step_number) = 0;
};

// Tool use of one lesson step: "tools_used" (integer), "tool_names" (list of text),
// "tools_failed" (integer), "duration_seconds" (floating point).
class ToolStatsProvider {
 public:
  virtual ~ToolStatsProvider() = default;
  virtual Result<Json> GetStepToolStats(const std::string& lesson_id, int64_t step_number) = 0;
};

class StepRecapSaver {
 public:
  virtual ~StepRecapSaver() = default;
  virtual Status SaveStepRecap(const std::string& lesson_id, int64_t step_number, const std::string& recap,
                               const std::vector<std::string>& tools_used, const std::vector<std::string>& tools_failed,
                               const std::optional<double>& duration_seconds) = 0;
};

struct StartLessonResult {
  Lesson lesson;
  Step step;
  int64_t step_number = 0;  // 1-based
  int64_t total_steps = 0;
};

struct NextStepResult {
  std::optional<Step> step;  // none once the lesson is finished
  int64_t step_number = 0;   // 1-based; 0 once finished
  int64_t total_steps = 0;
  bool done = false;
  std::vector<SkillSummary> skills_earned;
};

struct SessionDoctorResult {
  std::vector<std::string> completed_skills;
  std::vector<std::string> suggested_lessons;
  std::vector<SkillSummary> suggested_skills;
  int64_t streak = 0;
};

struct ProductionJournalResult {
  int64_t total_tool_calls = 0;
  std::map<std::string, int64_t> tool_counts;
  int64_t lessons_completed = 0;
  int64_t skills_earned = 0;
  int64_t streak = 0;
};

struct TeachingContext {
  std::string active_lesson_id;
  std::string active_lesson_title;
  int64_t current_step_number = 0;
  int64_t total_steps = 0;
  int64_t remaining_steps = 0;
  std::vector<std::string> skills_taught;
  std::string step_instruction;
};

class Engine {
 public:
  // A tracker over `store` and the built-in courses; no lessons yet.
  explicit Engine(std::shared_ptr<StateStore> store, Clock clock = nullptr);
  explicit Engine(state::EducationStore store);

  // Copies the built-in courses into the course map, keyed by id (the constructor does).
  void LoadCourses();
  // Stores a copy under its id, replacing an earlier lesson of that id. Start-up only.
  void RegisterLesson(const Lesson& lesson);
  // Lessons read by `load` the first time any is asked for, not now: parsing them is most
  // of a start-up that needs none of them. Start-up only.
  void LoadLessonsOnFirstUse(std::function<std::vector<Lesson>()> load);
  // How every lesson handed out is shown: the start-up puts base lessons into the active
  // DAW's terms here. Without one, lessons are handed out as loaded. Start-up only.
  void SetLessonView(std::function<Lesson(Lesson)> view) { view_ = std::move(view); }

  std::map<std::string, Course> Courses() const;
  std::map<std::string, Lesson> Lessons() const;
  std::optional<Lesson> GetLesson(const std::string& id) const;
  // The lessons the DAW of `daw_suffix` is offered, prerequisites as it reads them
  // (OfferedLessons).
  std::map<std::string, Lesson> Offered(const std::string& daw_suffix) const;
  // Whether `lesson`, one of `offered`, can be started: every prerequisite completed (a
  // finished variant counting as its base lesson), or developer mode.
  bool Startable(const Lesson& lesson, const std::set<std::string>& completed) const;
  ProgressTracker& GetProgress() { return progress_; }
  // The progress summary whose next skills are ones a lesson offered on the DAW teaches.
  // Without `beta_courses`, the lessons only beta courses list (which the Learn screen then
  // hides) count for nothing, so the meter fills over the lessons it shows.
  ProgressSummary GetSummary(const std::string& daw_suffix, bool beta_courses = true);
  int64_t GetLessonStepProgress(const std::string& id) { return progress_.GetLessonProgress(id); }

  // Lifts lesson prerequisites and lets a completed lesson start again.
  void SetDevMode(bool on) { dev_mode_ = on; }
  bool DevMode() const { return dev_mode_; }
  Status ResetProgress() { return progress_.Reset(); }

  // Whether any lesson is loaded.
  bool Available() const;

  // The in-progress lesson that moved last; with `daw_suffix`, only among that DAW's lessons:
  // its variants and the base lessons it has no variant of. Ties go to the smaller id.
  std::optional<Lesson> GetActiveLesson(const std::optional<std::string>& daw_suffix = std::nullopt);
  std::optional<Step> GetCurrentStep(const std::optional<std::string>& daw_suffix = std::nullopt);
  TeachingContext GetTeachingContext(const std::optional<std::string>& daw_suffix = std::nullopt);

  // Every lesson as a nine-entry map, in ascending id order.
  Json ListLessons();
  Result<StartLessonResult> StartLesson(const std::string& lesson_id);
  Result<NextStepResult> NextStepWithOpts(const std::string& lesson_id, const std::string& step_recap, bool force);
  Result<Step> GotoStep(const std::string& lesson_id, int64_t step_number, bool force);

  std::vector<Course> ListCourses() const;
  Status SelectCourse(const std::string& course_id);
  // Next skills and up to three unfinished lessons teaching them, among the lessons the DAW
  // of `daw_suffix` is offered.
  SessionDoctorResult SessionDoctor(const std::string& daw_suffix = "");
  ProductionJournalResult ProductionJournal();

  void SetNotifier(std::shared_ptr<SessionNotifier> n) { notifier_ = std::move(n); }
  void SetToolStats(std::shared_ptr<ToolStatsProvider> s) { tool_stats_ = std::move(s); }
  void SetRecapSaver(std::shared_ptr<StepRecapSaver> s) { recap_saver_ = std::move(s); }

 private:
  void Notify(const std::string& id, int64_t step);
  // The completed lessons with each finished DAW variant also counting as its base lesson.
  std::set<std::string> CompletedForAvailability(const std::set<std::string>& completed) const;

  // Runs the deferred load, once, before the lessons are read.
  void EnsureLessons() const;

  ProgressTracker progress_;
  std::function<std::vector<Lesson>()> deferred_lessons_;
  std::function<Lesson(Lesson)> view_;
  mutable std::once_flag lessons_loaded_;
  mutable std::mutex maps_mu_;
  mutable std::map<std::string, Lesson> lessons_;  // filled by a deferred load too
  std::map<std::string, Course> courses_;
  // Serialises the operations that read a position and then write one.
  std::mutex move_mu_;
  std::shared_ptr<SessionNotifier> notifier_;
  std::shared_ptr<ToolStatsProvider> tool_stats_;
  std::shared_ptr<StepRecapSaver> recap_saver_;
  std::atomic<bool> dev_mode_{false};
};

}  // namespace velarion::education
