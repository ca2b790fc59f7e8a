/*
 * Checks the lesson engine, and the adapter that serves it to a given DAW, against an in-memory
 * store. EngineTest drives the engine directly and looks past it into the store, so a test sees
 * both what a move returned and what was saved. AdapterTest adds an adapter over that same engine
 * and a DAW name the tests change between calls. Stored positions are 0-based while results carry
 * 1-based step numbers, so the two differ by one throughout. Lessons are made up by MakeLesson,
 * and only the built-in courses come from the engine itself.
 */
#include "education/engine.h"

#include <gtest/gtest.h>

#include <regex>

#include "education/provider_adapter.h"
#include "education/skills.h"
#include "education/test_store.h"

namespace velarion::education {
namespace {

// Builds a lesson whose texts derive from its id, so expected values can be written out by hand.
// Passing 0 steps gives a lesson that cannot be started.
Lesson MakeLesson(const std::string& id, int steps, std::vector<std::string> skills = {},
                  std::vector<std::string> prereqs = {}) {
  Lesson l;
  l.id = id;
  l.title = "Title of " + id;
  l.skills_taught = std::move(skills);
  l.prerequisites = std::move(prereqs);
  for (int i = 0; i < steps; ++i) {
    Step s;
    s.name = id + " step " + std::to_string(i + 1);
    s.instruction = "do " + std::to_string(i + 1);
    // Each step suggests a tool, which arms the tool check in NextStepWithOpts as soon as a stats
    // provider is set. Tests without a provider advance freely.
    s.tool_suggestions = {"get_tracks"};
    l.steps.push_back(s);
  }
  return l;
}

// The store is declared before the engine because members are initialised in that order and the
// engine is built from it. Each test gets a fresh pair.
class EngineTest : public ::testing::Test {
 protected:
  EngineTest() : store(std::make_shared<testing::MemoryStore>()), engine(store) {}
  // Reads the saved position without going through the engine; -1 stands for no saved value, so it
  // cannot be mistaken for step index 0.
  int64_t Stored(const std::string& id) {
    auto v = store->Value(kLessonStepPrefix + id);
    return v ? v->get<int64_t>() : -1;
  }
  std::shared_ptr<testing::MemoryStore> store;
  Engine engine;
};

// A course that promises a number of lessons holds exactly that many. The built-in ones
// promise none: how many a learner sees depends on the DAW.
TEST(BuiltInCourses, ADescriptionsLessonCountIsItsLessons) {
  // Matches a number directly before the word lessons, with or without focused between them. The
  // 8-bar of the arrangement course therefore does not count as a promise.
  const std::regex count(R"((\d+) (?:focused )?lessons)");
  for (const auto& c : BuiltInCourses()) {
    std::smatch m;
    if (!std::regex_search(c.description, m, count)) continue;
    EXPECT_EQ(std::stoul(m[1].str()), c.lesson_ids.size()) << c.id;
  }
}

// Follows one 4-step lesson through its whole life. The stored position goes 0, 1, 2, 3 and then
// 4, where it stays until developer mode restarts the lesson.
TEST_F(EngineTest, StartResumeAdvanceAndFinish) {
  engine.RegisterLesson(MakeLesson("four", 4, {"daw_orientation", "filter_types"}));
  auto first = engine.StartLesson("four");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->step_number, 1);
  EXPECT_EQ(first->total_steps, 4);
  EXPECT_EQ(Stored("four"), 0);
  // Starting again resumes and does not move: still step 1 here, and step 2 after the first
  // advance.
  EXPECT_EQ(engine.StartLesson("four")->step_number, 1);
  ASSERT_TRUE(engine.NextStepWithOpts("four", "", false).ok());
  EXPECT_EQ(engine.StartLesson("four")->step_number, 2);
  ASSERT_TRUE(engine.NextStepWithOpts("four", "", false).ok());
  // The third advance stores 3 and returns step 4, so reaching the last step is not yet finishing
  // the lesson.
  auto last = engine.NextStepWithOpts("four", "", false);
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(last->step_number, 4);
  EXPECT_FALSE(last->done);

  // The fourth advance leaves the last step. No step comes back, the number is 0, and the stored
  // position equals the step count.
  auto done = engine.NextStepWithOpts("four", "", false);
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->done);
  EXPECT_EQ(done->step_number, 0);
  EXPECT_FALSE(done->step);
  ASSERT_EQ(done->skills_earned.size(), 1u);  // filter_types is not in the skill map
  EXPECT_EQ(done->skills_earned[0].name, "DAW Orientation");
  EXPECT_EQ(Stored("four"), 4);
  // Both skills are saved, although only the one found in the skill map was reported as earned.
  EXPECT_EQ(engine.GetProgress().GetCompletedSkills(), (std::set<std::string>{"daw_orientation", "filter_types"}));

  // Advancing a finished lesson again reports it done and keeps the step count.
  for (int i = 0; i < 2; ++i) {
    auto again = engine.NextStepWithOpts("four", "", false);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->done);
    EXPECT_EQ(Stored("four"), 4);
  }
  auto refused = engine.StartLesson("four");
  ASSERT_FALSE(refused.ok());
  // The message names the lesson by its title, where the unknown-lesson error uses the id.
  EXPECT_EQ(refused.error().text(), "lesson 'Title of four' already completed");
  // Developer mode turns the refusal into a restart, which puts the stored position back to 0.
  engine.SetDevMode(true);
  EXPECT_EQ(engine.StartLesson("four")->step_number, 1);
  EXPECT_EQ(Stored("four"), 0);
}

// Pins the exact wording of each refusal. The cases share one engine, and the lesson two is never
// started by them, so its not-started errors hold wherever they stand in the table.
TEST_F(EngineTest, ErrorTexts) {
  engine.RegisterLesson(MakeLesson("two", 2));
  Lesson empty = MakeLesson("empty", 0);
  engine.RegisterLesson(empty);
  struct Case {
    // Calls with different result types are reduced to a Status, so one table can hold them all.
    std::function<Status()> call;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[&] { return engine.StartLesson("nope").status(); }, "unknown lesson: nope"},
      {[&] { return engine.NextStepWithOpts("nope", "", false).status(); }, "unknown lesson: nope"},
      {[&] { return engine.GotoStep("nope", 1, false).status(); }, "unknown lesson: nope"},
      {[&] { return engine.NextStepWithOpts("two", "", false).status(); },
       "lesson 'two' hasn't been started; use StartLesson first"},
      {[&] { return engine.GotoStep("two", 1, false).status(); }, "lesson 'two' hasn't been started"},
      {[&] { return engine.StartLesson("empty").status(); }, "lesson 'empty' has no steps"},
      {[&] { return engine.SelectCourse("cooking"); }, "unknown course: cooking"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call().text(), c.error);
  // The refused start of a lesson without steps wrote no position.
  EXPECT_EQ(Stored("empty"), -1);
}

// Covers the three rules of a jump: the step has to exist, going forward needs force, and going
// back is free.
TEST_F(EngineTest, GotoStepRules) {
  engine.RegisterLesson(MakeLesson("three", 3));
  ASSERT_TRUE(engine.StartLesson("three").ok());
  ASSERT_TRUE(engine.NextStepWithOpts("three", "", false).ok());  // at step 2
  // The stored position is 1 and step 3 has index 2, so this is a forward move and needs force.
  EXPECT_EQ(engine.GotoStep("three", 3, false).status().text(), "use NextStep to advance forward");
  EXPECT_EQ(engine.GotoStep("three", 0, false).status().text(), "step 0 is out of range (1-3)");
  EXPECT_EQ(engine.GotoStep("three", 4, false).status().text(), "step 4 is out of range (1-3)");
  // The extremes are tried with force on, which shows that force does not lift the range check and
  // that the check does no arithmetic on the number that could overflow.
  EXPECT_EQ(engine.GotoStep("three", INT64_MIN, true).status().text(),
            "step -9223372036854775808 is out of range (1-3)");
  EXPECT_EQ(engine.GotoStep("three", INT64_MAX, true).status().text(),
            "step 9223372036854775807 is out of range (1-3)");
  EXPECT_EQ(engine.GotoStep("three", 1, false)->name, "three step 1");
  EXPECT_EQ(Stored("three"), 0);
  // The forced jump stores index 2, the last step, so a single advance then finishes the lesson.
  EXPECT_TRUE(engine.GotoStep("three", 3, true).ok());
  ASSERT_TRUE(engine.NextStepWithOpts("three", "", false)->done);
  EXPECT_EQ(engine.GotoStep("three", 2, false)->name, "three step 2");  // reopens a finished lesson
  EXPECT_EQ(Stored("three"), 1);
}

// If a failed read were taken for a lesson never started, position 0 would be written over the
// learner's place. The lesson is moved to position 1 first so that such a loss would show.
TEST_F(EngineTest, AStoreFailureIsNotANeverStartedLesson) {
  engine.RegisterLesson(MakeLesson("two", 2));
  ASSERT_TRUE(engine.StartLesson("two").ok());
  ASSERT_TRUE(engine.NextStepWithOpts("two", "", false).ok());
  store->FailGet(kLessonStepPrefix + std::string("two"));
  auto started = engine.StartLesson("two");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(), "reading progress: database is locked");
  // Reads work again from here, since the advance below has to read the position before it can get
  // as far as the completion.
  store->FailGet(kLessonStepPrefix + std::string("two"), false);
  EXPECT_EQ(Stored("two"), 1);

  // The learner is on the last step, so the next advance tries to complete the lesson. Completion
  // is written before the final position, so its failure leaves the position at 1 and not at 2.
  store->FailSet(kCompletedLessonsKey);
  EXPECT_EQ(engine.NextStepWithOpts("two", "", false).status().text(), "completing lesson: disk full");
  EXPECT_EQ(Stored("two"), 1);
}

// Lessons are started in the order b, a, c_fl, which makes c_fl the latest. The lesson d is never
// started and so can never be the active one.
TEST_F(EngineTest, ActiveLessonIsTheMostRecentlyMovedOfTheDAW) {
  for (const char* id : {"a", "b", "c_fl", "d"}) engine.RegisterLesson(MakeLesson(id, 3));
  EXPECT_FALSE(engine.GetActiveLesson());
  ASSERT_TRUE(engine.StartLesson("b").ok());
  ASSERT_TRUE(engine.StartLesson("a").ok());
  ASSERT_TRUE(engine.StartLesson("c_fl").ok());
  EXPECT_EQ(engine.GetActiveLesson()->id, "c_fl");
  // An empty suffix admits only base lessons, so c_fl drops out and a is the latest of the rest.
  EXPECT_EQ(engine.GetActiveLesson(std::string(""))->id, "a");
  EXPECT_EQ(engine.GetActiveLesson(std::string("_fl"))->id, "c_fl");
  EXPECT_EQ(engine.GetActiveLesson(std::string("_reaper"))->id, "a");  // base lessons serve every DAW
  // Loading a_reaper is enough to hide a on that DAW, even though the variant itself was never
  // started; b is what remains.
  engine.RegisterLesson(MakeLesson("a_reaper", 3));
  EXPECT_EQ(engine.GetActiveLesson(std::string("_reaper"))->id, "b");  // ... unless it has its own variant
  // The advance makes b the latest move and puts it at position 1 of 3, hence step 2 with 1
  // remaining in the context below.
  ASSERT_TRUE(engine.NextStepWithOpts("b", "", false).ok());
  EXPECT_EQ(engine.GetActiveLesson(std::string(""))->id, "b");
  auto tc = engine.GetTeachingContext(std::string(""));
  EXPECT_EQ(tc.active_lesson_id, "b");
  EXPECT_EQ(tc.current_step_number, 2);
  EXPECT_EQ(tc.remaining_steps, 1);
  EXPECT_EQ(tc.step_instruction, "do 2");
}

// The lesson first_beat asks for getting_started, but only getting_started_fl gets finished. That
// has to unlock first_beat without marking getting_started as completed.
TEST_F(EngineTest, ListLessonsAvailabilityCountsAFinishedVariantAsItsBase) {
  engine.RegisterLesson(MakeLesson("getting_started_fl", 1));
  engine.RegisterLesson(MakeLesson("getting_started", 1));
  engine.RegisterLesson(MakeLesson("first_beat", 1, {}, {"getting_started"}));
  // Lists the lessons anew on each call, so it sees the progress made between two calls. An id
  // that is not in the list also gives false.
  auto available = [&](const std::string& id) {
    for (const auto& l : engine.ListLessons()) {
      if (l["id"] == id) return l["available"].get<bool>();
    }
    return false;
  };
  EXPECT_FALSE(available("first_beat"));
  ASSERT_TRUE(engine.StartLesson("getting_started_fl").ok());
  ASSERT_TRUE(engine.NextStepWithOpts("getting_started_fl", "", false)->done);
  EXPECT_TRUE(available("first_beat"));
  Json list = engine.ListLessons();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["id"], "first_beat");  // ascending id order
  // The whole entry is compared, so a key added to or dropped from ListLessons fails here. A
  // finished one-step lesson shows a current step of 1, equal to its total.
  EXPECT_EQ(list[2], (Json{{"id", "getting_started_fl"},
                           {"title", "Title of getting_started_fl"},
                           {"description", ""},
                           {"estimated_minutes", 0},
                           {"completed", true},
                           {"available", true},
                           {"skills_taught", Json::array()},
                           {"current_step", 1},
                           {"total_steps", 1}}));
  EXPECT_EQ(list[1]["completed"], false);  // completion stays by exact id
}

TEST_F(EngineTest, CollaboratorsGateAndRecap) {
  // Gives the same answer whatever lesson and step it is asked about; the test swaps the answer
  // between calls.
  struct Stats : ToolStatsProvider {
    Json answer;
    Result<Json> GetStepToolStats(const std::string&, int64_t) override { return answer; }
  };
  // Writes each call as one line of text, so every argument is covered by a single comparison. A
  // missing duration would show as -1.
  struct Recaps : StepRecapSaver {
    std::vector<std::string> seen;
    Status SaveStepRecap(const std::string& id, int64_t step, const std::string& recap,
                         const std::vector<std::string>& used, const std::vector<std::string>& failed,
                         const std::optional<double>& duration) override {
      seen.push_back(fmt::format("{} {} {} [{}] [{}] {}", id, step, recap, fmt::join(used, ","), fmt::join(failed, ","),
                                 duration.value_or(-1)));
      return Status::Ok();
    }
  };
  // The test keeps its own pointers, so it can change the answer and read the recaps after handing
  // both objects to the engine.
  auto stats = std::make_shared<Stats>();
  auto recaps = std::make_shared<Recaps>();
  engine.SetToolStats(stats);
  engine.SetRecapSaver(recaps);
  engine.RegisterLesson(MakeLesson("two", 2));
  ASSERT_TRUE(engine.StartLesson("two").ok());
  // A count of 0 on a step that suggests a tool is what holds the learner back; the position has
  // to stay at 0.
  stats->answer = {{"tools_used", 0}};
  EXPECT_EQ(engine.NextStepWithOpts("two", "", false).status().text(),
            "try using the suggested tools first ([get_tracks]) before advancing to the next step");
  EXPECT_EQ(Stored("two"), 0);
  stats->answer = {{"tools_used", 2}, {"tool_names", {"get_tracks"}}, {"tools_failed", 1}, {"duration_seconds", 1.5}};
  ASSERT_TRUE(engine.NextStepWithOpts("two", "made a beat", false).ok());
  // The recap carries number 1, the step being left and not the one being entered. The failed
  // entry is the text the engine makes from the count, not the name of a tool.
  EXPECT_EQ(recaps->seen, (std::vector<std::string>{"two 1 made a beat [get_tracks] [1 tools failed] 1.5"}));
}

// Checks the course order and choice, then the suggestions for two DAWs, then the journal.
TEST_F(EngineTest, CoursesDoctorAndJournal) {
  auto courses = engine.ListCourses();
  ASSERT_EQ(courses.size(), 5u);
  EXPECT_EQ(courses[0].id, "mvp");
  EXPECT_EQ(courses[4].id, "ana2_intro");
  ASSERT_TRUE(engine.SelectCourse("mixing").ok());
  EXPECT_FALSE(engine.SelectCourse("cooking").ok());
  // The refused choice of cooking came after mixing was selected and must not have replaced it.
  EXPECT_EQ(engine.GetProgress().GetActiveCourse(), "mixing");

  // The four getting started lessons teach the same skill, so only the choice by DAW decides which
  // one is suggested.
  for (const char* id :
       {"getting_started", "getting_started_fl", "getting_started_reaper", "getting_started_strudel"}) {
    engine.RegisterLesson(MakeLesson(id, 1, {"daw_orientation"}));
  }
  engine.RegisterLesson(MakeLesson("volume_and_levels", 1, {"volume_basics"}));
  // Only the DAW's own lessons, each once: Live's getting started, never another DAW's.
  auto doctor = engine.SessionDoctor();
  EXPECT_EQ(doctor.suggested_lessons, (std::vector<std::string>{"getting_started", "volume_and_levels"}));
  EXPECT_EQ(engine.SessionDoctor("_reaper").suggested_lessons,
            (std::vector<std::string>{"getting_started_reaper", "volume_and_levels"}));
  // Suggestions are limited to skills that an offered lesson teaches, and the lessons registered
  // here teach two.
  ASSERT_EQ(doctor.suggested_skills.size(), 2u);
  EXPECT_EQ(doctor.suggested_skills[0].id, "daw_orientation");

  auto journal = engine.ProductionJournal();
  EXPECT_EQ(journal.total_tool_calls, 0);
  EXPECT_TRUE(journal.tool_counts.empty());
}

// The meter's total is what the lessons on show teach: with beta courses hidden, a lesson
// only a beta course lists adds nothing, while one no course lists (the model can still
// start it) and one a shown course shares keep counting.
TEST_F(EngineTest, SkillsMeterCountsTheLessonsOfTheCoursesShown) {
  // The five lessons teach drum_basics, synth_basics, vst_bridge_basics, filter_types and
  // drum_layering between them; synth_basics is taught twice and counts once.
  engine.RegisterLesson(MakeLesson("first_beat", 1, {"drum_basics"}));
  engine.RegisterLesson(MakeLesson("sound_design_intro", 1, {"synth_basics"}));
  engine.RegisterLesson(MakeLesson("ana2_first_sound", 1, {"vst_bridge_basics", "synth_basics"}));
  engine.RegisterLesson(MakeLesson("ana2_filters", 1, {"filter_types"}));
  engine.RegisterLesson(MakeLesson("explore_drum_variations", 1, {"drum_layering"}));
  ASSERT_TRUE(engine.StartLesson("ana2_filters").ok());
  ASSERT_TRUE(engine.NextStepWithOpts("ana2_filters", "", false).ok());
  ASSERT_TRUE(engine.StartLesson("first_beat").ok());
  ASSERT_TRUE(engine.NextStepWithOpts("first_beat", "", false).ok());
  const struct {
    bool beta;
    int64_t total, completed;
  } cases[] = {{true, 5, 2}, {false, 3, 1}};
  for (const auto& c : cases) {
    auto summary = engine.GetSummary("", c.beta);
    EXPECT_EQ(summary.skills_total, c.total) << "beta " << c.beta;
    EXPECT_EQ(summary.skills_completed, c.completed) << "beta " << c.beta;
  }
}

// Puts the adapter on top of the engine from EngineTest. The lessons cover base lessons with
// several variants, with one and with none, all with two steps and no skills.
class AdapterTest : public EngineTest {
 protected:
  // The engine is a member of the fixture, so the shared pointer gets a deleter that does nothing;
  // a normal one would delete an object it does not own. The adapter asks for the DAW name through
  // a callback, which lets a test switch it by assigning daw.
  AdapterTest()
      : engine_ptr(std::shared_ptr<Engine>(&engine, [](Engine*) {})), adapter(engine_ptr, [this] { return daw; }) {
    for (const char* id :
         {"getting_started", "getting_started_fl", "getting_started_strudel", "first_beat", "first_beat_fl",
          "first_beat_reaper", "first_beat_strudel", "bass_melody", "bass_melody_strudel", "first_mix",
          "arrangement_101", "sound_design_intro", "eq_fundamentals"}) {
      engine.RegisterLesson(MakeLesson(id, 2));
    }
  }
  // Keeps the order of the list, so comparing the result checks the order as well as the content.
  std::vector<std::string> Ids(const Json& list) {
    std::vector<std::string> out;
    for (const auto& l : list) out.push_back(l["id"]);
    return out;
  }
  // Declared before the adapter, as the pointer below is, because the adapter's constructor
  // arguments refer to both.
  std::string daw = "Ableton Live";
  std::shared_ptr<Engine> engine_ptr;
  EduAdapter adapter;
};

// A base id turns into the DAW's variant where one is registered and stays as it is otherwise, as
// bass_melody does on REAPER. An id that already names a variant is kept even if it belongs to
// another DAW. Flux only shares its first letters with FL Studio and must not get its variants.
TEST_F(AdapterTest, ResolvesVariantsForTheActiveDAW) {
  struct Case {
    std::string daw, id, resolved;
  };
  const std::vector<Case> cases = {
      {"FL Studio", "first_beat", "first_beat_fl"}, {"FL Studio", "first_beat_reaper", "first_beat_reaper"},
      {"REAPER", "bass_melody", "bass_melody"},     {"Strudel", "bass_melody", "bass_melody_strudel"},
      {"Ableton Live", "first_beat", "first_beat"}, {"Flux", "first_beat", "first_beat"},
  };
  for (const auto& c : cases) {
    daw = c.daw;
    EXPECT_EQ(adapter.ResolveLesson(c.id), c.resolved) << c.daw;
  }
}

// The model is offered the lessons the interface lists for the active DAW: none written for
// another DAW; a base lesson Strudel can run is offered there whatever skills it teaches
// (Strudel balances parts with gain and pan).
TEST_F(AdapterTest, ListsLeaveOutLessonsTheDAWHasNoUseFor) {
  engine.RegisterLesson(MakeLesson("desk_mix", 1, {"volume_balance", "panning"}));
  engine.RegisterLesson(MakeLesson("tour", 1, {"daw_orientation"}));
  engine.RegisterLesson(MakeLesson("tour_strudel", 1, {"daw_orientation"}));
  engine.RegisterLesson(MakeLesson("gain_and_eq", 1, {"volume_balance", "eq_basics"}));
  Lesson rack = MakeLesson("rack_synth", 1, {"synth_basics"});
  // Ties the lesson to one DAW by this field and not by an id suffix, so both ways of excluding a
  // lesson are covered.
  rack.daw_specific = "ableton";
  engine.RegisterLesson(rack);
  struct Case {
    std::string daw;
    std::set<std::string> present, absent;
  };
  const std::vector<Case> cases = {
      {"Ableton Live", {"desk_mix", "gain_and_eq", "rack_synth", "tour"}, {"tour_strudel"}},
      {"REAPER", {"desk_mix", "gain_and_eq", "tour"}, {"rack_synth"}},
      {"Strudel", {"desk_mix", "gain_and_eq", "first_beat_strudel", "tour_strudel"}, {"rack_synth", "tour"}},
  };
  // The lists also hold the lessons the fixture registered, so each case checks only the ids it
  // names as present or absent.
  for (const auto& c : cases) {
    daw = c.daw;
    auto ids = Ids(*adapter.ListLessons(""));
    std::set<std::string> got(ids.begin(), ids.end());
    for (const auto& id : c.present) EXPECT_TRUE(got.count(id)) << c.daw << " lacks " << id;
    for (const auto& id : c.absent) EXPECT_FALSE(got.count(id)) << c.daw << " offers " << id;
  }
}

// Compares full lists: each base lesson appears once, either as itself or as the variant of the
// active DAW, never as both.
TEST_F(AdapterTest, ListsShowEachBaseLessonOrItsVariant) {
  daw = "Ableton Live";
  // The argument does not narrow the result; all seven base lessons come back.
  EXPECT_EQ(Ids(*adapter.ListLessons("ignored")),
            (std::vector<std::string>{"arrangement_101", "bass_melody", "eq_fundamentals", "first_beat", "first_mix",
                                      "getting_started", "sound_design_intro"}));
  daw = "Strudel";
  // The list is in ascending id order, not in the order of the course, which begins with
  // getting_started. The lesson eq_fundamentals is registered but missing here because the course
  // does not list it.
  EXPECT_EQ(Ids(*adapter.GetCourseLessons("mvp")),
            (std::vector<std::string>{"arrangement_101", "bass_melody_strudel", "first_beat_strudel", "first_mix",
                                      "getting_started_strudel", "sound_design_intro"}));
  daw = "REAPER";
  // REAPER has a variant of first_beat only, so the other lessons are the base ones.
  EXPECT_EQ(Ids(*adapter.GetCourseLessons("mvp")),
            (std::vector<std::string>{"arrangement_101", "bass_melody", "first_beat_reaper", "first_mix",
                                      "getting_started", "sound_design_intro"}));
  EXPECT_EQ(adapter.GetCourseLessons("cooking").status().text(), "unknown course: cooking");
  // A known course with none of its lessons registered gives an empty list, where an unknown
  // course gives an error.
  EXPECT_EQ(*adapter.GetCourseLessons("ana2_intro"), Json::array());
}

// Checks the maps returned for a start, an advance and a finish. The base id is passed in each
// time, and the maps carry the id of the variant it resolved to.
TEST_F(AdapterTest, StartAndNextMaps) {
  Lesson l = MakeLesson("first_beat_fl", 2, {"drum_basics"});
  l.steps[0].view_hint = "session";
  l.steps[0].listen_prompt = "Listen.";
  l.steps[0].recipe = StepRecipe{{ToolCall{"play", nullptr, "", "", {}}}, "Played."};
  l.steps[1].explore = ExploreConfig{"Make it yours.", {}, {"Try"}, {}};
  l.plugin_context_data = "{\"plugin\":\"P\"}";
  // Replaces the plain first_beat_fl of the fixture, which has the same id but none of these
  // optional fields.
  engine.RegisterLesson(l);
  daw = "FL Studio";
  auto start = adapter.StartLesson("first_beat");
  ASSERT_TRUE(start.ok()) << start.error().text();
  // Compared as a whole, so each field set above has to appear and no further key may. The recipe
  // call shows only its tool and its null arguments; the texts left empty are not written out.
  EXPECT_EQ(
      *start,
      (Json{{"lesson_id", "first_beat_fl"},
            {"lesson_title", "Title of first_beat_fl"},
            {"step_number", 1},
            {"total_steps", 2},
            {"step_name", "first_beat_fl step 1"},
            {"step_instruction", "do 1"},
            {"step_explanation", ""},
            {"tool_suggestions", {"get_tracks"}},
            {"step_names", {"first_beat_fl step 1", "first_beat_fl step 2"}},
            {"plugin_context", "{\"plugin\":\"P\"}"},
            {"view_hint", "session"},
            {"listen_prompt", "Listen."},
            {"recipe", {{"calls", {{{"tool", "play"}, {"arguments", nullptr}}}}, {"explanation_text", "Played."}}}}));
  auto next = adapter.NextStep("first_beat", "", false);
  ASSERT_TRUE(next.ok());
  EXPECT_EQ((*next)["step_number"], 2);
  // The two fields left as {} come out as null, while the empty skills_earned below comes out as
  // an empty list.
  EXPECT_EQ((*next)["explore"], (Json{{"creative_prompt", "Make it yours."},
                                      {"evaluation_criteria", nullptr},
                                      {"hints", {"Try"}},
                                      {"feedback_tools", nullptr}}));
  EXPECT_EQ((*next)["skills_earned"], Json::array());
  EXPECT_FALSE(next->contains("execution_mode"));
  // The step names are sent with the start only and are not repeated on an advance.
  EXPECT_FALSE(next->contains("step_names"));
  auto done = adapter.NextStep("first_beat", "", false);
  // The finishing map has no step fields at all, and the skill appears as a small map with the
  // name from the skill map.
  EXPECT_EQ(*done, (Json{{"lesson_id", "first_beat_fl"},
                         {"step_number", 0},
                         {"total_steps", 2},
                         {"done", true},
                         {"skills_earned", {{{"id", "drum_basics"}, {"name", "Drum Programming"}}}}}));
}

TEST_F(AdapterTest, TeachingContextAndProgressMapsWhenIdle) {
  // With no lesson started, the context keeps all its keys with empty values, so a reader need not
  // test whether they exist.
  EXPECT_EQ(*adapter.GetTeachingContext(), (Json{{"active_lesson_id", ""},
                                                 {"active_lesson_title", ""},
                                                 {"current_step_number", 0},
                                                 {"total_steps", 0},
                                                 {"remaining_steps", 0},
                                                 {"skills_taught", Json::array()},
                                                 {"step_instruction", ""}}));
  // The meter counts what the offered lessons teach, and these lessons teach no skill.
  EXPECT_EQ((*adapter.GetProgress())["skills_total"], 0);
  EXPECT_EQ(*adapter.ProductionJournal(6), (Json{{"total_tool_calls", 0},
                                                 {"tool_counts", Json::object()},
                                                 {"lessons_completed", 0},
                                                 {"skills_earned", 0},
                                                 {"streak", 0}}));
}

// Skill names read in the active DAW's terms wherever they are shown.
TEST_F(AdapterTest, ProgressNamesTheNextSkillsInTheDAWsTerms) {
  // The only registered lesson that teaches a skill, so drum_racks is the one skill that can be
  // suggested next.
  engine.RegisterLesson(MakeLesson("kit_tour", 1, {"drum_racks"}));
  // Completes every other skill in the map, which leaves exactly one next skill and clears
  // whatever might have to come before it.
  for (const auto& [id, skill] : SkillMap()) {
    if (id == "drum_racks") continue;
    ASSERT_TRUE(engine.GetProgress().CompleteSkill(id).ok()) << id;
  }
  // The stored progress is the same in all three rounds; only the DAW name changes, and with it
  // the wording of the skill.
  for (const auto& [name, shown] :
       std::vector<std::pair<std::string, std::string>>{{"Ableton Live", "Drum Rack Workflow"},
                                                        {"FL Studio", "Channel Rack Workflow"},
                                                        {"Strudel", "Drum Sounds"}}) {
    daw = name;
    auto progress = adapter.GetProgress();
    ASSERT_TRUE(progress.ok());
    ASSERT_EQ((*progress)["next_skills"].size(), 1u) << progress->dump();
    EXPECT_EQ((*progress)["next_skills"][0]["name"], shown) << name;
  }
}

}  // namespace
}  // namespace velarion::education
