// The compiled-in beginner lessons taken as a learner takes them, over the WebSocket with no
// model configured: every step's recipe runs in the DAW and succeeds, and on Strudel every
// pattern the lessons hand the interface plays in Strudel itself. Then every lesson each DAW
// is offered, walked over MCP as an assistant walks it, in that DAW's own terms.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/strudel_modules.h"
#include "support/ws_client.h"
#include "tools/testing/typical_call.h"
#include "tools/tool_sets.h"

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

// ---- Every offered lesson over MCP, in its DAW's own terms --------------------------------
// Each lesson a DAW is offered, walked over MCP as an assistant walks it: start_lesson, each
// shown recipe call made as written (with the values earlier calls returned in place of its
// variables), then next_step, to the end. What is shown and what reaches the DAW must be in
// that DAW's own terms and touch only the tracks the lesson made.
namespace daw_terms {

// Live's own names for its instruments, devices and views, as a learner would read them.
const std::vector<std::string> kLiveNames = {"Ableton", "Drift",           "Drum Rack",        "EQ Eight", "Saturator",
                                             "Utility", "Session View",    "Wavetable",        "Operator", "Simpler",
                                             "Live's",  "Glue Compressor", "Arrangement View", "in Live",  "In Live"};

std::vector<std::string> LiveNamesIn(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& name : kLiveNames) {
    if (std::regex_search(text, std::regex("\\b" + name + "\\b"))) found.push_back(name);
  }
  return found;
}

class McpEngine {
 public:
  McpEngine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    std::vector<std::string> all = {"-mcp", "-db", home_.path() + "/state.db"};
    all.insert(all.end(), args.begin(), args.end());
    auto with_home = env;
    with_home["HOME"] = home_.path();
    engine_ = std::make_unique<ChildProcess>(VELARION_GO_BINARY, all, with_home);
    Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "walker"}, {"version", "1"}}}}}});
    Answer(0);
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  // The call's result: {"text", "error"}.
  struct Reply {
    std::string text;
    bool error = false;
    json Parsed() const { return json::parse(text, nullptr, false); }
  };

  Reply Call(const std::string& tool, const json& args) {
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}});
    json answer = Answer(id);
    Reply r;
    const json& result = answer["result"];
    if (result.contains("content") && !result["content"].empty()) r.text = result["content"][0].value("text", "");
    r.error = result.value("isError", false);
    return r;
  }

  // The tools the engine lists: {"name", "inputSchema", ...} each.
  json Tools() {
    int id = ++next_id_;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/list"}, {"params", json::object()}});
    return Answer(id)["result"].value("tools", json::array());
  }

  std::string Stderr() const { return engine_->Stderr(); }

 private:
  void Send(const json& m) { engine_->WriteStdin(m.dump() + "\n"); }

  json Answer(int id) {
    while (auto line = engine_->ReadStdoutLine(60s)) {
      json j = json::parse(*line, nullptr, false);
      if (j.is_object() && j.contains("id") && j["id"] == id) return j;
    }
    ADD_FAILURE() << "no answer to " << id << "\n" << engine_->Stderr();
    return json::object();
  }

  TempDir home_;
  std::unique_ptr<ChildProcess> engine_;
  int next_id_ = 0;
};

// What walking the offered lessons showed and did.
struct Walked {
  std::vector<std::string> lessons;
  std::vector<std::string> shown;  // every start_lesson / next_step result text
  std::vector<std::string> view_hints;
  std::vector<json> calls;  // {"tool", "arguments", "text", "error"}
  std::vector<std::string> problems;
};

std::optional<json> FieldOf(const json& value, const std::string& path) {
  const json* at = &value;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!at->is_object() || !at->contains(key)) return std::nullopt;
    at = &(*at)[key];
    if (dot == std::string::npos) return *at;
    start = dot + 1;
  }
}

// `$name` replaced by what the assistant kept from an earlier call.
json Substitute(const json& v, const std::map<std::string, json>& kept) {
  if (v.is_string()) {
    const std::string s = v.get<std::string>();
    if (s.size() > 1 && s[0] == '$' && kept.count(s.substr(1))) return kept.at(s.substr(1));
    return v;
  }
  if (v.is_array() || v.is_object()) {
    json out = v;
    for (auto& item : out) item = Substitute(item, kept);
    return out;
  }
  return v;
}

void FollowStep(McpEngine& engine, const json& step, std::map<std::string, json>& kept, Walked& walked) {
  walked.view_hints.push_back(step.value("view_hint", ""));
  if (!step.contains("recipe")) return;
  for (const json& call : step["recipe"].value("calls", json::array())) {
    const std::string tool = call.value("tool", "");
    json args = Substitute(call.value("arguments", json::object()), kept);
    if (!args.is_object()) args = json::object();
    auto reply = engine.Call(tool, args);
    walked.calls.push_back({{"tool", tool}, {"arguments", args}, {"text", reply.text}, {"error", reply.error}});
    const std::string store = call.value("store_result", "");
    std::string field = call.value("extract_field", "");
    if (store.empty() || field.empty() || reply.error) continue;
    // The tool's data reaches an MCP host as the result's text.
    if (field.rfind("data.", 0) == 0) field = field.substr(5);
    if (auto value = FieldOf(reply.Parsed(), field)) kept[store] = *value;
  }
}

// With `follow` false only the steps are walked, their recipes left uncalled.
Walked WalkOfferedLessons(McpEngine& engine, bool follow = true) {
  Walked walked;
  json listed = engine.Call("list_lessons", json::object()).Parsed();
  for (const json& item : listed.value("items", json::array())) walked.lessons.push_back(item.value("id", ""));
  for (const std::string& id : walked.lessons) {
    std::map<std::string, json> kept;
    auto started = engine.Call("start_lesson", {{"lesson_id", id}});
    if (started.error) {
      walked.problems.push_back(id + ": " + started.text);
      continue;
    }
    walked.shown.push_back(started.text);
    if (follow) FollowStep(engine, started.Parsed(), kept, walked);
    for (int guard = 0; guard < 30; ++guard) {
      auto next = engine.Call("next_step", {{"lesson_id", id}, {"force", true}});
      if (next.error) {
        walked.problems.push_back(id + " next_step: " + next.text);
        break;
      }
      walked.shown.push_back(next.text);
      json step = next.Parsed();
      if (step.value("done", false)) break;
      if (follow) FollowStep(engine, step, kept, walked);
    }
  }
  return walked;
}

// After every offered lesson, the skills meter is full and no further: each skill the
// DAW's lessons teach is learnt, and nothing else is counted.
void ExpectSkillsMeterFull(McpEngine& engine) {
  const json progress = engine.Call("get_progress", json::object()).Parsed();
  ASSERT_TRUE(progress.contains("skills_total")) << progress;
  EXPECT_GT(progress["skills_total"].get<int>(), 5) << progress;
  EXPECT_EQ(progress["skills_completed"], progress["skills_total"]) << progress;
}

void ExpectOwnTerms(const Walked& walked) {
  for (const auto& text : walked.shown) {
    EXPECT_EQ(LiveNamesIn(text), std::vector<std::string>{}) << text.substr(0, 400);
  }
  for (const auto& call : walked.calls) {
    EXPECT_EQ(LiveNamesIn(call.dump()), std::vector<std::string>{}) << call.dump();
  }
}

// A REAPER extension with three tracks of the user's own; new tracks come after them.
class ReaperWithTracks {
 public:
  static constexpr int kUserTracks = 3;

  ReaperWithTracks()
      : peer_([this](const std::string& line) {
          json request = json::parse(line, nullptr, false);
          const std::string type = request.is_object() ? request.value("type", "") : "";
          FakeLinePeer::Action a;
          if (type == "create_midi_track") {
            std::lock_guard lock(mu_);
            a.replies = {json{{"status", "ok"}, {"index", next_track_++}}.dump()};
            return a;
          }
          if (type == "load_device") {
            a.replies = {R"({"status":"ok","fx_index":0})"};
            return a;
          }
          return FakeLinePeer::AcceptEverythingReaper(line);
        }) {}

  int port() const { return peer_.port(); }
  std::vector<json> Requests() const {
    std::vector<json> out;
    for (const auto& line : peer_.Lines()) out.push_back(json::parse(line, nullptr, false));
    return out;
  }

 private:
  std::mutex mu_;
  int next_track_ = kUserTracks;
  FakeLinePeer peer_;
};

TEST(LessonsInEachDAWsTerms, ReaperWalksEveryOfferedLessonInItsOwnTermsOnItsOwnTracks) {
  ReaperWithTracks reaper;
  McpEngine engine({"-daw", "reaper", "-daw-port", std::to_string(reaper.port())}, {});
  Walked walked = WalkOfferedLessons(engine);
  ASSERT_GT(walked.lessons.size(), 20u) << engine.Stderr();
  EXPECT_EQ(walked.problems, std::vector<std::string>{}) << engine.Stderr();
  for (const char* id : {"bass_melody", "getting_started_reaper", "first_beat_reaper", "drums_advanced"}) {
    EXPECT_NE(std::find(walked.lessons.begin(), walked.lessons.end(), id), walked.lessons.end()) << id;
  }
  ExpectOwnTerms(walked);
  ExpectSkillsMeterFull(engine);
  for (const auto& hint : walked.view_hints) {
    EXPECT_FALSE(hint.starts_with("session") || hint.starts_with("note_editor")) << hint;
  }
  ASSERT_FALSE(walked.calls.empty());
  for (const auto& call : walked.calls) EXPECT_FALSE(call["error"].get<bool>()) << call.dump();

  // Every write went to a track a lesson made, never to one of the user's.
  std::set<int> made;
  size_t writes = 0;
  for (const json& request : reaper.Requests()) {
    const std::string type = request.value("type", "");
    EXPECT_EQ(LiveNamesIn(request.dump()), std::vector<std::string>{}) << request.dump();
    if (type == "create_midi_track") made.insert(ReaperWithTracks::kUserTracks + static_cast<int>(made.size()));
    if (type == "create_clip" || type == "add_notes" || type == "load_device") {
      ++writes;
      const int track = request["params"].value("track_index", -1);
      EXPECT_TRUE(made.count(track)) << request.dump();
    }
  }
  EXPECT_GT(writes, 5u);
}

// A recipe variable whose step never ran used to read as track 0: the user's first track
// got the notes and the answer said "Added 3 notes to Track 0".
TEST(LessonsInEachDAWsTerms, AnUnsetRecipeVariableFailsTheCallNamingIt) {
  ReaperWithTracks reaper;
  McpEngine engine({"-daw", "reaper", "-daw-port", std::to_string(reaper.port())}, {});
  const json notes = json::array({{{"pitch", 57}, {"start_time", 0}, {"duration", 1}, {"velocity", 90}}});
  const std::vector<std::pair<std::string, json>> calls = {
      {"add_notes", {{"track_index", "$synth_track_index"}, {"clip_index", 0}, {"notes", notes}}},
      {"create_clip", {{"track_index", "$bass_track_index"}, {"clip_index", 0}, {"length", 8.0}}},
      {"set_track_volume", {{"track_index", "$pad.index"}, {"volume", 0.5}}},
  };
  for (const auto& [tool, args] : calls) {
    auto reply = engine.Call(tool, args);
    EXPECT_TRUE(reply.error) << tool << ": " << reply.text;
    const std::string variable = args["track_index"].get<std::string>();
    EXPECT_NE(reply.text.find(variable), std::string::npos) << reply.text;
  }
  for (const json& request : reaper.Requests()) {
    const std::string type = request.value("type", "");
    EXPECT_TRUE(type == "get_session_info" || type.rfind("get_", 0) == 0) << request.dump();
  }
  // A text parameter keeps a dollar sign as written.
  auto named = engine.Call("create_midi_track", {{"name", "$cash"}});
  EXPECT_FALSE(named.error) << named.text;
}

TEST(LessonsInEachDAWsTerms, StrudelOffersNoDeviceLessonsAndItsDeviceCallsSaySo) {
  McpEngine engine({"-daw", "strudel"}, {});
  json listed = engine.Call("list_lessons", json::object()).Parsed();
  std::set<std::string> ids;
  for (const json& item : listed.value("items", json::array())) ids.insert(item.value("id", ""));
  for (const char* id : {"compression_101", "eq_fundamentals", "sidechain_pump", "mastering_basics",
                         "warmth_and_saturation", "stereo_and_depth", "sound_design_intro", "drums_advanced"}) {
    EXPECT_EQ(ids.count(id), 0u) << id;
  }
  for (const char* id : {"bass_melody_strudel", "first_beat_strudel", "getting_started_strudel", "melody_craft"}) {
    EXPECT_EQ(ids.count(id), 1u) << id;
  }
  auto started = engine.Call("start_lesson", {{"lesson_id", "compression_101"}});
  EXPECT_TRUE(started.error);
  EXPECT_NE(started.text.find("Strudel has no devices"), std::string::npos) << started.text;

  ASSERT_FALSE(engine.Call("create_midi_track", {{"name", "bass"}}).error);
  const std::vector<std::pair<std::string, json>> calls = {
      {"load_device", {{"track_index", 0}, {"uri", "query:Compressor"}}},
      {"set_device_parameter", {{"track_index", 0}, {"device_index", 0}, {"parameter_name", "cutoff"}, {"value", 0.5}}},
  };
  for (const auto& [tool, args] : calls) {
    auto reply = engine.Call(tool, args);
    EXPECT_TRUE(reply.error) << tool << ": " << reply.text;
    EXPECT_NE(reply.text.find("Strudel has no devices"), std::string::npos) << tool << ": " << reply.text;
  }
}

// Every tool Strudel lists, called as a model ordinarily calls it on a pattern: the ones its
// link refuses whatever the arguments (no such command, no devices, no playhead, no undo)
// are exactly those the tool table says do not work on Strudel, so lessons never suggest
// them and lesson turns are never offered them.
TEST(LessonsInEachDAWsTerms, StrudelsToolTableNamesEveryToolItsLinkRefuses) {
  McpEngine engine({"-daw", "strudel"}, {});
  // Two patterns, so that the typical track index 1 names one.
  ASSERT_FALSE(engine.Call("create_midi_track", {{"name", "p0"}}).error);
  ASSERT_FALSE(engine.Call("create_midi_track", {{"name", "p1"}}).error);
  // Arguments a typical call leaves out but the tool needs before it reaches the link.
  const std::map<std::string, json> needs = {
      {"snapshot_device", {{"snapshot_name", "a"}}},
      {"set_device_parameters_batch", {{"parameters", json::array({{{"name", "cutoff"}, {"value", 0.5}}})}}},
      {"set_loop", {{"start", 0}, {"length", 4}}},
  };
  const std::regex refusal(
      "unhandled command|Strudel has no devices|Strudel cannot |Strudel keeps no undo history|"
      "not available on Strudel|Strudel has no ");
  const json tools = engine.Tools();
  ASSERT_GT(tools.size(), 50u) << engine.Stderr();
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    // Its typical call names a command no link has; the commands Strudel has work.
    if (name == "raw_command" || name == "hush") continue;
    json args = velarion::tools::testing::Typical(tool["inputSchema"]);
    // A confirmation is given, so that a tool that asks for one goes ahead to the link.
    if (tool["inputSchema"].value("properties", json::object()).contains("confirm")) args["confirm"] = true;
    if (auto more = needs.find(name); more != needs.end()) args.update(more->second);
    auto reply = engine.Call(name, args);
    // Strudel has no browser: a search there finds nothing, whatever it looks for.
    const bool refused = (reply.error && std::regex_search(reply.text, refusal)) ||
                         (name == "search_browser" && reply.text.starts_with("No results found"));
    EXPECT_EQ(velarion::tools::ToolWorksOn(name, "Strudel"), !refused) << name << ": " << reply.text.substr(0, 200);
  }
}

// Strudel's offered lessons, every one walked to its end: the skills meter fills exactly.
TEST(LessonsInEachDAWsTerms, StrudelWalksEveryOfferedLessonToAFullSkillsMeter) {
  McpEngine engine({"-daw", "strudel"}, {});
  Walked walked = WalkOfferedLessons(engine);
  ASSERT_GT(walked.lessons.size(), 15u) << engine.Stderr();
  EXPECT_EQ(walked.problems, std::vector<std::string>{}) << engine.Stderr();
  ExpectSkillsMeterFull(engine);
}

// Live is offered the most lessons, the plug-in lessons among them, whose skills lie outside
// the skill map: the meter still counts only what its total counts. An engine on Live binds
// the VST bridge's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonsInEachDAWsTerms, LiveWalksEveryOfferedLessonToAFullSkillsMeter) {
  FakeLinePeer live([](const std::string&) {
    FakeLinePeer::Action a;
    a.replies = {R"({"status":"success","result":{}})"};
    return a;
  });
  McpEngine engine({"-daw", "ableton", "-daw-port", std::to_string(live.port())}, {});
  // Only the steps: the meter is earned by finishing lessons, whatever their recipes did.
  Walked walked = WalkOfferedLessons(engine, false);
  ASSERT_GT(walked.lessons.size(), 30u) << engine.Stderr();
  EXPECT_EQ(walked.problems, std::vector<std::string>{}) << engine.Stderr();
  ExpectSkillsMeterFull(engine);
}

// FL Studio's link plays the controller script; every engine also reaches for the bridge
// plug-in's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonsInEachDAWsTerms, FLStudioWalksEveryOfferedLessonInItsOwnTerms) {
  adapters::flstudio::testing::FakeScript script;
  McpEngine engine({"-daw", "flstudio"},
                   {{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", script.LoopbackSetting()}});
  Walked walked = WalkOfferedLessons(engine);
  ASSERT_GT(walked.lessons.size(), 20u) << engine.Stderr();
  EXPECT_EQ(walked.problems, std::vector<std::string>{}) << engine.Stderr();
  // Its link cannot make tracks or clips: the lesson built on them is not offered.
  EXPECT_EQ(std::find(walked.lessons.begin(), walked.lessons.end(), "bass_melody"), walked.lessons.end());
  auto refused = engine.Call("start_lesson", {{"lesson_id", "bass_melody"}});
  EXPECT_TRUE(refused.error) << refused.text;
  ExpectOwnTerms(walked);
  ExpectSkillsMeterFull(engine);
  ASSERT_FALSE(walked.calls.empty());
  for (const auto& call : walked.calls) EXPECT_FALSE(call["error"].get<bool>()) << call.dump();
}

// The chat's lesson prompt on REAPER: the step it teaches and the list of what was already
// run named Drift and ReaSynth for the same track before.
TEST(LessonsInEachDAWsTerms, TheTeachingPromptOnReaperAgreesWithWhatRan) {
  FakeModelServer model;
  model.Enqueue(ScriptedReply::Sse({anthropic_sse::MessageStart(), anthropic_sse::TextBlockStart(0),
                                    anthropic_sse::TextDelta(0, "That is the key's home."), anthropic_sse::BlockStop(0),
                                    anthropic_sse::MessageDelta("end_turn"), anthropic_sse::MessageStop()}));
  ReaperWithTracks reaper;
  TempDir home;
  int port = FreePort();
  ChildProcess engine(VELARION_GO_BINARY,
                      {"-daw", "reaper", "-daw-port", std::to_string(reaper.port()), "-port", std::to_string(port)},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready", 20s)) << engine.Stderr();
  WsClient client(port);
  client.SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model.Url()}});
  ASSERT_TRUE(client.ReadType("provider_configured"));
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "bass_melody"}});
  ASSERT_TRUE(client.ReadType("lesson_step_ready", 30s)) << engine.Stderr();
  auto requests = model.Requests();
  ASSERT_FALSE(requests.empty());
  std::string system;
  const json body = requests[0].Json();
  for (const auto& block : body["system"]) system += block.value("text", "");
  EXPECT_NE(system.find("Already Executed"), std::string::npos) << system;
  EXPECT_NE(system.find("ReaSynth"), std::string::npos) << system;
  EXPECT_EQ(LiveNamesIn(system), std::vector<std::string>{}) << system;
}

}  // namespace daw_terms

}  // namespace
}  // namespace curriculum_lessons_test
}  // namespace velarion::testing
