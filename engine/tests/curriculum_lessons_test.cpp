// The compiled-in beginner lessons taken as a learner takes them, over the WebSocket with no
// model configured: every step's recipe runs in the DAW and succeeds, and on Strudel every
// pattern the lessons hand the interface plays in Strudel itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/strudel_modules.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace curriculum_lessons_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// What a lesson sent while it was walked from its first step to its end.
struct Walk {
  size_t steps = 0;
  bool completed = false;
  std::vector<json> tool_results;
  std::vector<std::string> programs;  // Strudel code broadcast to the interface
  std::vector<json> problems;         // errors and recipe errors
};

// Starts the lesson and advances through every step, reading each step's frames up to its
// end ("lesson_step_ready", or "lesson_complete" after the last advance).
Walk WalkLesson(WsClient& client, const std::string& id) {
  Walk walk;
  auto read_step = [&](const std::string& first) -> bool {
    bool explore = false, ready = false;
    while (auto m = client.ReadJson(30s)) {
      const std::string type = (*m).value("type", "");
      if (type == "tool_result") walk.tool_results.push_back(*m);
      if (type.rfind("strudel_", 0) == 0 && (*m)["data"].contains("code")) {
        walk.programs.push_back((*m)["data"]["code"]);
      }
      if (type == "error" || type == "lesson_recipe_error") {
        walk.problems.push_back(*m);
        return false;
      }
      if (type == first && first == "lesson_complete") return walk.completed = true;
      if (type == "lesson_started" || type == "lesson_step") ++walk.steps;
      if (type == "lesson_step_ready") {
        explore = (*m).value("explore", false);
        ready = true;
        if (!explore) return true;
      }
      // An explore step is ready before its model turn.
      if (ready && explore && type == "chat_end") return true;
    }
    walk.problems.push_back({{"type", "timeout"}, {"lesson", id}});
    return false;
  };
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", id}});
  if (!read_step("lesson_step_ready")) return walk;
  for (int guard = 0; guard < 20; ++guard) {
    client.SendJson({{"type", "lesson_advance"}, {"lesson_id", id}});
    // The advance past the last step completes the lesson instead of starting a step.
    size_t before = walk.steps;
    bool ok = read_step("lesson_complete");
    if (!ok || walk.steps == before) return walk;
  }
  return walk;
}

// Transpiles and evaluates each program as the interface's Strudel host does, and counts
// the events that begin in its first two cycles.
const std::string kCheckScript =
    std::string(kStrudelScriptPrelude) + R"js(for (const code of JSON.parse(readFileSync(programsFile, "utf8"))) {
  let line;
  try {
    const { pattern } = await evaluate(code);
    if (typeof pattern?.queryArc !== "function") throw new Error("not a pattern");
    line = { ok: true, events: pattern.queryArc(0, 2).filter((hap) => hap.hasOnset()).length };
  } catch (e) {
    line = { ok: false, error: String(e?.message ?? e) };
  }
  console.log("result " + JSON.stringify(line));
}
)js";

std::vector<json> EvaluateInStrudel(const std::vector<std::string>& programs) {
  std::string node = FindNode();
  std::string modules = testing::StrudelModulesDir();
  if (node.empty() || modules.empty()) {
    ADD_FAILURE() << "node or Strudel's packages are missing; scripts/setup installs them into "
                  << testing::ExpectedStrudelModulesDir();
    return {};
  }
  TempDir dir;
  std::string script = dir.path() + "/check.mjs";
  std::string file = dir.path() + "/programs.json";
  std::ofstream(script) << kCheckScript;
  std::ofstream(file) << json(programs).dump();
  ChildProcess check(node, {script, modules, file});
  auto status = check.Wait(120s);
  if (!status || *status != 0) {
    ADD_FAILURE() << "node did not finish cleanly: " << check.Stderr();
    return {};
  }
  std::vector<json> results;
  std::string out = "\n" + check.Stdout();
  for (size_t at = out.find("\nresult "); at != std::string::npos; at = out.find("\nresult ", at + 1)) {
    size_t begin = at + 8;
    results.push_back(json::parse(out.substr(begin, out.find('\n', begin) - begin), nullptr, false));
  }
  EXPECT_EQ(results.size(), programs.size()) << out << check.Stderr();
  return results;
}

TEST(CurriculumLessons, StrudelBeginnerLessonsRunEveryRecipeAndEveryPatternPlays) {
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY, {"-daw", "strudel", "-port", std::to_string(port)}, {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  std::vector<std::string> programs;
  const std::vector<std::pair<std::string, size_t>> lessons = {
      {"getting_started_strudel", 4}, {"first_beat_strudel", 6}, {"bass_melody_strudel", 5}};
  for (const auto& [id, steps] : lessons) {
    SCOPED_TRACE(id);
    Walk walk = WalkLesson(client, id);
    EXPECT_TRUE(walk.problems.empty()) << json(walk.problems).dump() << "\n" << engine.Stderr();
    EXPECT_EQ(walk.steps, steps);
    EXPECT_TRUE(walk.completed);
    EXPECT_FALSE(walk.tool_results.empty());
    for (const auto& r : walk.tool_results) EXPECT_EQ(r["result"].value("status", ""), "ok") << r.dump();
    programs.insert(programs.end(), walk.programs.begin(), walk.programs.end());
  }
  ASSERT_FALSE(programs.empty());
  auto results = EvaluateInStrudel(programs);
  for (size_t i = 0; i < results.size() && i < programs.size(); ++i) {
    EXPECT_EQ(results[i].value("ok", false), true) << programs[i] << ": " << results[i];
    if (programs[i] != "silence") {
      EXPECT_GT(results[i].value("events", 0), 0) << programs[i];
    }
  }
}

TEST(CurriculumLessons, ReaperBeginnerLessonsRunEveryRecipeAgainstAnExtensionThatAcceptsEverything) {
  FakeLinePeer reaper(FakeLinePeer::AcceptEverythingReaper);
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port)},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  const std::vector<std::pair<std::string, size_t>> lessons = {{"getting_started_reaper", 4}, {"first_beat_reaper", 7}};
  for (const auto& [id, steps] : lessons) {
    SCOPED_TRACE(id);
    Walk walk = WalkLesson(client, id);
    EXPECT_TRUE(walk.problems.empty()) << json(walk.problems).dump() << "\n" << engine.Stderr();
    EXPECT_EQ(walk.steps, steps);
    EXPECT_TRUE(walk.completed);
    EXPECT_FALSE(walk.tool_results.empty());
    for (const auto& r : walk.tool_results) EXPECT_EQ(r["result"].value("status", ""), "ok") << r.dump();
  }
  // The kit step reached the extension: one sampler per drum sound.
  size_t samplers = 0;
  for (const std::string& line : reaper.Lines()) {
    json request = json::parse(line, nullptr, false);
    if (request.value("type", "") == "load_device" && request["params"].value("uri", "") == "ReaSamplOmatic5000") {
      ++samplers;
    }
  }
  EXPECT_EQ(samplers, 3u);
}

// bass_melody has no REAPER variant, so REAPER runs the base lesson, written in Live's terms:
// the extension must see REAPER's own synthesizer and views, never Live's.
TEST(CurriculumLessons, ReaperRunsABaseLessonInItsOwnTerms) {
  FakeLinePeer reaper(FakeLinePeer::AcceptEverythingReaper);
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port)},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  // Without a model the walk ends at the explore step (the sixth); the five recipe steps run.
  Walk walk = WalkLesson(client, "bass_melody");
  EXPECT_GE(walk.steps, 5u) << json(walk.problems).dump() << "\n" << engine.Stderr();
  size_t instruments = 0, views = 0;
  for (const std::string& line : reaper.Lines()) {
    EXPECT_EQ(line.find("Drift"), std::string::npos) << line;
    json request = json::parse(line, nullptr, false);
    if (request.value("type", "") == "set_view") {
      ++views;
      const std::string context = request["params"].value("context", "");
      EXPECT_TRUE(context.starts_with("timeline")) << line;
    }
    if (line.find("ReaSynth") != std::string::npos) ++instruments;
  }
  EXPECT_GT(views, 0u);
  EXPECT_GT(instruments, 0u);
}

}  // namespace
}  // namespace curriculum_lessons_test
}  // namespace velarion::testing
