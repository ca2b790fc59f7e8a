// Education tools through a registry, over a recording provider.
#include <gtest/gtest.h>

#include "common/text.h"
#include "tools/education_provider.h"
#include "tools/registry.h"
#include "tools/testing/recording_daw.h"

namespace velarion::tools {
namespace education_test {
namespace {

using testing::recording::FakeSession;

// Records each call as text and answers from fixed values; `fail` makes every call fail.
class RecordingProvider : public EducationProvider {
 public:
  // One entry per call, in order, with the arguments in the text, so a test can check both what
  // was called and that nothing was.
  std::vector<std::string> calls;
  bool fail = false;
  // Empty, so list tools answer with a count of 0.
  Json list = Json::array();
  // Keys are given out of order at both levels, so that sorted output can be told from the order
  // written here.
  Json map = {{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}};

  // Records before looking at `fail`, so a call that is made to fail still shows up in `calls`.
  Result<Json> Answer(std::string call, const Json& value) {
    calls.push_back(std::move(call));
    if (fail) return Error("boom");
    return value;
  }
  Result<Json> GetCourseLessons(const std::string& id) override { return Answer("GetCourseLessons " + id, list); }
  Result<Json> GetProgress() override { return Answer("GetProgress", map); }
  Result<Json> GetTeachingContext() override { return Answer("GetTeachingContext", map); }
  // Present only because the interface demands it; none of the ten tools calls it.
  Result<Json> GotoStep(int64_t n) override { return Answer("GotoStep " + std::to_string(n), map); }
  Result<Json> ListCourses() override { return Answer("ListCourses", list); }
  Result<Json> ListLessons(const std::string& daw) override { return Answer("ListLessons " + daw, list); }
  Result<Json> NextStep(const std::string& id, const std::string& recap, bool force) override {
    // Bars separate the arguments, so id x, recap "did it" and force true read "NextStep x|did
    // it|true".
    return Answer("NextStep " + id + "|" + recap + "|" + (force ? "true" : "false"), map);
  }
  Result<Json> ProductionJournal(double hours) override {
    // Whole hours are written without a fraction: 24.0 is recorded as 24.
    return Answer("ProductionJournal " + FormatDouble(hours), map);
  }
  // Keeps only success or the error; the map is dropped, since a Status carries no value.
  Status SelectCourse(const std::string& id) override { return Answer("SelectCourse " + id, map).status(); }
  Result<Json> SessionDoctor(const Json& tracks) override { return Answer("SessionDoctor " + WriteJson(tracks), map); }
  Result<Json> StartLesson(const std::string& id) override { return Answer("StartLesson " + id, map); }
};

// GoogleTest builds a new fixture for each test, so registry, session and provider start fresh.
// The provider slot is process-wide and has to be set and cleared by hand.
class EducationToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegisterEducationTools(registry_);
    SetEducationProvider(provider_);
    // A list with one track, which session_doctor must hand to the provider unchanged.
    session_.daw->replies["GetTracks"] = Json::array({{{"index", 0}, {"name", "Kick"}}});
  }
  // Empties the global slot so that this test's provider is not left installed for the next one.
  void TearDown() override { SetEducationProvider(nullptr); }
  // A tool that fails still returns an ok Result with is_error set, so a failed Result here means
  // the registry itself broke down. The empty ToolResult then lets the test go on without reading
  // a missing value.
  ToolResult Call(const std::string& tool, const Json& args) {
    auto r = registry_.Execute(Context::Background(), session_, tool, args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ToolResult{};
  }

  Registry registry_;
  FakeSession session_{"Ableton Live"};
  // Shared with the slot, so a test can change `fail`, `map` or `calls` after SetUp and the tools
  // see it.
  std::shared_ptr<RecordingProvider> provider_ = std::make_shared<RecordingProvider>();
};

// Gives each tool arguments that satisfy its schema, so that a call reaches the handler and is not
// refused earlier.
const std::vector<std::pair<std::string, Json>> kEveryTool = {
    {"list_courses", Json::object()},
    {"select_course", {{"course_id", "mixing"}}},
    {"get_course_lessons", {{"course_id", "mvp"}}},
    {"list_lessons", Json::object()},
    {"start_lesson", {{"lesson_id", "first_beat"}}},
    {"next_step", {{"lesson_id", "first_beat"}}},
    {"get_progress", Json::object()},
    {"session_doctor", Json::object()},
    {"production_journal", Json::object()},
    {"get_teaching_context", Json::object()},
};

TEST_F(EducationToolsTest, TenToolsOfCategoryEducation) {
  // Together with the ten lookups below, the count shows that no further tool was registered.
  EXPECT_EQ(registry_.Count(), 10u);
  for (const auto& [name, args] : kEveryTool) {
    auto def = registry_.Get(name);
    ASSERT_TRUE(def) << name;
    EXPECT_EQ(def->category, "education");
    EXPECT_EQ(def->required_capability, "");
  }
  // A tool without parameters still gets a closed object schema: no properties, and unknown ones
  // refused.
  EXPECT_EQ(registry_.Get("get_progress")->parameters,
            (Json{{"type", "object"}, {"properties", Json::object()}, {"additionalProperties", false}}));
  EXPECT_EQ(registry_.Get("next_step")->parameters["required"], Json({"lesson_id"}));
}

TEST_F(EducationToolsTest, WithoutAProviderEveryToolSaysSo) {
  // Undoes the installation made in SetUp; the tools registered there must notice, since they look
  // up the provider on each call.
  SetEducationProvider(nullptr);
  for (const auto& [name, args] : kEveryTool) {
    auto r = Call(name, args);
    EXPECT_TRUE(r.is_error) << name;
    EXPECT_EQ(r.content, "education engine is not available (no provider configured)") << name;
    EXPECT_TRUE(r.data.is_null());
  }
}

// Arguments of the wrong type are refused before the provider hears anything.
TEST_F(EducationToolsTest, ArgumentsAreReadAsTheirSchemasSay) {
  // An empty `call` means that the provider must hear nothing.
  struct Case {
    std::string tool;
    Json args;
    std::string call;
  };
  // The refused cases are a number as an id, text for force, text for hours, and 0 hours, which
  // lies just outside the range. Leaving hours out must reach the provider as 24.
  const std::vector<Case> cases = {
      {"select_course", {{"course_id", 12}}, ""},
      {"next_step", {{"lesson_id", "x"}, {"force", "true"}}, ""},
      {"next_step", {{"lesson_id", "x"}, {"force", true}, {"step_recap", "did it"}}, "NextStep x|did it|true"},
      {"production_journal", Json::object(), "ProductionJournal 24"},
      {"production_journal", {{"hours", 6}}, "ProductionJournal 6"},
      {"production_journal", {{"hours", 1.5}}, "ProductionJournal 1.5"},
      {"production_journal", {{"hours", "6"}}, ""},
      {"production_journal", {{"hours", 0}}, ""},
      {"list_lessons", Json::object(), "ListLessons Ableton Live"},
      {"session_doctor", Json::object(), R"(SessionDoctor [{"index":0,"name":"Kick"}])"},
  };
  for (const auto& c : cases) {
    // Without this, the calls of earlier cases would be compared as well.
    provider_->calls.clear();
    Call(c.tool, c.args);
    // A refused case expects an empty list, not a list holding one empty string.
    EXPECT_EQ(provider_->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.tool << " " << c.args.dump();
  }
}

TEST_F(EducationToolsTest, ResultsAndFailureTexts) {
  auto list = Call("list_lessons", Json::object());
  // Lists are wrapped in a map with their count, in the text as well as in the data.
  EXPECT_EQ(list.content, "{\n  \"count\": 0,\n  \"items\": []\n}");
  EXPECT_EQ(list.data, (Json{{"count", 0}, {"items", Json::array()}}));
  auto map = Call("start_lesson", {{"lesson_id", "x"}});
  EXPECT_FALSE(map.is_error);
  // The provider's map was written b before a and z before y; the text has both levels sorted.
  EXPECT_EQ(map.content, "{\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 1\n}");
  EXPECT_EQ(map.data, provider_->map);
  auto selected = Call("select_course", {{"course_id", "mix\"ing"}});
  EXPECT_EQ(selected.content, "Active course set to \"mix\\\"ing\"");
  EXPECT_TRUE(selected.data.is_null());

  // Comes after the successful calls, because from here on the provider fails every call.
  provider_->fail = true;
  const std::vector<std::pair<std::string, std::string>> failures = {
      {"list_courses", "Failed to list courses: boom"},
      {"select_course", "Failed to select course: boom"},
      {"get_course_lessons", "Failed to get course lessons: boom"},
      {"list_lessons", "Failed to list lessons: boom"},
      {"start_lesson", "Failed to start lesson: boom"},
      {"next_step", "Failed to advance step: boom"},
      {"get_progress", "Failed to get progress: boom"},
      {"session_doctor", "Session doctor failed: boom"},
      {"production_journal", "Failed to generate production journal: boom"},
      {"get_teaching_context", "Failed to get teaching context: boom"},
  };
  for (const auto& [tool, text] : failures) {
    Json args = Json::object();
    // Borrows the arguments that fit the tool. With an empty object, a tool with a required id
    // would be refused before the provider could fail.
    for (const auto& [name, a] : kEveryTool) {
      if (name == tool) args = a;
    }
    auto r = Call(tool, args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, text);
    EXPECT_TRUE(r.data.is_null());
  }
}

// A DAW that cannot be read is not an empty session: the check-up says which read failed
// and checks nothing.
TEST_F(EducationToolsTest, SessionDoctorSaysWhenTheDawCannotBeRead) {
  // Each case breaks the track read in its own way: the first makes the call fail, the second lets
  // it succeed with a map where a list belongs.
  const struct {
    const char* label;
    std::function<void(testing::recording::RecordingDaw&)> daw;
    std::string text;
  } cases[] = {
      {"read fails", [](auto& d) { d.failing.insert("GetTracks"); },
       "Session doctor could not read the DAW (the track list failed: link down); nothing was checked"},
      {"not a list", [](auto& d) { d.replies["GetTracks"] = Json::object(); },
       "Session doctor could not read the DAW (the track list failed: the track list was not a list); nothing was "
       "checked"},
  };
  for (const auto& c : cases) {
    // A new session for each case, so that the failing read set up by the first does not carry
    // over into the second.
    FakeSession session;
    c.daw(*session.daw);
    provider_->calls.clear();
    auto r = registry_.Execute(Context::Background(), session, "session_doctor", Json::object());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_error) << c.label;
    EXPECT_EQ(r->content, c.text) << c.label;
    // Shows that the handler stopped before the provider, and did not merely replace its answer.
    EXPECT_TRUE(provider_->calls.empty()) << c.label;
  }
}

// Every map lists its keys sorted, except a step's recipe, which keeps its record's order:
// calls before explanation_text, and in each call tool, arguments, store_result, extract_field.
TEST_F(EducationToolsTest, StepResultsKeepTheRecipeFieldOrder) {
  // The second call leaves out two fields and has null arguments, to test absent fields apart from
  // null ones. The first call's arguments put bpm before a, so sorting inside a call shows too.
  provider_->map = {
      {"step_number", 1},
      {"recipe",
       {{"explanation_text", "Done."},
        {"calls", Json::array({{{"tool", "set_tempo"},
                                {"arguments", {{"bpm", 120}, {"a", true}}},
                                {"store_result", "t"},
                                {"extract_field", "data.bpm"}},
                               {{"tool", "play"}, {"arguments", nullptr}}})}}},
      {"explore", {{"hints", Json::array()}, {"creative_prompt", "x"}}},
  };
  // Each call starts with tool although arguments sorts first, while the arguments map and the
  // outer map stay sorted. Absent fields are left out; the null is written.
  const std::string want = R"({
  "explore": {
    "creative_prompt": "x",
    "hints": []
  },
  "recipe": {
    "calls": [
      {
        "tool": "set_tempo",
        "arguments": {
          "a": true,
          "bpm": 120
        },
        "store_result": "t",
        "extract_field": "data.bpm"
      },
      {
        "tool": "play",
        "arguments": null
      }
    ],
    "explanation_text": "Done."
  },
  "step_number": 1
})";
  // Both lesson-step tools go through the same writer and must give identical text.
  for (const char* tool : {"start_lesson", "next_step"}) {
    auto r = Call(tool, {{"lesson_id", "x"}});
    EXPECT_EQ(r.content, want) << tool;
    // Field order concerns the text alone; the data is still the provider's map.
    EXPECT_EQ(r.data, provider_->map) << tool;
  }
  // Other results stay sorted throughout.
  EXPECT_EQ(Call("get_progress", Json::object()).content, WriteJsonIndent(provider_->map, 2));
}

}  // namespace
}  // namespace education_test
}  // namespace velarion::tools
