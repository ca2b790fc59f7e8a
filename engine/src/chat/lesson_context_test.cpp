// The lesson-context operations of the chat handler: each touches only the context it names,
// and a turn building its prompt never reads a context while a lesson task changes it (the
// thread sanitizer build runs this).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_handler.h"

namespace velarion::chat {
namespace {

// Keeps the system prompt of each round and ends it at once.
class PromptRecorder : public providers::Provider {
 public:
  std::string ModelID() const override { return "recorder"; }
  std::string Name() const override { return "recorder"; }
  std::string ShortName() const override { return "recorder"; }
  Result<std::shared_ptr<providers::EventChannel>> StreamChat(const ContextPtr&, const std::vector<providers::Message>&,
                                                              const std::vector<providers::ToolSchema>&,
                                                              const std::string& system) override {
    std::lock_guard lock(mu);
    last_system = system;
    return Error("recorded");
  }
  std::mutex mu;
  std::string last_system;
};

TEST(LessonContextAccess, EachOperationTouchesOnlyTheContextItNames) {
  ChatHandler chat(std::make_shared<ConversationStore>());
  int calls = 0;
  auto count = [&](LessonContext&) { ++calls; };
  EXPECT_FALSE(chat.WithInstalledLessonContext(count));
  chat.WithLessonContext(nullptr, count);
  EXPECT_EQ(calls, 0);

  auto installed = std::make_shared<LessonContext>();
  auto other = std::make_shared<LessonContext>();
  chat.SetLessonContext(installed);
  // A task that ran for another step never writes into the installed one, nor into its own.
  EXPECT_FALSE(chat.WithLessonContextIfInstalled(other, [](LessonContext& c) { c.batch_summary = "stale"; }));
  EXPECT_FALSE(chat.WithLessonContextIfInstalled(nullptr, count));
  EXPECT_TRUE(chat.WithLessonContextIfInstalled(installed, [](LessonContext& c) { c.batch_summary = "ran"; }));
  EXPECT_TRUE(chat.WithInstalledLessonContext([](LessonContext& c) { c.recipe_vars["track"] = 2; }));
  // A context not yet installed is filled in all the same.
  chat.WithLessonContext(other, [](LessonContext& c) { c.recipe_vars["kept"] = 1; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(installed->batch_summary, "ran");
  EXPECT_EQ(installed->recipe_vars, (std::map<std::string, Json>{{"track", 2}}));
  EXPECT_EQ(other->batch_summary, "");
  EXPECT_EQ(other->recipe_vars, (std::map<std::string, Json>{{"kept", 1}}));
}

TEST(LessonContextAccess, TurnsBuildTheirPromptWhileALessonTaskWritesTheSummary) {
  ChatHandler chat(std::make_shared<ConversationStore>());
  auto provider = std::make_shared<PromptRecorder>();
  auto context = std::make_shared<LessonContext>();
  context->lesson_title = "Beat";
  chat.SetLessonContext(context);
  const std::vector<providers::ToolSchema> no_tools;
  SendFunc quiet = [](const Json&) {};

  constexpr int kWrites = 200;
  std::atomic<bool> writing{true};
  std::thread task([&] {
    for (int i = 0; i < kWrites; ++i) {
      chat.WithInstalledLessonContext([&](LessonContext& c) { c.batch_summary = "summary " + std::to_string(i); });
    }
    writing = false;
  });
  int rounds = 0;
  while (writing || rounds == 0) {
    (void)chat.StreamResponseWithTools(Context::Background(), provider, {}, quiet, "default", &no_tools);
    ++rounds;
  }
  task.join();
  (void)chat.StreamResponseWithTools(Context::Background(), provider, {}, quiet, "default", &no_tools);
  std::lock_guard lock(provider->mu);
  EXPECT_NE(provider->last_system.find("summary " + std::to_string(kWrites - 1)), std::string::npos);
}

}  // namespace
}  // namespace velarion::chat
