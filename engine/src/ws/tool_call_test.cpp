// Direct tool calls on the server: where they run, and the answer when no thread is free;
// chat turns and lesson steps that find no thread still get their end.
#include <gtest/gtest.h>

#include <thread>

#include "chat/chat_handler.h"
#include "chat/conversation_store.h"
#include "common/testing/latch.h"
#include "education/engine.h"
#include "education/loader.h"
#include "education/test_store.h"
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

Json Answer(WsClient& client) { return Json::parse(client.Read(std::chrono::seconds(10)).value_or("null")); }

std::string ToolCall(const std::string& tool) {
  return WriteJson({{"type", "tool_call"}, {"tool", tool}, {"arguments", {{"a", 1}}}});
}

// With every thread of the server's pool taken, a tool call that needs one is refused
// with the busy answer (the client stays connected), a local call is still answered, and
// calls pass again once the pool has room.
TEST(WsToolCalls, FullPoolRefusesWithBusyAnswer) {
  Latch latch;  // outlives the server and the tasks that wait on it
  Server server("127.0.0.1", FreePort());
  server.SetSession(std::make_shared<FakeExecutor>());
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
  Server server("127.0.0.1", FreePort());
  server.SetSession(std::make_shared<FakeExecutor>());
  server.SetChatHandler(std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>()));
  auto edu = std::make_shared<education::Engine>(std::make_shared<education::testing::MemoryStore>());
  ASSERT_TRUE(education::LoadLessonsIntoEngine(
                  *edu, education::Resources{{"lessons/tiny.yaml", "id: tiny\ntitle: Tiny\nsteps: [{name: a}]\n"}})
                  .ok());
  server.SetEducationEngine(edu);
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
      if (want["type"] == "lesson_started") {
        EXPECT_EQ(got["type"], "lesson_started");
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

}  // namespace
}  // namespace velarion::ws
