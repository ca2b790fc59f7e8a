#include "sessions/session_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/child_process.h"

namespace velarion::sessions {
namespace {

using providers::ContentBlock;
using providers::Message;
using state::SessionMessage;

std::shared_ptr<ContentBlock> B(ContentBlock b) { return std::make_shared<ContentBlock>(std::move(b)); }

SessionMessage Row(int64_t seq, std::string role, std::string content, std::string tool = "", std::string id = "") {
  SessionMessage m;
  m.seq = seq;
  m.role = std::move(role);
  m.content = std::move(content);
  m.tool_name = std::move(tool);
  m.tool_use_id = std::move(id);
  m.timestamp = "2026-12-03T10:00:00Z";
  return m;
}

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = state::Store::NewStore(dir_.path() + "/state.db");
    ASSERT_TRUE(store.ok());
    store_ = std::move(*store);
    chat_ = std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>());
    manager_ = std::make_unique<SessionManager>(store_.get(), chat_);
  }
  void Say(const std::string& role, const std::string& text) {
    chat_->conversations()->AddMessage(kSessionConversation, role, {B(ContentBlock::Text(text))});
  }

  testing::TempDir dir_;
  std::unique_ptr<state::Store> store_;
  std::shared_ptr<chat::ChatHandler> chat_;
  std::unique_ptr<SessionManager> manager_;
};

TEST(SessionForms, ConversationToStoredRows) {
  std::vector<Message> conv = {
      {"user", {B(ContentBlock::Text("hi"))}},
      {"assistant",
       {B(ContentBlock::Text("")), B(ContentBlock::Text("sure")),
        B(ContentBlock::ToolUse("tu1", "get_tracks", Json::object()))}},
      {"user", {B(ContentBlock::ToolResult("tu1", R"({"ok":true})", true))}},
  };
  auto rows = SessionManager::ToStored(conv, "T");
  ASSERT_EQ(rows.size(), 4u);  // the empty text block takes no seq
  EXPECT_EQ(rows[1].seq, 2);
  EXPECT_EQ(rows[1].role, "assistant");
  EXPECT_EQ(rows[2].role, "tool_use");
  EXPECT_EQ(rows[2].content, "{}");
  EXPECT_EQ(rows[2].tool_use_id, "tu1");
  EXPECT_EQ(rows[3].role, "tool_result");
  EXPECT_EQ(rows[3].tool_name, "get_tracks");
  EXPECT_EQ(rows[3].tool_status, "error");
  EXPECT_EQ(rows[3].tool_use_id, "tu1");
  EXPECT_EQ(rows[3].timestamp, "T");
}

TEST(SessionForms, RestoresPairsResultsWithTheirCalls) {
  // Rows of older files carry no ids: this sequence restores to three messages.
  auto conv = SessionManager::ToConversation({Row(1, "user", "hi"), Row(2, "assistant", "ok"),
                                              Row(3, "tool_use", "{}", "get_tracks"),
                                              Row(4, "tool_result", "{}", "get_tracks")});
  ASSERT_EQ(conv.size(), 3u);
  EXPECT_EQ(conv[1].content.size(), 2u);
  EXPECT_EQ(conv[1].content[1]->tool_id, "restore_3");
  EXPECT_EQ(conv[2].content[0]->tool_use_id, "restore_3");

  // Two calls in one round, results without names: paired in order, not both to one call.
  auto two = SessionManager::ToConversation({Row(1, "user", "go"), Row(2, "tool_use", "{}", "a"),
                                             Row(3, "tool_use", "{}", "b"), Row(4, "tool_result", "1"),
                                             Row(5, "tool_result", "2")});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[2].content[0]->tool_use_id, two[1].content[0]->tool_id);
  EXPECT_EQ(two[2].content[1]->tool_use_id, two[1].content[1]->tool_id);

  // Stored ids win.
  auto ids = SessionManager::ToConversation(
      {Row(1, "tool_use", "{}", "a", "toolu_9"), Row(2, "tool_result", "x", "a", "toolu_9")});
  EXPECT_EQ(ids[0].content[0]->tool_id, "toolu_9");
  EXPECT_EQ(ids[1].content[0]->tool_use_id, "toolu_9");
}

TEST(SessionForms, InterfaceForm) {
  auto list = SessionManager::ToInterface({Row(1, "user", "hi"), Row(2, "tool_use", "{}", "get_tracks"),
                                           Row(3, "tool_result", R"({"ok":true})", "get_tracks"),
                                           Row(4, "tool_result", "plain"), Row(5, "tool_result", "null"),
                                           Row(6, "assistant", "x")});
  EXPECT_EQ(list[0]["id"], "restored_1");
  EXPECT_EQ(list[0]["timestamp"], 1796292000000LL);
  EXPECT_FALSE(list[0].contains("toolUseId"));
  EXPECT_EQ(list[1]["toolUseId"], "restore_2");
  EXPECT_EQ(list[2]["toolResult"], Json({{"ok", true}}));
  EXPECT_EQ(list[2]["content"], "");
  EXPECT_EQ(list[3]["content"], "plain");
  EXPECT_FALSE(list[3].contains("toolResult"));
  EXPECT_TRUE(list[4]["toolResult"].is_null());
  EXPECT_EQ(list[4]["content"], "");
}

TEST(SessionForms, DefaultNameUsesEmDashAndShortDate) {
  std::string name = SessionManager::DefaultName();
  EXPECT_EQ(name.rfind("Session \xE2\x80\x94 ", 0), 0u) << name;
  EXPECT_EQ(NewUUID().size(), 36u);
  EXPECT_EQ(NewUUID()[14], '4');
}

TEST_F(ManagerFixture, ExplicitSaveOfEmptyConversationStoresNothing) {
  auto saved = manager_->SaveSession("Mine");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->name, "Mine");
  EXPECT_EQ(saved->id, manager_->ActiveSessionID());
  EXPECT_TRUE(store_->ListSessions()->empty());
  EXPECT_EQ(*store_->Get(kActiveSessionKey), saved->id);
}

TEST_F(ManagerFixture, SaveRestoreAndSkipRule) {
  Say("user", "hello");
  Say("assistant", "Sure");
  auto saved = manager_->SaveSession("");
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->name, SessionManager::DefaultName());
  auto list = store_->ListSessions();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].message_count, 2);
  EXPECT_EQ((*list)[0].preview, "Sure");
  EXPECT_EQ(SessionManager::SessionToMeta((*list)[0]).size(), 9u);

  // A reconnect after an unsaved turn keeps that turn.
  Say("user", "more");
  manager_->MarkDirty();
  auto restored = manager_->RestoreActiveSession();
  ASSERT_TRUE(restored.ok() && *restored);
  EXPECT_EQ((*restored)->messages.size(), 3u);

  // Clearing most of the conversation is not saved over the stored one.
  for (int i = 0; i < 3; ++i) Say("user", "pad");
  manager_->MarkDirty();
  manager_->AutoSave();
  ASSERT_EQ((*store_->LoadSession(saved->id))->messages.size(), 6u);
  chat_->conversations()->Clear(kSessionConversation);
  Say("user", "x");
  manager_->MarkDirty();
  manager_->AutoSave();
  EXPECT_EQ((*store_->LoadSession(saved->id))->messages.size(), 6u);
  EXPECT_TRUE(manager_->Dirty());
}

// Each new connection restores the active session. It used to reload the stored rows over
// the live conversation, dropping whatever a turn had added since the last save.
TEST_F(ManagerFixture, RestoreNeverShortensTheLiveConversation) {
  Say("user", "one");
  Say("assistant", "reply one");
  ASSERT_TRUE(manager_->SaveSession("").ok());
  // A turn's reply lands after a save cleared the mark.
  Say("user", "two");
  Say("assistant", "reply two");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(manager_->RestoreActiveSession().ok());
  auto live = chat_->conversations()->GetAllMessages(kSessionConversation);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[3].content[0]->text, "reply two");
  manager_->MarkDirty();
  manager_->AutoSave();
  EXPECT_EQ((*store_->LoadSession(manager_->ActiveSessionID()))->messages.size(), 4u);

  // An empty conversation (a fresh start) is still filled from the store.
  auto fresh_chat = std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>());
  SessionManager fresh(store_.get(), fresh_chat);
  auto restored = fresh.RestoreActiveSession();
  ASSERT_TRUE(restored.ok() && *restored);
  EXPECT_EQ(fresh_chat->conversations()->GetAllMessages(kSessionConversation).size(), 4u);
}

// A new connection's restore used to drop the id of an active session with no row yet (New
// Chat, a first turn still running), and every later save then skipped the chat.
TEST_F(ManagerFixture, ASessionNotSavedYetStaysActiveAndIsSaved) {
  auto id = manager_->NewSession();
  ASSERT_TRUE(id.ok());
  manager_->MarkDirty();  // a first turn has begun; its message is not in yet
  auto restored = manager_->RestoreActiveSession();
  ASSERT_TRUE(restored.ok());
  EXPECT_FALSE(*restored);
  EXPECT_EQ(manager_->ActiveSessionID(), *id);
  Say("user", "first");
  Say("assistant", "answer");
  manager_->MarkDirty();
  manager_->FinishAutoSave();
  auto stored = store_->LoadSession(*id);
  ASSERT_TRUE(stored.ok() && *stored);
  EXPECT_EQ((**stored).messages.size(), 2u);
}

// New Chat used to clear the conversation under the session: the next exchange (2 rows)
// was judged against the old session's 12 and never saved.
TEST_F(ManagerFixture, AClearedConversationIsANewSessionWhoseFirstExchangeIsSaved) {
  for (int i = 0; i < 6; ++i) {
    Say("user", "q" + std::to_string(i));
    Say("assistant", "a" + std::to_string(i));
  }
  auto old = manager_->SaveSession("Old");
  ASSERT_TRUE(old.ok());
  auto fresh = manager_->ClearConversation();
  ASSERT_TRUE(fresh.ok() && *fresh);
  EXPECT_NE(**fresh, old->id);
  EXPECT_EQ(manager_->ActiveSessionID(), **fresh);
  EXPECT_TRUE(chat_->conversations()->GetAllMessages(kSessionConversation).empty());
  // Clearing an empty chat changes nothing.
  auto again = manager_->ClearConversation();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(manager_->ActiveSessionID(), **fresh);

  Say("user", "new question");
  Say("assistant", "new answer");
  manager_->MarkDirty();
  manager_->AutoSave();
  auto stored = store_->LoadSession(**fresh);
  ASSERT_TRUE(stored.ok() && *stored);
  ASSERT_EQ((*stored)->messages.size(), 2u);
  EXPECT_EQ((*stored)->messages[0].content, "new question");
  EXPECT_EQ((*stored)->messages[1].content, "new answer");
  EXPECT_FALSE(manager_->Dirty());
  EXPECT_EQ((*store_->LoadSession(old->id))->messages.size(), 12u);

  // A manager made at start holds the active session in its conversation at once.
  auto restarted_chat = std::make_shared<chat::ChatHandler>(std::make_shared<chat::ConversationStore>());
  SessionManager restarted(store_.get(), restarted_chat);
  EXPECT_EQ(restarted.ActiveSessionID(), **fresh);
  auto live = restarted_chat->conversations()->GetAllMessages(kSessionConversation);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].content[0]->text, "new answer");
}

// A turn's reply is added and marked while a reconnect's save is writing what it read
// before the reply: that save used to clear the mark, and the reply was never saved. A long
// conversation, rewritten whole, keeps each save busy long enough for the reply to land in it.
TEST_F(ManagerFixture, AMarkThatComesDuringASaveOutlivesIt) {
  manager_->EnsureSession();
  for (int i = 0; i < 1500; ++i) Say(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  int lost = 0;
  for (int i = 0; i < 20; ++i) {
    manager_->MarkDirty();
    std::thread saver([&] { (void)manager_->SaveSession(""); });
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    Say("assistant", "reply " + std::to_string(i));
    manager_->MarkDirty();
    saver.join();
    auto live = chat_->conversations()->GetAllMessages(kSessionConversation).size();
    auto stored = (*store_->LoadSession(manager_->ActiveSessionID()))->messages.size();
    if (!manager_->Dirty() && stored != live) ++lost;
  }
  EXPECT_EQ(lost, 0) << "a save cleared the mark of a message it did not write";
  manager_->AutoSave();
  EXPECT_EQ((*store_->LoadSession(manager_->ActiveSessionID()))->messages.size(),
            chat_->conversations()->GetAllMessages(kSessionConversation).size());
}

TEST_F(ManagerFixture, LongConversationsKeepEveryRow) {
  manager_->EnsureSession();
  for (int i = 0; i < 45; ++i) Say(i % 2 ? "assistant" : "user", "m" + std::to_string(i));
  manager_->MarkDirty();
  manager_->AutoSave();
  Say("user", "m45");
  manager_->MarkDirty();
  manager_->AutoSave();
  auto stored = store_->LoadSession(manager_->ActiveSessionID());
  ASSERT_TRUE(stored.ok() && *stored);
  ASSERT_EQ((*stored)->messages.size(), 46u);
  EXPECT_EQ((*stored)->messages[45].content, "m45");
}

TEST_F(ManagerFixture, LoadUnknownAndDeleteActive) {
  auto missing = manager_->LoadSession("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "session not found: nope");
  Say("user", "a");
  auto saved = manager_->SaveSession("S");
  ASSERT_TRUE(saved.ok());
  manager_->ClearActiveSession();
  EXPECT_EQ(manager_->ActiveSessionID(), "");
  EXPECT_EQ(*store_->Get(kActiveSessionKey), "");
  auto loaded = manager_->LoadSession(saved->id);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(manager_->ActiveSessionID(), saved->id);
}

TEST_F(ManagerFixture, AutoSaveTaskSavesAndStops) {
  manager_->EnsureSession();
  Say("user", "tick");
  manager_->MarkDirty();
  manager_->StartAutoSave(std::chrono::milliseconds(20));
  for (int i = 0; i < 200 && manager_->Dirty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  manager_->StopAutoSave();
  EXPECT_FALSE(manager_->Dirty());
  EXPECT_EQ(store_->ListSessions()->size(), 1u);
}

}  // namespace
}  // namespace velarion::sessions
