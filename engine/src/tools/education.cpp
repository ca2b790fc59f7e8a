// Education tools: browse courses and lessons, start and advance a lesson, read progress,
// and the session check-up and journal. Every handler goes through the installed
// EducationProvider and reports each failure inside its result.
#include <algorithm>
#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "tools/education_provider.h"
#include "tools/registry.h"

namespace velarion::tools {
namespace {

// Puts ten tools in a registry and answers each call through one process-wide provider. When a
// tool is invoked, its handler copies the provider pointer out of the slot, reads its arguments,
// makes one provider call and turns the outcome into a ToolResult. Most handlers share Run for
// lists and maps; the two lesson-step tools use StepResult, which writes its own text to keep a
// recipe's key order. The slot is the only shared state and is guarded by a shared mutex.
// Registration works without a provider, but calls answer with an error until one is set.
constexpr const char* kCategory = "education";
constexpr const char* kNoProvider = "education engine is not available (no provider configured)";

// Built on first use, so a caller running during static initialization still gets a constructed
// mutex.
std::shared_mutex& SlotMutex() {
  static std::shared_mutex mu;
  return mu;
}

// Hands out a bare reference: hold SlotMutex() for as long as it is used, unique to assign and
// shared to copy.
std::shared_ptr<EducationProvider>& Slot() {
  static std::shared_ptr<EducationProvider> slot;
  return slot;
}

// Adds no separator, so each prefix brings its own: "Failed to list courses: " and "boom" give
// "Failed to list courses: boom".
std::string Failure(const char* prefix, const Error& e) { return std::string(prefix) + e.text(); }

// The record order of a recipe and of its calls; other maps list their keys sorted.
constexpr std::array<std::string_view, 2> kRecipeFields = {"calls", "explanation_text"};
constexpr std::array<std::string_view, 5> kCallFields = {"tool", "arguments", "store_result", "extract_field",
                                                         "expects_name"};

// Starts the new line before the padding, so level 2 gives a line break and four spaces.
void Indent(std::string& out, int level) {
  out += '\n';
  out.append(static_cast<size_t>(level) * 2, ' ');
}

// Writes like WriteJsonIndent with two spaces, except that a map under "recipe" and each
// map in the list under that recipe's "calls" keep their record's field order. `fields` is
// the order for this value when it is a map; `recipe` says the value is a recipe record.
void WriteStepResult(std::string& out, const Json& value, int level, std::span<const std::string_view> fields,
                     bool recipe) {
  // Empty lists skip this branch and come out as [] on one line.
  if (value.is_array() && !value.empty()) {
    out += '[';
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      Indent(out, level + 1);
      // A list reached with the flag set passes the call order to its items. The flag itself is
      // cleared, so that an item is not treated as a recipe in its turn.
      WriteStepResult(out, item, level + 1,
                      recipe ? std::span<const std::string_view>(kCallFields) : std::span<const std::string_view>(),
                      false);
    }
    Indent(out, level);
    out += ']';
    return;
  }
  // Scalars and empty maps or lists have nothing to indent and are written compactly.
  if (!value.is_object() || value.empty()) {
    out += WriteJson(value);
    return;
  }
  // These are views, not copies, so they hold only while value stays unchanged.
  std::vector<std::string_view> keys;
  // Record fields come first and only when present: a call with just arguments and tool lists
  // tool, then arguments.
  for (std::string_view f : fields) {
    if (value.contains(f)) keys.push_back(f);
  }
  // Keys outside the record follow in the map's own order, so none is dropped. With no record
  // order, this loop supplies all the keys.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (std::find(fields.begin(), fields.end(), it.key()) == fields.end()) keys.push_back(it.key());
  }
  out += '{';
  bool first = true;
  for (std::string_view key : keys) {
    if (!first) out += ',';
    first = false;
    Indent(out, level + 1);
    AppendJsonString(out, key);
    out += ": ";
    // Only a map without a record order can open a recipe, at whatever depth it stands; a "recipe"
    // key directly inside a recipe or a call is an ordinary value.
    const bool child_recipe = !recipe && fields.empty() && key == "recipe";
    // The calls list gets no field order of its own. It gets only the flag, which the list branch
    // above turns into the order for its items.
    const bool calls = recipe && key == "calls";
    WriteStepResult(
        out, value.at(std::string(key)), level + 1,
        child_recipe ? std::span<const std::string_view>(kRecipeFields) : std::span<const std::string_view>(),
        child_recipe || calls);
  }
  Indent(out, level);
  out += '}';
}

// A step map as a result: the content keeps the recipe's field order.
Result<ToolResult> StepResult(const char* failure, const std::function<Result<Json>(EducationProvider&)>& call) {
  // The local copy keeps the provider alive through the call even if another thread replaces it
  // meanwhile.
  auto provider = GetEducationProvider();
  if (!provider) return ToolResult::Fail(kNoProvider);
  Result<Json> out = call(*provider);
  if (!out.ok()) return ToolResult::Fail(Failure(failure, out.error()));
  // Structured fills the data as for any map; only the text is rewritten below, so both still
  // describe the same value.
  ToolResult result = Structured(*out);
  if (out->is_object()) {
    result.content.clear();
    WriteStepResult(result.content, *out, 0, {}, false);
  }
  return result;
}

// Runs one provider call that returns a list or a map.
template <typename Call>
Result<ToolResult> Run(const char* failure, bool list, Call call) {
  // The slot lock is already released when the call runs, so a slow provider does not hold up
  // SetEducationProvider.
  auto provider = GetEducationProvider();
  if (!provider) return ToolResult::Fail(kNoProvider);
  Result<Json> out = call(*provider);
  if (!out.ok()) return ToolResult::Fail(Failure(failure, out.error()));
  // An answer that is not an array is reported as an empty list, not as a failure.
  if (list) return ResultList(out->is_array() ? *out : Json::array());
  return Structured(*out);
}

Result<ToolResult> HandleListCourses(const ContextPtr&, Session&, const Json&) {
  return Run("Failed to list courses: ", true, [](EducationProvider& p) { return p.ListCourses(); });
}

// Does not use Run because SelectCourse returns a bare Status with no JSON to pass on.
Result<ToolResult> HandleSelectCourse(const ContextPtr&, Session&, const Json& args) {
  auto provider = GetEducationProvider();
  if (!provider) return ToolResult::Fail(kNoProvider);
  std::string id = GetString(args, "course_id");
  if (auto st = provider->SelectCourse(id); !st.ok())
    return ToolResult::Fail(Failure("Failed to select course: ", st.error()));
  // Quote escapes the id, so mix"ing appears as "mix\"ing" in the text.
  return ToolResult::Text("Active course set to " + Quote(id));
}

Result<ToolResult> HandleGetCourseLessons(const ContextPtr&, Session&, const Json& args) {
  std::string id = GetString(args, "course_id");
  return Run("Failed to get course lessons: ", true, [&](EducationProvider& p) { return p.GetCourseLessons(id); });
}

// The lesson list depends on the session: the active DAW's name, such as "Ableton Live", goes to
// the provider.
Result<ToolResult> HandleListLessons(const ContextPtr&, Session& session, const Json&) {
  std::string daw = session.ActiveDAW();
  return Run("Failed to list lessons: ", true, [&](EducationProvider& p) { return p.ListLessons(daw); });
}

// The lambda may hold id by reference because StepResult runs it before returning.
Result<ToolResult> HandleStartLesson(const ContextPtr&, Session&, const Json& args) {
  std::string id = GetString(args, "lesson_id");
  return StepResult("Failed to start lesson: ", [&](EducationProvider& p) { return p.StartLesson(id); });
}

Result<ToolResult> HandleNextStep(const ContextPtr&, Session&, const Json& args) {
  std::string id = GetString(args, "lesson_id");
  std::string recap = GetString(args, "step_recap");
  const Json* f = Find(args, "force");
  // A missing or non-boolean value counts as false, so a step is forced only by a real true.
  bool force = f && f->is_boolean() && f->get<bool>();
  return StepResult("Failed to advance step: ", [&](EducationProvider& p) { return p.NextStep(id, recap, force); });
}

Result<ToolResult> HandleGetProgress(const ContextPtr&, Session&, const Json&) {
  return Run("Failed to get progress: ", false, [](EducationProvider& p) { return p.GetProgress(); });
}

Result<ToolResult> HandleSessionDoctor(const ContextPtr& ctx, Session& session, const Json&) {
  // The provider is looked up before the DAW, so when both are missing the answer names the
  // provider.
  auto provider = GetEducationProvider();
  if (!provider) return ToolResult::Fail(kNoProvider);
  // A DAW that cannot be read is no empty session: checking one would give advice for a
  // project nobody has.
  auto daw = session.Commands();
  if (!daw) return ToolResult::Fail("Session doctor could not read the DAW: no DAW is connected; nothing was checked");
  auto read = daw->GetTracks(ctx);
  if (!read.ok() || !read->is_array()) {
    // The error is read only when the read failed; a successful read of the wrong shape has none
    // and needs its own wording.
    std::string why = read.ok() ? "the track list was not a list" : read.error().text();
    return ToolResult::Fail("Session doctor could not read the DAW (the track list failed: " + why +
                            "); nothing was checked");
  }
  Json tracks = *read;
  auto out = provider->SessionDoctor(tracks);
  if (!out.ok()) return ToolResult::Fail(Failure("Session doctor failed: ", out.error()));
  return Structured(*out);
}

Result<ToolResult> HandleProductionJournal(const ContextPtr&, Session&, const Json& args) {
  // Only a JSON number counts; text such as "6" reads as 0.
  const Json* h = Find(args, "hours");
  // Without the argument the window is 24.0 hours; 1.5 passes through as 1.5. The range is set in
  // the tool's schema, not here.
  double hours = !h ? 24.0 : h->is_number() ? h->get<double>() : 0.0;
  return Run("Failed to generate production journal: ", false,
             [&](EducationProvider& p) { return p.ProductionJournal(hours); });
}

Result<ToolResult> HandleGetTeachingContext(const ContextPtr&, Session&, const Json&) {
  return Run("Failed to get teaching context: ", false, [](EducationProvider& p) { return p.GetTeachingContext(); });
}

}  // namespace

// Null is accepted and uninstalls the provider. Calls already running hold their own copy, so a
// replaced provider lives until the last of them ends.
void SetEducationProvider(std::shared_ptr<EducationProvider> provider) {
  std::unique_lock lock(SlotMutex());
  Slot() = std::move(provider);
}

// The copy is made while the shared lock is held, so it cannot overlap an assignment, and readers
// do not block one another.
std::shared_ptr<EducationProvider> GetEducationProvider() {
  std::shared_lock lock(SlotMutex());
  return Slot();
}

// Handlers look the provider up on each call, so tools may be registered before it is installed or
// replaced.
void RegisterEducationTools(Registry& r) {
  // Gives every tool here the same category, leaving only what differs to the calls below.
  auto add = [&r](const char* name, const char* description, Json parameters, HandlerFunc handler) {
    r.Register(ToolDef{name, description, std::move(parameters), kCategory, "", std::move(handler)});
  };
  add("list_courses", "List all available courses with their descriptions and lesson counts.", Schema({}),
      HandleListCourses);
  add("select_course", "Set the active course curriculum.",
      Schema({{"course_id", Prop("string", "Course ID to select")}}, {"course_id"}), HandleSelectCourse);
  add("get_course_lessons", "List all lessons in a specific course with completion status.",
      Schema({{"course_id", Prop("string", "Course ID")}}, {"course_id"}), HandleGetCourseLessons);
  add("list_lessons", "List all available lessons with completion status and prerequisites.", Schema({}),
      HandleListLessons);
  add("start_lesson", "Start or resume a lesson. Returns the current step with instructions for the AI mentor.",
      Schema({{"lesson_id", Prop("string", "Lesson ID to start")}}, {"lesson_id"}), HandleStartLesson);
  // Only lesson_id is required; the recap and force may be left out.
  add("next_step",
      "Advance to the next step in the active lesson. Optionally provide a recap of what was accomplished in the "
      "current step.",
      Schema({{"lesson_id", Prop("string", "Lesson ID of the active lesson")},
              {"step_recap", Prop("string", "Brief recap of what was accomplished in this step")},
              {"force", Prop("boolean", "Skip step verification and force advance")}},
             {"lesson_id"}),
      HandleNextStep);
  add("get_progress",
      "Get the user's education progress: skills completed, lessons completed, streak, and recommendations.",
      Schema({}), HandleGetProgress);
  add("session_doctor",
      "Analyze the current DAW state, infer what skills the user is working with, and recommend the next lesson.",
      Schema({}), HandleSessionDoctor);
  // Zero hours is refused and 8760, which is 365 times 24, is the largest value accepted.
  add("production_journal",
      "Generate a summary of recent tool activity as a learning narrative. Shows what was accomplished and skills "
      "practiced.",
      Schema(
          {{"hours", AtMost(Above(Prop("number", "Number of hours to include (default 24.0, at most 8760: a year)"), 0),
                            8760)}}),
      HandleProductionJournal);
  add("get_teaching_context",
      "Return context for the current teaching session including active lesson, step, skills, and DAW state. Used by "
      "the AI mentor to maintain teaching continuity.",
      Schema({}), HandleGetTeachingContext);
}

}  // namespace velarion::tools
