#pragma once
// The education engine as the rest of the engine sees it: the built-in courses, the
// lesson map, the developer switch and the active lesson. Lesson content and the lesson
// runner plug in behind this type.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "state/store.h"

namespace velarion::education {

struct Course {
  std::string id;
  std::string title;
  std::string description;
  std::vector<std::string> lesson_ids;
  std::string difficulty;
  std::string tag;  // "mvp", "full" or "beta"
  int64_t order = 0;
  Json ToJson() const;
};

struct Lesson {
  std::string id;
  std::string title;
};

// The five courses compiled into the engine.
const std::vector<Course>& BuiltInCourses();

class Engine {
 public:
  explicit Engine(state::EducationStore store);

  // Copies the built-in courses into the course map, keyed by id.
  void LoadCourses();

  std::map<std::string, Course> Courses() const;
  std::map<std::string, Lesson> Lessons() const;
  // The lesson whose stored step lies within its steps, or none.
  std::optional<Lesson> GetActiveLesson() const;

  // Lifts lesson prerequisites and lets a completed lesson start again.
  void SetDevMode(bool on) { dev_mode_ = on; }
  bool DevMode() const { return dev_mode_; }

  // Whether lesson content is loaded and the lesson messages can be served.
  bool Available() const;

 private:
  state::EducationStore store_;
  mutable std::mutex mu_;
  std::map<std::string, Course> courses_;
  std::map<std::string, Lesson> lessons_;
  std::atomic<bool> dev_mode_{false};
};

}  // namespace velarion::education
