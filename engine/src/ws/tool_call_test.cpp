// Direct tool calls on the server: where they run, and the answer when no thread is free;
// chat turns and lesson steps that find no thread still get their end; the parts a server
// cannot do without, and its rate limits on a clock the test moves.
#include <gtest/gtest.h>

#include <thread>

#include "chat/chat_handler.h"
#include "chat/conversation_store.h"
#include "common/testing/latch.h"
#include "education/engine.h"
#include "education/loader.h"
#include "education/test_store.h"
#include "providers/provider.h"
#include "sessions/session_manager.h"
#include "state/store.h"
#include "support/child_process.h"
#include "support/ws_client.h"
#include "ws/server.h"

namespace velarion::ws {
namespace {

using velarion::testing::FreePort;
using velarion::testing::Latch;
using velarion::testing::WsClient;

// "local" answers at once; every other tool counts as one that waits on a DAW.
class FakeExecutor : public session::ToolExecutor {
 public:
  Result<Json> CallTool(const ContextPtr&, const std::string& name, const Json& args) override {
    return Json{{"status", "ok"}, {"content", name + " " + WriteJson(args)}};
  }
  bool AnswersAtOnce(const std::string& name) const override { return name == "local"; }
};

// A server around `executor` with every part it requires: a chat handler, an education
// engine holding one tiny lesson, saved sessions in a temporary folder, and an adapter
// factory that makes no adapter. The folder and its store outlive the server.
class Harness {
 public:
  explicit Harness(std::shared_ptr<session::ToolExecutor> executor, RateClock clock = nullptr) {
    auto store = state::Store::NewStore(dir_.path() + "/state.db");
    EXPECT_TRUE(store.ok());
    store_ = std::move(*store);
    ServerParts parts;
    parts.port = FreePort();
    parts.chat = std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>());
    parts.chat->SetToolExecutor(executor);
    parts.session = std::move(executor);
    parts.edu = std::make_shared<education::Engine>(std::make_shared<education::testing::MemoryStore>());
    EXPECT_TRUE(
        education::LoadLessonsIntoEngine(
            *parts.edu, education::Resources{{"lessons/tiny.yaml", "id: tiny\ntitle: Tiny\nsteps: [{name: a}]\n"}})
            .ok());
    parts.adapter_factory = [](const std::string& name, const std::string&, int64_t) -> Result<MadeAdapter> {
      return Errorf("no adapter {}", name);
    };
    parts.sessions = std::make_shared<sessions::SessionManager>(store_.get(), parts.chat);
    parts.clock = std::move(clock);
    auto made = Server::Create(std::move(parts));
    EXPECT_TRUE(made.ok()) << made.error().text();
    server_ = std::move(*made);
  }
  Server& server() { return *server_; }

 private:
  velarion::testing::TempDir dir_;
  std::unique_ptr<state::Store> store_;
  std::unique_ptr<Server> server_;
};

Json Answer(WsClient& client) { return Json::parse(client.Read(std::chrono::seconds(10)).value_or("null")); }

// A chat turn's frame with its turn stamp checked and taken off: every frame of a turn names
// the mode it belongs to and the turn's id.
Json Unstamped(Json frame, const std::string& mode = "learn") {
  EXPECT_EQ(frame.value("mode", ""), mode) << frame;
  EXPECT_TRUE(frame.contains("turn_id") && frame["turn_id"].is_string()) << frame;
  frame.erase("mode");
  frame.erase("turn_id");
  return frame;
}

std::string ToolCall(const std::string& tool) {
  return WriteJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", {{"a", 1}}}});
}

// With every thread of the server's pool taken, a tool call that needs one is refused
// with the busy answer (the client stays connected), a local call is still answered, and
// calls pass again once the pool has room.
TEST(WsToolCalls, FullPoolRefusesWithBusyAnswer) {
  Latch latch;  // outlives the server and the tasks that wait on it
  Harness harness(std::make_shared<FakeExecutor>());
  Server& server = harness.server();
  // A message type whose handler takes a thread of the pool and keeps it.
  server.Handle("status", [&latch](Server& s, const ClientPtr&, const Json&) {
    EXPECT_TRUE(s.Go([&latch](const ContextPtr&) { latch.Wait(); }));
  });
  ASSERT_TRUE(server.Start().ok());

  WsClient filler(server.Port());
  for (size_t i = 0; i < Server::kMaxTasks; ++i) filler.SendText(R"({"type":"status"})");
  latch.WaitForWaiting(Server::kMaxTasks);

  WsClient busy(server.Port());
  busy.SendText(ToolCall("set_tempo"));
  EXPECT_EQ(Answer(busy), Json::parse(R"({"type":"tool_result","tool":"set_tempo","result":{"status":"error",
      "message":"The engine is busy: too many tasks running. Try again."}})"));
  busy.SendText(R"({"type":"ping"})");
  EXPECT_EQ(Answer(busy), Json::parse(R"({"type":"pong"})"));

  WsClient local(server.Port());
  local.SendText(ToolCall("local"));
  EXPECT_EQ(
      Answer(local),
      Json::parse(R"({"type":"tool_result","tool":"local","result":{"status":"ok","content":"local {\"a\":1}"}})"));

  latch.Open();
  // The pool's threads come free as their tasks return; a fresh client each time keeps the
  // per-client rate limit out of the way.
  Json later;
  for (int attempt = 0; attempt < 200; ++attempt) {
    WsClient client(server.Port());
    client.SendText(ToolCall("set_tempo"));
    later = Answer(client);
    if (later["result"]["status"] == "ok") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(later, Json::parse(R"({"type":"tool_result","tool":"set_tempo",
      "result":{"status":"ok","content":"set_tempo {\"a\":1}"}})"));
  EXPECT_TRUE(server.Stop().ok());
}

// Every request that needs a thread of a full pool still gets the answer that ends it:
// the interface waits for that answer and would otherwise wait for ever.
TEST(WsToolCalls, FullPoolEndsEveryChatAndStep) {
  Latch latch;
  Harness harness(std::make_shared<FakeExecutor>());
  Server& server = harness.server();
  server.Handle("status", [&latch](Server& s, const ClientPtr&, const Json&) {
    EXPECT_TRUE(s.Go([&latch](const ContextPtr&) { latch.Wait(); }));
  });
  ASSERT_TRUE(server.Start().ok());
  WsClient filler(server.Port());
  for (size_t i = 0; i < Server::kMaxTasks; ++i) filler.SendText(R"({"type":"status"})");
  latch.WaitForWaiting(Server::kMaxTasks);

  const std::string busy = Server::kBusyText;
  struct Case {
    const char* request;
    std::vector<Json> answers;  // in order; the "type" of each must match, and the keys given
  };
  const Case cases[] = {
      {R"({"type":"chat","content":"hi","conversation_id":"c1"})",
       {{{"type", "error"}, {"message", busy}, {"retryable", true}},
        {{"type", "chat_end"}, {"conversation_id", "c1"}}}},
      {R"({"type":"chat","content":"hi"})",
       {{{"type", "error"}, {"message", busy}, {"retryable", true}},
        {{"type", "chat_end"}, {"conversation_id", "default"}}}},
      {R"({"type":"lesson_start","lesson_id":"tiny"})",
       {{{"type", "lesson_started"}},
        {{"type", "lesson_chat"}},
        {{"type", "lesson_recipe_error"},
         {"lesson_id", "tiny"},
         {"step_number", 1},
         {"message", busy},
         {"can_retry", true}}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.request);
    WsClient client(server.Port());  // fresh rate-limit clocks
    client.SendText(tc.request);
    for (const auto& want : tc.answers) {
      Json got = Answer(client);
      if (want["type"] == "lesson_started" || want["type"] == "lesson_chat") {
        EXPECT_EQ(got["type"], want["type"]);
      } else if (std::string_view(tc.request).find(R"("chat")") != std::string_view::npos) {
        EXPECT_EQ(Unstamped(got), want);
      } else {
        EXPECT_EQ(got, want);
      }
    }
    client.SendText(R"({"type":"ping"})");
    EXPECT_EQ(Answer(client), Json::parse(R"({"type":"pong"})"));
  }
  latch.Open();
  EXPECT_TRUE(server.Stop().ok());
}

// Answers every round at once with one finished text reply.
class InstantReply : public providers::Provider {
 public:
  std::string ModelID() const override { return "instant"; }
  std::string Name() const override { return "instant"; }
  std::string ShortName() const override { return "instant"; }
  Result<std::shared_ptr<providers::EventChannel>> StreamChat(const ContextPtr&, const std::vector<providers::Message>&,
                                                              const std::vector<providers::ToolSchema>&,
                                                              const std::string&) override {
    auto events = std::make_shared<providers::EventChannel>(4);
    providers::StreamEvent text, end;
    text.type = "text_delta";
    text.text = "Done.";
    end.type = "message_end";
    end.stop_reason = "end_turn";
    events->TrySend(text);
    events->TrySend(end);
    events->Close();
    return events;
  }
};

// A stop that lands after the reply has streamed but before the turn has said its end
// holds that end back with the rest of the turn; the page still gets one, marked stopped,
// and only one.
TEST(WsChatTurn, StoppedAsItFinishesStillEndsOnce) {
  Harness harness(std::make_shared<FakeExecutor>());
  Server& server = harness.server();
  server.chat()->SetProvider(std::make_shared<InstantReply>());
  chat::LessonHooks hooks;
  hooks.auto_complete = [&server](const ContextPtr& ctx, const chat::SendFunc&, const std::string&, bool) {
    // What the stop handler does, at the last moment of the turn.
    if (auto cancel = server.CancelChat()) (*cancel)();
    EXPECT_TRUE(ctx->Done());
  };
  server.chat()->SetLessonHooks(hooks);
  ASSERT_TRUE(server.Start().ok());

  WsClient client(server.Port());
  client.SendText(R"({"type":"chat","content":"hi"})");
  std::vector<Json> frames;
  for (Json f = Answer(client); !f.is_null(); f = Answer(client)) {
    frames.push_back(f);
    if (f["type"] == "chat_end") break;
  }
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(Unstamped(frames.back()), Json({{"type", "chat_end"}, {"conversation_id", "default"}, {"stopped", true}}));
  // Nothing more of the turn follows: the next answer is the ping's.
  client.SendText(R"({"type":"ping"})");
  EXPECT_EQ(Answer(client), Json::parse(R"({"type":"pong"})"));
  EXPECT_TRUE(server.Stop().ok());
}

// A server is refused, naming the part, when a part it cannot do without is missing.
TEST(WsServerParts, EachRequiredPartIsChecked) {
  velarion::testing::TempDir dir;
  auto store = state::Store::NewStore(dir.path() + "/state.db");
  ASSERT_TRUE(store.ok());
  auto complete = [&store] {
    ServerParts parts;
    parts.chat = std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>());
    parts.session = std::make_shared<FakeExecutor>();
    parts.edu = std::make_shared<education::Engine>(std::make_shared<education::testing::MemoryStore>());
    parts.adapter_factory = [](const std::string&, const std::string&, int64_t) -> Result<MadeAdapter> {
      return Error("none");
    };
    parts.sessions = std::make_shared<sessions::SessionManager>(store->get(), parts.chat);
    return parts;
  };
  const std::vector<std::pair<std::function<void(ServerParts&)>, std::string>> cases = {
      {[](ServerParts& p) { p.chat = nullptr; }, "build WebSocket server: no chat handler"},
      {[](ServerParts& p) { p.session = nullptr; }, "build WebSocket server: no session"},
      {[](ServerParts& p) { p.edu = nullptr; }, "build WebSocket server: no education engine"},
      {[](ServerParts& p) { p.adapter_factory = nullptr; }, "build WebSocket server: no adapter factory"},
      {[](ServerParts& p) { p.sessions = nullptr; }, "build WebSocket server: no session manager"},
  };
  for (const auto& [drop, text] : cases) {
    ServerParts parts = complete();
    drop(parts);
    auto made = Server::Create(std::move(parts));
    ASSERT_FALSE(made.ok()) << text;
    EXPECT_EQ(made.error().text(), text);
  }
  // The knowledge index and the clock may be left out.
  EXPECT_TRUE(Server::Create(complete()).ok());
}

// The name of the active DAW has one keeper, the session: the server and the chat read it.
TEST(WsServerParts, DawNameIsTheSessions) {
  class NamedExecutor : public FakeExecutor {
   public:
    std::string ActiveDAW() const override {
      std::lock_guard lock(mu);
      return name;
    }
    mutable std::mutex mu;
    std::string name = "Strudel";
  };
  auto executor = std::make_shared<NamedExecutor>();
  Harness harness(executor);
  EXPECT_EQ(harness.server().GetDawName(), "Strudel");
  EXPECT_EQ(harness.server().chat()->daw_name(), "Strudel");
  {
    std::lock_guard lock(executor->mu);
    executor->name = "REAPER";
  }
  EXPECT_EQ(harness.server().GetDawName(), "REAPER");
  EXPECT_EQ(harness.server().chat()->daw_name(), "REAPER");
  ASSERT_TRUE(harness.server().Start().ok());
  WsClient client(harness.server().Port());
  client.SendText(R"({"type":"status"})");
  Json status = Answer(client);
  EXPECT_EQ(status["daw"], "REAPER");
  EXPECT_EQ(status["daw_version"], "");
}

// Each per-client limit turns a message away until its whole gap has passed on the
// server's clock, and then admits it; the clock here moves only when the test moves it.
TEST(WsRateLimits, EachLimitHoldsForItsWholeGap) {
  auto now_ms = std::make_shared<std::atomic<int64_t>>(0);
  Harness harness(std::make_shared<FakeExecutor>(),
                  [now_ms] { return SteadyTime() + std::chrono::milliseconds(now_ms->load()); });
  Server& server = harness.server();
  ASSERT_TRUE(server.Start().ok());
  struct Case {
    std::string name;
    std::string request;
    Json admitted;  // the answer of an admitted request
    Json refused;
    std::chrono::milliseconds gap;
  };
  const Case cases[] = {
      {"tool call", ToolCall("local"),
       Json::parse(R"({"type":"tool_result","tool":"local","result":{"status":"ok","content":"local {\"a\":1}"}})"),
       Json::parse(R"({"type":"error","message":"Too many tool calls. Please wait."})"), Server::kToolCallGap},
      {"chat", R"({"type":"chat","content":"hi"})", Json::parse(R"({"type":"error","retryable":false,
           "message":"no AI provider configured. Sign in for cloud AI, or install Ollama for local AI"})"),
       Json::parse(R"({"type":"error","message":"Too many requests. Please wait a moment."})"), Server::kChatGap},
      {"report", R"({"type":"debug_report","description":" "})",
       Json::parse(R"({"type":"debug_report_result","status":"error","message":"Description is required"})"),
       Json::parse(R"({"type":"debug_report_result","status":"error",
           "message":"Please wait before submitting another report."})"),
       Server::kReportInterval},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WsClient client(server.Port());
    // A chat's answer is its turn's: stamped with the turn.
    auto admitted = [&] {
      Json got = Answer(client);
      return tc.name == "chat" ? Unstamped(got) : got;
    };
    client.SendText(tc.request);
    EXPECT_EQ(admitted(), tc.admitted);
    client.SendText(tc.request);
    EXPECT_EQ(Answer(client), tc.refused);
    *now_ms += tc.gap.count() - 1;
    client.SendText(tc.request);
    EXPECT_EQ(Answer(client), tc.refused);
    *now_ms += 1;
    client.SendText(tc.request);
    EXPECT_EQ(admitted(), tc.admitted);
    // A turned-away request does not restart the wait: the gap counts from the last one
    // admitted.
    client.SendText(tc.request);
    EXPECT_EQ(Answer(client), tc.refused);
  }
  EXPECT_TRUE(server.Stop().ok());
}

}  // namespace
}  // namespace velarion::ws
