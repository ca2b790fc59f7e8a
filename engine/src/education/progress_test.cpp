/*
 * Checks streak counting, the progress tracker and the skill map. Tracker tests run against
 * testing::MemoryStore, which lets them plant raw values, count writes and make reads or deletes
 * fail. Streak dates are built relative to today through Noon and Day, because the result depends
 * on the current day. The skill tests call the map functions directly and pin the exact ids
 * proposed, so a change to the skill data can require new expectations here.
 */
#include "education/progress.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "education/skills.h"
#include "education/test_store.h"

namespace velarion::education {
namespace {

using std::chrono::hours;
using TimePoint = std::chrono::system_clock::time_point;

// Noon today, local time, so a day either side never crosses a day boundary twice.
TimePoint Noon() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_hour = 12;
  tm.tm_min = tm.tm_sec = 0;
  // -1 makes mktime work out whether daylight saving applies at noon, rather than reuse the flag
  // for the current time.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Offsets are multiples of 24 hours, so a clock change in between moves noon to 11:00 or 13:00,
// still on the intended date.
std::string Day(int offset) { return LocalDate(Noon() + hours(24 * offset)); }

TEST(Streak, CountsBackFromTodayOrYesterday) {
  struct Case {
    std::vector<std::string> dates;
    int64_t streak;
  };
  // The rows cover an empty list, a gap, a streak ending yesterday, one that ended too long ago,
  // duplicates, order and invalid text. "2026-2-01" fails on length and "2024-02-30" on the
  // month's limit, while "2024-02-29" is valid but too old to count.
  const std::vector<Case> cases = {
      {{}, 0},
      {{Day(0), Day(-1), Day(-2)}, 3},
      {{Day(0), Day(-1), Day(-2), Day(-4)}, 3},
      {{Day(-1), Day(-2)}, 2},
      {{Day(-2), Day(-3), Day(-4), Day(-5)}, 0},
      {{Day(0), Day(0), Day(-1)}, 2},
      {{Day(-1), Day(0)}, 2},  // order does not matter
      {{"2026-2-01", "not a date", Day(0)}, 1},
      {{"2024-02-30"}, 0},
      {{"2024-02-29", "2023-02-29"}, 0},
  };
  for (const auto& c : cases) {
    // Printing the dates identifies the row that failed.
    EXPECT_EQ(CalculateStreak(c.dates, Noon()), c.streak) << ::testing::PrintToString(c.dates);
  }
}

TEST(Streak, RecordSessionWritesOncePerDayAndKeeps365Days) {
  auto store = std::make_shared<testing::MemoryStore>();
  TimePoint now = Noon();
  // The clock returns the captured `now`, so every RecordSession call here falls on the same day.
  ProgressTracker tracker(store, [&] { return now; });
  EXPECT_EQ(tracker.RecordSession(), 1);
  EXPECT_EQ(tracker.RecordSession(), 1);
  // The second call finds today already in the list and skips the write.
  EXPECT_EQ(store->Writes(kPracticeDatesKey), 1u);

  std::vector<std::string> full;
  // Builds 365 consecutive days, oldest first and ending yesterday, so the list is exactly at its
  // limit before today is added.
  for (int i = 365; i >= 1; --i) full.push_back(Day(-i));
  store->Put(kPracticeDatesKey, full);
  EXPECT_EQ(tracker.RecordSession(), 365);  // the oldest day went to make room for today
  auto stored = store->Value(kPracticeDatesKey)->get<std::vector<std::string>>();
  // Must be an ASSERT, because front() and back() below are undefined on an empty vector.
  ASSERT_EQ(stored.size(), 365u);
  // Adding today made 366 dates, so Day(-365) was dropped and Day(-364) became the oldest.
  EXPECT_EQ(stored.front(), Day(-364));
  EXPECT_EQ(stored.back(), Day(0));
}

TEST(Progress, FreshStoreSummary) {
  ProgressTracker tracker(std::make_shared<testing::MemoryStore>());
  auto s = tracker.GetSummary();
  // Compares the whole object, so an added, missing or renamed field fails too. Empty lists must
  // be arrays, not null, and the total is the full map because no taught set is passed.
  EXPECT_EQ(s.ToJson(), (Json{{"skills_completed", 0},
                              {"skills_total", 37},
                              {"completed_skill_ids", Json::array()},
                              {"lessons_completed", 0},
                              {"completed_lesson_ids", Json::array()},
                              {"next_skills",
                               {{{"id", "daw_orientation"}, {"name", "DAW Orientation"}},
                                {{"id", "volume_basics"}, {"name", "Volume Fundamentals"}}}},
                              {"streak", 0},
                              {"active_course", ""}}));
  EXPECT_EQ(tracker.GetLessonProgress("anything"), -1);
}

TEST(Progress, CompletedSetsStaySortedAndUnique) {
  auto store = std::make_shared<testing::MemoryStore>();
  ProgressTracker tracker(store);
  // The repeated "panning" checks uniqueness, and the unknown id shows that CompleteSkill stores
  // ids without checking them against the map.
  for (const char* id : {"panning", "not_in_the_map", "daw_orientation", "panning"}) {
    ASSERT_TRUE(tracker.CompleteSkill(id).ok());
  }
  EXPECT_EQ(*store->Value(kCompletedSkillsKey), Json({"daw_orientation", "not_in_the_map", "panning"}));
  auto s = tracker.GetSummary();
  // The meter counts within the map it reads against.
  EXPECT_EQ(s.skills_completed, 2);
  for (const auto& n : s.next_skills) EXPECT_NE(n.id, "not_in_the_map");
}

// The skills meter counts the skills a DAW's offered lessons teach, and only those of them
// that are learnt: skills learnt on another DAW or outside the lessons never push it past
// its total.
TEST(Progress, SkillsMeterCountsWithinTheSkillsTaught) {
  // Each row gives the skills learnt, the skills taught and the expected meter. In "learnt
  // elsewhere" four are learnt but only two of them are taught, so it reads 2 of 2. In the last
  // row "ana2_only" counts because the taught set decides, not the map, giving 1 of 3.
  struct Row {
    const char* name;
    std::vector<std::string> learnt;
    std::set<std::string> taught;
    int64_t completed, total;
  } rows[] = {
      {"none learnt", {}, {"daw_orientation", "panning"}, 0, 2},
      {"all taught learnt", {"daw_orientation", "panning"}, {"daw_orientation", "panning"}, 2, 2},
      {"learnt elsewhere",
       {"daw_orientation", "panning", "eq_basics", "ana2_only"},
       {"daw_orientation", "panning"},
       2,
       2},
      {"taught outside the map", {"ana2_only"}, {"ana2_only", "panning", "daw_orientation"}, 1, 3},
  };
  for (const auto& r : rows) {
    // A new store for each row keeps skills learnt in one from counting in the next.
    ProgressTracker tracker(std::make_shared<testing::MemoryStore>());
    for (const auto& id : r.learnt) ASSERT_TRUE(tracker.CompleteSkill(id).ok());
    auto s = tracker.GetSummary(&r.taught);
    EXPECT_EQ(s.skills_completed, r.completed) << r.name;
    EXPECT_EQ(s.skills_total, r.total) << r.name;
  }
}

TEST(Progress, StoreFailureOnReadNeverWritesBackAShorterSet) {
  auto store = std::make_shared<testing::MemoryStore>();
  ProgressTracker tracker(store);
  // Values planted with Put are expected not to count as writes, so the zero counts below concern
  // the tracker alone.
  store->Put(kCompletedLessonsKey, Json({"a", "b"}));
  store->Put(kCompletedSkillsKey, Json({"x"}));
  store->Put(kPracticeDatesKey, Json({Day(-1)}));
  for (const char* key : {kCompletedLessonsKey, kCompletedSkillsKey, kPracticeDatesKey}) store->FailGet(key);

  EXPECT_FALSE(tracker.CompleteLesson("c").ok());
  EXPECT_FALSE(tracker.CompleteSkill("y").ok());
  // The return value is not checked; what matters is that the failed read leads to no write.
  tracker.RecordSession();
  EXPECT_EQ(store->Writes(kCompletedLessonsKey), 0u);
  EXPECT_EQ(store->Writes(kCompletedSkillsKey), 0u);
  EXPECT_EQ(store->Writes(kPracticeDatesKey), 0u);

  // With reads working again, the next addition must build on the original two lessons, which
  // proves they survived the failures.
  for (const char* key : {kCompletedLessonsKey, kCompletedSkillsKey, kPracticeDatesKey}) store->FailGet(key, false);
  ASSERT_TRUE(tracker.CompleteLesson("c").ok());
  EXPECT_EQ(*store->Value(kCompletedLessonsKey), Json({"a", "b", "c"}));
}

// Eight threads add 25 ids each. If the read and the write in AddToSet were not under one lock,
// threads could overwrite each other's additions and the final count would fall below 200.
TEST(Progress, ConcurrentAdditionsAreAllKept) {
  auto store = std::make_shared<testing::MemoryStore>();
  ProgressTracker tracker(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Multiplying by 100 keeps the ids apart: thread 0 uses l0 to l24 and thread 7 uses l700 to
      // l724. A failed ASSERT here leaves just this lambda, not the test.
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(tracker.CompleteLesson("l" + std::to_string(t * 100 + i)).ok());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(tracker.GetCompletedLessons().size(), 200u);
}

TEST(Progress, UnreadableValuesReadAsNothing) {
  auto store = std::make_shared<testing::MemoryStore>();
  ProgressTracker tracker(store);
  // The planted values have the wrong type for their keys: text for a step, a number for a course
  // and something other than a list of ids for the skills.
  store->Put(kLessonStepPrefix + std::string("a"), "two");
  store->Put(kActiveCourseKey, 7);
  store->Put(kCompletedSkillsKey, Json{{"not", "a list"}});
  EXPECT_EQ(tracker.GetLessonProgress("a"), -1);
  EXPECT_EQ(tracker.GetActiveCourse(), "");
  EXPECT_TRUE(tracker.GetCompletedSkills().empty());
  store->FailGet(kLessonStepPrefix + std::string("a"));
  // The two readers differ on a store failure: GetLessonProgress hides it as -1, while
  // ReadLessonProgress returns the error.
  EXPECT_EQ(tracker.GetLessonProgress("a"), -1);
  EXPECT_FALSE(tracker.ReadLessonProgress("a").ok());
}

TEST(Progress, ResetRemovesEducationAndRecapKeysOnly) {
  auto store = std::make_shared<testing::MemoryStore>();
  ProgressTracker tracker(store);
  store->Put("education:completed_skills", Json::array({"a"}));
  store->Put("education:lesson_step:x", 2);
  store->Put("step_recap:x:1", "r");
  // Shares its first letters with the education keys but lacks the colon, so the prefix delete
  // must leave it.
  store->Put("educational", 1);
  ASSERT_TRUE(tracker.Reset().ok());
  // Resetting again, with nothing left to delete, must also succeed.
  ASSERT_TRUE(tracker.Reset().ok());
  EXPECT_EQ(store->Size(), 1u);
  EXPECT_TRUE(store->Value("educational"));
  store->FailDelete(true);
  // The store's own message must come through without added text.
  EXPECT_EQ(tracker.Reset().text(), "disk I/O error");
}

TEST(Skills, NextSkillsFollowLevelThenName) {
  struct Case {
    std::set<std::string> completed;
    std::vector<std::string> next;
  };
  // Without a taught set the whole map is considered. "volume_basics" is proposed until it is
  // completed, and the id "unknown" in the last row has no effect.
  const std::vector<Case> cases = {
      {{}, {"daw_orientation", "volume_basics"}},
      {{"daw_orientation"}, {"transport_basics", "volume_basics"}},
      {{"daw_orientation", "transport_basics", "track_types", "drum_basics"},
       {"automation_basics", "drum_layering", "drum_racks", "melody_basics", "volume_balance", "volume_basics"}},
      {{"daw_orientation", "transport_basics", "track_types", "volume_basics", "volume_balance", "unknown"},
       {"automation_basics", "drum_basics", "panning", "eq_basics", "sends_returns"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& s : GetNextSkills(c.completed)) got.push_back(s.id);
    // Compares whole vectors, so the order is checked as well as the members.
    EXPECT_EQ(got, c.next);
  }
}

// Only skills some offered lesson teaches are proposed; one no lesson teaches counts as met,
// so what builds on it is reachable without it, and a new learner starts at the entry skills.
TEST(Skills, NextSkillsAreOnesTheOfferedLessonsTeach) {
  struct Case {
    std::set<std::string> taught;
    std::set<std::string> completed;
    std::vector<std::string> next;
  };
  // Leaves out "automation_basics" and "melody_basics", so the rows can show that an untaught
  // prerequisite does not block what depends on it.
  const std::set<std::string> no_mixer = {"daw_orientation", "transport_basics", "track_types", "drum_basics",
                                          "volume_basics",   "chord_basics",     "build_ups"};
  // Build-Ups needs Automation Lanes, which no lesson here teaches; that needs Track Types.
  const std::vector<Case> cases = {
      {no_mixer, {}, {"daw_orientation", "volume_basics"}},
      {no_mixer, {"daw_orientation", "transport_basics", "track_types"}, {"build_ups", "drum_basics", "volume_basics"}},
      // Melody & Scales is taught by no offered lesson: chords follow the drums directly.
      {no_mixer,
       {"daw_orientation", "transport_basics", "track_types", "drum_basics"},
       {"chord_basics", "build_ups", "volume_basics"}},
      {{}, {}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // Passing a pointer to an empty set is not the same as passing none: the last row proposes
    // nothing, while the test above gets two skills for a new learner.
    for (const auto& s : GetNextSkills(c.completed, &c.taught)) got.push_back(s.id);
    EXPECT_EQ(got, c.next);
  }
}

TEST(Skills, MapShapeAndTeachingPoints) {
  EXPECT_EQ(SkillCount(), 37u);
  std::set<std::string> all;
  for (const auto& [id, s] : SkillMap()) {
    all.insert(id);
    EXPECT_FALSE(s.teaching_points.empty()) << id;
    for (const auto& p : s.prerequisites) {
      // Stops the test on an unknown prerequisite, since the next line dereferences the lookup.
      ASSERT_TRUE(GetSkill(p)) << p;
      // A skill may share its prerequisite's level but must not sit below it.
      EXPECT_LE(GetSkill(p)->level, s.level) << id;
    }
  }
  // With every skill completed there is nothing left to propose.
  EXPECT_TRUE(GetNextSkills(all).empty());
  EXPECT_FALSE(GetSkill("filter_types"));

  auto low_end = [](std::set<std::string> done) {
    for (const auto& s : GetNextSkills(done))
      if (s.id == "low_end_mixing") return true;
    return false;
  };
  std::set<std::string> base = {"daw_orientation", "transport_basics", "track_types",
                                "volume_balance",  "eq_basics",        "compression_basics"};
  // The base set lacks "sidechain_compression" alone, so adding it shows that this one
  // prerequisite was holding the skill back.
  EXPECT_FALSE(low_end(base));
  base.insert("sidechain_compression");
  EXPECT_TRUE(low_end(base));

  // Supplies teaching points for "panning" only; "eq_basics", which is not supplied, must still
  // end up with one.
  auto built = BuildSkillMap({{"panning", {"One.", "Two."}}});
  EXPECT_EQ(built["panning"].teaching_points, (std::vector<std::string>{"One.", "Two."}));
  EXPECT_EQ(built["eq_basics"].teaching_points.size(), 1u);
}

}  // namespace
}  // namespace velarion::education
