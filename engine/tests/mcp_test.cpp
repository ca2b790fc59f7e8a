// MCP mode as a host drives it: the real program over its standard input and output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

// Opens the database read-only, so a missing file is reported as a failure instead of being
// created empty. A row becomes one string with its columns joined by "|": the columns ensure_view,
// ok and ai give "ensure_view|ok|ai". When the open or the query fails, the failure is recorded
// and an empty list comes back, so the caller's own comparison fails as well.
std::vector<std::string> Rows(const std::string& db_path, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      while (sqlite3_step(st) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
          // SQLite returns a null pointer for an SQL NULL, and a std::string must not be built
          // from one. The bytes belong to the statement and are valid until the next step, so they
          // are copied into the row at once.
          const unsigned char* text = sqlite3_column_text(st, i);
          row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
        }
        out.push_back(row);
      }
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    }
    // Finalizing a null statement after a failed prepare does nothing. It has to come before the
    // close, because sqlite3_close refuses while a statement is still open.
    sqlite3_finalize(st);
  } else {
    ADD_FAILURE() << "cannot open " << db_path;
  }
  // SQLite usually hands back a handle even when the open fails, so the close runs on both paths.
  sqlite3_close(db);
  return out;
}

// Gives a test its own engine in MCP mode, with home directory and database in a temporary
// directory. Requests go in one line at a time through Send, and AnswerTo reads the replies.
class McpMode : public ::testing::Test {
 protected:
  void SetUp() override { Start(); }

  // May be called again once the previous engine has exited. It reuses the same database path and
  // does not clear it, so a test that counts rows has to delete the files first.
  void Start() {
    db_ = dir_.path() + "/state.db";
    engine_ = std::make_unique<ChildProcess>(VELARION_GO_BINARY,
                                             std::vector<std::string>{"-mcp", "-daw", "strudel", "-db", db_},
                                             std::map<std::string, std::string>{{"HOME", dir_.path()}});
  }

  // A compact dump escapes line breaks inside strings, so the newline added here is the one that
  // ends the message.
  void Send(const json& message) { engine_->WriteStdin(message.dump() + "\n"); }

  // The answer to request `id`; every line on standard output must be a JSON-RPC message.
  json AnswerTo(const json& id) {
    // Lines with another id, or with none, are read past and lost, so answers have to be collected
    // in the order in which they arrive.
    while (auto line = engine_->ReadStdoutLine()) {
      json j = json::parse(*line, nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << "not JSON on standard output: " << *line;
      if (j.is_discarded()) continue;
      EXPECT_EQ(j.value("jsonrpc", ""), "2.0") << *line;
      if (j.contains("id") && j["id"] == id) return j;
    }
    ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine_->Stderr();
    return nullptr;
  }

  // Performs the MCP handshake in its required order: the request, its answer, then the
  // notification, which has no id and gets no answer. It uses id 0, so tests number their requests
  // from 1.
  void Initialize() {
    Send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}}}});
    json init = AnswerTo(0);
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    EXPECT_EQ(init["result"]["serverInfo"], json::parse(R"({"name":"velarion","version":"2.0.0-alpha"})"));
    Send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  }

  json Call(int id, const std::string& tool, const json& arguments) {
    json params = {{"name", tool}};
    // A discarded JSON value leaves the "arguments" key out altogether, which differs from sending
    // an empty object.
    if (!arguments.is_discarded()) params["arguments"] = arguments;
    Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
    return AnswerTo(id);
  }

  TempDir dir_;
  std::string db_;
  // Declared after the directory, so it is destroyed first and the engine never outlives its home.
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(McpMode, SessionOverStdioEndsWhenInputCloses) {
  Initialize();
  Send({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  json tools = AnswerTo(1)["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& t : tools) {
    names.push_back(t["name"]);
    EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
  }
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_NE(std::find(names.begin(), names.end(), "ensure_view"), names.end());
  // Strudel cannot load devices: the drum-kit tool is not offered, and calling it is an
  // unknown tool to the host.
  EXPECT_EQ(std::find(names.begin(), names.end(), "load_drum_kit"), names.end());

  struct Case {
    std::string tool;
    json arguments;  // discarded: no "arguments" key
    std::string text_prefix;
    bool is_error;
  };
  // One good call and three bad ones. Leaving the arguments out still reaches the tool's check for
  // required parameters, while an array or a string is refused as malformed before that.
  const std::vector<Case> cases = {
      {"ensure_view", {{"view", "session"}}, "View set to \"session\"", false},
      {"ensure_view", json(json::value_t::discarded), "Tool \"ensure_view\" missing required parameters: view", true},
      {"ensure_view", json::array({1, 2}), "Invalid arguments: ", true},
      {"ensure_view", "session", "Invalid arguments: ", true},
  };
  // The cases take ids 10 to 13 and the unlisted tool 14, clear of the 1 and 99 used elsewhere in
  // this test.
  int id = 10;
  for (const auto& c : cases) {
    json answer = Call(id++, c.tool, c.arguments);
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    std::string text = answer["result"]["content"][0]["text"];
    EXPECT_EQ(text.rfind(c.text_prefix, 0), 0u) << text;
    EXPECT_EQ(answer["result"].value("isError", false), c.is_error) << text;
  }
  // An unlisted tool is answered with a JSON-RPC error (-32602, invalid params), not with a result
  // marked isError as in the cases above.
  json unlisted = Call(id++, "load_drum_kit", {{"track_index", 0}});
  EXPECT_EQ(unlisted["error"]["code"], -32602) << unlisted.dump();

  Send({{"jsonrpc", "2.0"}, {"id", 99}, {"method", "ping"}});
  EXPECT_EQ(AnswerTo(99)["result"], json::object());

  engine_->CloseStdin();
  EXPECT_EQ(engine_->Wait(), 0);
  EXPECT_FALSE(engine_->ReadStdoutLine(std::chrono::milliseconds(200))) << "nothing after the last answer";
  std::string err = engine_->Stderr();
  EXPECT_NE(err.find("MCP server: registered tools"), std::string::npos) << err;
  EXPECT_NE(err.find("Velarion MCP server stopped"), std::string::npos) << err;
  EXPECT_EQ(err.find("level=ERROR"), std::string::npos) << err;

  // Calls that reached the session are logged; the refused arguments never did.
  EXPECT_EQ(Rows(db_, "select tool_name, result_status, execution_mode from tool_calls order by id"),
            (std::vector<std::string>{"ensure_view|ok|ai", "ensure_view|error|ai"}));
}

TEST_F(McpMode, SignalsStopInOrder) {
  struct Case {
    int sig;
    std::string name;
  };
  const std::vector<Case> cases = {{SIGTERM, "terminated"}, {SIGINT, "interrupt"}};
  for (const auto& c : cases) {
    if (c.sig != cases.front().sig) Start();  // a fresh engine for each signal
    // The answered handshake shows that the engine is up and serving before the signal reaches it.
    Initialize();
    engine_->Signal(c.sig);
    EXPECT_EQ(engine_->Wait(), 0) << c.name;
    std::string err = engine_->Stderr();
    auto down = err.find("msg=\"Shutting down MCP server\" signal=" + c.name);
    auto stopped = err.find("Velarion MCP server stopped");
    EXPECT_NE(down, std::string::npos) << err;
    EXPECT_NE(stopped, std::string::npos) << err;
    // npos is the largest value, so a missing "stopped" line would pass this comparison; the two
    // checks above rule that out.
    EXPECT_LT(down, stopped) << err;
    EXPECT_EQ(err.find("MCP server error"), std::string::npos) << err;
  }
}

// Over MCP no Strudel page can attach: code is stored and nothing is said to play.
TEST_F(McpMode, StrudelStoresPatternsAndSaysNothingPlays) {
  Initialize();
  const std::string text_of_stored = "no Strudel page is attached in this mode, so nothing plays";
  json eval = Call(1, "eval_pattern", {{"code", R"(s("bd*4"))"}});
  std::string text = eval["result"]["content"][0]["text"];
  EXPECT_EQ(text, "Pattern stored, not playing: " + text_of_stored + "; the pattern is stored as \"main\"");
  // Storing without playing counts as success, whereas the play call below reports the same reason
  // as an error.
  EXPECT_FALSE(eval["result"].value("isError", false)) << text;

  json play = Call(2, "play", json::object());
  text = play["result"]["content"][0]["text"];
  EXPECT_EQ(text, "Failed to start playback: " + text_of_stored + "; the patterns are stored");
  EXPECT_TRUE(play["result"].value("isError", false)) << text;
  json state = Call(3, "get_transport_state", json::object());
  text = state["result"]["content"][0]["text"];
  EXPECT_NE(text.find("\"is_playing\": false"), std::string::npos) << text;
  json patterns = Call(4, "get_patterns", json::object());
  EXPECT_EQ(patterns["result"]["content"][0]["text"], "1 pattern(s) active") << patterns.dump();
}

// The call log is written behind the replies; every way the engine is told to stop still
// writes every row, in call order.
TEST_F(McpMode, OrderlyStopsKeepEveryLoggedCallInOrder) {
  struct Case {
    std::string name;
    int sig;  // 0: the host closes standard input
  };
  const std::vector<Case> cases = {{"end of input", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  constexpr int kCalls = 1000;
  for (const auto& c : cases) {
    if (c.name != cases.front().name) {
      // Rows left from the case before would double the count to 2000. SQLite's side files go too,
      // so that none lies beside a new database of the same name; the earlier engine has exited by
      // now.
      std::filesystem::remove(db_);
      std::filesystem::remove(db_ + "-wal");
      std::filesystem::remove(db_ + "-shm");
      Start();
    }
    Initialize();
    for (int i = 0; i < kCalls; ++i) {
      // The numbered views, "v0" to "v999", make a lost, repeated or swapped row show up in the
      // comparison below.
      json answer = Call(100 + i, "ensure_view", {{"view", "v" + std::to_string(i)}});
      ASSERT_TRUE(answer.contains("result")) << c.name << " " << answer.dump();
      ASSERT_FALSE(answer["result"].value("isError", false)) << c.name << " " << answer.dump();
    }
    if (c.sig != 0) {
      engine_->Signal(c.sig);
    } else {
      engine_->CloseStdin();
    }
    ASSERT_EQ(engine_->Wait(), 0) << c.name;
    auto rows = Rows(db_, "select args_json from tool_calls order by id");
    // Must be fatal, since the loop below indexes rows up to kCalls.
    ASSERT_EQ(rows.size(), static_cast<size_t>(kCalls)) << c.name;
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_EQ(rows[i], R"({"view":"v)" + std::to_string(i) + R"("})") << c.name;
    }
    EXPECT_EQ(engine_->Stderr().find("Failed to log tool call"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace velarion::testing
