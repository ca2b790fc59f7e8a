// A lesson picked up again never builds what the DAW already holds: after Leave, New Chat,
// another lesson or an engine restart, picking the lesson from the list binds the tracks its
// recipes made, sends the DAW no changing command for them, and makes again only a track the
// learner deleted. Only Retry builds a step again. The DAW is a REAPER extension stand-in
// that keeps its tracks, as REAPER keeps its project while the engine comes and goes.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "adapters/flstudio/testing/fakes.h"
#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/live_project.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace lesson_pickup_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kLesson = "getting_started_reaper";

// Starts the engine on `args` with the test's home and state file; the engine and its port.
std::pair<std::unique_ptr<ChildProcess>, int> StartVelarion(const TempDir& home, std::vector<std::string> args,
                                                            std::map<std::string, std::string> env = {}) {
  const int port = FreePort();
  args.insert(args.end(), {"-port", std::to_string(port), "-db", home.path() + "/state.db"});
  env["HOME"] = home.path();
  auto engine = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args, env);
  EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
  return {std::move(engine), port};
}

// REAPER's extension as far as the lessons see it: a track list that track creation adds to
// and the learner can change, and every other command answered "ok". The changing commands
// (all but the reads) are counted.
class ReaperProject {
 public:
  ReaperProject()
      : peer_([this](const std::string& line) {
          json request = json::parse(line, nullptr, false);
          const std::string type = request.is_object() ? request.value("type", "") : "";
          const json params = request.is_object() ? request.value("params", json::object()) : json::object();
          FakeLinePeer::Action a;
          std::lock_guard lock(mu_);
          // Reads and the window's view change nothing the learner made.
          if (type.rfind("get_", 0) != 0 && type != "set_view") changes_.push_back(request);
          if (type == "get_tracks") {
            json list = json::array();
            for (size_t i = 0; i < tracks_.size(); ++i) list.push_back({{"index", i}, {"name", tracks_[i]}});
            a.replies = {json{{"status", "ok"}, {"tracks", list}}.dump()};
          } else if (type == "create_midi_track") {
            tracks_.push_back(params.value("name", ""));
            a.replies = {json{{"status", "ok"}, {"index", tracks_.size() - 1}}.dump()};
          } else if (type == "load_device") {
            a.replies = {R"({"status":"ok","fx_index":0})"};
          } else {
            return FakeLinePeer::AcceptEverythingReaper(line);
          }
          return a;
        }) {
    tracks_ = {"Vocals", "Guitar"};  // the learner's own
  }

  int port() const { return peer_.port(); }
  std::vector<json> Changes() const {
    std::lock_guard lock(mu_);
    return changes_;
  }
  std::vector<std::string> Tracks() const {
    std::lock_guard lock(mu_);
    return tracks_;
  }
  // The learner deletes a track in REAPER: those after it move up.
  void DeleteTrack(const std::string& name) {
    std::lock_guard lock(mu_);
    std::erase(tracks_, name);
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> tracks_;
  std::vector<json> changes_;
  FakeLinePeer peer_;
};

class LessonPickUp : public ::testing::Test {
 public:
  void SetUp() override { StartEngine(); }

  void StartEngine() {
    client_.reset();
    engine_.reset();
    std::tie(engine_, port_) = StartVelarion(home_, {"-daw", "reaper", "-daw-port", std::to_string(reaper_.port())});
    client_ = std::make_unique<WsClient>(port_);
  }

  // Reads a step's frames to its end; the end's type.
  std::string StepEnd() {
    while (auto m = client_->ReadJson(20s)) {
      const std::string type = (*m).value("type", "");
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") return type;
    }
    return "time-out";
  }
  // Starts the lesson and advances it to `step`, each step built to its end.
  void WalkTo(int step) {
    client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
    ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
    for (int n = 1; n < step; ++n) {
      client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", kLesson}});
      ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
    }
  }
  void PickAgain(bool retry = false) {
    json start = {{"type", "lesson_start"}, {"lesson_id", kLesson}};
    if (retry) start["retry"] = true;
    client_->SendJson(start);
    ASSERT_EQ(StepEnd(), "lesson_step_ready") << engine_->Stderr();
  }

  TempDir home_;
  ReaperProject reaper_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
};

struct Path {
  const char* name;
  void (*away)(LessonPickUp& t);
};

// Every way the lesson context is dropped before the learner picks the lesson again.
const Path kPaths[] = {
    {"leave",
     [](LessonPickUp& t) {
       t.client_->SendJson({{"type", "lesson_leave"}});
       ASSERT_TRUE(t.client_->ReadType("education_state", 10s));
     }},
    {"new chat",
     [](LessonPickUp& t) {
       t.client_->SendJson({{"type", "set_app_mode"}, {"mode", "learn"}});
       t.client_->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
       ASSERT_TRUE(t.client_->ReadType("status", 10s));
     }},
    {"another lesson",
     [](LessonPickUp& t) {
       t.client_->SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_reaper"}});
       ASSERT_EQ(t.StepEnd(), "lesson_step_ready") << t.engine_->Stderr();
     }},
    {"engine restart", [](LessonPickUp& t) { t.StartEngine(); }},
};

TEST_F(LessonPickUp, PickedAgainByAnyPathSendsNoChangeForWhatTheDAWHolds) {
  for (int step : {2, 3, 4}) {
    for (const Path& path : kPaths) {
      SCOPED_TRACE(std::string(path.name) + " at step " + std::to_string(step));
      // A fresh start of the lesson each round: the engine's progress and record are reset.
      client_->SendJson({{"type", "reset_progress"}});
      ASSERT_TRUE(client_->ReadType("education_state", 10s));
      WalkTo(step);
      path.away(*this);
      const auto before = reaper_.Changes().size();
      const auto tracks = reaper_.Tracks();
      PickAgain();
      const auto changes = reaper_.Changes();
      for (size_t i = before; i < changes.size(); ++i) ADD_FAILURE() << "sent again: " << changes[i].dump();
      EXPECT_EQ(reaper_.Tracks(), tracks);
    }
  }
}

TEST_F(LessonPickUp, OnlyATrackTheLearnerDeletedIsMadeAgain) {
  WalkTo(4);
  const auto made = reaper_.Tracks();
  ASSERT_EQ(made, (std::vector<std::string>{"Vocals", "Guitar", "Keys", "Bass"}));
  client_->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client_->ReadType("education_state", 10s));
  // The learner deletes their own Guitar track (Keys and Bass move up) and the lesson's Bass.
  reaper_.DeleteTrack("Guitar");
  reaper_.DeleteTrack("Bass");
  const auto before = reaper_.Changes().size();
  PickAgain();
  EXPECT_EQ(reaper_.Tracks(), (std::vector<std::string>{"Vocals", "Keys", "Bass"}));
  // Bass made again with its instrument, clip and notes, all on the new Bass track; Keys,
  // the tempo and the transport untouched.
  const auto changes = reaper_.Changes();
  std::vector<std::string> sent;
  for (size_t i = before; i < changes.size(); ++i) {
    const json& c = changes[i];
    sent.push_back(c["type"]);
    const json params = c.value("params", json::object());
    if (params.contains("track_index")) {
      EXPECT_EQ(params["track_index"], 2) << c.dump();
    }
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"create_midi_track", "load_device", "create_clip", "add_notes"}));

  // Picked again once more, the rebuilt Bass is held: nothing is sent.
  client_->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client_->ReadType("education_state", 10s));
  const auto settled = reaper_.Changes().size();
  PickAgain();
  EXPECT_EQ(reaper_.Changes().size(), settled);
}

TEST_F(LessonPickUp, RetryBuildsTheStepAgainAndAResetStartsAfresh) {
  WalkTo(3);
  client_->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client_->ReadType("education_state", 10s));
  PickAgain(/*retry=*/true);
  EXPECT_EQ(reaper_.Tracks(), (std::vector<std::string>{"Vocals", "Guitar", "Keys", "Bass", "Keys", "Bass"}));

  client_->SendJson({{"type", "reset_progress"}});
  ASSERT_TRUE(client_->ReadType("education_state", 10s));
  const auto before = reaper_.Changes().size();
  PickAgain();  // step 1 of a fresh start: its recipe only reads
  WalkTo(3);
  size_t created = 0;
  const auto changes = reaper_.Changes();
  for (size_t i = before; i < changes.size(); ++i) created += changes[i]["type"] == "create_midi_track";
  EXPECT_EQ(created, 2u);
}

// Strudel: the engine keeps the music for the page, and the learner's own code with it.
class StrudelLessonPickUp : public ::testing::Test {
 public:
  void SetUp() override { StartEngine(); }
  void StartEngine() {
    client_.reset();
    engine_.reset();
    std::tie(engine_, port_) = StartVelarion(home_, {"-daw", "strudel"});
    client_ = std::make_unique<WsClient>(port_);
  }
  // The step's frames to its end: the codes it had the page evaluate, and what it kept.
  struct Step {
    std::string end;
    std::vector<std::string> evaluated;
    std::vector<json> kept;
    std::vector<json> results;
    std::vector<double> tempos;
  };
  Step ReadStep(WsClient& client) {
    Step step;
    while (auto m = client.ReadJson(20s)) {
      const std::string type = (*m).value("type", "");
      if (type == "strudel_eval") step.evaluated.push_back((*m)["data"]["code"]);
      if (type == "strudel_kept") step.kept.push_back((*m)["data"]);
      if (type == "tool_result") step.results.push_back((*m)["result"]);
      if (type == "strudel_tempo") step.tempos.push_back((*m)["data"]["bpm"]);
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") {
        step.end = type;
        return step;
      }
    }
    step.end = "time-out";
    return step;
  }
  Step Start(const char* lesson, int advances) {
    client_->SendJson({{"type", "lesson_start"}, {"lesson_id", lesson}});
    Step last = ReadStep(*client_);
    for (int n = 0; n < advances && last.end == "lesson_step_ready"; ++n) {
      client_->SendJson({{"type", "lesson_advance"}, {"lesson_id", lesson}});
      Step next = ReadStep(*client_);
      next.kept.insert(next.kept.begin(), last.kept.begin(), last.kept.end());
      last = next;
    }
    return last;
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
};

constexpr const char* kMine = R"(note("e3 g3 b3 d4").s("piano").room(0.4))";
constexpr const char* kStepCode = R"(note("c4 e4 g4 c5").s("triangle"))";

TEST_F(StrudelLessonPickUp, ALessonsPatternKeepsTheLearnersCodeAndAPickUpPlaysNothingAgain) {
  // The learner's own code, evaluated through the engine (the Create chat's way).
  client_->SendJson({{"type", "tool_call"}, {"tool", "eval_pattern"}, {"arguments", {{"code", kMine}}}});
  ASSERT_TRUE(client_->ReadType("tool_result", 10s));

  Step step = Start("getting_started_strudel", 2);
  ASSERT_EQ(step.end, "lesson_step_ready") << engine_->Stderr();
  EXPECT_EQ(step.evaluated, std::vector<std::string>{kStepCode});
  ASSERT_EQ(step.kept.size(), 1u);
  EXPECT_EQ(step.kept[0]["codes"], json::array({kMine}));
  bool told = false;
  for (const json& r : step.results) told = told || r.dump().find("My code") != std::string::npos;
  EXPECT_TRUE(told) << "the step says where the learner's code went";

  // A page that connects (a reload) gets the pattern and the kept code, nothing playing.
  WsClient reloaded(port_);
  auto restore = reloaded.ReadType("strudel_restore", 10s);
  ASSERT_TRUE(restore);
  EXPECT_EQ((*restore)["data"]["kept"], json::array({kMine}));
  EXPECT_EQ((*restore)["data"]["patterns"],
            json::parse(std::string(R"([{"id":"main","code":)") + json(kStepCode).dump() + "}]"));

  // Code typed in the editor and about to be replaced joins the kept codes; its draft is
  // what a reload shows.
  reloaded.SendJson({{"type", "strudel_keep_code"}, {"code", "s(\"bd sd\")"}, {"draft", true}});
  reloaded.SendJson({{"type", "ping"}});
  ASSERT_TRUE(reloaded.ReadType("pong"));
  WsClient third(port_);
  auto again = third.ReadType("strudel_restore", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["data"]["draft"], "s(\"bd sd\")");
  third.SendJson({{"type", "strudel_keep_code"}, {"code", "s(\"bd sd\")"}, {"draft", false}});
  auto kept = client_->ReadType("strudel_kept", 10s);
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)["data"]["codes"], json::array({kMine, "s(\"bd sd\")"}));

  // Left and picked again: nothing is evaluated again, nothing more is kept.
  client_->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(client_->ReadType("education_state", 10s));
  Step picked = Start("getting_started_strudel", 0);
  EXPECT_EQ(picked.end, "lesson_step_ready") << engine_->Stderr();
  EXPECT_EQ(picked.evaluated, std::vector<std::string>{});
  EXPECT_EQ(picked.kept, std::vector<json>{});

  // After an engine restart the engine no longer holds the step's pattern: it alone is
  // evaluated again, not the earlier steps'.
  StartEngine();
  Step restarted = Start("getting_started_strudel", 0);
  EXPECT_EQ(restarted.end, "lesson_step_ready") << engine_->Stderr();
  EXPECT_EQ(restarted.evaluated, std::vector<std::string>{kStepCode});
}

// After Leave or New Chat the engine still holds what was played last: when that is the
// learner's own code, played through the engine after the step's pattern, a pick-up plays
// nothing over it. Before, the step's pattern went over it because it was no longer stored.
TEST_F(StrudelLessonPickUp, APickUpAfterLeaveOrNewChatPlaysNothingOverTheLearnersCode) {
  const std::map<std::string, std::function<void(WsClient&)>> away = {
      {"leave",
       [](WsClient& c) {
         c.SendJson({{"type", "lesson_leave"}});
         ASSERT_TRUE(c.ReadType("education_state", 10s));
       }},
      {"new chat",
       [](WsClient& c) {
         c.SendJson({{"type", "set_app_mode"}, {"mode", "learn"}});
         c.SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
         ASSERT_TRUE(c.ReadType("status", 10s));
       }},
  };
  for (const auto& [path, go] : away) {
    SCOPED_TRACE(path);
    client_->SendJson({{"type", "reset_progress"}});
    ASSERT_TRUE(client_->ReadType("education_state", 10s));
    Step step = Start("getting_started_strudel", 2);
    ASSERT_EQ(step.end, "lesson_step_ready") << engine_->Stderr();
    ASSERT_EQ(step.evaluated, std::vector<std::string>{kStepCode});
    // The learner's own code, played through the engine after the step (each client's tool
    // calls are spaced, so a fresh one sends it).
    WsClient learner(port_);
    learner.SendJson({{"type", "tool_call"}, {"tool", "eval_pattern"}, {"arguments", {{"code", kMine}}}});
    auto played = learner.ReadType("tool_result", 10s);
    ASSERT_TRUE(played);
    ASSERT_EQ((*played)["result"]["status"], "ok") << played->dump();
    go(*client_);
    Step picked = Start("getting_started_strudel", 0);
    EXPECT_EQ(picked.end, "lesson_step_ready") << engine_->Stderr();
    EXPECT_EQ(picked.evaluated, std::vector<std::string>{});
    WsClient reloaded(port_);
    auto restore = reloaded.ReadType("strudel_restore", 10s);
    ASSERT_TRUE(restore);
    EXPECT_EQ((*restore)["data"]["patterns"],
              json::parse(std::string(R"([{"id":"main","code":)") + json(kMine).dump() + "}]"));
  }
}

// The tempo set last on Strudel outlives the engine: after a restart the engine reads it, a
// connecting page is sent it with strudel_restore, and the step's pattern, evaluated again,
// plays at it. The lesson's own tempo is never sent over one the learner set after it.
// Before, a restarted engine read 120 and the page was told no tempo.
TEST_F(StrudelLessonPickUp, AfterARestartTheStepsPatternPlaysAtTheTempoSetLast) {
  Step walked = Start("first_beat_strudel", 2);
  ASSERT_EQ(walked.end, "lesson_step_ready") << engine_->Stderr();
  ASSERT_FALSE(walked.evaluated.empty());
  const std::string step_code = walked.evaluated.back();
  auto session_tempo = [this] {
    WsClient c(port_);
    c.SendJson({{"type", "tool_call"}, {"tool", "get_session_info"}, {"arguments", json::object()}});
    auto reply = c.ReadType("tool_result", 10s);
    return reply ? (*reply)["result"]["data"]["tempo"] : json("no reply");
  };
  const struct {
    const char* who;
    double learner_sets;  // the learner's tempo, set through the engine before the restart; 0: none
    double played;
  } rows[] = {{"the lesson's tempo", 0, 95}, {"the learner's tempo, set after the lesson's", 101, 101}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.who);
    if (row.learner_sets > 0) {
      WsClient learner(port_);
      learner.SendJson({{"type", "tool_call"}, {"tool", "set_tempo"}, {"arguments", {{"bpm", row.learner_sets}}}});
      auto set = learner.ReadType("tool_result", 10s);
      ASSERT_TRUE(set);
      ASSERT_NE((*set)["result"].dump().find("ok"), std::string::npos) << set->dump();
    }
    StartEngine();
    auto restore = client_->ReadType("strudel_restore", 10s);
    ASSERT_TRUE(restore) << "a page connecting to the restarted engine is told the tempo";
    EXPECT_EQ((*restore)["data"]["tempo"], row.played) << restore->dump();
    EXPECT_EQ((*restore)["data"]["patterns"], json::array());
    Step picked = Start("first_beat_strudel", 0);
    EXPECT_EQ(picked.end, "lesson_step_ready") << engine_->Stderr();
    EXPECT_EQ(picked.evaluated, std::vector<std::string>{step_code});
    for (double bpm : picked.tempos) EXPECT_EQ(bpm, row.played) << "the pick-up set another tempo";
    EXPECT_EQ(session_tempo(), row.played) << "the restarted engine's Strudel session";
  }
}

// Every engine on Live binds the VST bridge's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonPickUp, LiveBuildsGettingStartedOnceAcrossLeaveAndRestart) {
  LiveProject live;
  TempDir home;
  auto [engine, port] = StartVelarion(home, {"-daw", "ableton", "-daw-port", std::to_string(live.port())});
  auto step_end = [](WsClient& client) {
    while (auto m = client.ReadJson(30s)) {
      const std::string type = (*m).value("type", "");
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") return type;
    }
    return std::string("time-out");
  };
  std::vector<std::string> built;
  {
    WsClient client(port);
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", "getting_started"}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    for (int n = 1; n < 4; ++n) {
      client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "getting_started"}});
      ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    }
    built = live.Tracks();
    ASSERT_GT(built.size(), 1u) << "the lesson made its tracks";
    client.SendJson({{"type", "lesson_leave"}});
    ASSERT_TRUE(client.ReadType("education_state", 10s));
    const size_t before = live.Changes();
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", "getting_started"}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    EXPECT_EQ(live.Changes(), before);
  }
  engine.reset();
  auto [restarted, port2] = StartVelarion(home, {"-daw", "ableton", "-daw-port", std::to_string(live.port())});
  WsClient client(port2);
  const size_t before = live.Changes();
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "getting_started"}});
  ASSERT_EQ(step_end(client), "lesson_step_ready") << restarted->Stderr();
  EXPECT_EQ(live.Changes(), before);
  EXPECT_EQ(live.Tracks(), built);
}

// FL Studio: the recipes write steps into the learner's own channels. Picked up again after
// the learner lit more kick steps, the kick row keeps them. Every engine on FL Studio
// reaches for the bridge plug-in's fixed port, hence the FixedPorts prefix.
TEST(FixedPortsLessonPickUp, FLStudioKeepsTheStepsTheLearnerLitAfterLeaveAndRestart) {
  adapters::flstudio::testing::FakeScript script;
  script.SetChannels(json::array(
      {{{"index", 0}, {"name", "Kick"}}, {{"index", 1}, {"name", "Clap"}}, {{"index", 2}, {"name", "Hi Hat"}}}));
  TempDir home;
  auto start = [&] {
    return StartVelarion(home, {"-daw", "flstudio"},
                         {{"VELARION_MIDI_BACKEND", "loopback"}, {"VELARION_MIDI_LOOPBACK", script.LoopbackSetting()}});
  };
  auto step_end = [](WsClient& client) {
    while (auto m = client.ReadJson(30s)) {
      const std::string type = (*m).value("type", "");
      if (type == "lesson_step_ready" || type == "lesson_recipe_error" || type == "error") return type;
    }
    return std::string("time-out");
  };
  auto writes = [&] {
    size_t n = 0;
    // Reads and the window shown change nothing the learner made.
    for (const json& r : script.Requests()) {
      const std::string type = r.value("type", "");
      n += type.rfind("get_", 0) != 0 && type != "show_window";
    }
    return n;
  };
  auto [engine, port] = start();
  {
    WsClient client(port);
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_fl"}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    for (int n = 1; n < 3; ++n) {
      client.SendJson({{"type", "lesson_advance"}, {"lesson_id", "first_beat_fl"}});
      ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    }
    client.SendJson({{"type", "lesson_leave"}});
    ASSERT_TRUE(client.ReadType("education_state", 10s));
    const size_t before = writes();
    client.SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_fl"}});
    ASSERT_EQ(step_end(client), "lesson_step_ready") << engine->Stderr();
    EXPECT_EQ(writes(), before) << "the kick row was written again after Leave";
  }
  engine.reset();
  auto [restarted, port2] = start();
  WsClient client(port2);
  const size_t before = writes();
  client.SendJson({{"type", "lesson_start"}, {"lesson_id", "first_beat_fl"}});
  ASSERT_EQ(step_end(client), "lesson_step_ready") << restarted->Stderr();
  EXPECT_EQ(writes(), before) << "the kick row was written again after a restart";
}

}  // namespace
}  // namespace lesson_pickup_test
}  // namespace velarion::testing
