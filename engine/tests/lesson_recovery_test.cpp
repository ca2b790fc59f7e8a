// Resumed lessons and failed recipes over the WebSocket: earlier recipe steps are replayed
// quietly before the resumed step, and a step whose recipe fails twice is finished by the
// model with tools. The DAW is a fake REAPER extension, the model a fake proxy service.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace sse = anthropic_sse;

const std::string kLessons = std::string(VELARION_TEST_FIXTURES) + "/lessons";
// The tests lean on this fixture's steps: 1 makes the "Drums" track and keeps its index, 2 renames
// it, 3 has no recipe, 4 sets the tempo to 96 and 5 adds "Bass". A change to the fixture changes
// the expected frames and counts below.
constexpr const char* kLesson = "track_builder";

// One complete streamed message with a single text block. The stop reason end_turn asks for no
// tool, so the engine can close its turn on it.
ScriptedReply TextReply(const std::string& text) {
  return ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, text), sse::BlockStop(0),
                             sse::MessageDelta("end_turn"), sse::MessageStop()});
}

// One complete streamed message that calls `tool`. The whole input goes out as a single JSON
// delta, and the stop reason tool_use makes the engine run the call and ask the model again with
// the result.
ScriptedReply ToolReply(const std::string& id, const std::string& tool, const json& input) {
  return ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, id, tool), sse::InputJsonDelta(0, input.dump()),
                             sse::BlockStop(0), sse::MessageDelta("tool_use"), sse::MessageStop()});
}

// A state file whose stored position of the fixture lesson is `step` (1-based).
void StoreLessonStep(const std::string& db_path, int step) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // The engine has not run on this file yet, so the table is made here. The position is stored
  // 0-based: step 4 is written as '3'. The plain INSERT fails on the primary key if the lesson
  // already has a row.
  std::string sql =
      "CREATE TABLE IF NOT EXISTS kv (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at REAL NOT NULL);"
      "INSERT INTO kv VALUES ('education:lesson_step:" +
      std::string(kLesson) + "', '" + std::to_string(step - 1) + "', 0);";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  sqlite3_free(err);
  // Closed before Start launches the engine on the same file.
  sqlite3_close(db);
}

// The fake REAPER extension: track creation answers a new index, everything else "ok";
// `fail` decides which commands answer an error instead.
class ReaperLesson : public ::testing::Test {
 public:
  using FailRule = std::function<std::optional<std::string>(const json& command)>;

 protected:
  // The order matters: the fake DAW must listen before its port goes into the engine's arguments,
  // the stored step must be on disk before the engine reads it, and the client connects only once
  // the engine reports ready.
  void Start(int stored_step, FailRule fail = nullptr) {
    fail_ = std::move(fail);
    reaper_ = std::make_unique<FakeLinePeer>([this](const std::string& line) {
      FakeLinePeer::Action a;
      json command = json::parse(line, nullptr, false);
      std::string type = command.is_object() ? command.value("type", "") : "";
      // Commands are recorded before the fail rule is asked, so Received also counts the refused
      // ones. get_session_info is left out of the record but still goes through the rule.
      if (type != "get_session_info") {
        std::lock_guard lock(mu_);
        commands_.push_back(command);
      }
      if (fail_) {
        // A refusal returns before the index counter moves, so it uses up no track index: with
        // Drums made as 0 and Bass refused twice, the third Bass attempt still gets 1.
        if (auto message = fail_(command)) {
          a.replies = {json({{"status", "error"}, {"message", *message}}).dump()};
          return a;
        }
      }
      if (delay_ && delay_(command)) a.delay = 2s;
      if (type == "create_midi_track") {
        a.replies = {json({{"status", "ok"}, {"index", next_index_++}}).dump()};
      } else if (type == "get_tracks") {
        // The list is fixed, whatever tracks were created; the recovery prompt test looks for the
        // name "Kit" from here.
        a.replies = {R"({"status":"ok","tracks":[{"index":0,"name":"Kit","type":"midi"}]})"};
      } else {
        // One answer serves both get_session_info, which needs the tempo and version fields, and
        // the commands that only look at the status.
        a.replies = {R"({"status":"ok","tempo":120,"daw_version":"7.0","track_count":1})"};
      }
      return a;
    });
    db_ = home_.path() + "/state.db";
    // For step 1 nothing is stored, so the lesson starts as it does for a new learner.
    if (stored_step > 1) StoreLessonStep(db_, stored_step);
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY,
        std::vector<std::string>{"-daw", "reaper", "-daw-port", std::to_string(reaper_->port()), "-port",
                                 std::to_string(port_), "-db", db_, "-lessons", kLessons},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", 20s)) << engine_->Stderr();
    client_ = std::make_unique<WsClient>(port_);
  }

  // Call after Start, since it needs the client. Waiting for provider_configured makes sure the
  // model is in place before the lesson starts; a recipe that failed earlier would have no model
  // to finish it.
  void UseModel() {
    client_->SendJson({{"type", "set_auth_token"}, {"token", "T"}, {"proxy_url", model_.Url()}});
    ASSERT_TRUE(client_->ReadType("provider_configured"));
  }

  // Returns the frames up to and including the first of type `last`. If the frames stop coming,
  // the result ends without it, so callers check the last type. The 20 seconds apply to each
  // frame, not to the whole wait.
  std::vector<json> Until(const std::string& last) {
    std::vector<json> frames;
    while (auto m = client_->ReadJson(20s)) {
      // Every lesson_start also sends the lesson's chat; its own test reads it.
      if ((*m)["type"] == "lesson_chat") continue;
      frames.push_back(*m);
      if ((*m)["type"] == last) break;
    }
    return frames;
  }
  static std::vector<std::string> Types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }
  // The DAW commands received with this type and, when given, this track name.
  size_t Received(const std::string& type, const std::string& name = "") {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : commands_) {
      if (c.value("type", "") != type) continue;
      // `c` is const, so operator[] needs the key to exist: pass a name only for commands that
      // carry params.
      if (!name.empty() && c["params"].value("name", "") != name) continue;
      ++n;
    }
    return n;
  }
  // The text of the newest user message of a model request.
  static std::string LastUserText(const RecordedRequest& request) {
    json body = request.Json();
    // Searches from the newest message back and stops at the first user message. Its content is
    // either a plain string or a list of blocks; a message holding only tool results gives "", and
    // older messages are not tried.
    for (auto it = body["messages"].rbegin(); it != body["messages"].rend(); ++it) {
      if ((*it)["role"] != "user") continue;
      const json& content = (*it)["content"];
      if (content.is_string()) return content;
      for (const auto& block : content) {
        if (block.value("type", "") == "text") return block.value("text", "");
      }
      return "";
    }
    return "";
  }

  FakeModelServer model_;
  TempDir home_;
  std::string db_;
  int port_ = 0;
  std::unique_ptr<FakeLinePeer> reaper_;
  // Members are destroyed in reverse order, so the client goes before the engine, and the engine
  // before the DAW, model service and home directory it uses.
  std::unique_ptr<ChildProcess> engine_;
  std::unique_ptr<WsClient> client_;
  FailRule fail_;
  // The peer's callback reads this without taking mu_, so a test sets it before Start.
  std::function<bool(const json& command)> delay_;
  // Guards commands_, which the peer's callback fills while the test body reads it.
  std::mutex mu_;
  std::vector<json> commands_;
  std::atomic<int> next_index_{0};
};

TEST_F(ReaperLesson, ResumingReplaysEarlierRecipeStepsQuietlyThenRunsTheStep) {
  Start(4);
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_step_ready");
  // Quiet means that the replayed tools send progress frames but no tool_use_start or tool_result;
  // the one such pair belongs to step 4. With no model configured, chat_end follows chat_start
  // with no chunk between.
  EXPECT_EQ(Types(frames),
            (std::vector<std::string>{"lesson_started", "lesson_catchup_start", "lesson_catchup_progress",
                                      "lesson_catchup_progress", "lesson_catchup_end", "tool_use_start", "tool_result",
                                      "chat_start", "chat_end", "lesson_step_ready"}));
  ASSERT_EQ(frames.size(), 10u);
  EXPECT_EQ(frames[0]["step_number"], 4);
  // Three steps come before step 4, but step 3 has no recipe to replay, so the total is 2.
  EXPECT_EQ(frames[1], json({{"type", "lesson_catchup_start"}, {"lesson_id", kLesson}, {"total_steps", 2}}));
  EXPECT_EQ(frames[2], json({{"type", "lesson_catchup_progress"},
                             {"lesson_id", kLesson},
                             {"step", 1},
                             {"total_steps", 2},
                             {"step_name", "Make a drum track"}}));
  EXPECT_EQ(frames[3]["step"], 2);
  EXPECT_EQ(frames[3]["step_name"], "Name the drums");
  EXPECT_EQ(frames[4], json({{"type", "lesson_catchup_end"}, {"lesson_id", kLesson}, {"success", true}}));
  EXPECT_EQ(frames[6]["tool"], "set_tempo");
  EXPECT_EQ(frames[9]["step_number"], 4);
  // The replay built the drum track and renamed it by the index the first call stored.
  EXPECT_EQ(Received("create_midi_track", "Drums"), 1u);
  EXPECT_EQ(Received("set_tempo"), 1u);
  // Taken only after the Received calls above: they lock the same mutex, which is not recursive,
  // and would deadlock under this lock.
  std::lock_guard lock(mu_);
  bool renamed = false;
  for (const auto& c : commands_) {
    // Index 0 is what the fake DAW answered to the first creation, so a match shows that the
    // stored variable reached the rename. If several renames arrive, the last one decides.
    if (c.value("type", "") == "set_track_name") renamed = c["params"] == json({{"index", 0}, {"name", "Kit"}});
  }
  EXPECT_TRUE(renamed);
}

TEST_F(ReaperLesson, AFailedReplayEndsCatchUpWithoutTeaching) {
  Start(4, [](const json& c) -> std::optional<std::string> {
    if (c.value("type", "") == "set_track_name") return "track is locked";
    return std::nullopt;
  });
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_catchup_end");
  // A step's progress frame goes out before its tools run, so step 2 is still announced although
  // it is the one that fails.
  EXPECT_EQ(Types(frames),
            (std::vector<std::string>{"lesson_started", "lesson_catchup_start", "lesson_catchup_progress",
                                      "lesson_catchup_progress", "lesson_catchup_end"}));
  ASSERT_FALSE(frames.empty());
  const json& end = frames.back();
  EXPECT_EQ(end["success"], false);
  // A tool's own failure carries its text as content, not message: the reason is still named.
  EXPECT_EQ(end.value("error", ""),
            "Step \"Name the drums\" failed: Failed to set track name: REAPER error: track is locked");
  // The resumed step is neither run nor taught: the learner is offered Retry and Skip.
  EXPECT_EQ(
      client_->ReadJson().value_or(json()),
      json({{"type", "lesson_recipe_error"},
            {"lesson_id", kLesson},
            {"step_number", 4},
            {"message", "Step \"Name the drums\" failed: Failed to set track name: REAPER error: track is locked"},
            {"can_retry", true}}));
  // The pong must be the very next frame, which shows that nothing else followed the error frame.
  client_->SendJson({{"type", "ping"}});
  EXPECT_EQ(client_->Read().value_or(""), R"({"type":"pong"})");
  EXPECT_EQ(Received("set_tempo"), 0u);
}

// Creating the named track fails in the recipe and its retry, and works afterwards.
ReaperLesson::FailRule CreationFailsTwice(const std::string& name) {
  // std::function copies its target, so the count is shared through a pointer; a std::atomic held
  // by value could not be copied at all.
  auto attempts = std::make_shared<std::atomic<int>>(0);
  return [attempts, name](const json& c) -> std::optional<std::string> {
    // The count is last in the condition, so only creations of this name advance it. Attempts 1
    // and 2, the recipe and its retry, are refused; attempt 3, the model's call, goes through.
    if (c.value("type", "") == "create_midi_track" && c["params"].value("name", "") == name && ++*attempts <= 2) {
      return "no room for a track";
    }
    return std::nullopt;
  };
}

TEST_F(ReaperLesson, ARecipeFailingTwiceIsFinishedByTheModel) {
  // Resuming at step 5 replays steps 1, 2 and 4 first. The rule matches only "Bass", so the drum
  // track is made and $drum_track is 0 by the time step 5 fails.
  Start(5, CreationFailsTwice("Bass"));
  UseModel();
  model_.Enqueue(TextReply("A bass track sits under the drums."));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_step_ready");
  auto types = Types(frames);
  ASSERT_GE(types.size(), 5u);
  // Only the last five frames are compared, because catch-up and the failed recipe runs send
  // theirs first.
  EXPECT_EQ(
      std::vector<std::string>(types.end() - 5, types.end()),
      (std::vector<std::string>{"lesson_recovery_start", "chat_start", "chat_chunk", "chat_end", "lesson_step_ready"}));
  EXPECT_EQ(std::count(types.begin(), types.end(), "lesson_recipe_error"), 0);
  EXPECT_EQ(frames[types.size() - 5],
            json({{"type", "lesson_recovery_start"}, {"lesson_id", kLesson}, {"step_number", 5}}));
  EXPECT_EQ(frames.back()["step_number"], 5);

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string prompt = LastUserText(requests[0]);
  EXPECT_EQ(prompt.rfind("[LESSON RECOVERY MODE]\n", 0), 0u) << prompt;
  // Each part is looked for on its own, so their order in the prompt is not checked. The colour
  // call is listed as skipped because $bass_track was never set.
  for (const std::string& part : {
           std::string("## What Failed\n- create_midi_track(index=-1, name=Bass): Failed to create MIDI track: REAPER "
                       "error: no room for a track\n"
                       "- set_track_color(color=5, index=$bass_track): Skipped: unresolved variable from failed "
                       "step\n\n"),
           std::string("## Current DAW State\n```json\n{\"content\":"),
           std::string("\"name\":\"Kit\""),
           std::string("## Saved Variables (may be stale)\n"),
           std::string("- $drum_track = 0\n"),
           std::string("## What Prior Steps Built\n"),
           std::string("Step 1 (Make a drum track):\n  - create_midi_track({\"index\":-1,\"name\":\"Drums\"})\n"
                       "    \u2192 stored $drum_track from data.index\n"),
           std::string("Step 3 (Talk it through):\n  (AI-driven step)\n"),
           std::string("Step 4 (Set the pace):\n  - set_tempo({\"bpm\":96})\n\n## Your Task\n"),
           std::string("complete this step's goal:\n   Add a bass track next to the drums.\n5. "),
           std::string("IMPORTANT: Do NOT mention 'recovery', 'fixing', or 'errors' to the student.\n"),
       }) {
    EXPECT_NE(prompt.find(part), std::string::npos) << part << "\n---\n" << prompt;
  }
  // The failed step itself must not be listed among what the prior steps built.
  EXPECT_EQ(prompt.find("Step 5 ("), std::string::npos);
  // The whole DAW tool list is offered, not only the step's suggestions.
  EXPECT_GT(requests[0].Json()["tools"].size(), 20u);
}

TEST_F(ReaperLesson, RecoveryRefusesRepeatsAndEndsWithATeachingRoundWithoutTools) {
  Start(1, CreationFailsTwice("Drums"));
  UseModel();
  const json drums = {{"index", -1}, {"name", "Drums"}};
  model_.Enqueue(ToolReply("toolu_0", "create_midi_track", drums));
  // nlohmann::json keeps object keys sorted, so this call streams the same input text as the one
  // before, whichever order is written here.
  model_.Enqueue(ToolReply("toolu_1", "create_midi_track", {{"name", "Drums"}, {"index", -1}}));
  // Eight reads after the two creation calls make ten tool rounds; the text reply below answers
  // the eleventh request.
  for (int i = 2; i < 10; ++i) model_.Enqueue(ToolReply("toolu_" + std::to_string(i), "get_tracks", json::object()));
  model_.Enqueue(TextReply("Your drum track is ready."));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_step_ready");
  ASSERT_EQ(Types(frames).back(), "lesson_step_ready") << engine_->Stderr();

  std::vector<json> recovery_results;
  bool in_recovery = false;
  for (const auto& f : frames) {
    // The failed recipe runs may send tool results too, so only those after lesson_recovery_start
    // are collected.
    if (f["type"] == "lesson_recovery_start") in_recovery = true;
    if (in_recovery && f["type"] == "tool_result") recovery_results.push_back(f);
  }
  ASSERT_EQ(recovery_results.size(), 10u);
  EXPECT_EQ(recovery_results[0]["result"]["status"], "ok");
  EXPECT_EQ(recovery_results[1]["result"],
            json({{"status", "error"}, {"message", "Already called create_midi_track with these arguments."}}));
  EXPECT_EQ(recovery_results[1]["tool_use_id"], "toolu_1");
  // Two recipe runs and one recovery call; the read-only get_tracks runs every time it is
  // asked, and the engine reads the track list before and after a step that makes tracks.
  EXPECT_EQ(Received("create_midi_track", "Drums"), 3u);
  // Eight of these are the model's calls; the other three are the engine's own reads.
  EXPECT_EQ(Received("get_tracks"), 11u);

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 11u);
  // Tools are offered in all ten tool rounds. The eleventh request has none, so the model can only
  // answer it with text.
  for (size_t i = 0; i < 10; ++i) EXPECT_FALSE(requests[i].Json()["tools"].empty()) << i;
  json last = requests[10].Json();
  EXPECT_TRUE(!last.contains("tools") || last["tools"].empty()) << last["tools"].dump();
  EXPECT_EQ(LastUserText(requests[10]),
            "All the setup is done. Now teach the student what was built and the underlying concept. Keep it concise "
            "and encouraging.");
  // The one create_midi_track of recovery re-stored the variable that step 1 keeps.
  ASSERT_TRUE(engine_->WaitForStderr("msg=\"Recovery complete\""));
  EXPECT_NE(engine_->Stderr().find("updated_vars=[drum_track]"), std::string::npos) << engine_->Stderr();
}

// Steps 1 and 5 both keep a value from create_midi_track: the one call of recovery sets both,
// and the next chat turn is told the step is already done.
TEST_F(ReaperLesson, ATrackRebuiltInRecoverySetsEveryVariableOfItsTool) {
  Start(5, CreationFailsTwice("Bass"));
  UseModel();
  // The third attempt at "Bass" succeeds with index 1. Both variables take that value, so
  // $drum_track moves from the 0 that the replay stored to 1.
  model_.Enqueue(ToolReply("toolu_0", "create_midi_track", {{"index", -1}, {"name", "Bass"}}));
  model_.Enqueue(TextReply("The bass track is next to the drums."));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_step_ready");
  ASSERT_EQ(Types(frames).back(), "lesson_step_ready") << engine_->Stderr();
  ASSERT_TRUE(engine_->WaitForStderr("msg=\"Recovery complete\""));
  std::string log = engine_->Stderr();
  // The log quotes a value that contains a space, so two names appear in quotes while the single
  // name in the test above does not.
  EXPECT_NE(log.find("updated_vars=\"[bass_track drum_track]\""), std::string::npos) << log;
  EXPECT_NE(log.find("var=drum_track value=1 from_tool=create_midi_track"), std::string::npos) << log;
  EXPECT_NE(log.find("var=bass_track value=1 from_tool=create_midi_track"), std::string::npos) << log;

  model_.Enqueue(TextReply("Sure."));
  client_->SendJson({{"type", "chat"}, {"content", "what did we do?"}});
  ASSERT_TRUE(client_->ReadType("chat_end"));
  auto requests = model_.Requests();
  // Two requests belong to recovery, the tool call and the closing text; the third is the chat
  // turn.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[2].Json()["system"].dump().find("Step completed via AI recovery after recipe failure."),
            std::string::npos);
  // The recipe is not pending any more: the chat turn did not replay it.
  EXPECT_EQ(Received("create_midi_track", "Bass"), 3u);
}

TEST_F(ReaperLesson, AStopDuringARecoveryToolCallLeavesTheStepToRetry) {
  // The slow answer to set_tempo keeps the model's tool call open long enough for the stop to
  // arrive in the middle of it. Step 1's recipe only creates a track, so the delay touches nothing
  // else.
  delay_ = [](const json& c) { return c.value("type", "") == "set_tempo"; };
  Start(1, CreationFailsTwice("Drums"));
  UseModel();
  model_.Enqueue(ToolReply("toolu_0", "set_tempo", {{"bpm", 90}}));
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_recovery_start");
  ASSERT_EQ(Types(frames).back(), "lesson_recovery_start");
  // Waits up to about two seconds (200 times 10 ms) for the command to reach the DAW; a stop sent
  // earlier could land before the tool call had begun.
  for (int i = 0; i < 200 && Received("set_tempo") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(Received("set_tempo"), 1u);
  client_->SendJson({{"type", "stop"}});
  frames = Until("lesson_recipe_error");
  auto types = Types(frames);
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "lesson_recipe_error");
  EXPECT_EQ(frames.back()["can_retry"], true);
  EXPECT_EQ(std::count(types.begin(), types.end(), "lesson_step_ready"), 0);
  // The stop ends recovery before the tool's result goes back to the model, so no second request
  // is made.
  EXPECT_EQ(model_.Requests().size(), 1u);
  EXPECT_TRUE(engine_->WaitForStderr("Recovery failed"));
}

TEST_F(ReaperLesson, AModelErrorDuringRecoveryLeavesTheStepToRetry) {
  // Unlike CreationFailsTwice, this rule refuses every creation, so the step cannot succeed later
  // either.
  Start(1, [](const json& c) -> std::optional<std::string> {
    if (c.value("type", "") == "create_midi_track") return "no room for a track";
    return std::nullopt;
  });
  UseModel();
  model_.SetHandler([](const RecordedRequest&) { return ScriptedReply::Json(400, R"({"error":"bad request"})"); });
  client_->SendJson({{"type", "lesson_start"}, {"lesson_id", kLesson}});
  auto frames = Until("lesson_recipe_error");
  auto types = Types(frames);
  ASSERT_GE(types.size(), 3u);
  // No chat_end comes after chat_start here: the recipe error is the frame that ends the step.
  EXPECT_EQ(std::vector<std::string>(types.end() - 3, types.end()),
            (std::vector<std::string>{"lesson_recovery_start", "chat_start", "lesson_recipe_error"}));
  const json& error = frames.back();
  EXPECT_EQ(error["lesson_id"], kLesson);
  EXPECT_EQ(error["step_number"], 1);
  EXPECT_EQ(error["can_retry"], true);
  // The learner's message names the DAW's refusal that stopped the recipe; the model's own error
  // is looked for in the engine's log.
  EXPECT_NE(error.value("message", "").find("no room for a track"), std::string::npos) << error;
  EXPECT_EQ(std::count(types.begin(), types.end(), "lesson_step_ready"), 0);
  EXPECT_TRUE(engine_->WaitForStderr("Recovery LLM error"));
}

}  // namespace
}  // namespace velarion::testing
