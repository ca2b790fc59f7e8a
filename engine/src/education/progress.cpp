/*
 * Keeps a learner's progress as JSON values in a key-value store and derives the streak and
 * summary from them. ProgressTracker works through the StateStore interface, so the state store
 * wrapped by EducationStoreView and an in-memory one are interchangeable. The Read methods tell an
 * absent key from a store failure, while the Get methods turn both into an empty value or -1.
 * Updates that depend on the old value use the Read methods under update_mu_, so a failed read
 * stops them before they write. Practice days are stored as local date text and become day numbers
 * for counting.
 */
#include "education/progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "common/log.h"
#include "education/skills.h"

namespace velarion::education {
namespace {

// Holds its EducationStore by value and forwards each call unchanged, so results and errors reach
// the tracker just as the store gave them.
class EducationStoreView : public StateStore {
 public:
  explicit EducationStoreView(state::EducationStore store) : store_(store) {}
  Status Delete(const std::string& key) override { return store_.Delete(key); }
  Status DeletePrefix(const std::string& prefix) override { return store_.DeletePrefix(prefix); }
  Result<Json> Get(const std::string& key) override { return store_.Get(key); }
  Status Set(const std::string& key, const Json& value) override { return store_.Set(key, value); }
  Result<std::optional<double>> UpdatedAt(const std::string& key) override { return store_.UpdatedAt(key); }

 private:
  state::EducationStore store_;
};

// Separates "nothing stored yet", which readers turn into an empty value, from real store
// failures, which they pass on.
bool NotFound(const Error& e) { return e.kind() == Error::Kind::kNotFound; }

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the end of its year.
  y -= m <= 2;
  // Subtracting 399 first makes the division round down for negative years; an era is 400 years,
  // or 146097 days.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // March becomes month 0 and February month 11. For 29 February the sum is (153 * 11 + 2) / 5 +
  // 28 = 365, the last day of a leap year.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves day 0 to 1970-01-01: for that date era is 4 and doe is 135080, and 584388 +
  // 135080 - 719468 = 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool LeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The day number of a strict YYYY-MM-DD date, or nullopt when it is not one.
std::optional<int64_t> ParseDate(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  // Checking the digits first means std::stoi below can neither throw nor accept a sign or a
  // space.
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int64_t y = std::stoi(s.substr(0, 4));
  unsigned m = static_cast<unsigned>(std::stoi(s.substr(5, 2)));
  unsigned d = static_cast<unsigned>(std::stoi(s.substr(8, 2)));
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays.
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  unsigned limit = kDays[m - 1] + (m == 2 && LeapYear(y) ? 1 : 0);
  if (d > limit) return std::nullopt;
  return DaysFromCivil(y, m, d);
}

// The local calendar day number of `t`.
int64_t LocalDay(std::chrono::system_clock::time_point t) {
  // The day number comes from local calendar fields, not from dividing seconds by 86400, so days
  // of 23 or 25 hours still differ by exactly one.
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return DaysFromCivil(tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
}

// Skips elements that are not strings and gives an empty list for a value that is not an array, so
// a malformed value does not throw.
std::vector<std::string> Strings(const Json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

std::shared_ptr<StateStore> NewStateStore(state::EducationStore store) {
  return std::make_shared<EducationStoreView>(store);
}

Json ProgressSummary::ToJson() const {
  // The qualified education::ToJson is needed because the bare name would find this member
  // function first.
  return {{"skills_completed", skills_completed},
          {"skills_total", skills_total},
          {"completed_skill_ids", completed_skill_ids},
          {"lessons_completed", lessons_completed},
          {"completed_lesson_ids", completed_lesson_ids},
          {"next_skills", education::ToJson(next_skills)},
          {"streak", streak},
          {"active_course", active_course}};
}

std::string LocalDate(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // Zero padding gives the form ParseDate accepts and makes text order match date order, which
  // RecordSession relies on when it sorts and trims.
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Counts consecutive days back from the newest valid date. Days 0, -1, -2 and -4 relative to today
// give 3, because the gap at -3 ends the run.
int64_t CalculateStreak(const std::vector<std::string>& dates, std::chrono::system_clock::time_point now) {
  if (dates.empty()) return 0;
  const int64_t today = LocalDay(now);
  // Newest first, with repeated dates merged, so input order and duplicates do not affect the
  // count.
  std::set<int64_t, std::greater<>> days;
  for (const auto& s : dates) {
    if (auto d = ParseDate(s)) days.insert(*d);
  }
  if (days.empty()) return 0;
  auto it = days.begin();
  // A streak that ended yesterday still stands, since today's practice may yet come; a newest day
  // outside those two gives 0.
  if (*it != today && *it != today - 1) return 0;
  int64_t streak = 1;
  int64_t ahead = *it;
  for (++it; it != days.end(); ++it) {
    if (*it != ahead - 1) break;
    ++streak;
    ahead = *it;
  }
  return streak;
}

int64_t CalculateStreak(const std::vector<std::string>& dates) {
  return CalculateStreak(dates, std::chrono::system_clock::now());
}

ProgressTracker::ProgressTracker(std::shared_ptr<StateStore> store, Clock clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

std::chrono::system_clock::time_point ProgressTracker::Now() const {
  // An empty std::function would throw when called, so a tracker built without a clock uses the
  // system one.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

Result<std::set<std::string>> ProgressTracker::ReadSet(const std::string& key) {
  auto v = store_->Get(key);
  if (!v.ok()) {
    if (NotFound(v.error())) return std::set<std::string>();
    return v.error();
  }
  auto items = Strings(*v);
  return std::set<std::string>(items.begin(), items.end());
}

std::set<std::string> ProgressTracker::GetCompletedSkills() {
  auto s = ReadSet(kCompletedSkillsKey);
  // A failure looks like an empty set here, so code that writes the set back must start from
  // ReadSet instead, as AddToSet does.
  return s.ok() ? *s : std::set<std::string>();
}

std::set<std::string> ProgressTracker::GetCompletedLessons() {
  auto s = ReadSet(kCompletedLessonsKey);
  return s.ok() ? *s : std::set<std::string>();
}

Status ProgressTracker::AddToSet(const std::string& key, const std::string& id) {
  // The lock covers both the read and the write; otherwise two callers could start from the same
  // set and the later write would lose the other's id.
  std::lock_guard lock(update_mu_);
  auto set = ReadSet(key);
  if (!set.ok()) return set.error().Wrap("reading " + key);
  // Adding an id that is already there leaves the set as it was, but the value is still written.
  set->insert(id);
  // std::set iterates in ascending byte order, the stored order.
  return store_->Set(key, Json(std::vector<std::string>(set->begin(), set->end())));
}

Status ProgressTracker::CompleteSkill(const std::string& skill_id) { return AddToSet(kCompletedSkillsKey, skill_id); }

Status ProgressTracker::CompleteLesson(const std::string& lesson_id) {
  return AddToSet(kCompletedLessonsKey, lesson_id);
}

Result<int64_t> ProgressTracker::ReadLessonProgress(const std::string& lesson_id) {
  auto v = store_->Get(kLessonStepPrefix + lesson_id);
  if (!v.ok()) {
    if (NotFound(v.error())) return int64_t{-1};
    return v.error();
  }
  // A value that is not an integer, such as text or a fraction, falls through to -1 like an absent
  // key.
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), INT64_MAX));
  return int64_t{-1};
}

int64_t ProgressTracker::GetLessonProgress(const std::string& lesson_id) {
  auto p = ReadLessonProgress(lesson_id);
  return p.ok() ? *p : -1;
}

std::optional<double> ProgressTracker::LessonMovedAt(const std::string& lesson_id) {
  auto t = store_->UpdatedAt(kLessonStepPrefix + lesson_id);
  // A failed lookup and a key that was never written both come back as nullopt.
  return t.ok() ? *t : std::nullopt;
}

Status ProgressTracker::SaveLessonProgress(const std::string& lesson_id, int64_t step) {
  // Replaces the whole value without reading the old one, so it does not take update_mu_.
  return store_->Set(kLessonStepPrefix + lesson_id, step);
}

Result<Json> ProgressTracker::ReadLessonBuild(const std::string& lesson_id) {
  auto v = store_->Get(kLessonBuildPrefix + lesson_id);
  if (!v.ok()) {
    if (NotFound(v.error())) return Json();
    return v.error();
  }
  return *v;
}

Status ProgressTracker::SaveLessonBuild(const std::string& lesson_id, const Json& record) {
  return store_->Set(kLessonBuildPrefix + lesson_id, record);
}

Status ProgressTracker::ClearLessonBuild(const std::string& lesson_id) {
  return store_->Delete(kLessonBuildPrefix + lesson_id);
}

Result<std::vector<std::string>> ProgressTracker::ReadDates() {
  auto v = store_->Get(kPracticeDatesKey);
  if (!v.ok()) {
    if (NotFound(v.error())) return std::vector<std::string>();
    return v.error();
  }
  return Strings(*v);
}

std::vector<std::string> ProgressTracker::GetPracticeDates() {
  auto d = ReadDates();
  return d.ok() ? *d : std::vector<std::string>();
}

int64_t ProgressTracker::RecordSession() {
  auto now = Now();
  // The date stored and the streak returned both use the one `now`, so midnight passing during the
  // call cannot make them disagree.
  std::string today = LocalDate(now);
  std::lock_guard lock(update_mu_);
  auto dates = ReadDates();
  if (!dates.ok()) {
    // Writing a list built from nothing would erase the learner's history.
    log::Warn("Practice days unreadable; today not recorded", {{"error", dates.error()}});
    return 0;
  }
  if (std::find(dates->begin(), dates->end(), today) == dates->end()) {
    dates->push_back(today);
    // The stored list may be unsorted or hold duplicates, so it is tidied before trimming, which
    // relies on the oldest dates being in front.
    std::sort(dates->begin(), dates->end());
    dates->erase(std::unique(dates->begin(), dates->end()), dates->end());
    // With 366 entries this erases just the first one, leaving the newest 365.
    if (dates->size() > kMaxPracticeDates) dates->erase(dates->begin(), dates->end() - kMaxPracticeDates);
    // A failed write is only logged; the streak returned below still counts today.
    if (auto st = store_->Set(kPracticeDatesKey, Json(*dates)); !st.ok()) {
      log::Warn("Failed to record practice day", {{"error", st.error()}});
    }
  }
  return CalculateStreak(*dates, now);
}

int64_t ProgressTracker::GetStreak() { return CalculateStreak(GetPracticeDates(), Now()); }

Status ProgressTracker::SetActiveCourse(const std::string& course_id) {
  return store_->Set(kActiveCourseKey, course_id);
}

std::string ProgressTracker::GetActiveCourse() {
  auto v = store_->Get(kActiveCourseKey);
  if (!v.ok() || !v->is_string()) return "";
  return v->get<std::string>();
}

// Makes a separate store read for each part without holding a lock, so an update running alongside
// may show in some fields and not in others.
ProgressSummary ProgressTracker::GetSummary(const std::set<std::string>* taught) {
  ProgressSummary s;
  auto skills = GetCompletedSkills();
  auto lessons = GetCompletedLessons();
  auto next = GetNextSkills(skills, taught);
  for (size_t i = 0; i < next.size() && i < 3; ++i) s.next_skills.push_back(next[i].Summary());
  s.completed_skill_ids.assign(skills.begin(), skills.end());
  s.completed_lesson_ids.assign(lessons.begin(), lessons.end());
  // The meter counts within one set, so it never reads past its total: the skills the DAW's
  // offered lessons teach, else the skill map.
  s.skills_total = static_cast<int64_t>(taught ? taught->size() : SkillCount());
  // Completed ids outside the counted set still appear in completed_skill_ids, so that list can be
  // longer than this count. A non-null but empty `taught` gives 0 of 0, unlike null, which uses
  // the whole map.
  s.skills_completed = static_cast<int64_t>(std::count_if(skills.begin(), skills.end(), [&](const std::string& id) {
    return taught ? taught->contains(id) : GetSkill(id).has_value();
  }));
  s.lessons_completed = static_cast<int64_t>(lessons.size());
  s.streak = GetStreak();
  s.active_course = GetActiveCourse();
  return s;
}

Status ProgressTracker::Reset() {
  // Keeps AddToSet and RecordSession from reading old data before the delete and writing it back
  // after.
  std::lock_guard lock(update_mu_);
  // The colon is part of the prefix, so a key such as "educational" stays. If this delete fails,
  // the recaps are left alone.
  if (auto st = store_->DeletePrefix("education:"); !st.ok()) return st;
  (void)store_->DeletePrefix("step_recap:");
  return Status::Ok();
}

}  // namespace velarion::education
