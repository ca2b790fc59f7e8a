/*
 * Moves a learner through step-by-step lessons and answers what is active, what can be started and
 * what to learn next. Lessons and courses sit in maps guarded by maps_mu_; lessons may arrive on
 * first use through EnsureLessons and are handed out as copies, passed through the view if one is
 * set. The learner's place comes from the progress tracker as a 0-based step index: negative means
 * never started, the step count means finished. StartLesson, NextStepWithOpts and GotoStep read
 * that index and then write it under move_mu_, and the last two refuse a lesson that was never
 * started. Results and the notifier use 1-based step numbers.
 */
#include "education/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "education/daw_terms.h"
#include "education/skills.h"

namespace velarion::education {
namespace {

// "[a b c]", the way a list of names is printed in messages.
std::string BracketList(const std::vector<std::string>& items) {
  std::string out = "[";
  // The space goes before each item but the first, so an empty list prints as [].
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. ListCourses sorts by the number that ends each entry. A description that states a count,
// such as 6 lessons, has to agree with the id list below it, which a test checks.
const std::vector<Course>& BuiltInCourses() {
  static const std::vector<Course> kCourses = {
      {"mvp",
       "Velarion Essentials",
       "The fast track: focused lessons that take you from zero to a complete song with drums, bass, melody, a "
       "balanced mix, and arrangement.",
       {"getting_started", "first_beat", "bass_melody", "first_mix", "sound_design_intro", "arrangement_101"},
       "beginner",
       "mvp",
       0},
      {"beginner",
       "From Zero to Beat",
       "A thorough beginner curriculum with hands-on, step-by-step guidance: lessons that build gradually from your "
       "first sound to a complete multi-section song.",
       {"getting_started", "first_beat", "volume_and_levels", "drums_advanced", "bass_melody", "first_chords",
        "automation_basics", "build_ups", "first_arrangement"},
       "beginner",
       "full",
       1},
      {"mixing",
       "Mix Like You Mean It",
       "Intermediate mixing curriculum: EQ, compression, sidechain, sends/reverb, stereo imaging, warmth, and basic "
       "mastering.",
       {"first_mix", "eq_fundamentals", "compression_101", "sidechain_pump", "sends_and_reverb", "stereo_and_depth",
        "warmth_and_saturation", "kick_bass_balance", "mastering_basics"},
       "intermediate",
       "full",
       2},
      {"arrangement",
       "Beyond the Loop",
       "Break out of the 8-bar loop trap. Melody craft, chord progressions, transitions, song sections, and finishing "
       "what you start.",
       {"melody_craft", "chord_progressions", "counter_melodies", "silence_and_dynamics", "transitions_and_fills",
        "intro_writing", "b_sections", "section_proportions", "finishing_songs", "expressive_performance"},
       "intermediate",
       "full",
       3},
      {"ana2_intro",
       "Inside ANA 2: Hands-On Synth Mastery",
       "Learn synthesis hands-on by controlling ANA 2's parameters in real time. Covers oscillators, filters, "
       "envelopes, LFOs, effects, arpeggiator, building patches from scratch, and reverse-engineering presets by ear. "
       "Requires ANA 2 and the M4L VST Bridge.",
       {"ana2_first_sound", "ana2_oscillators", "ana2_filters", "ana2_envelopes", "ana2_modulation", "ana2_fx_chain",
        "ana2_arp_cmd", "ana2_patch_from_scratch", "ana2_recreate_patch"},
       "intermediate",
       "beta",
       4},
  };
  return kCourses;
}

// The courses are copied in during construction, so course queries work before a lesson is
// registered.
Engine::Engine(std::shared_ptr<StateStore> store, Clock clock) : progress_(std::move(store), std::move(clock)) {
  LoadCourses();
}

Engine::Engine(state::EducationStore store) : Engine(NewStateStore(store)) {}

void Engine::LoadCourses() {
  std::lock_guard lock(maps_mu_);
  // Entries are overwritten by id, so calling this again leaves the same courses in place.
  for (const auto& c : BuiltInCourses()) courses_[c.id] = c;
}

void Engine::RegisterLesson(const Lesson& lesson) {
  std::lock_guard lock(maps_mu_);
  lessons_[lesson.id] = lesson;
}

void Engine::LoadLessonsOnFirstUse(std::function<std::vector<Lesson>()> load) { deferred_lessons_ = std::move(load); }

// Every read of lessons_ goes through here first. Concurrent first callers wait for a single load;
// if the load throws, the flag stays unset and the next caller tries again. The loader must not
// ask this engine for lessons, since that would enter the same call_once from within.
void Engine::EnsureLessons() const {
  if (!deferred_lessons_) return;
  std::call_once(lessons_loaded_, [this] {
    // The load runs before maps_mu_ is taken, so course queries are not held up while lessons are
    // parsed.
    auto loaded = deferred_lessons_();
    std::lock_guard lock(maps_mu_);
    // A loaded lesson replaces one registered earlier under the same id.
    for (auto& l : loaded) lessons_.insert_or_assign(l.id, std::move(l));
  });
}

std::map<std::string, Course> Engine::Courses() const {
  std::lock_guard lock(maps_mu_);
  return courses_;
}

// Copies the whole map, so GetLesson is the cheaper choice for a single id. Each copy is moved
// into the view and replaced by what comes back, while the map key stays the loaded id.
std::map<std::string, Lesson> Engine::Lessons() const {
  EnsureLessons();
  std::map<std::string, Lesson> out;
  {
    std::lock_guard lock(maps_mu_);
    out = lessons_;
  }
  if (view_) {
    for (auto& [id, lesson] : out) lesson = view_(std::move(lesson));
  }
  return out;
}

// An unknown id gives nullopt, which the moves below turn into an error. The lesson is copied
// under the lock, so registering that id again later does not change a copy already handed out.
std::optional<Lesson> Engine::GetLesson(const std::string& id) const {
  EnsureLessons();
  std::optional<Lesson> found;
  {
    std::lock_guard lock(maps_mu_);
    auto it = lessons_.find(id);
    if (it == lessons_.end()) return std::nullopt;
    found = it->second;
  }
  // Outside the lock: the view asks the session for its DAW.
  if (view_) found = view_(std::move(*found));
  return found;
}

std::map<std::string, Lesson> Engine::Offered(const std::string& daw_suffix) const {
  return OfferedLessons(Lessons(), daw_suffix);
}

// The set may hold ids just as the tracker returns them, because base ids are added here. A lesson
// without prerequisites passes, since all_of over an empty range is true.
bool Engine::Startable(const Lesson& lesson, const std::set<std::string>& completed) const {
  if (dev_mode_) return true;
  auto satisfied = CompletedForAvailability(completed);
  return std::all_of(lesson.prerequisites.begin(), lesson.prerequisites.end(),
                     [&](const std::string& p) { return satisfied.count(p) > 0; });
}

ProgressSummary Engine::GetSummary(const std::string& daw_suffix) {
  const auto taught = SkillsTaught(Offered(daw_suffix));
  return progress_.GetSummary(&taught);
}

// Asking this triggers the deferred load, so the first call can cost a full parse.
bool Engine::Available() const {
  EnsureLessons();
  std::lock_guard lock(maps_mu_);
  return !lessons_.empty();
}

// The notifier is optional; without one the moves work the same and the call does nothing.
void Engine::Notify(const std::string& id, int64_t step) {
  if (notifier_) notifier_->SetActiveLesson(id, step);
}

// Exact ids are kept and base ids added, so {getting_started_fl} becomes {getting_started,
// getting_started_fl}. It works one way only: a finished base lesson adds none of its variants.
std::set<std::string> Engine::CompletedForAvailability(const std::set<std::string>& completed) const {
  std::set<std::string> out = completed;
  for (const auto& id : completed) out.insert(BaseLessonID(id));
  return out;
}

std::optional<Lesson> Engine::GetActiveLesson(const std::optional<std::string>& daw_suffix) {
  // The map is walked in id order and the most recently moved lesson wins, so the answer
  // never depends on how a container happens to order its entries.
  std::optional<Lesson> best;
  double best_at = 0;
  auto lessons = Lessons();
  for (const auto& [id, lesson] : lessons) {
    if (daw_suffix) {
      // A DAW's lessons are its own variants and the base lessons it has no variant of.
      std::string own = LessonSuffix(id);
      // With the suffix _reaper, a_reaper counts, and the base lesson a counts only while no
      // a_reaper is loaded. With an empty suffix only base lessons match.
      bool mine = own == *daw_suffix || (own.empty() && !lessons.count(id + *daw_suffix));
      if (!mine) continue;
    }
    int64_t p = progress_.GetLessonProgress(id);
    // Drops lessons never started and finished ones, and with them lessons that have no steps.
    if (p < 0 || p >= static_cast<int64_t>(lesson.steps.size())) continue;
    double at = progress_.LessonMovedAt(id).value_or(0);
    // The strict comparison keeps the earlier id when two times are equal. A lesson without a
    // recorded time competes as 0.
    if (!best || at > best_at) {
      best = lesson;
      best_at = at;
    }
  }
  return best;
}

std::optional<Step> Engine::GetCurrentStep(const std::optional<std::string>& daw_suffix) {
  auto lesson = GetActiveLesson(daw_suffix);
  if (!lesson) return std::nullopt;
  int64_t p = progress_.GetLessonProgress(lesson->id);
  // The position was read afresh after the lesson was chosen and may have moved in between, so the
  // range is checked again before indexing.
  if (p < 0 || p >= static_cast<int64_t>(lesson->steps.size())) return std::nullopt;
  return lesson->steps[static_cast<size_t>(p)];
}

// Returns the empty defaults when nothing is in progress. At position 1 of 3 steps it reports step
// 2 with 1 remaining.
TeachingContext Engine::GetTeachingContext(const std::optional<std::string>& daw_suffix) {
  TeachingContext tc;
  auto lesson = GetActiveLesson(daw_suffix);
  if (!lesson) return tc;
  int64_t n = static_cast<int64_t>(lesson->steps.size());
  int64_t p = progress_.GetLessonProgress(lesson->id);
  if (p < 0 || p >= n) return tc;
  tc.active_lesson_id = lesson->id;
  tc.active_lesson_title = lesson->title;
  tc.current_step_number = p + 1;
  tc.total_steps = n;
  tc.remaining_steps = n - p - 1;
  tc.skills_taught = lesson->skills_taught;
  tc.step_instruction = lesson->steps[static_cast<size_t>(p)].instruction;
  return tc;
}

Json Engine::ListLessons() {
  auto completed = progress_.GetCompletedLessons();
  // Two sets answer two questions: this one opens prerequisites, while the completed flag goes by
  // exact id. Finishing getting_started_fl unlocks first_beat but leaves getting_started shown as
  // not completed.
  auto satisfied = CompletedForAvailability(completed);
  // Read once, so the whole list is judged under the same mode.
  bool dev = dev_mode_;
  Json out = Json::array();
  for (const auto& [id, lesson] : Lessons()) {
    bool available = dev || std::all_of(lesson.prerequisites.begin(), lesson.prerequisites.end(),
                                        [&](const std::string& p) { return satisfied.count(p) > 0; });
    out.push_back({{"id", id},
                   {"title", lesson.title},
                   {"description", lesson.description},
                   {"estimated_minutes", lesson.estimated_minutes},
                   {"completed", completed.count(id) > 0},
                   {"available", available},
                   {"skills_taught", lesson.skills_taught},
                   {"current_step", progress_.GetLessonProgress(id)},
                   {"total_steps", lesson.steps.size()}});
  }
  return out;
}

// Starts, resumes or, in developer mode, restarts a lesson. With 4 steps, a position of 1 resumes
// at step 2 without a write, a negative one is stored as 0 and begins at step 1, and 4 is refused
// as completed.
Result<StartLessonResult> Engine::StartLesson(const std::string& lesson_id) {
  auto lesson = GetLesson(lesson_id);
  if (!lesson) return Errorf("unknown lesson: {}", lesson_id);
  if (lesson->steps.empty()) return Errorf("lesson '{}' has no steps", lesson_id);
  const int64_t n = static_cast<int64_t>(lesson->steps.size());
  int64_t c;
  {
    // Held across the read and the write so that no other move slips in between, and released
    // before the notifier is called.
    std::lock_guard lock(move_mu_);
    auto read = progress_.ReadLessonProgress(lesson_id);
    // An unreadable position is not "never started": writing 0 would lose the learner's place.
    if (!read.ok()) return read.error().Wrap("reading progress");
    c = *read;
    if (c < 0) {
      if (auto st = progress_.SaveLessonProgress(lesson_id, 0); !st.ok()) return st.error().Wrap("saving progress");
      c = 0;
    }
    if (c >= n) {
      if (!dev_mode_) return Errorf("lesson '{}' already completed", lesson->title);
      // The restart depends on this write succeeding; a failure to clear the lesson build
      // afterwards is ignored.
      if (auto st = progress_.SaveLessonProgress(lesson_id, 0); !st.ok()) return st.error().Wrap("saving progress");
      (void)progress_.ClearLessonBuild(lesson_id);
      c = 0;
    }
  }
  progress_.RecordSession();
  Notify(lesson_id, c + 1);
  StartLessonResult r;
  // The step is copied out before the lesson is moved into the result; the other order would index
  // a moved-from vector.
  r.step = lesson->steps[static_cast<size_t>(c)];
  r.step_number = c + 1;
  r.total_steps = n;
  r.lesson = std::move(*lesson);
  return r;
}

// The tool check comes before the recap and the move, so a refused advance saves no recap and
// leaves the position alone.
Result<NextStepResult> Engine::NextStepWithOpts(const std::string& lesson_id, const std::string& step_recap,
                                                bool force) {
  auto lesson = GetLesson(lesson_id);
  if (!lesson) return Errorf("unknown lesson: {}", lesson_id);
  if (lesson->steps.empty()) return Errorf("lesson '{}' has no steps", lesson_id);
  const int64_t n = static_cast<int64_t>(lesson->steps.size());
  // Held to the end, including the calls to the stats provider, the recap saver and the notifier.
  // None of them may call back into a move on this thread, because the mutex is not recursive.
  std::lock_guard lock(move_mu_);
  auto read = progress_.ReadLessonProgress(lesson_id);
  if (!read.ok()) return read.error().Wrap("reading progress");
  const int64_t g = *read;
  if (g < 0) return Errorf("lesson '{}' hasn't been started; use StartLesson first", lesson_id);
  // A finished lesson stays at its step count however often it is advanced again.
  const int64_t h = std::min(g + 1, n);

  // While the lesson is running, h is both the 0-based index of the next step and the 1-based
  // number of the step being left, which is how the stats and recap calls use it. With g = 1 of 4,
  // step 2 is left and index 2 is step 3.
  const bool in_steps = g < n;
  if (!force && tool_stats_ && in_steps) {
    const Step& current = lesson->steps[static_cast<size_t>(g)];
    // Steps without suggestions and exploring steps are never held back, and a failed stats call
    // lets the learner through.
    if (!current.tool_suggestions.empty() && !current.explore) {
      auto stats = tool_stats_->GetStepToolStats(lesson_id, h);
      if (stats.ok()) {
        const Json* used = Find(*stats, "tools_used");
        // A missing or non-integer count is read as no tools used.
        bool none = !used || !used->is_number_integer() || used->get<int64_t>() == 0;
        if (none) {
          return Errorf("try using the suggested tools first ({}) before advancing to the next step",
                        BracketList(current.tool_suggestions));
        }
      }
    }
  }

  // The details are optional: if the stats cannot be read, the recap is still saved without them.
  if (!step_recap.empty() && recap_saver_) {
    std::vector<std::string> used, failed;
    std::optional<double> duration;
    if (tool_stats_) {
      if (auto stats = tool_stats_->GetStepToolStats(lesson_id, h); stats.ok()) {
        if (const Json* names = Find(*stats, "tool_names"); names && names->is_array()) {
          // Converting a list with a non-text entry would throw, so one such entry drops the whole
          // list.
          bool all_text = std::all_of(names->begin(), names->end(), [](const Json& j) { return j.is_string(); });
          if (all_text) used = names->get<std::vector<std::string>>();
        }
        // Only a floating-point value is taken: 1.5 is kept, an integer 2 is left out.
        if (const Json* d = Find(*stats, "duration_seconds"); d && d->is_number_float()) duration = d->get<double>();
        if (const Json* f = Find(*stats, "tools_failed"); f && f->is_number_integer() && f->get<int64_t>() > 0) {
          failed.push_back(fmt::format("{} tools failed", f->get<int64_t>()));
        }
      }
    }
    (void)recap_saver_->SaveStepRecap(lesson_id, h, step_recap, used, failed, duration);
  }

  NextStepResult r;
  r.total_steps = n;
  // In a 4-step lesson, position 2 becomes 3 and step 4 is returned; from position 3, h is 4 and
  // the lesson finishes below.
  if (h < n) {
    if (auto st = progress_.SaveLessonProgress(lesson_id, h); !st.ok()) return st.error().Wrap("saving progress");
    Notify(lesson_id, h + 1);
    r.step = lesson->steps[static_cast<size_t>(h)];
    r.step_number = h + 1;
    return r;
  }
  // Completion and skills are stored before the final position. If one of those writes fails, the
  // position still points at the last step and the call can be repeated. Advancing an already
  // finished lesson takes this path again.
  if (auto st = progress_.CompleteLesson(lesson_id); !st.ok()) return st.error().Wrap("completing lesson");
  // A finished lesson begun again builds as it did the first time.
  (void)progress_.ClearLessonBuild(lesson_id);
  for (const auto& skill : lesson->skills_taught) {
    if (auto st = progress_.CompleteSkill(skill); !st.ok()) {
      return Errorf("completing skill {}: {}", skill, st.text());
    }
  }
  if (auto st = progress_.SaveLessonProgress(lesson_id, h); !st.ok()) return st.error().Wrap("saving progress");
  // A skill that GetSkill does not know was stored as completed above but gets no summary here.
  for (const auto& skill : lesson->skills_taught) {
    if (auto s = GetSkill(skill)) r.skills_earned.push_back(s->Summary());
  }
  Notify("", 0);
  r.done = true;
  return r;
}

// Staying or going back is free, going forward needs force, and a finished lesson can be reopened
// at any of its steps. Force does not widen the range.
Result<Step> Engine::GotoStep(const std::string& lesson_id, int64_t step_number, bool force) {
  auto lesson = GetLesson(lesson_id);
  if (!lesson) return Errorf("unknown lesson: {}", lesson_id);
  const int64_t n = static_cast<int64_t>(lesson->steps.size());
  std::lock_guard lock(move_mu_);
  auto read = progress_.ReadLessonProgress(lesson_id);
  if (!read.ok()) return read.error().Wrap("reading progress");
  const int64_t b = *read;
  if (b < 0) return Errorf("lesson '{}' hasn't been started", lesson_id);
  // Compared before subtracting: the lowest integer minus one would overflow.
  if (step_number < 1 || step_number > n) return Errorf("step {} is out of range (1-{})", step_number, n);
  const int64_t c = step_number - 1;
  if (b < c && !force) return Error("use NextStep to advance forward");
  if (auto st = progress_.SaveLessonProgress(lesson_id, c); !st.ok()) return st.error().Wrap("saving progress");
  Notify(lesson_id, step_number);
  return lesson->steps[static_cast<size_t>(c)];
}

std::vector<Course> Engine::ListCourses() const {
  std::vector<Course> out;
  for (const auto& [id, c] : Courses()) out.push_back(c);
  // The map yields courses by id, and the stable sort keeps that order among equal order values.
  std::stable_sort(out.begin(), out.end(), [](const Course& a, const Course& b) { return a.order < b.order; });
  return out;
}

Status Engine::SelectCourse(const std::string& course_id) {
  auto courses = Courses();
  // An unknown id is turned away before the tracker is touched, so the earlier choice stays.
  if (!courses.count(course_id)) return Errorf("unknown course: {}", course_id);
  return progress_.SetActiveCourse(course_id);
}

SessionDoctorResult Engine::SessionDoctor(const std::string& daw_suffix) {
  SessionDoctorResult r;
  auto skills = progress_.GetCompletedSkills();
  // With base ids included, finishing a variant also keeps its base lesson from being suggested.
  auto completed = CompletedForAvailability(progress_.GetCompletedLessons());
  auto lessons = Offered(daw_suffix);
  const auto taught = SkillsTaught(lessons);
  auto next = GetNextSkills(skills, &taught);
  // In the order of the skills: the lessons for the first next skill come first.
  for (const auto& skill : next) {
    for (const auto& [id, lesson] : lessons) {
      // This leaves only the inner loop; once three are found, the remaining skills add nothing.
      if (r.suggested_lessons.size() == 3) break;
      // A lesson that teaches two of the next skills would match twice, so ids already listed are
      // passed over.
      if (completed.count(id) ||
          std::find(r.suggested_lessons.begin(), r.suggested_lessons.end(), id) != r.suggested_lessons.end()) {
        continue;
      }
      if (std::find(lesson.skills_taught.begin(), lesson.skills_taught.end(), skill.id) != lesson.skills_taught.end()) {
        r.suggested_lessons.push_back(id);
      }
    }
  }
  for (size_t i = 0; i < next.size() && i < 3; ++i) r.suggested_skills.push_back(next[i].Summary());
  r.completed_skills.assign(skills.begin(), skills.end());
  r.streak = progress_.GetStreak();
  return r;
}

ProductionJournalResult Engine::ProductionJournal() {
  ProductionJournalResult r;
  // Counted by exact id, so a finished variant and its finished base lesson make two.
  r.lessons_completed = static_cast<int64_t>(progress_.GetCompletedLessons().size());
  r.skills_earned = static_cast<int64_t>(progress_.GetCompletedSkills().size());
  r.streak = progress_.GetStreak();
  return r;
}

}  // namespace velarion::education
