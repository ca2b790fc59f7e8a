// Direct tool calls from the interface over the WebSocket, through to the tool-call log in
// the engine's database.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

// Rows of a query, each row's columns joined by "|".
std::vector<std::string> Query(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  // Opened read-only, so a query can neither create the database nor change what the running
  // engine has written.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << db_path;
    // SQLite can hand out a handle even when opening fails, so it is closed here too; closing a
    // null handle does nothing.
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    // Stops at the first result other than a row, be it the end or an error, and keeps the rows
    // collected so far.
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* text = sqlite3_column_text(st, i);
        // A NULL column reads as the text NULL, which keeps it apart from an empty one: the values
        // a, NULL and an empty string give "a|NULL|".
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(row);
    }
  }
  // After a failed prepare st is still null, which finalize accepts.
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

// The call log is written behind the replies: a running engine's rows are waited for (up to
// 10 s) until they read as expected, then returned as they are for the comparison.
std::vector<std::string> QueryWritten(const std::string& db_path, const std::string& sql,
                                      const std::vector<std::string>& want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto rows = Query(db_path, sql);
    // The query runs at least once. Past the deadline the last rows are returned as well, so the
    // caller's comparison prints what was there instead of a bare time-out.
    if (rows == want || std::chrono::steady_clock::now() > deadline) return rows;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// GoogleTest builds a new fixture for each test, so each one has its own engine, port and
// database, and row ids and the rate limit start afresh.
class ToolPath : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    db_ = dir_.path() + "/state.db";
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_), "-db", db_},
        std::map<std::string, std::string>{{"HOME", dir_.path()}});
    // The ready line has to be seen before a client is made, because the WsClient constructor
    // throws when nothing listens on the port yet.
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
  }

  // One call on a fresh client, so that the per-client rate limit never interferes.
  std::string CallOnce(const std::string& frame) {
    // The client lives for this call only. A missing reply becomes a text that matches no expected
    // reply, so the comparison fails and shows it.
    WsClient client(port_);
    client.SendText(frame);
    return client.Read(std::chrono::seconds(10)).value_or("<no answer>");
  }

  // engine_ is declared last and so destroyed first, before the directory that holds its database
  // and home.
  TempDir dir_;
  std::string db_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(ToolPath, DirectCallsAnswerAndAreLogged) {
  struct Case {
    std::string frame;
    std::string reply;
  };
  // The order matters, as the log is compared by id below. Absent and null arguments give the same
  // missing-parameter answer, while an empty view counts as present and is refused with another
  // message. Arguments that are no object, or a tool name that is no string, are refused as a
  // malformed payload.
  const std::vector<Case> cases = {
      {R"({"type":"tool_call","tool":"ensure_view","arguments":{"view":"session"}})",
       R"({"result":{"content":"View set to \"session\"","status":"ok"},"tool":"ensure_view","type":"tool_result"})"},
      {R"({"type":"tool_call","tool":"xyz","arguments":{}})",
       R"({"result":{"message":"unknown tool: xyz","status":"error"},"tool":"xyz","type":"tool_result"})"},
      {R"({"type":"tool_call","tool":"load_drum_kit","arguments":{"track_index":0}})",
       R"x({"result":{"content":"Tool \"load_drum_kit\" requires capability \"can_load_devices\" which is not available on the connected DAW.","status":"error"},"tool":"load_drum_kit","type":"tool_result"})x"},
      {R"({"type":"tool_call","tool":"ensure_view"})",
       R"x({"result":{"content":"Tool \"ensure_view\" missing required parameters: view","status":"error"},"tool":"ensure_view","type":"tool_result"})x"},
      {R"({"type":"tool_call","tool":"ensure_view","arguments":null})",
       R"x({"result":{"content":"Tool \"ensure_view\" missing required parameters: view","status":"error"},"tool":"ensure_view","type":"tool_result"})x"},
      {R"({"type":"tool_call","tool":"ensure_view","arguments":{"view":""}})",
       R"({"result":{"content":"view parameter is required","status":"error"},"tool":"ensure_view","type":"tool_result"})"},
      {R"({"type":"tool_call","tool":"ensure_view","arguments":5})",
       R"({"message":"Invalid tool call payload","type":"error"})"},
      {R"({"type":"tool_call","tool":"ensure_view","arguments":[1]})",
       R"({"message":"Invalid tool call payload","type":"error"})"},
      {R"({"type":"tool_call","tool":5,"arguments":{}})", R"({"message":"Invalid tool call payload","type":"error"})"},
  };
  // EXPECT rather than ASSERT lets the remaining frames run after a mismatch, so the log still
  // gets its rows.
  for (const auto& c : cases) EXPECT_EQ(CallOnce(c.frame), c.reply) << c.frame;

  // Refused payloads never reach the session, so they leave no row; direct calls carry
  // no execution mode.
  const std::vector<std::string> logged = {"ensure_view|ok|ai",    "xyz|error|ai",         "load_drum_kit|error|ai",
                                           "ensure_view|error|ai", "ensure_view|error|ai", "ensure_view|error|ai"};
  // Nine frames leave six rows: the last three are the malformed payloads.
  EXPECT_EQ(QueryWritten(db_, "select tool_name, result_status, execution_mode from tool_calls order by id", logged),
            logged);
  // No waiting is needed here, since the query above has already waited for these rows.
  EXPECT_EQ(Query(db_, "select args_json from tool_calls order by id limit 1"),
            std::vector<std::string>{R"({"view":"session"})"});
}

// Both calls go out before either reply is read, so the second arrives well within the gap. The
// test then moves the engine's clock instead of sleeping.
TEST_F(ToolPath, SecondCallWithinHalfASecondIsTurnedAway) {
  WsClient client(port_);
  client.SendText(R"({"type":"tool_call","tool":"ensure_view","arguments":{"view":"mixer"}})");
  client.SendText(R"({"type":"tool_call","tool":"ensure_view","arguments":{"view":"browser"}})");
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(client.Read(std::chrono::seconds(10)).value_or(""));
  // The two replies may arrive in either order. Sorted, the refusal comes first, because "message"
  // sorts before "result".
  std::sort(replies.begin(), replies.end());
  EXPECT_EQ(
      replies,
      (std::vector<std::string>{
          R"({"message":"Too many tool calls. Please wait.","type":"error"})",
          R"({"result":{"content":"View set to \"mixer\"","status":"ok"},"tool":"ensure_view","type":"tool_result"})",
      }));
  // After the gap on the engine's clock, calls from the same client pass again.
  ASSERT_TRUE(AdvanceEngineClock(client, std::chrono::milliseconds(550)));
  client.SendText(R"({"type":"tool_call","tool":"ensure_view","arguments":{"view":"timeline"}})");
  EXPECT_EQ(
      client.Read(std::chrono::seconds(10)).value_or(""),
      R"({"result":{"content":"View set to \"timeline\"","status":"ok"},"tool":"ensure_view","type":"tool_result"})");
  // Three calls leave two rows: the one turned away with "browser" is not logged.
  const std::vector<std::string> logged = {R"({"view":"mixer"})", R"({"view":"timeline"})"};
  EXPECT_EQ(QueryWritten(db_, "select args_json from tool_calls order by id", logged), logged);
}

}  // namespace
}  // namespace velarion::testing
