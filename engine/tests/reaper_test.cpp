// The engine driving REAPER as a user starts it: `-daw reaper -daw-port P`, with a fake of
// the REAPER extension on 127.0.0.1:P speaking its JSON lines.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/fake_line_peer.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::unique_ptr<ChildProcess> StartEngine(const TempDir& home, int ws_port, int daw_port) {
  auto engine =
      std::make_unique<ChildProcess>(VELARION_GO_BINARY,
                                     std::vector<std::string>{"-daw", "reaper", "-daw-port", std::to_string(daw_port),
                                                              "-port", std::to_string(ws_port)},
                                     std::map<std::string, std::string>{{"HOME", home.path()}});
  EXPECT_TRUE(engine->WaitForStderr("Velarion server ready", 20s)) << engine->Stderr();
  return engine;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// TCP sockets of this machine whose far end is `port` and that the peer has closed while
// the local side still holds them open (CLOSE_WAIT): a leaked link socket.
int HalfClosedSocketsTo(int port) {
  int found = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string slot, local, remote, state;
      in >> slot >> local >> remote >> state;
      size_t colon = remote.rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoi(remote.substr(colon + 1), nullptr, 16) == port && state == "08") ++found;
    }
  }
  return found;
}

json SessionState(WsClient& client) {
  client.SendJson({{"type", "get_session_state"}});
  auto reply = client.ReadType("session_state", 20s);
  EXPECT_TRUE(reply);
  return reply.value_or(json());
}

TEST(ReaperEngine, WithoutTheExtensionRetriesThreeTimesAndReportsDisconnected) {
  TempDir home;
  int daw_port = FreePort();
  int ws_port = FreePort();
  auto engine = StartEngine(home, ws_port, daw_port);
  std::string err = engine->Stderr();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(Count(err, "msg=\"REAPER connect attempt failed\" component=reaper.tcp attempt=" +
                             std::to_string(attempt) + " max=3 err=\"dial tcp 127.0.0.1:" + std::to_string(daw_port)),
              1u)
        << err;
  }
  EXPECT_EQ(Count(err, "level=WARN msg=\"DAW not connected (will retry on first tool call)\" daw=REAPER"), 1u) << err;
  EXPECT_NE(err.find("failed to connect to REAPER at 127.0.0.1:" + std::to_string(daw_port) + " after 3 attempts"),
            std::string::npos)
      << err;
  EXPECT_LT(err.find("attempt=3"), err.find("DAW not connected"));

  WsClient client(ws_port);
  client.SendJson({{"type", "get_session_state"}});
  EXPECT_EQ(client.Read(20s).value_or(""), R"({"connected":false,"type":"session_state"})");
}

TEST(ReaperEngine, ReportsTheSessionAsReaperDescribesIt) {
  FakeLinePeer fake([](const std::string& line) {
    FakeLinePeer::Action a;
    if (line == R"({"type":"get_session_info"})") {
      a.replies = {R"({"status":"ok","tempo":98.5,"daw_version":"7.15/linux-x86_64","track_count":6,)"
                   R"("cursor_position":30,"is_playing":true,"is_recording":false,"loop_enabled":true})"};
    } else {
      a.replies = {R"({"status":"error","message":"unexpected"})"};
    }
    return a;
  });
  TempDir home;
  int ws_port = FreePort();
  auto engine = StartEngine(home, ws_port, fake.port());
  std::string err = engine->Stderr();
  EXPECT_EQ(
      Count(err, "msg=\"connected to REAPER\" component=reaper.tcp addr=127.0.0.1:" + std::to_string(fake.port())), 1u)
      << err;
  EXPECT_EQ(Count(err, "msg=\"Connected to DAW\" daw=REAPER"), 1u) << err;

  WsClient client(ws_port);
  client.SendJson({{"type", "get_session_state"}});
  EXPECT_EQ(client.Read(20s).value_or(""),
            R"({"connected":true,"daw_name":"REAPER","daw_version":"7.15/linux-x86_64","is_playing":true,)"
            R"("is_recording":false,"loop_enabled":true,"song_time":49.25,"tempo":98.5,)"
            R"("track_count":6,"type":"session_state"})");
  for (const std::string& line : fake.Lines()) EXPECT_EQ(line, R"({"type":"get_session_info"})");
}

// The extension dies mid-request: the engine closes its end at once (no half-open socket
// left behind), reports the session as disconnected, and the next tool call reconnects.
TEST(ReaperEngine, ReconnectsOnTheNextToolCallAfterTheExtensionClosed) {
  std::atomic<int> requests{0};
  FakeLinePeer fake([&](const std::string&) {
    FakeLinePeer::Action a;
    if (++requests == 2) {
      a.close = true;  // the first request after start-up's own: no reply, socket closed
    } else {
      a.replies = {R"({"status":"ok","tempo":120,"daw_version":"7.0","track_count":2})"};
    }
    return a;
  });
  TempDir home;
  int ws_port = FreePort();
  auto engine = StartEngine(home, ws_port, fake.port());
  ASSERT_EQ(fake.connections(), 1);

  WsClient client(ws_port);
  EXPECT_EQ(SessionState(client), json({{"connected", false}, {"type", "session_state"}}));
  EXPECT_TRUE(engine->WaitForStderr("REAPER connection failed, marking disconnected", 5s)) << engine->Stderr();
  EXPECT_EQ(HalfClosedSocketsTo(fake.port()), 0) << "the engine kept the dead socket open";

  client.SendJson({{"type", "tool_call"}, {"tool", "get_session_info"}, {"arguments", json::object()}});
  ASSERT_TRUE(client.ReadType("tool_result", 20s)) << engine->Stderr();
  EXPECT_EQ(fake.connections(), 2) << engine->Stderr();
  // The log line is read from the engine's standard error on a thread of its own, so it may
  // trail the reply.
  EXPECT_TRUE(engine->WaitForStderrCount("msg=\"connected to REAPER\"", 2, 5s)) << engine->Stderr();
  EXPECT_EQ(HalfClosedSocketsTo(fake.port()), 0);

  json state = SessionState(client);
  EXPECT_EQ(state.value("connected", false), true) << state;
  EXPECT_EQ(state.value("track_count", -1), 2) << state;
  EXPECT_EQ(state.value("daw_version", ""), "7.0") << state;
}

// The extension answers a command and, 0.2 s later, sends one more line (a duplicate of
// that answer). Every later command must still get its own reply, and a refusal must stay
// a refusal rather than borrow the success that was meant for the command before it.
TEST(ReaperEngine, ALateExtraLineDoesNotShiftLaterReplies) {
  FakeLinePeer fake([](const std::string& line) {
    FakeLinePeer::Action a;
    json request = json::parse(line, nullptr, false);
    std::string type = request.is_object() ? request.value("type", "") : "";
    json params = request.is_object() ? request.value("params", json::object()) : json::object();
    if (type == "delete_track") {
      a.replies = {R"({"status":"error","message":"boom"})"};
    } else if (type == "get_track_info" && params.contains("tag")) {
      a.replies = {json({{"status", "ok"}, {"tag", params["tag"]}}).dump()};
    } else if (type == "get_track_info") {
      // The delete reads its track first.
      a.replies = {R"({"status":"ok","index":1,"name":"T2"})"};
    } else if (type == "get_tracks") {
      a.replies = {R"({"status":"ok","tracks":[{"index":0,"name":"T1"},{"index":1,"name":"T2"}]})"};
    } else {
      a.replies = {R"({"status":"ok","tempo":120,"daw_version":"7.0","track_count":2})"};
    }
    return a;
  });
  // The first tagged command's answer comes again, 0.2 s later.
  fake.SetLateLine(
      [](const std::string& line) {
        return line.find(R"("tag":0)") != std::string::npos ? std::string(R"({"status":"ok","tag":0})") : "";
      },
      200ms);
  TempDir home;
  int ws_port = FreePort();
  auto engine = StartEngine(home, ws_port, fake.port());
  // A client per call: one client's tool calls are rate-limited.
  auto raw = [&](int tag) {
    WsClient client(ws_port);
    client.SendJson({{"type", "tool_call"},
                     {"tool", "raw_command"},
                     {"arguments", {{"command", "get_track_info"}, {"params", {{"tag", tag}}}}}});
    auto reply = client.ReadType("tool_result", 20s);
    EXPECT_TRUE(reply) << engine->Stderr();
    return reply.value_or(json());
  };
  json first = raw(0);
  EXPECT_EQ(first["result"]["status"], "ok") << first;
  ASSERT_TRUE(fake.WaitForLateLines(1)) << "the fake never sent its late line";

  for (int tag = 1; tag <= 10; ++tag) {
    json got = raw(tag);
    json content = json::parse(got["result"].value("content", ""), nullptr, false);
    EXPECT_EQ(content.value("tag", -1), tag) << got;
  }
  WsClient client(ws_port);
  client.SendJson({{"type", "tool_call"}, {"tool", "delete_track"}, {"arguments", {{"index", 1}, {"confirm", true}}}});
  auto refused = client.ReadType("tool_result", 20s);
  ASSERT_TRUE(refused) << engine->Stderr();
  EXPECT_EQ((*refused)["result"]["status"], "error") << *refused;
  EXPECT_EQ((*refused)["result"].value("content", "").find("deleted"), std::string::npos) << *refused;
  EXPECT_NE((*refused)["result"].value("content", "").find("boom"), std::string::npos) << *refused;
  EXPECT_EQ(Count(engine->Stderr(), "msg=\"discarding unsolicited line from REAPER\""), 1u) << engine->Stderr();
}

// An MCP host calling back to back (no pause between calls) against an extension that
// answers after 5, 20 or 50 ms, sends one success line nobody asked for while the fifth
// request is out, and refuses every delete. A reply taken for the wrong request would
// report a refused delete as done; no command may go out twice either.
TEST(ReaperEngine, BackToBackMcpCallsKeepEveryReplyWithItsRequest) {
  const std::string plan = "TTTTLTLDTTLTTTLDTTTLTTLDTTL";
  for (int latency : {5, 20, 50}) {
    SCOPED_TRACE("latency " + std::to_string(latency) + " ms");
    auto received = std::make_shared<std::atomic<int>>(0);
    FakeLinePeer fake([received, latency](const std::string& line) {
      FakeLinePeer::Action a;
      a.delay = std::chrono::milliseconds(latency);
      json request = json::parse(line, nullptr, false);
      std::string type = request.is_object() ? request.value("type", "") : "";
      std::string reply = R"({"status":"ok"})";
      if (type == "get_tracks") {
        reply = R"({"status":"ok","tracks":[{"index":0,"name":"T1"},{"index":1,"name":"T2"}]})";
      } else if (type == "delete_track") {
        reply = R"({"status":"error","message":"refused"})";
      } else if (type == "get_session_info") {
        reply = R"({"status":"ok","tempo":120,"daw_version":"7.0","track_count":2})";
      }
      a.replies.push_back(reply);
      return a;
    });
    // Half way through the wait for the fifth reply (sent right after the fourth one is
    // read): read as that reply, it would shift
    // every later one.
    fake.SetLateLine(
        [received](const std::string&) { return ++*received == 4 ? std::string(R"({"status":"ok"})") : ""; },
        std::chrono::milliseconds(std::max(1, latency / 2)));
    TempDir home;
    ChildProcess engine(
        VELARION_GO_BINARY,
        {"-mcp", "-daw", "reaper", "-daw-port", std::to_string(fake.port()), "-db", home.path() + "/state.db"},
        {{"HOME", home.path()}});
    auto send = [&](const json& m) { engine.WriteStdin(m.dump() + "\n"); };
    auto answer = [&](int id) {
      while (auto line = engine.ReadStdoutLine(20s)) {
        json j = json::parse(*line, nullptr, false);
        if (j.is_object() && j.contains("id") && j["id"] == id) return j;
      }
      ADD_FAILURE() << "no answer to " << id << "; stderr:\n" << engine.Stderr();
      return json();
    };
    send({{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "test-host"}, {"version", "1"}}}}}});
    ASSERT_TRUE(answer(0).contains("result"));
    send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    for (int call = 1; call <= static_cast<int>(plan.size()); ++call) {
      json params;
      switch (plan[call - 1]) {
        case 'T':
          params = {{"name", "set_tempo"}, {"arguments", {{"bpm", 100 + call}}}};
          break;
        case 'L':
          params = {{"name", "get_tracks"}, {"arguments", json::object()}};
          break;
        default:
          params = {{"name", "delete_track"}, {"arguments", {{"index", 1}, {"confirm", true}}}};
      }
      send({{"jsonrpc", "2.0"}, {"id", call}, {"method", "tools/call"}, {"params", params}});
      json got = answer(call);
      std::string text = got["result"]["content"].is_array() && !got["result"]["content"].empty()
                             ? got["result"]["content"][0].value("text", "")
                             : "";
      if (plan[call - 1] == 'D') {
        EXPECT_TRUE(got["result"].value("isError", false)) << "call " << call << ": " << got;
        EXPECT_EQ(text.find("deleted"), std::string::npos) << "call " << call << ": " << text;
      }
      if (plan[call - 1] == 'L' && !got["result"].value("isError", false)) {
        EXPECT_NE(text.find("T2"), std::string::npos) << "call " << call << ": " << text;
      }
    }
    std::map<std::string, int> sent;
    for (const auto& line : fake.Lines()) ++sent[line];
    int deletes = 0;
    for (const auto& [line, times] : sent) {
      if (line.find("delete_track") != std::string::npos) deletes += times;
      if (line.find("set_tempo") != std::string::npos) {
        EXPECT_EQ(times, 1) << line;
      }
    }
    EXPECT_LE(deletes, 3);
    engine.CloseStdin();
    engine.Wait();
  }
}

}  // namespace
}  // namespace velarion::testing
