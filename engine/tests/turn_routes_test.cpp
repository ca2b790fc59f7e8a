// Where a turn's frames go, end to end: every chat frame names its mode and turn, so a page
// keeps Learn's and Create's chats apart whatever it shows; a page that connects mid-turn is
// sent the rest of it; New Chat keeps the reply shown; a return to a lesson or a reloaded page
// runs nothing of the lesson again; a learner whose step runs is never the connection closed
// for a newcomer. The built engine, a fake model service and DAW stand-ins on loopback.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <map>
#include <set>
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

const std::string kTurnLessons = std::string(VELARION_TEST_FIXTURES) + "/lessons";

// A text reply; a pause before each chunk from `pause_from` on (none when negative).
ScriptedReply TurnTextReply(std::vector<std::string> texts, std::chrono::milliseconds pause = {}, int pause_from = -1) {
  std::vector<std::string> events = {sse::MessageStart(), sse::TextBlockStart(0)};
  for (const auto& t : texts) events.push_back(sse::TextDelta(0, t));
  events.insert(events.end(), {sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()});
  ScriptedReply reply = ScriptedReply::Sse(events);
  if (pause_from >= 0) reply.chunks[static_cast<size_t>(2 + pause_from)].delay = pause;
  return reply;
}

// The engine of one test, on Strudel or on a REAPER stand-in, with the fixture lessons.
struct TurnEngine {
  TempDir home;
  int port = FreePort();
  std::string db = home.path() + "/state.db";
  std::unique_ptr<ChildProcess> process;

  explicit TurnEngine(std::vector<std::string> daw = {"-daw", "strudel"}) {
    std::vector<std::string> args = std::move(daw);
    args.insert(args.end(), {"-port", std::to_string(port), "-db", db, "-lessons", kTurnLessons});
    process = std::make_unique<ChildProcess>(VELARION_GO_BINARY, args,
                                             std::map<std::string, std::string>{{"HOME", home.path()}});
    EXPECT_TRUE(process->WaitForStderr("Velarion server ready", 20s)) << process->Stderr();
  }
  std::unique_ptr<WsClient> Client(const FakeModelServer* model = nullptr, const std::string& mode = "") {
    auto c = std::make_unique<WsClient>(port);
    if (model) {
      c->SendJson({{"type", "set_auth_token"}, {"token", "T0K"}, {"proxy_url", model->Url()}});
      EXPECT_TRUE(c->ReadType("provider_configured"));
    }
    if (!mode.empty()) {
      c->SendJson({{"type", "set_app_mode"}, {"mode", mode}});
      EXPECT_TRUE(c->ReadType("app_mode_set"));
    }
    return c;
  }
};

// Frames read until `done` says so or nothing comes for 15 s. The lesson's chat, which a
// resume sends after the step's place and replay, is read where a test looks for it.
std::vector<json> ReadTurnFrames(WsClient& c, const std::function<bool(const std::vector<json>&)>& done) {
  std::vector<json> frames;
  while (auto m = c.ReadJson(15s)) {
    if ((*m)["type"].get<std::string>().rfind("strudel_", 0) == 0) continue;
    if ((*m)["type"] == "lesson_chat") continue;
    frames.push_back(*m);
    if (done(frames)) break;
  }
  return frames;
}

std::vector<std::string> TypesOf(const std::vector<json>& frames) {
  std::vector<std::string> types;
  for (const auto& f : frames) types.push_back(f.value("type", ""));
  return types;
}

size_t CountOfType(const std::vector<json>& frames, const std::string& type) {
  size_t n = 0;
  for (const auto& f : frames) n += f.value("type", "") == type;
  return n;
}

// The text a turn streamed, by turn id, with the one mode each turn's chat frames named.
struct TurnSeen {
  std::set<std::string> modes;
  std::string text;
  size_t ends = 0;
};
std::map<std::string, TurnSeen> TurnsIn(const std::vector<json>& frames) {
  static const std::set<std::string> kChat = {"chat_start", "chat_chunk", "tool_use_start", "tool_result", "chat_end"};
  std::map<std::string, TurnSeen> turns;
  for (const auto& f : frames) {
    if (!kChat.count(f.value("type", ""))) continue;
    TurnSeen& t = turns[f.value("turn_id", "(none)")];
    t.modes.insert(f.value("mode", "(none)"));
    if (f["type"] == "chat_chunk") t.text += f.value("content", "");
    if (f["type"] == "chat_end") ++t.ends;
  }
  return turns;
}

// The learner starts a lesson step, leaves for Create before the step's first chat frame and
// asks something there: each turn's frames all name its own mode, whichever mode the app is
// in when they arrive, and the Create turn is not told of the lesson.
TEST(TurnRoutes, ALessonStepLeftBeforeItsFirstFrameStaysInLearnBesideACreateTurn) {
  FakeModelServer model;
  model.SetHandler([](const RecordedRequest& r) {
    if (r.body.find("One-Step Tour") != std::string::npos) {
      ScriptedReply slow = TurnTextReply({"Learn ", "text"});
      slow.head_delay = 800ms;
      return slow;
    }
    return TurnTextReply({"Create text"});
  });
  TurnEngine engine;
  auto c = engine.Client(&model, "learn");
  c->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  ASSERT_TRUE(c->ReadType("lesson_started"));
  c->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  auto frames = ReadTurnFrames(*c, [](const auto& f) { return f.back().value("type", "") == "app_mode_set"; });
  c->SendJson({{"type", "chat"}, {"content", "make a beat"}});
  auto more = ReadTurnFrames(*c, [](const auto& f) { return CountOfType(f, "chat_end") == 2; });
  frames.insert(frames.end(), more.begin(), more.end());

  auto turns = TurnsIn(frames);
  ASSERT_EQ(turns.size(), 2u) << json(frames).dump();
  std::map<std::string, std::set<std::string>> modes_by_text;
  for (const auto& [id, t] : turns) {
    EXPECT_NE(id, "(none)");
    EXPECT_EQ(t.ends, 1u) << id;
    modes_by_text[t.text] = t.modes;
  }
  EXPECT_EQ(modes_by_text["Learn text"], std::set<std::string>{"learn"});
  EXPECT_EQ(modes_by_text["Create text"], std::set<std::string>{"create"});
  for (const auto& r : model.Requests()) {
    if (r.body.find("make a beat") != std::string::npos) {
      EXPECT_EQ(r.body.find("One-Step Tour"), std::string::npos) << "the Create turn was told of the lesson";
    }
  }
}

// A stop names its mode: stopping the Create turn leaves the lesson step's turn running.
TEST(TurnRoutes, AStopEndsOnlyTheTurnOfItsMode) {
  FakeModelServer model;
  model.SetHandler([](const RecordedRequest& r) {
    if (r.body.find("One-Step Tour") != std::string::npos) return TurnTextReply({"Taught ", "in full"}, 1500ms, 1);
    ScriptedReply hang = ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "wait")});
    hang.hang = true;
    return hang;
  });
  TurnEngine engine;
  auto c = engine.Client(&model, "learn");
  c->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  ASSERT_TRUE(c->ReadType("chat_chunk"));
  c->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  c->SendJson({{"type", "chat"}, {"content", "long one"}});
  auto frames = ReadTurnFrames(*c, [](const auto& f) {
    return f.back().value("type", "") == "chat_chunk" && f.back().value("mode", "") == "create";
  });
  c->SendJson({{"type", "stop"}, {"mode", "create"}});
  auto more = ReadTurnFrames(*c, [](const auto& f) { return CountOfType(f, "chat_end") == 2; });
  frames.insert(frames.end(), more.begin(), more.end());
  for (const auto& f : frames) {
    if (f.value("type", "") != "chat_end") continue;
    EXPECT_EQ(f.value("stopped", false), f.value("mode", "") == "create") << f;
  }
  std::string learned;
  for (const auto& f : frames) {
    if (f.value("type", "") == "chat_chunk" && f.value("mode", "") == "learn") learned += f.value("content", "");
  }
  EXPECT_EQ(learned, "in full") << "the lesson's turn was cut";
}

// New Chat while a reply streams: the session left keeps the question and the part shown.
TEST(TurnRoutes, NewChatMidStreamKeepsTheShownReplyInTheSessionLeft) {
  FakeModelServer model;
  ScriptedReply hang =
      ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Shown so far")});
  hang.hang = true;
  model.Enqueue(hang);
  TurnEngine engine;
  auto c = engine.Client(&model, "create");
  c->SendJson({{"type", "chat"}, {"content", "a long answer please"}});
  ASSERT_TRUE(c->ReadType("chat_chunk"));
  c->SendJson({{"type", "new_session"}});
  auto fresh = c->ReadType("active_session", 15s);
  ASSERT_TRUE(fresh);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open_v2(engine.db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT session_id, role, content FROM session_messages ORDER BY session_id, seq", -1, &st,
                     nullptr);
  std::vector<std::string> rows;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string session = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    rows.push_back((session == (*fresh)["session_id"] ? "new " : "old ") +
                   std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) + ": " +
                   reinterpret_cast<const char*>(sqlite3_column_text(st, 2)));
  }
  sqlite3_finalize(st);
  sqlite3_close(h);
  ASSERT_EQ(rows.size(), 2u) << json(rows).dump();
  EXPECT_NE(rows[0].find("old user: "), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("a long answer please"), std::string::npos) << rows[0];
  EXPECT_NE(rows[1].find("old assistant: "), std::string::npos) << rows[1];
  EXPECT_NE(rows[1].find("Shown so far"), std::string::npos) << rows[1];
}

// A page that connects while a Create reply streams (a reload after the web process died)
// hears the turn where it stands, then the rest, then the session as the turn left it.
TEST(TurnRoutes, APageThatConnectsMidTurnIsSentTheRestOfIt) {
  FakeModelServer model;
  model.Enqueue(TurnTextReply({"First half ", "second half."}, 1500ms, 1));
  TurnEngine engine;
  auto first = engine.Client(&model, "create");
  first->SendJson({{"type", "chat"}, {"content", "tell me"}});
  ASSERT_TRUE(first->ReadType("chat_chunk"));
  WsClient second(engine.port);
  auto frames = ReadTurnFrames(second, [](const auto& f) {
    return CountOfType(f, "chat_end") == 1 && f.back().value("type", "") == "active_session";
  });
  const auto types = TypesOf(frames);
  EXPECT_EQ(types, (std::vector<std::string>{"active_session", "chat_start", "chat_chunk", "chat_chunk", "chat_end",
                                             "active_session"}));
  ASSERT_EQ(frames.size(), 6u);
  EXPECT_EQ(frames[1].value("resumed", false), true);
  EXPECT_EQ(frames[2]["content"], "First half ");
  EXPECT_EQ(frames[3]["content"], "second half.");
  auto turns = TurnsIn(frames);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns.begin()->second.modes, std::set<std::string>{"create"});
  const json& saved = frames[5]["messages"];
  ASSERT_TRUE(saved.is_array());
  ASSERT_EQ(saved.size(), 2u) << saved.dump();
  EXPECT_EQ(saved[1]["content"], "First half second half.");
}

// A REAPER stand-in that counts the tracks the lesson creates.
struct TrackCountingReaper {
  std::atomic<int> creates{0};
  FakeLinePeer peer{[this](const std::string& line) {
    if (line.find("create_midi_track") != std::string::npos) ++creates;
    return FakeLinePeer::AcceptEverythingReaper(line);
  }};
};

// Frames of a resumed lesson: its place, then the step's last word.
void ExpectResumedAtStep(WsClient& c, int step) {
  auto frames = ReadTurnFrames(c, [](const auto& f) { return f.back().value("type", "") == "lesson_step_ready"; });
  const auto types = TypesOf(frames);
  EXPECT_EQ(types, (std::vector<std::string>{"lesson_started", "lesson_step_ready"}));
  if (!frames.empty()) {
    EXPECT_EQ(frames[0]["step_number"], step);
  }
}

// The learner's return to a lesson (Create and back to Learn, as the page does it) and a
// reloaded page resume the step where it is; only an explicit retry builds it again.
TEST(TurnRoutes, AReturnToALessonAndAReloadRunNothingAgain) {
  TrackCountingReaper reaper;
  TurnEngine engine({"-daw", "reaper", "-daw-port", std::to_string(reaper.peer.port())});
  auto c = engine.Client(nullptr, "learn");
  c->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
  ASSERT_TRUE(c->ReadType("lesson_step_ready", 20s)) << engine.process->Stderr();
  ASSERT_EQ(reaper.creates, 1);

  c->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  c->SendJson({{"type", "set_app_mode"}, {"mode", "learn"}});
  ASSERT_TRUE(c->ReadType("app_mode_set"));
  ASSERT_TRUE(c->ReadType("app_mode_set"));
  c->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
  ExpectResumedAtStep(*c, 1);
  EXPECT_EQ(reaper.creates, 1) << "the return built the step again";

  c.reset();
  auto reloaded = engine.Client(nullptr, "learn");
  reloaded->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
  ExpectResumedAtStep(*reloaded, 1);
  EXPECT_EQ(reaper.creates, 1) << "the reload built the step again";

  reloaded->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}, {"retry", true}});
  ASSERT_TRUE(reloaded->ReadType("lesson_step_ready", 20s));
  EXPECT_EQ(reaper.creates, 2) << "a retry builds the step again";
}

// A lesson the model started and moved on with its own lesson tools in a Learn chat has no
// step task of the engine's: a return and a reload resume it where the chat left it, and
// send none of its steps' recipes to the DAW (the chat did what the steps needed).
TEST(TurnRoutes, ALessonTheChatMovedOnResumesWithoutRunningItsRecipes) {
  TrackCountingReaper reaper;
  FakeModelServer model;
  auto tool_call = [](const std::string& name, const std::string& input) {
    return ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_" + name, name),
                               sse::InputJsonDelta(0, input), sse::BlockStop(0), sse::MessageDelta("tool_use"),
                               sse::MessageStop()});
  };
  model.Enqueue(tool_call("start_lesson", R"({"lesson_id":"track_builder"})"));
  model.Enqueue(TurnTextReply({"Make a drum track."}));
  model.Enqueue(tool_call("next_step", R"({"lesson_id":"track_builder","step_recap":"made it"})"));
  model.Enqueue(TurnTextReply({"Now name it."}));
  TurnEngine engine({"-daw", "reaper", "-daw-port", std::to_string(reaper.peer.port())});
  auto c = engine.Client(&model, "learn");
  // What the lesson's chat holds by then, as "step role: text": the question that led the
  // model to start the lesson belongs to its first step, a question belongs to the step it
  // was asked in, and a reply to the step the model moved to.
  const struct {
    const char* ask;
    int step;
    std::vector<std::string> said;
  } rounds[] = {{"teach me tracks", 1, {"1 user: teach me tracks", "1 assistant: Make a drum track."}},
                {"done, what next?",
                 2,
                 {"1 user: teach me tracks", "1 assistant: Make a drum track.", "1 user: done, what next?",
                  "2 assistant: Now name it."}}};
  for (const auto& round : rounds) {
    c->SendJson({{"type", "chat"}, {"content", round.ask}});
    ASSERT_TRUE(c->ReadType("chat_end", 20s)) << engine.process->Stderr();
    // The engine's 2 s gap between a client's chats.
    std::this_thread::sleep_for(2100ms);

    c->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
    c->SendJson({{"type", "set_app_mode"}, {"mode", "learn"}});
    ASSERT_TRUE(c->ReadType("app_mode_set"));
    ASSERT_TRUE(c->ReadType("app_mode_set"));
    c->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
    ExpectResumedAtStep(*c, round.step);

    auto reloaded = engine.Client(nullptr, "learn");
    reloaded->SendJson({{"type", "lesson_start"}, {"lesson_id", "track_builder"}});
    ExpectResumedAtStep(*reloaded, round.step);
    EXPECT_EQ(reaper.creates, 0) << "a return to step " << round.step << " ran a recipe";
    auto chat = reloaded->ReadType("lesson_chat");
    ASSERT_TRUE(chat);
    std::vector<std::string> said;
    for (const auto& step : (*chat)["steps"]) {
      for (const auto& m : step["messages"]) {
        said.push_back(std::to_string(step["step_number"].get<int>()) + " " + m["role"].get<std::string>() + ": " +
                       m["content"].get<std::string>());
      }
    }
    EXPECT_EQ(said, round.said);
  }
  EXPECT_EQ(model.Requests().size(), 4u) << "a resume asked the model again";
}

// A page reloaded while the step's teaching streams, and the same page starting the lesson
// again (its lesson chat cleared), take the turn over with its part so far; the model is not
// asked again.
TEST(TurnRoutes, ARunningTeachingTurnIsTakenOverWithItsPartSoFar) {
  for (const bool same_page : {false, true}) {
    SCOPED_TRACE(same_page ? "the same page starts it again" : "a reloaded page");
    FakeModelServer model;
    model.Enqueue(TurnTextReply({"Part one. ", "Part two."}, 1500ms, 1));
    TurnEngine engine;
    auto first = engine.Client(&model, "learn");
    first->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
    ASSERT_TRUE(first->ReadType("chat_chunk"));
    std::unique_ptr<WsClient> second;
    if (same_page) {
      second = std::move(first);
    } else {
      first.reset();
      second = engine.Client(&model, "learn");
    }
    second->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
    auto frames =
        ReadTurnFrames(*second, [](const auto& f) { return f.back().value("type", "") == "lesson_step_ready"; });
    const auto types = TypesOf(frames);
    EXPECT_EQ(types, (std::vector<std::string>{"lesson_started", "chat_start", "chat_chunk", "chat_chunk", "chat_end",
                                               "lesson_step_ready"}));
    if (types.size() > 2) {
      EXPECT_EQ(frames[1].value("resumed", false), true);
    }
    auto turns = TurnsIn(frames);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns.begin()->second.text, "Part one. Part two.");
    EXPECT_EQ(turns.begin()->second.modes, std::set<std::string>{"learn"});
    EXPECT_EQ(model.Requests().size(), 1u) << "the teaching turn was started again";
  }
}

// Two pages on one lesson: a second page that starts the lesson while its step is taught
// joins the step, and both get the rest of the teaching and the step's ready, so each has its
// Continue. Before, the page that sent lesson_start last took the step's frames over alone.
TEST(TurnRoutes, TwoPagesOnOneStepBothGetItsTeachingAndItsReady) {
  FakeModelServer model;
  model.Enqueue(TurnTextReply({"Part one. ", "Part two."}, 1500ms, 1));
  TurnEngine engine;
  auto first = engine.Client(&model, "learn");
  first->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  ASSERT_TRUE(first->ReadType("chat_chunk"));
  auto second = engine.Client(&model, "learn");
  second->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  auto ready = [](const auto& f) { return f.back().value("type", "") == "lesson_step_ready"; };
  const auto joined = ReadTurnFrames(*second, ready);
  const auto stayed = ReadTurnFrames(*first, ready);
  EXPECT_EQ(TypesOf(joined), (std::vector<std::string>{"lesson_started", "chat_start", "chat_chunk", "chat_chunk",
                                                       "chat_end", "lesson_step_ready"}));
  EXPECT_EQ(TypesOf(stayed), (std::vector<std::string>{"chat_chunk", "chat_end", "lesson_step_ready"}));
  for (const auto* frames : {&joined, &stayed}) {
    auto turns = TurnsIn(*frames);
    ASSERT_EQ(turns.size(), 1u);
    EXPECT_EQ(turns.begin()->second.text.ends_with("Part two."), true) << turns.begin()->second.text;
    EXPECT_EQ(turns.begin()->second.ends, 1u);
  }
  EXPECT_EQ(CountOfType(stayed, "lesson_step_ready"), 1u);
  EXPECT_EQ(model.Requests().size(), 1u) << "the second page ran the step again";
}

// At the connection cap a learner whose step is being taught waits for it: it is never the
// connection closed to make room, though it is the one idle longest.
TEST(TurnRoutes, ALearnerMidStepIsNeverTheOneEvicted) {
  FakeModelServer model;
  ScriptedReply hang = ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Look")});
  hang.hang = true;
  model.Enqueue(hang);
  TurnEngine engine;
  auto learner = engine.Client(&model, "learn");
  learner->SendJson({{"type", "lesson_start"}, {"lesson_id", "one_step_tour"}});
  ASSERT_TRUE(learner->ReadType("chat_chunk"));
  std::vector<std::unique_ptr<WsClient>> others;
  for (int i = 0; i < 70; ++i) {
    others.push_back(std::make_unique<WsClient>(engine.port));
    others.back()->SendText(R"({"type":"ping"})");
    ASSERT_TRUE(others.back()->ReadType("pong", 30s)) << "client " << i;
  }
  learner->SendText(R"({"type":"ping"})");
  EXPECT_TRUE(learner->ReadType("pong", 10s)) << "the learner was closed";
}

// What a lesson's chat said, step by step, as a page that reloads is sent it: each step's
// teaching and the learner's own questions with their answers, never the engine's prompts;
// once the lesson is left only the steps' explanations remain. The steps' instructions are
// written for the model and are never sent.
TEST(TurnRoutes, AReloadedLessonChatIsSentEachStepsTeachingAndQuestions) {
  FakeModelServer model;
  model.Enqueue(TurnTextReply({"Step one ", "taught."}));
  model.Enqueue(TurnTextReply({"A pattern repeats."}));
  model.Enqueue(TurnTextReply({"Step two taught."}));
  TurnEngine engine;
  auto c = engine.Client(&model, "learn");
  c->SendJson({{"type", "lesson_start"}, {"lesson_id", "getting_started_strudel"}});
  ASSERT_TRUE(c->ReadType("lesson_step_ready", 20s)) << engine.process->Stderr();
  c->SendJson({{"type", "chat"}, {"content", "What is a pattern?"}});
  ASSERT_TRUE(c->ReadType("chat_end", 20s));
  c->SendJson({{"type", "lesson_advance"}, {"lesson_id", "getting_started_strudel"}});
  ASSERT_TRUE(c->ReadType("lesson_step_ready", 20s));
  c.reset();

  const json kept = json::array({{{"step_number", 1},
                                  {"step_name", "Step 1 of getting_started_strudel"},
                                  {"explanation", "Why step 1 matters."},
                                  {"messages",
                                   {{{"role", "assistant"}, {"content", "Step one taught."}},
                                    {{"role", "user"}, {"content", "What is a pattern?"}},
                                    {{"role", "assistant"}, {"content", "A pattern repeats."}}}}},
                                 {{"step_number", 2},
                                  {"step_name", "Step 2 of getting_started_strudel"},
                                  {"explanation", "Why step 2 matters."},
                                  {"messages", {{{"role", "assistant"}, {"content", "Step two taught."}}}}}});
  auto reloaded = engine.Client(nullptr, "learn");
  reloaded->SendJson({{"type", "lesson_start"}, {"lesson_id", "getting_started_strudel"}});
  auto sent = reloaded->ReadType("lesson_chat", 10s);
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["lesson_id"], "getting_started_strudel");
  EXPECT_EQ((*sent)["step_number"], 2);
  EXPECT_EQ((*sent)["total_steps"], 2);
  EXPECT_EQ((*sent)["steps"], kept);
  EXPECT_EQ(model.Requests().size(), 3u) << "the resume asked the model again";

  reloaded->SendJson({{"type", "get_lesson_chat"}});
  auto asked = reloaded->ReadType("lesson_chat");
  ASSERT_TRUE(asked);
  EXPECT_EQ((*asked)["steps"], kept);

  reloaded->SendJson({{"type", "lesson_leave"}});
  ASSERT_TRUE(reloaded->ReadType("education_state"));
  reloaded->SendJson({{"type", "get_lesson_chat"}});
  auto left = reloaded->ReadType("lesson_chat");
  ASSERT_TRUE(left);
  json explanations_only = kept;
  for (auto& step : explanations_only) step["messages"] = json::array();
  EXPECT_EQ((*left)["steps"], explanations_only);
}

// Pages that come and go while a turn runs (a window reloaded again and again) are each put
// on the turn and leave it as they close: their slots are free at once, so a page that comes
// after 200 of them is served, and the pages that stayed get the whole turn.
TEST(TurnRoutes, PagesThatCloseMidTurnLeaveItAndFreeTheirPlaces) {
  FakeModelServer model;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  model.SetHandler([released](const RecordedRequest&) {
    released.wait();
    return TurnTextReply({"Every ", "word ", "arrives."});
  });
  // Declared after the model service, so it lets the held reply go before that shuts down.
  struct Release {
    std::promise<void>& p;
    bool done = false;
    void operator()() {
      if (!done) p.set_value();
      done = true;
    }
    ~Release() { (*this)(); }
  } let_go{release};

  TurnEngine engine;
  auto starter = engine.Client(&model, "learn");
  starter->SendJson({{"type", "chat"}, {"content", "a long one"}});
  ASSERT_TRUE(starter->ReadType("chat_start"));
  ASSERT_TRUE(model.WaitForRequests(1));
  WsClient stayer(engine.port);
  ASSERT_TRUE(stayer.ReadType("chat_start"));

  for (int i = 0; i < 200; ++i) {
    std::unique_ptr<WsClient> passing;
    try {
      passing = std::make_unique<WsClient>(engine.port);
    } catch (const std::exception& e) {
      FAIL() << "connection " << i << " refused: " << e.what();
    }
    // Its resumed start shows the page was put on the turn before it closes.
    auto start = passing->ReadType("chat_start", 10s);
    ASSERT_TRUE(start) << "connection " << i;
    ASSERT_EQ(start->value("resumed", false), true);
  }

  WsClient newcomer(engine.port);
  newcomer.SendText(R"({"type":"ping"})");
  EXPECT_TRUE(newcomer.ReadType("pong", 10s));

  let_go();
  for (WsClient* c : {starter.get(), &stayer}) {
    auto frames = ReadTurnFrames(*c, [](const auto& f) { return f.back().value("type", "") == "chat_end"; });
    auto turns = TurnsIn(frames);
    ASSERT_EQ(turns.size(), 1u) << json(frames).dump();
    EXPECT_EQ(turns.begin()->second.text, "Every word arrives.");
    EXPECT_EQ(turns.begin()->second.ends, 1u);
  }
}

}  // namespace
}  // namespace velarion::testing
