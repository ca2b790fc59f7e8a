// Chat turns end to end: the built engine, a fake model service on loopback, and the
// WebSocket client the interface would be.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <regex>
#include <thread>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/fake_model_server.h"
#include "support/unstamped.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
namespace sse = anthropic_sse;

constexpr const char* kToken = "T0K";

class ChatFixture : public ::testing::Test {
 protected:
  void StartEngine() {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready", std::chrono::seconds(30))) << engine_->Stderr();
  }
  void SetUp() override { StartEngine(); }

  std::unique_ptr<WsClient> SignedIn() {
    auto client = std::make_unique<WsClient>(port_);
    client->SendJson({{"type", "set_auth_token"}, {"token", kToken}, {"proxy_url", model_.Url()}});
    auto reply = client->ReadType("provider_configured");
    EXPECT_TRUE(reply);
    return client;
  }

  // Reads frames until one of `last_type` arrives; returns their types and the frames.
  std::vector<json> ReadUntil(WsClient& c, const std::string& last_type,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::vector<json> frames;
    std::string turn;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.ReadJson(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!m) break;
      frames.push_back(Unstamped(*m, turn));
      if ((*m)["type"] == last_type) break;
    }
    return frames;
  }

  static std::vector<std::string> Types(const std::vector<json>& frames) {
    std::vector<std::string> out;
    for (const auto& f : frames) out.push_back(f["type"]);
    return out;
  }

  static ScriptedReply Text(const std::string& text) {
    return ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, text), sse::BlockStop(0),
                               sse::MessageDelta("end_turn"), sse::MessageStop()});
  }

  TempDir home_;
  int port_ = 0;
  FakeModelServer model_;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(ChatFixture, SignInAnswersAndNeverLogsTheToken) {
  auto client = std::make_unique<WsClient>(port_);
  client->SendJson({{"type", "set_auth_token"}, {"token", kToken}, {"proxy_url", model_.Url()}});
  EXPECT_EQ(client->Read().value_or(""), R"({"model":"auto","provider":"proxy","type":"provider_configured"})");
  client->SendJson({{"type", "set_auth_token"}, {"token", kToken}, {"proxy_url", "http://example.com/api"}});
  auto refused = client->ReadJson();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["type"], "error");
  client->SendJson({{"type", "set_auth_token"}, {"token", ""}});
  EXPECT_EQ(client->Read().value_or(""), R"({"message":"Empty auth token","type":"error"})");
  EXPECT_EQ(engine_->Stderr().find(kToken), std::string::npos);
}

TEST_F(ChatFixture, ToolRoundThenTextInOrder) {
  auto client = SignedIn();
  model_.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "Opening it."),
                                     sse::BlockStop(0), sse::ToolUseStart(1, "toolu_1", "ensure_view"),
                                     sse::InputJsonDelta(1, R"({"view":)"), sse::InputJsonDelta(1, R"("mixer"})"),
                                     sse::BlockStop(1), sse::VelarionMeta("model-x", "execute", true),
                                     sse::MessageDelta("tool_use"), sse::MessageStop(), sse::Done()}));
  model_.Enqueue(Text("Done"));
  client->SendJson({{"type", "chat"}, {"content", "show the mixer"}});
  auto frames = ReadUntil(*client, "chat_end");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"chat_start", "chat_chunk", "tool_use_start", "model_info",
                                                     "tool_result", "chat_start", "chat_chunk", "chat_end"}));
  ASSERT_EQ(frames.size(), 8u);
  EXPECT_EQ(frames[0]["conversation_id"], "default");
  EXPECT_EQ(frames[1]["content"], "Opening it.");
  EXPECT_EQ(frames[2], json({{"type", "tool_use_start"}, {"tool", "ensure_view"}, {"tool_use_id", "toolu_1"}}));
  EXPECT_EQ(frames[3], json({{"type", "model_info"}, {"model", "model-x"}, {"intent", "execute"}, {"gateway", true}}));
  EXPECT_EQ(frames[4]["result"]["content"], "View set to \"mixer\"");
  EXPECT_EQ(frames[4]["tool_use_id"], "toolu_1");
  EXPECT_EQ(frames[6]["content"], "Done");

  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer T0K");
  auto first = requests[0].Json();
  EXPECT_EQ(first["max_tokens"], 8192);
  EXPECT_EQ(first["stream"], true);
  EXPECT_EQ(first["system"][0]["cache_control"], json({{"type", "ephemeral"}, {"ttl", "1h"}}));
  EXPECT_NE(first["system"][0]["text"].get<std::string>().find("### Strudel Reference"), std::string::npos);
  EXPECT_FALSE(first.contains("intent_hint"));
  auto second = requests[1].Json();
  EXPECT_EQ(second["intent_hint"], "execute");
  // Round two carries the tool result bound to its tool use.
  const auto& messages = second["messages"];
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[1]["content"][1]["id"], "toolu_1");
  EXPECT_EQ(messages[2]["content"][0]["tool_use_id"], "toolu_1");
  EXPECT_EQ(messages[1]["content"].back()["cache_control"], json({{"type", "ephemeral"}}));
  EXPECT_EQ(engine_->Stderr().find(kToken), std::string::npos);
}

TEST_F(ChatFixture, RateLimitIsRetriedOnceAndAuthFailureIsFinal) {
  auto client = SignedIn();
  model_.Enqueue(ScriptedReply::Json(429, R"({"error":{"message":"slow down"}})"));
  model_.Enqueue(Text("ok"));
  client->SendJson({{"type", "chat"}, {"content", "hi"}});
  auto frames = ReadUntil(*client, "chat_end", std::chrono::seconds(15));
  EXPECT_EQ(Types(frames),
            (std::vector<std::string>{"chat_start", "retry_notice", "chat_start", "chat_chunk", "chat_end"}));
  EXPECT_EQ(frames[1]["message"], "Connection issue, retrying...");

  // Past the 2 s between chats on the engine's clock, a chat is admitted again.
  ASSERT_TRUE(AdvanceEngineClock(*client, std::chrono::milliseconds(2100)));
  model_.Enqueue(ScriptedReply::Json(401, R"({"error":{"message":"bad token"}})"));
  client->SendJson({{"type", "chat"}, {"content", "again"}});
  auto failed = ReadUntil(*client, "error");
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(
      failed.back(),
      json({{"type", "error"}, {"message", "Authentication failed. Please log in again."}, {"retryable", false}}));
}

TEST_F(ChatFixture, StopEndsASlowTurnAndRateLimitRefusesQuickRepeats) {
  auto client = SignedIn();
  ScriptedReply slow = ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "thinking")});
  slow.hang = true;
  model_.Enqueue(slow);
  client->SendJson({{"type", "chat"}, {"content", "long"}});
  ASSERT_TRUE(client->ReadType("chat_chunk"));
  client->SendJson({{"type", "chat"}, {"content", "too soon"}});
  EXPECT_EQ(client->ReadType("error").value_or(json())["message"], "Too many requests. Please wait a moment.");
  client->SendJson({{"type", "stop"}});
  auto end = ReadUntil(*client, "chat_end");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back(), json({{"type", "chat_end"}, {"conversation_id", "default"}, {"stopped", true}}));
  for (const auto& f : end) EXPECT_NE(f["type"], "error");
  // A stop is no connection issue: nothing is retried, so no retry notice.
  for (const auto& f : end) EXPECT_NE(f["type"], "retry_notice");
  EXPECT_TRUE(model_.WaitForClientAborts(1));
  // 2 s after the first chat on the engine's clock, the next one is admitted.
  ASSERT_TRUE(AdvanceEngineClock(*client, std::chrono::milliseconds(2000)));
  model_.Enqueue(Text("back"));
  client->SendJson({{"type", "chat"}, {"content", "now"}});
  EXPECT_EQ(Types(ReadUntil(*client, "chat_end")), (std::vector<std::string>{"chat_start", "chat_chunk", "chat_end"}));
}

// The session keeps the active DAW's name: after a switch the next turn's prompt and tools
// are the new DAW's, with no copy elsewhere to update.
TEST_F(ChatFixture, AfterADawSwitchTheTurnIsAboutTheNewDaw) {
  auto client = SignedIn();
  client->SendJson({{"type", "switch_daw"}, {"daw", "reaper"}, {"port", FreePort()}});
  auto switched = client->ReadType("daw_switched", std::chrono::seconds(15));
  ASSERT_TRUE(switched);
  EXPECT_EQ((*switched)["daw"], "REAPER");
  model_.Enqueue(Text("ok"));
  client->SendJson({{"type", "chat"}, {"content", "hi"}});
  ReadUntil(*client, "chat_end");
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  std::string system = requests[0].Json()["system"][0]["text"];
  EXPECT_NE(system.find("The user is working in REAPER."), std::string::npos);
  EXPECT_EQ(system.find("### Strudel Reference"), std::string::npos);
}

// The test build's clock frame takes a whole number of milliseconds, up to a day.
TEST_F(ChatFixture, ClockFrameRefusesBadAmounts) {
  WsClient client(port_);
  for (const json& ms : {json(-1), json("5"), json(1.5), json(86'400'001), json(nullptr)}) {
    client.SendJson({{"type", "advance_clock"}, {"ms", ms}});
    EXPECT_EQ(client.ReadJson().value_or(json()),
              json({{"type", "error"}, {"message", "Invalid advance_clock payload"}}))
        << ms;
  }
  client.SendJson({{"type", "advance_clock"}, {"ms", 0}});
  EXPECT_EQ(client.ReadJson().value_or(json()), json({{"type", "clock_advanced"}, {"ahead_ms", 0}}));
}

// Stopped before the model answered: the cut request is no connection issue and is not retried.
TEST_F(ChatFixture, StopBeforeTheReplySendsNoRetryNotice) {
  auto client = SignedIn();
  // A server that never answers: the request is still waiting for its status line.
  ScriptedReply silent = ScriptedReply::Hang();
  silent.head_delay = std::chrono::minutes(5);
  model_.Enqueue(silent);
  client->SendJson({{"type", "chat"}, {"content", "long"}});
  ASSERT_TRUE(client->ReadType("chat_start"));
  ASSERT_TRUE(model_.WaitForRequests(1)) << engine_->Stderr();
  client->SendJson({{"type", "stop"}});
  auto end = ReadUntil(*client, "chat_end");
  ASSERT_FALSE(end.empty());
  EXPECT_EQ(end.back(), json({{"type", "chat_end"}, {"conversation_id", "default"}, {"stopped", true}}));
  for (const auto& f : end) EXPECT_NE(f["type"], "retry_notice") << json(end).dump();
  EXPECT_EQ(model_.Requests().size(), 1u);
}

TEST_F(ChatFixture, NewConversationEndsTheRunningTurnAndKeepsItOutOfTheNewChat) {
  auto client = SignedIn();
  // Round one calls a tool; round two hangs, so the turn is still running when the chat
  // is cleared.
  model_.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_1", "ensure_view"),
                                     sse::InputJsonDelta(0, R"({"view":"mixer"})"), sse::BlockStop(0),
                                     sse::MessageDelta("tool_use"), sse::MessageStop(), sse::Done()}));
  ScriptedReply slow = ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "round")});
  slow.hang = true;
  model_.Enqueue(slow);
  client->SendJson({{"type", "chat"}, {"content", "show the mixer twice"}});
  ASSERT_TRUE(client->ReadType("tool_result"));
  ASSERT_TRUE(model_.WaitForRequests(2));
  ASSERT_TRUE(client->ReadType("chat_chunk"));

  client->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
  client->SendJson({{"type", "ping"}});
  auto after = ReadUntil(*client, "pong");
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back()["type"], "pong");
  for (const auto& f : after) {
    std::string type = f["type"];
    EXPECT_TRUE(type == "status" || type == "pong" || (type == "chat_end" && f.value("stopped", false))) << f;
  }
  EXPECT_TRUE(model_.WaitForClientAborts(1));

  // The next turn's history holds nothing of the old one.
  model_.Enqueue(Text("fresh"));
  auto next = SignedIn();
  next->SendJson({{"type", "chat"}, {"content", "hello"}});
  auto frames = ReadUntil(*next, "chat_end");
  EXPECT_EQ(Types(frames), (std::vector<std::string>{"chat_start", "chat_chunk", "chat_end"}));
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  json body = requests[2].Json();
  const auto& history = body["messages"];
  ASSERT_EQ(history.size(), 1u) << history;
  EXPECT_EQ(history[0]["role"], "user");
  EXPECT_NE(history[0].dump().find("hello"), std::string::npos) << history;
}

TEST_F(ChatFixture, DuplicateCallsAndEmptyReplies) {
  auto client = SignedIn();
  model_.Enqueue(ScriptedReply::Sse(
      {sse::ToolUseStart(0, "a", "ensure_view"), sse::InputJsonDelta(0, R"({"view":"mixer"})"), sse::BlockStop(0),
       sse::ToolUseStart(1, "b", "ensure_view"), sse::InputJsonDelta(1, R"({"view":"mixer"})"), sse::BlockStop(1),
       sse::MessageDelta("tool_use")}));
  model_.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::MessageDelta("end_turn")}));
  client->SendJson({{"type", "chat"}, {"content", "twice"}});
  auto frames = ReadUntil(*client, "chat_end");
  std::vector<json> results;
  for (const auto& f : frames) {
    if (f["type"] == "tool_result") results.push_back(f);
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["result"]["status"], "ok");
  EXPECT_EQ(results[1]["result"]["message"],
            "You already called ensure_view with these exact arguments in this conversation turn. Use different "
            "parameters or move on.");
  bool fallback = false;
  for (const auto& f : frames) {
    if (f["type"] == "chat_chunk" && f["content"] == "I wasn't able to generate a response. Please try again.") {
      fallback = true;
    }
  }
  EXPECT_TRUE(fallback);
}

TEST_F(ChatFixture, NoProviderIsAClearError) {
  WsClient client(port_);
  client.SendJson({{"type", "chat"}, {"content", "hello"}});
  auto reply = client.ReadJson();
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["type"], "error");
  EXPECT_EQ((*reply)["retryable"], false);
  EXPECT_EQ((*reply)["message"].get<std::string>().rfind("no AI provider configured.", 0), 0u);
}

int64_t Count(const std::string& db, const std::string& sql) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  int64_t n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

// Every new connection restores the active session; connections arriving during and after
// Create-mode turns used to shorten the live conversation, and a later save stored the
// shortened list.
TEST_F(ChatFixture, CreateModeHistorySurvivesConnectionsDuringAndAfterTurns) {
  auto first = SignedIn();
  first->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(first->ReadType("app_mode_set"));
  std::string db = home_.path() + "/.velarion/state.db";
  for (int i = 0; i < 10; ++i) {
    // A client of its own per turn: chats from one client are rate-limited.
    WsClient talker(port_);
    model_.Enqueue(Text("reply " + std::to_string(i)));
    talker.SendJson({{"type", "chat"}, {"content", "message " + std::to_string(i)}});
    { WsClient during(port_); }
    ASSERT_TRUE(talker.ReadType("chat_end", std::chrono::seconds(10))) << i;
    { WsClient after(port_); }
  }
  int64_t saved = 0;
  for (int i = 0; i < 100 && saved < 20; ++i) {
    { WsClient poke(port_); }  // a connection saves what is not saved yet
    saved = Count(db, "SELECT COUNT(*) FROM session_messages");
    if (saved < 20) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(saved, 20);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM session_messages WHERE content LIKE '%reply 9%'"), 1);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM session_messages WHERE content LIKE '%message 0%'"), 1);
}

// One Create-mode exchange on `client`: the clock is moved past the chat rate limit first.
void Exchange(WsClient& client, FakeModelServer& model, const std::string& question, const std::string& answer) {
  client.SendJson({{"type", "advance_clock"}, {"ms", 2000}});
  ASSERT_TRUE(client.ReadType("clock_advanced"));
  model.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, answer),
                                    sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()}));
  client.SendJson({{"type", "chat"}, {"content", question}});
  ASSERT_TRUE(client.ReadType("chat_end"));
}

// The texts of a model request's messages, in order.
std::vector<std::string> RequestTexts(const json& body) {
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    if (m["content"].is_string()) {
      out.push_back(m["content"]);
      continue;
    }
    for (const auto& b : m["content"]) {
      if (b.value("type", "") == "text") out.push_back(b["text"]);
    }
  }
  return out;
}

// One column of a saved session's rows, in order: `column` is one of this file's own names.
std::vector<std::string> StoredColumn(const std::string& db, const std::string& session_id, const std::string& column) {
  sqlite3* h = nullptr;
  sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  const std::string sql = "SELECT " + column + " FROM session_messages WHERE session_id = ? ORDER BY seq";
  sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr);
  sqlite3_bind_text(st, 1, session_id.c_str(), -1, SQLITE_TRANSIENT);
  std::vector<std::string> out;
  while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(h);
  return out;
}

std::vector<std::string> StoredTexts(const std::string& db, const std::string& session_id) {
  return StoredColumn(db, session_id, "content");
}

// new_conversation used to clear the conversation under the saved session: the next
// exchange (2 rows) was judged against the old session's 12 and every auto-save skipped it.
TEST_F(ChatFixture, NewConversationThenOneExchangeIsSavedByTheNextAutoSave) {
  auto client = SignedIn();
  client->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(client->ReadType("app_mode_set"));
  for (int i = 0; i < 6; ++i) Exchange(*client, model_, "q" + std::to_string(i), "a" + std::to_string(i));
  client->SendJson({{"type", "save_session"}, {"name", "Old"}});
  auto old = client->ReadType("session_saved");
  ASSERT_TRUE(old);
  std::string db = home_.path() + "/.velarion/state.db";
  ASSERT_EQ(StoredTexts(db, (*old)["session_id"]).size(), 12u);

  client->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
  auto fresh = client->ReadType("active_session");
  ASSERT_TRUE(fresh);
  EXPECT_NE((*fresh)["session_id"], (*old)["session_id"]);
  ASSERT_TRUE(client->ReadType("status"));
  Exchange(*client, model_, "after the clear", "fresh answer");
  client->SendJson({{"type", "auto_save_now"}});
  ASSERT_TRUE(client->ReadType("auto_save_done"));

  EXPECT_EQ(StoredTexts(db, (*fresh)["session_id"]), (std::vector<std::string>{"after the clear", "fresh answer"}));
  EXPECT_EQ(StoredTexts(db, (*old)["session_id"]).size(), 12u);
  auto requests = model_.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(RequestTexts(requests.back().Json()), (std::vector<std::string>{"after the clear"}));
  EXPECT_EQ(engine_->Stderr().find("Skipping save"), std::string::npos) << engine_->Stderr();
}

// Learn and Create shared one conversation: a mode switch cleared it while the page still
// showed the Create chat, and a Learn question went to the model with Create's history.
TEST_F(ChatFixture, LearnAndCreateEachKeepTheirOwnHistoryAcrossSwitchesAndARestart) {
  auto client = SignedIn();
  auto mode = [&](const std::string& m) {
    client->SendJson({{"type", "set_app_mode"}, {"mode", m}});
    ASSERT_TRUE(client->ReadType("app_mode_set"));
  };
  mode("create");
  Exchange(*client, model_, "c1", "r1");
  mode("learn");
  Exchange(*client, model_, "l1", "lr1");
  EXPECT_EQ(RequestTexts(model_.Requests().back().Json()), (std::vector<std::string>{"l1"}));
  mode("create");
  Exchange(*client, model_, "c2", "r2");
  EXPECT_EQ(RequestTexts(model_.Requests().back().Json()), (std::vector<std::string>{"c1", "r1", "c2"}));
  mode("learn");
  Exchange(*client, model_, "l2", "lr2");
  EXPECT_EQ(RequestTexts(model_.Requests().back().Json()), (std::vector<std::string>{"l1", "lr1", "l2"}));
  mode("create");
  client->SendJson({{"type", "auto_save_now"}});
  ASSERT_TRUE(client->ReadType("auto_save_done"));
  std::string db = home_.path() + "/.velarion/state.db";
  std::string id;
  {
    WsClient second(port_);
    auto active = second.ReadType("active_session");
    ASSERT_TRUE(active);
    id = (*active)["session_id"];
    ASSERT_EQ((*active)["messages"].size(), 4u);
    EXPECT_EQ((*active)["messages"][3]["content"], "r2");
  }
  EXPECT_EQ(StoredTexts(db, id), (std::vector<std::string>{"c1", "r1", "c2", "r2"}));

  // After a restart the Create chat goes on from what was saved, at once: the model is sent
  // the saved history whenever the first connection's set-up runs.
  client.reset();
  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->Wait(), 0);
  StartEngine();
  client = SignedIn();
  mode("create");
  Exchange(*client, model_, "c3", "r3");
  EXPECT_EQ(RequestTexts(model_.Requests().back().Json()), (std::vector<std::string>{"c1", "r1", "c2", "r2", "c3"}));
  client->SendJson({{"type", "auto_save_now"}});
  ASSERT_TRUE(client->ReadType("auto_save_done"));
  EXPECT_EQ(StoredTexts(db, id), (std::vector<std::string>{"c1", "r1", "c2", "r2", "c3", "r3"}));
}

TEST_F(ChatFixture, SavedSessionsSurviveReconnectAndRestart) {
  {
    WsClient fresh(port_);
    fresh.SendJson({{"type", "list_sessions"}});
    EXPECT_EQ(fresh.Read().value_or(""), R"({"sessions":[],"type":"session_list"})");
  }
  auto client = SignedIn();
  client->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(client->ReadType("app_mode_set"));
  model_.Enqueue(Text("Sure"));
  client->SendJson({{"type", "chat"}, {"content", "make a beat"}});
  ASSERT_TRUE(client->ReadType("chat_end"));
  client->SendJson({{"type", "save_session"}, {"name", "S1"}});
  auto saved = client->ReadType("session_saved");
  ASSERT_TRUE(saved);
  std::string id = (*saved)["session_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ((*saved)["name"], "S1");

  client->SendJson({{"type", "list_sessions"}});
  auto list = client->ReadType("session_list");
  ASSERT_TRUE(list);
  ASSERT_EQ((*list)["sessions"].size(), 1u);
  auto entry = (*list)["sessions"][0];
  EXPECT_EQ(entry.size(), 9u);
  EXPECT_EQ(entry["message_count"], 2);
  EXPECT_EQ(entry["preview"], "Sure");

  std::string db = home_.path() + "/.velarion/state.db";
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM session_messages"), 2);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM kv WHERE key = 'active_session_id' AND value = '" + id + "'"), 1);

  {
    WsClient second(port_);
    auto active = second.ReadType("active_session");
    ASSERT_TRUE(active);
    EXPECT_EQ((*active)["session_id"], id);
    ASSERT_EQ((*active)["messages"].size(), 2u);
    EXPECT_EQ((*active)["messages"][0]["id"], "restored_1");
    EXPECT_EQ((*active)["messages"][1]["id"], "restored_2");
  }

  client->SendJson({{"type", "load_session"}, {"session_id", "nope"}});
  EXPECT_EQ(client->ReadType("error").value_or(json())["message"], "Failed to load session: session not found: nope");
  client->SendJson({{"type", "rename_session"}, {"session_id", "nope"}, {"name", "x"}});
  EXPECT_EQ(client->ReadType("error").value_or(json())["message"], "Failed to rename session");

  client.reset();
  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->Wait(), 0);
  StartEngine();
  WsClient after(port_);
  auto back = after.ReadType("active_session");
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["name"], "S1");
  after.SendJson({{"type", "delete_session"}, {"session_id", id}});
  EXPECT_EQ(after.ReadType("session_deleted").value_or(json())["session_id"], id);
}

// A stop used to end only the auto-save timer: the turns since the last save (up to two
// minutes of chat) were gone at the next start.
TEST_F(ChatFixture, StopSavesTheTurnsSinceTheLastSave) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    auto client = SignedIn();
    client->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
    ASSERT_TRUE(client->ReadType("app_mode_set"));
    model_.Enqueue(Text("first answer"));
    client->SendJson({{"type", "chat"}, {"content", "first question"}});
    ASSERT_TRUE(client->ReadType("chat_end"));
    client->SendJson({{"type", "save_session"}, {"name", "S"}});
    ASSERT_TRUE(client->ReadType("session_saved"));
    // A client of its own for the second turn: chats from one client are rate-limited.
    // Its connection saves what came before, so only the second turn is left unsaved.
    WsClient talker(port_);
    model_.Enqueue(Text("second answer"));
    talker.SendJson({{"type", "chat"}, {"content", "second question"}});
    ASSERT_TRUE(talker.ReadType("chat_end"));

    engine_->Signal(signal);
    ASSERT_EQ(engine_->Wait(), 0);
    client.reset();
    StartEngine();
    WsClient after(port_);
    auto back = after.ReadType("active_session");
    ASSERT_TRUE(back);
    auto messages = (*back)["messages"];
    ASSERT_GE(messages.size(), 4u) << messages.dump();
    EXPECT_NE(messages.back().dump().find("second answer"), std::string::npos) << messages.dump();
    after.SendJson({{"type", "delete_session"}, {"session_id", (*back)["session_id"]}});
    ASSERT_TRUE(after.ReadType("session_deleted"));
  }
}

std::vector<std::string> StoredRoles(const std::string& db, const std::string& session_id) {
  return StoredColumn(db, session_id, "role");
}

std::vector<std::string> Contents(const json& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.value("content", ""));
  return out;
}

// A saved session loaded while a turn runs (a reply streaming, a tool call REAPER answers
// only after 3 s): the turn stops and stays in the chat it was started in, saved with that
// session; the loaded session gains nothing of it, and the model's next request holds the
// loaded session's history, as the page shows it. The reply used to land in the loaded
// session and the turn's next round was sent that session's history.
TEST_F(ChatFixture, LoadingASessionMidTurnLeavesTheTurnInItsOwnSession) {
  FakeLinePeer reaper([](const std::string& line) {
    auto action = FakeLinePeer::AcceptEverythingReaper(line);
    if (line.find("set_tempo") != std::string::npos) action.delay = std::chrono::seconds(3);
    return action;
  });
  auto client = SignedIn();
  client->SendJson({{"type", "switch_daw"}, {"daw", "reaper"}, {"port", reaper.port()}});
  ASSERT_TRUE(client->ReadType("daw_switched", std::chrono::seconds(15)));
  client->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(client->ReadType("app_mode_set"));
  const std::string db = home_.path() + "/.velarion/state.db";
  for (bool tool_round : {false, true}) {
    SCOPED_TRACE(tool_round ? "a tool round" : "a streamed reply");
    client->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
    ASSERT_TRUE(client->ReadType("status"));
    Exchange(*client, model_, "old q", "old a");
    client->SendJson({{"type", "save_session"}, {"name", "Old"}});
    auto old = client->ReadType("session_saved");
    ASSERT_TRUE(old);
    client->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
    auto left = client->ReadType("active_session");
    ASSERT_TRUE(left);
    ASSERT_TRUE(client->ReadType("status"));

    client->SendJson({{"type", "advance_clock"}, {"ms", 2000}});
    ASSERT_TRUE(client->ReadType("clock_advanced"));
    if (tool_round) {
      model_.Enqueue(ScriptedReply::Sse({sse::MessageStart(), sse::ToolUseStart(0, "toolu_t", "set_tempo"),
                                         sse::InputJsonDelta(0, R"({"bpm":90})"), sse::BlockStop(0),
                                         sse::MessageDelta("tool_use"), sse::MessageStop()}));
      // No reply is queued for the turn's next round: a stopped turn sends none.
    } else {
      ScriptedReply streamed = ScriptedReply::Sse(
          {sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "shown part"),
           sse::TextDelta(0, " late part"), sse::BlockStop(0), sse::MessageDelta("end_turn"), sse::MessageStop()});
      streamed.chunks[3].delay = std::chrono::seconds(3);
      model_.Enqueue(streamed);
    }
    const size_t requests_before = model_.Requests().size();
    client->SendJson({{"type", "chat"}, {"content", "left q"}});
    ASSERT_TRUE(client->ReadType(tool_round ? "tool_use_start" : "chat_chunk"));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    client->SendJson({{"type", "load_session"}, {"session_id", (*old)["session_id"]}});
    auto frames = ReadUntil(*client, "session_restored");
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back()["type"], "session_restored");
    EXPECT_EQ(Contents(frames.back()["messages"]), (std::vector<std::string>{"old q", "old a"}));
    bool stopped = false;
    for (const auto& f : frames) stopped = stopped || (f["type"] == "chat_end" && f.value("stopped", false));
    EXPECT_TRUE(stopped) << json(frames).dump();

    Exchange(*client, model_, "next q", "next a");
    auto requests = model_.Requests();
    ASSERT_EQ(requests.size(), requests_before + 2) << "the stopped turn went on with another round";
    EXPECT_EQ(RequestTexts(requests.back().Json()), (std::vector<std::string>{"old q", "old a", "next q"}));
    client->SendJson({{"type", "auto_save_now"}});
    ASSERT_TRUE(client->ReadType("auto_save_done"));
    EXPECT_EQ(StoredTexts(db, (*old)["session_id"]), (std::vector<std::string>{"old q", "old a", "next q", "next a"}));
    if (tool_round) {
      EXPECT_EQ(StoredRoles(db, (*left)["session_id"]), (std::vector<std::string>{"user", "tool_use", "tool_result"}));
    } else {
      EXPECT_EQ(StoredTexts(db, (*left)["session_id"]), (std::vector<std::string>{"left q", "shown part"}));
    }
  }
}

// New Chat, then the first message while another connection opens a few milliseconds
// before or after it (a second window, a reconnect): that connection's restore used to
// drop the new session's id, and with it the exchange, from every session.
TEST_F(ChatFixture, NewChatWithAConnectionOpeningBesideLosesNoExchange) {
  auto client = SignedIn();
  client->SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
  ASSERT_TRUE(client->ReadType("app_mode_set"));
  constexpr int kRounds = 250;
  for (int i = 0; i < kRounds; ++i) {
    client->SendJson({{"type", "new_conversation"}, {"conversation_id", "default"}});
    if (i > 0) {
      ASSERT_TRUE(client->ReadType("active_session")) << i;
    }
    ASSERT_TRUE(client->ReadType("status")) << i;
    client->SendJson({{"type", "advance_clock"}, {"ms", 2000}});
    ASSERT_TRUE(client->ReadType("clock_advanced"));
    model_.Enqueue(Text("a" + std::to_string(i)));
    std::thread beside([this, i] {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 9));
      WsClient other(port_);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
    client->SendJson({{"type", "chat"}, {"content", "q" + std::to_string(i)}});
    ASSERT_TRUE(client->ReadType("chat_end")) << i;
    beside.join();
  }
  client.reset();
  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->Wait(), 0);
  const std::string db = home_.path() + "/.velarion/state.db";
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM session_messages WHERE role = 'user' AND content LIKE 'q%'"), kRounds);
  EXPECT_EQ(Count(db, "SELECT COUNT(*) FROM session_messages WHERE role = 'assistant' AND content LIKE 'a%'"), kRounds);
  EXPECT_EQ(Count(db, "SELECT COUNT(DISTINCT session_id) FROM session_messages"), kRounds);
}

// An orderly stop while a reply streams keeps the part the page showed, as a reply that
// was cut (as Stop leaves it on screen); a crash right after an exchange's end loses none
// of it, since each turn's end saves the session. Both used to be lost: the cut reply was
// never added, and saves came only every two minutes.
TEST_F(ChatFixture, AStopOrACrashKeepsWhatThePageShowed) {
  auto create = [&](WsClient& c) {
    c.SendJson({{"type", "set_app_mode"}, {"mode", "create"}});
    ASSERT_TRUE(c.ReadType("app_mode_set"));
  };
  auto client = SignedIn();
  create(*client);
  ScriptedReply slow = ScriptedReply::Sse({sse::MessageStart(), sse::TextBlockStart(0), sse::TextDelta(0, "shown")});
  slow.hang = true;
  model_.Enqueue(slow);
  client->SendJson({{"type", "chat"}, {"content", "q1"}});
  ASSERT_TRUE(client->ReadType("chat_chunk"));
  engine_->Signal(SIGTERM);
  ASSERT_EQ(engine_->Wait(), 0);
  client.reset();

  StartEngine();
  {
    WsClient after(port_);
    auto back = after.ReadType("active_session");
    ASSERT_TRUE(back);
    EXPECT_EQ(Contents((*back)["messages"]), (std::vector<std::string>{"q1", "shown"}));
  }
  client = SignedIn();
  create(*client);
  Exchange(*client, model_, "q2", "a2");
  EXPECT_EQ(RequestTexts(model_.Requests().back().Json()), (std::vector<std::string>{"q1", "shown", "q2"}));
  engine_->Signal(SIGKILL);
  engine_->Wait();
  client.reset();

  StartEngine();
  WsClient after(port_);
  auto back = after.ReadType("active_session");
  ASSERT_TRUE(back);
  EXPECT_EQ(Contents((*back)["messages"]), (std::vector<std::string>{"q1", "shown", "q2", "a2"}));
}

}  // namespace
}  // namespace velarion::testing
