/*
 * Checks history shortening, the repair of unanswered tool uses and the message window of the
 * conversation store. Small builders wrap text, tool use and tool result blocks in shared
 * pointers, so conversations can be written as nested braces. Some tests depend on that sharing: a
 * rewrite is expected to show up in the store, while a repair must leave the stored list at its
 * old length. The window test runs the store alone and uses numbered texts to tell which messages
 * survived.
 */
#include "chat/history.h"

#include <gtest/gtest.h>

namespace velarion::chat {
namespace {

using providers::ContentBlock;
using providers::Message;

std::shared_ptr<ContentBlock> Text(const std::string& t) {
  return std::make_shared<ContentBlock>(ContentBlock::Text(t));
}
std::shared_ptr<ContentBlock> Use(const std::string& id) {
  return std::make_shared<ContentBlock>(ContentBlock::ToolUse(id, "get_tracks", Json::object()));
}
std::shared_ptr<ContentBlock> Res(const std::string& id, const std::string& content = "{}") {
  return std::make_shared<ContentBlock>(ContentBlock::ToolResult(id, content, false));
}

// Rebuilds the expected marker by hand instead of taking it from the code under test, so a change
// of wording there fails here.
std::string Marker(size_t n) {
  return R"({"status":"ok","message":"[truncated, was )" + std::to_string(n) + R"( bytes]"})";
}

TEST(TruncateHistory, ShortensOnlyEarlierLargeResults) {
  struct Case {
    size_t size;
    bool in_last;
    bool shortened;
  };
  // 2000 bytes is exactly the limit and stays; 2001 is the first size shortened. The text is all
  // x, not JSON, so no search listing can be made and the marker is expected.
  const std::vector<Case> cases = {
      {2000, false, false},
      {2001, false, true},
      {2001, true, false},
      {50000, false, true},
  };
  for (const auto& c : cases) {
    std::vector<Message> list = {{"user", {Text("hi")}}, {"user", {Res("a", std::string(c.size, 'x'))}}};
    // The extra message pushes the result out of last place, which is what makes it historical.
    if (!c.in_last) list.push_back({"assistant", {Text("ok")}});
    TruncateHistoricalToolResults(list);
    const auto& content = list[1].content[0]->content;
    if (c.shortened) {
      EXPECT_EQ(content, Marker(c.size)) << c.size;
    } else {
      EXPECT_EQ(content.size(), c.size);
    }
  }
}

TEST(TruncateHistory, SingleMessageUntouchedAndStoreSeesTheRewrite) {
  std::vector<Message> one = {{"user", {Res("a", std::string(5000, 'x'))}}};
  TruncateHistoricalToolResults(one);
  EXPECT_EQ(one[0].content[0]->content.size(), 5000u);

  ConversationStore store;
  store.AddMessage("c", "user", {Res("a", std::string(3000, 'y'))});
  store.AddMessage("c", "assistant", {Text("done")});
  auto view = store.GetMessages("c");
  TruncateHistoricalToolResults(view, &store);
  // The blocks are shared: the stored conversation keeps the shortened text.
  EXPECT_EQ(store.GetMessages("c")[0].content[0]->content, Marker(3000));
}

TEST(TruncateHistory, SearchResultsKeepNamesAndLocations) {
  Json items = Json::array();
  for (int i = 0; i < 40; ++i) {
    items.push_back({{"name", "Kit " + std::to_string(i)},
                     {"uri", "query:kit" + std::to_string(i)},
                     {"description", std::string(60, 'd')}});
  }
  std::string big = WriteJson({{"count", 40}, {"items", items}});
  // The descriptions alone come to 40 times 60, or 2400 bytes, which already passes the limit of
  // 2000.
  ASSERT_GT(big.size(), kToolResultLimit);
  std::string compact = CompactSearchResult(big);
  ASSERT_FALSE(compact.empty());
  auto parsed = ParseJson(compact);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ((*parsed)["count"], 40);
  EXPECT_EQ((*parsed)["truncated"], true);
  EXPECT_EQ((*parsed)["items"][3], Json({{"name", "Kit 3"}, {"uri", "query:kit3"}}));
  EXPECT_EQ(CompactSearchResult("not json"), "");
  EXPECT_EQ(CompactSearchResult(R"({"items":[]})"), "");
  EXPECT_EQ(CompactSearchResult(R"({"items":[1,2]})"), "");
}

// Gives id=content pairs in sorted order, so comparisons do not depend on the order of the blocks.
std::vector<std::string> ResultIds(const Message& m) {
  std::vector<std::string> ids;
  for (const auto& b : m.content) {
    if (b->type == "tool_result") ids.push_back(b->tool_use_id + "=" + b->content);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(RepairHistory, AnswersOrphanedToolUses) {
  const std::string interrupted = kInterruptedResult;
  ASSERT_EQ(interrupted.size(), 42u);

  // Two tool uses at the very end.
  auto a = RepairOrphanedToolUse({{"user", {Text("go")}}, {"assistant", {Use("A"), Use("B")}}});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].role, "user");
  EXPECT_EQ(ResultIds(a[2]), (std::vector<std::string>{"A=" + interrupted, "B=" + interrupted}));

  // Only A answered: B's interruption is appended after A's result.
  auto b = RepairOrphanedToolUse({{"assistant", {Use("A"), Use("B")}}, {"user", {Res("A", "ra")}}});
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b[1].content.size(), 2u);
  EXPECT_EQ(b[1].content[0]->content, "ra");
  EXPECT_EQ(b[1].content[1]->tool_use_id, "B");

  // Followed by another assistant message: a user message is inserted between.
  auto c = RepairOrphanedToolUse({{"assistant", {Use("A")}}, {"assistant", {Text("more")}}});
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[1].role, "user");
  EXPECT_EQ(c[2].content[0]->text, "more");

  // Empty ids are never answered; duplicates once.
  auto d = RepairOrphanedToolUse({{"assistant", {Use(""), Use("X"), Use("X")}}});
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[1].content.size(), 1u);

  // Fully answered conversations and empty lists come back as they are.
  auto e = RepairOrphanedToolUse({{"assistant", {Use("A")}}, {"user", {Res("A")}}});
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(e[1].content.size(), 1u);
  EXPECT_TRUE(RepairOrphanedToolUse({}).empty());
}

TEST(RepairHistory, LeavesTheStoredConversationAlone) {
  std::vector<Message> stored = {{"assistant", {Use("A"), Use("B")}}, {"user", {Res("A")}}};
  auto repaired = RepairOrphanedToolUse(stored);
  // The stored message keeps its one result; the interruption for B exists only in the returned
  // copy.
  EXPECT_EQ(stored[1].content.size(), 1u);
  EXPECT_EQ(repaired[1].content.size(), 2u);
}

TEST(ConversationWindow, FirstMessageThenNewest) {
  // Numbers the messages from 1, odd ones from the user; the message at results_at is a tool
  // result instead, and 0 turns that off because the count starts at 1.
  auto fill = [](ConversationStore& s, int n, int results_at) {
    for (int i = 1; i <= n; ++i) {
      if (i == results_at) {
        s.AddMessage("c", "user", {Res("x")});
      } else {
        s.AddMessage("c", i % 2 ? "user" : "assistant", {Text(std::to_string(i))});
      }
    }
  };
  {
    ConversationStore s;
    fill(s, 40, 0);
    EXPECT_EQ(s.GetMessages("c").size(), 40u);
  }
  {
    ConversationStore s;
    fill(s, 41, 0);
    auto w = s.GetMessages("c");
    // With 41 messages the window of 40 holds the first and the newest 39, so message 2 is the one
    // left out.
    ASSERT_EQ(w.size(), 40u);
    EXPECT_EQ(w[0].content[0]->text, "1");
    EXPECT_EQ(w[1].content[0]->text, "3");
  }
  {
    ConversationStore s;
    fill(s, 41, 3);
    auto w = s.GetMessages("c");
    // Message 3 is now a tool result that would directly follow message 1; the window is expected
    // to grow by one, so that message 2 stays before it.
    ASSERT_EQ(w.size(), 41u);
    EXPECT_EQ(w[1].content[0]->text, "2");
  }
  ConversationStore empty;
  EXPECT_TRUE(empty.GetMessages("nope").empty());
  EXPECT_EQ(empty.GetActiveLesson("nope"), "");
  empty.SetLesson("c", "first_beat");
  empty.Clear("c");
  // Clear is expected to leave the active lesson in place.
  EXPECT_EQ(empty.GetActiveLesson("c"), "first_beat");
}

}  // namespace
}  // namespace velarion::chat
