#include "adapters/flstudio/plugin_link.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::adapters::flstudio {
namespace {

using std::chrono::milliseconds;
using velarion::testing::FakeLinePeer;

using Action = FakeLinePeer::Action;

Action Reply(std::string line) {
  Action a;
  a.replies.push_back(std::move(line));
  return a;
}
Action CloseWithoutReply() {
  Action a;
  a.close = true;
  return a;
}
Action Silence() { return Action{}; }

std::string IdOf(const std::string& line) { return Json::parse(line).value("id", ""); }
Action OkFor(const std::string& line) { return Reply(R"({"id":")" + IdOf(line) + R"(","status":"ok","result":{}})"); }

// Collects log lines so tests can see what the link only logs.
struct LogCapture {
  std::mutex mu;
  std::string text;
  std::shared_ptr<log::Logger> logger =
      std::make_shared<log::Logger>(log::Level::kDebug, [this](std::string_view line) {
        std::lock_guard lock(mu);
        text += std::string(line) + "\n";
      });
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    return text.find(needle) != std::string::npos;
  }
};

PluginLinkOptions Fast() {
  PluginLinkOptions o;
  o.retry_pause = milliseconds(10);
  return o;
}

TEST(PluginLink, RequestLines) {
  FakeLinePeer peer(OkFor);
  PluginLink link("127.0.0.1", peer.port(), Fast());
  auto ctx = Context::Background();
  ASSERT_TRUE(link.SendCommand(ctx, "get_bridge_status", nullptr).ok());
  ASSERT_TRUE(link.SendCommand(ctx, "write_notes", {{"channel", 1}, {"notes", Json::array()}, {"pattern", 2}}).ok());
  EXPECT_EQ(peer.Lines(), (std::vector<std::string>{
                              R"({"id":"00000001","type":"get_bridge_status"})",
                              R"({"id":"00000002","params":{"channel":1,"notes":[],"pattern":2},"type":"write_notes"})",
                          }));
  EXPECT_TRUE(link.IsConnected());
}

TEST(PluginLink, ReplyForms) {
  struct Row {
    std::string reply;  // "ID" stands for the request's id
    std::string want;   // the result as JSON, or the logged plug-in error
    bool ok;
  };
  const std::vector<Row> rows = {
      {R"({"id":"ID","status":"ok","result":{"notes_written":3}})", R"({"notes_written":3})", true},
      {R"({"id":"ID","status":"ok","result":3})", R"({"result":3})", true},
      {"3", R"(the reply carries no id, so it is not the reply to request "ID")", false},
      {R"({"status":"ok","result":{"notes_written":1}})",
       R"(the reply carries no id, so it is not the reply to request "ID")", false},
      {R"({"id":"unknown","status":"ok"})", R"(reply id "unknown" does not match request id "ID")", false},
      {R"({"id":"ID","status":"ok","result":[1,2]})", R"({"result":[1,2]})", true},
      {R"({"id":"ID","status":"ok","result":null})", R"({"result":null})", true},
      {R"({"id":"ID","status":"ok","tempo":120})", R"({"id":"ID","status":"ok","tempo":120})", true},
      {R"({"id":"ID","status":"error","error":"","result":{"error":"busy"}})", "FL Studio plugin error: busy", false},
      {R"({"id":"ID","status":"error","error":"Unknown command type: edit_sample"})",
       "FL Studio plugin error: Unknown command type: edit_sample", false},
      {R"({"id":"ID","status":"error"})", "FL Studio plugin error: unknown error", false},
      {"not json", "invalid JSON response: ", false},
      // The plug-in always says how it went: a reply without a status says nothing.
      {R"({"id":"ID","result":{"notes_written":3}})", R"(FL Studio plugin answered "edit_sample" without a status)",
       false},
      {R"({"id":"ID","status":1})", R"(FL Studio plugin answered "edit_sample" without a status)", false},
      {R"({"id":"ffffffff","status":"ok"})", R"(reply id "ffffffff" does not match request id "ID")", false},
  };
  for (const auto& row : rows) {
    FakeLinePeer peer([&](const std::string& line) {
      std::string r = row.reply;
      for (size_t at; (at = r.find("\"ID\"")) != std::string::npos;) r.replace(at, 4, "\"" + IdOf(line) + "\"");
      return Reply(r);
    });
    LogCapture logs;
    PluginLink link("127.0.0.1", peer.port(), Fast(), logs.logger);
    auto got = link.SendCommand(Context::Background(), "edit_sample", nullptr);
    ASSERT_EQ(got.ok(), row.ok) << row.reply;
    if (row.ok) {
      std::string want = row.want;
      if (auto at = want.find("\"ID\""); at != std::string::npos) want.replace(at, 4, "\"00000001\"");
      EXPECT_EQ(WriteJson(*got), want) << row.reply;
    } else {
      // The caller learns which command failed; the plug-in's words go to the log. A reply
      // that belongs to another request leaves the outcome unknown, and says so.
      if (row.want.find("request") != std::string::npos) {
        std::string cause = row.want;
        if (auto at = cause.find("\"ID\""); at != std::string::npos) cause.replace(at, 4, "\"00000001\"");
        EXPECT_EQ(got.error().text(),
                  "outcome of \"edit_sample\" unknown: " + cause + "; the FL Studio plugin link was reset");
      } else if (row.want.starts_with("FL Studio plugin error")) {
        EXPECT_EQ(got.error().text(), "command \"edit_sample\" failed after 1 attempts");
      } else {
        // Sent, and nothing telling came back: the plug-in may have done it.
        EXPECT_TRUE(got.error().text().starts_with("outcome of \"edit_sample\" unknown: " + row.want))
            << got.error().text();
        EXPECT_TRUE(got.error().text().ends_with("; check the DAW before repeating it")) << got.error().text();
      }
      std::string want = row.want;
      if (auto at = want.find("\"ID\""); at != std::string::npos) want.replace(at, 4, "\"00000001\"");
      EXPECT_TRUE(logs.Has(want)) << row.reply << "\n" << logs.text;
    }
  }
}

// A second copy of a command goes out only when it cannot apply anything twice: reads
// and absolute sets after a failure in transit. Nothing the plug-in answered is resent,
// and note writes never are.
TEST(PluginLink, RetryNeverAppliesTwice) {
  struct Row {
    const char* command;
    const char* fault;  // what the plug-in does with the first request
    size_t lines;       // requests it receives
    bool ok;
  };
  const Row rows[] = {
      {"get_project_info", "close", 2, true},   {"get_project_info", "silence", 2, true},
      {"get_project_info", "garbage", 2, true}, {"set_dirty", "close", 2, true},
      {"get_project_info", "error", 1, false},  {"ping", "error", 1, false},
      {"write_notes", "close", 1, false},       {"write_notes", "silence", 1, false},
      {"add_notes", "close", 1, false},         {"edit_sample", "close", 1, false},
      {"render_project", "garbage", 1, false},
  };
  for (const auto& row : rows) {
    std::atomic<int> seen{0};
    FakeLinePeer peer([&](const std::string& line) {
      if (seen++ > 0) return OkFor(line);
      std::string f = row.fault;
      if (f == "close") return CloseWithoutReply();
      if (f == "silence") return Silence();
      if (f == "garbage") return Reply("{\"id\":");
      return Reply(R"({"id":")" + IdOf(line) + R"(","status":"error","error":"nope"})");
    });
    PluginLink link("127.0.0.1", peer.port(), Fast());
    auto got = link.SendCommand(Context::Background(), row.command, {{"a", 1}}, milliseconds(200));
    EXPECT_EQ(got.ok(), row.ok) << row.command << " " << row.fault;
    // A refusal says what became of the command; a change sent without a telling reply
    // may have been carried out.
    if (!row.ok && std::string_view(row.fault) == "error") {
      EXPECT_EQ(got.error().text(), std::string("command \"") + row.command + "\" failed after 1 attempts");
    } else if (!row.ok) {
      EXPECT_TRUE(got.error().text().starts_with(std::string("outcome of \"") + row.command + "\" unknown: "))
          << got.error().text();
    }
    EXPECT_EQ(peer.Lines().size(), row.lines) << row.command << " " << row.fault;
  }
}

TEST(PluginLink, StreamClosedWhileIdleIsReplacedBeforeSending) {
  FakeLinePeer peer(OkFor);
  PluginLink link("127.0.0.1", peer.port(), Fast());
  auto ctx = Context::Background();
  ASSERT_TRUE(link.SendCommand(ctx, "ping", nullptr).ok());
  peer.Drop();  // shuts the stream down before it returns
  // Even a note write goes through: it had not left when the dead stream was noticed.
  auto got = link.SendCommand(ctx, "write_notes", {{"notes", Json::array()}});
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(peer.connections(), 2);
  ASSERT_EQ(peer.Lines().size(), 2u);
  EXPECT_EQ(IdOf(peer.Lines()[1]), "00000002");  // ids keep counting across streams
}

TEST(PluginLink, ConnectFailuresAndDeadlines) {
  int closed = velarion::testing::FreePort();
  PluginLink link("127.0.0.1", closed, Fast());
  auto got = link.SendCommand(Context::Background(), "ping", nullptr);
  ASSERT_FALSE(got.ok());
  std::string prefix =
      "not connected to FL Studio plugin: connect to FL Studio plugin at 127.0.0.1:" + std::to_string(closed) +
      ": dial tcp 127.0.0.1:" + std::to_string(closed) + ": connect: ";
  EXPECT_EQ(got.error().text().rfind(prefix, 0), 0u) << got.error().text();
  EXPECT_EQ(link.Connect(Context::Background()).text().rfind("connect to FL Studio plugin at ", 0), 0u);

  // The caller's deadline bounds a reply wait far shorter than the command's own.
  FakeLinePeer silent([](const std::string&) { return Silence(); });
  PluginLink slow("127.0.0.1", silent.port(), Fast());
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(150));
  auto waited = slow.SendCommand(ctx, "render_project", nullptr);
  cancel();
  EXPECT_GE(Clock::now() - start, milliseconds(150));
  EXPECT_FALSE(waited.ok());
  EXPECT_EQ(silent.Lines().size(), 1u);
}

TEST(PluginLink, OverlongReplyLineFailsTheAttempt) {
  FakeLinePeer peer([](const std::string&) { return Reply(std::string(200, 'x')); });
  LogCapture logs;
  PluginLinkOptions o = Fast();
  o.max_line = 64;
  PluginLink link("127.0.0.1", peer.port(), o, logs.logger);
  auto got = link.SendCommand(Context::Background(), "write_notes", nullptr);
  EXPECT_FALSE(got.ok());
  EXPECT_TRUE(logs.Has("read: line longer than 64 bytes")) << logs.text;
}

TEST(PluginLink, ReachesIPv6Loopback) {
  FakeLinePeer peer(OkFor, "::1");
  PluginLink link("::1", peer.port(), Fast());
  auto got = link.SendCommand(Context::Background(), "ping", nullptr);
  EXPECT_TRUE(got.ok()) << got.error().text();
}

}  // namespace
}  // namespace velarion::adapters::flstudio
