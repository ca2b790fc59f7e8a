// Drives the built engine over its WebSocket, as the web interface does.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "support/child_process.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready")) << engine_->Stderr();
  }

  TempDir home_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(EngineFixture, LogsReadyLineWithAddressAndDaw) {
  EXPECT_NE(engine_->Stderr().find("ws=ws://127.0.0.1:" + std::to_string(port_) + " daw=Strudel tools="),
            std::string::npos)
      << engine_->Stderr();
}

TEST_F(EngineFixture, RouterAnswersOnAnyPath) {
  WsClient client(port_, "/any/path");
  struct Case {
    std::string frame;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {R"({"type":"ping"})", R"({"type":"pong"})"},
      {"hello", R"({"message":"Invalid JSON","type":"error"})"},
      {R"({"type":5})", R"({"message":"Invalid JSON","type":"error"})"},
      {"[1,2]", R"({"message":"Invalid JSON","type":"error"})"},
      {"{}", R"({"message":"Unknown message type: ","type":"error"})"},
      {R"({"type":"CHAT"})", R"({"message":"Unknown message type: CHAT","type":"error"})"},
      {R"({"type":"sound_check"})", R"({"daw":"Unknown","roles":{},"type":"sound_check"})"},
      {R"({"type":"get_course_lessons","course_id":"cooking"})",
       R"({"course_id":"cooking","lessons":[],"type":"course_lessons"})"},
      {R"({"type":"set_app_mode","mode":"teach"})", R"({"mode":"learn","type":"app_mode_set"})"},
      {R"({"type":"set_app_mode","mode":5})", R"({"message":"Invalid set_app_mode payload","type":"error"})"},
      {R"({"type":"new_conversation"})", R"({"message":"Conversation 'default' cleared","type":"status"})"},
      {R"({"type":"switch_daw"})", R"({"message":"Missing 'daw' field","type":"error"})"},
  };
  for (const auto& c : cases) {
    client.SendText(c.frame);
    auto reply = client.Read();
    ASSERT_TRUE(reply) << c.frame;
    EXPECT_EQ(*reply, c.reply) << c.frame;
  }
  client.SendBinary(R"({"type":"ping"})");
  EXPECT_EQ(client.Read().value_or(""), R"({"type":"pong"})");
}

TEST_F(EngineFixture, OriginCheck) {
  std::string handshake =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  std::string refused = RawExchange(port_, handshake + "Origin: http://evil.example\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 403", 0), 0u) << refused;
  std::string plain = RawExchange(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(plain.rfind("HTTP/1.1 400", 0), 0u) << plain;
  std::string accepted = RawExchange(port_, handshake + "\r\n", std::chrono::milliseconds(300));
  EXPECT_EQ(accepted.rfind("HTTP/1.1 101", 0), 0u) << accepted;
  WsClient allowed(port_, "/", "http://localhost:5173");
  allowed.SendText(R"({"type":"ping"})");
  EXPECT_EQ(allowed.Read().value_or(""), R"({"type":"pong"})");
}

// Each connection costs the engine a thread, so their number is capped; but connections
// that sit silent must never lock out the interface. At the cap a new client is served at
// once: the connection that has sent nothing since it opened (the oldest such) is closed to
// make room, then the one idle longest; a live user who has spoken is kept while there
// are silent ones. Every request is answered with an upgrade that is kept, never 101 and
// then the end of the stream.
TEST_F(EngineFixture, AtTheConnectionCapSilentConnectionsMakeRoom) {
  WsClient user(port_);
  user.SendText(R"({"type":"ping"})");
  ASSERT_EQ(user.Read().value_or(""), R"({"type":"pong"})");
  std::vector<std::unique_ptr<WsClient>> silent;
  for (int i = 0; i < 64; ++i) silent.push_back(std::make_unique<WsClient>(port_));
  // The 64th made room by closing the oldest silent one, which is told why. Its close comes
  // at once; the long wait is for a loaded machine under a sanitizer, where starting 64
  // reading threads can take seconds.
  EXPECT_FALSE(silent.front()->Read(std::chrono::seconds(30))) << "the oldest silent connection is still open";
  EXPECT_EQ(silent.front()->close_code(), 1013) << "closed without saying why";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    WsClient fresh(port_);
    fresh.SendText(R"({"type":"ping"})");
    EXPECT_EQ(fresh.Read().value_or(""), R"({"type":"pong"})");
    user.SendText(R"({"type":"ping"})");
    EXPECT_EQ(user.Read().value_or(""), R"({"type":"pong"})") << "the live user was closed";
  }
  // A crowd of clients, one after another, each served in turn; the user stays.
  for (int i = 0; i < 100; ++i) {
    WsClient next(port_);
    next.SendText(R"({"type":"ping"})");
    ASSERT_EQ(next.Read().value_or(""), R"({"type":"pong"})") << "client " << i;
  }
  user.SendText(R"({"type":"ping"})");
  EXPECT_EQ(user.Read().value_or(""), R"({"type":"pong"})") << "the live user was closed";
  // The oldest silent connections went first.
  EXPECT_FALSE(silent[1]->Read(std::chrono::seconds(30))) << "an old silent connection is still open";
}

// A client that reconnects in a loop (open, close, open again) beside users who stay. Each
// new connection used to run its restores before its first read, one after another, and
// until then counted as a live connection that had sent nothing: the closed ones piled up
// against the cap, and newcomers were refused or evicted with live users.
TEST_F(EngineFixture, AReconnectLoopLocksOutNoNewcomerAndClosesNoHeldClient) {
  for (int held_count : {5, 30}) {
    SCOPED_TRACE(std::to_string(held_count) + " held clients");
    std::vector<std::unique_ptr<WsClient>> held;
    for (int i = 0; i < held_count; ++i) {
      held.push_back(std::make_unique<WsClient>(port_));
      held.back()->SendText(R"({"type":"ping"})");
      ASSERT_TRUE(held.back()->ReadType("pong", std::chrono::seconds(20))) << "held client " << i;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> loops{0};
    std::thread looper([&] {
      while (!stop) {
        try {
          WsClient gone(port_);
        } catch (const std::exception&) {
        }
        ++loops;
      }
    });
    int answered = 0;
    const int newcomers = 45;
    for (int i = 0; i < newcomers; ++i) {
      try {
        WsClient fresh(port_);
        fresh.SendText(R"({"type":"ping"})");
        if (fresh.ReadType("pong", std::chrono::seconds(5))) ++answered;
      } catch (const std::exception& e) {
        ADD_FAILURE() << "newcomer " << i << " refused: " << e.what();
      }
    }
    stop = true;
    looper.join();
    EXPECT_EQ(answered, newcomers) << "beside " << loops << " reconnects";
    for (int i = 0; i < held_count; ++i) {
      held[i]->SendText(R"({"type":"ping"})");
      EXPECT_TRUE(held[i]->ReadType("pong", std::chrono::seconds(5))) << "held client " << i << " was closed";
    }
  }
}

// 64 connections at once fill the cap; the next client is still served, its first reply
// not queued behind the restores of the 64 before it.
TEST_F(EngineFixture, AfterABurstOfConnectionsTheNextClientIsServed) {
  std::vector<std::unique_ptr<WsClient>> burst;
  for (int i = 0; i < 64; ++i) burst.push_back(std::make_unique<WsClient>(port_));
  WsClient next(port_);
  next.SendText(R"({"type":"ping"})");
  next.SendJson({{"type", "list_sessions"}});
  std::vector<std::string> types;
  while (auto m = next.ReadJson(std::chrono::seconds(5))) {
    types.push_back((*m)["type"]);
    if (types.back() == "session_list") break;
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), "pong"), 1) << engine_->Stderr();
  EXPECT_EQ(std::count(types.begin(), types.end(), "session_list"), 1) << engine_->Stderr();
}

size_t LineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// User and system time the process has used so far.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  if (fields.size() < 13) return 0;
  return static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Out of descriptors, accepting fails at once for as long as connections wait; the engine
// used to retry in a tight loop, logging each failure.
TEST(EngineLimits, AcceptErrorsBackOffAndAreLoggedOnce) {
  TempDir home;
  int port = FreePort();
  ChildProcess engine("/bin/sh",
                      {"-c", "ulimit -n 40 && exec \"$0\" \"$@\"", VELARION_GO_BINARY, "-daw", "strudel", "-port",
                       std::to_string(port)},
                      {{"HOME", home.path()}});
  ASSERT_TRUE(engine.WaitForStderr("Velarion server ready")) << engine.Stderr();
  std::vector<int> sockets;
  for (int i = 0; i < 60; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    sockets.push_back(fd);
  }
  ASSERT_TRUE(engine.WaitForStderr("Too many open files")) << engine.Stderr();
  const size_t lines_before = LineCount(engine.Stderr());
  const double cpu_before = CpuSeconds(engine.pid());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string err = engine.Stderr();
  // A spinning accept loop takes a whole core and writes thousands of lines a second.
  EXPECT_LT(CpuSeconds(engine.pid()) - cpu_before, 0.5);
  EXPECT_LE(LineCount(err) - lines_before, 3u) << err.substr(0, 2000);
  size_t errors = 0;
  for (size_t at = err.find("WebSocket server error"); at != std::string::npos;
       at = err.find("WebSocket server error", at + 1)) {
    ++errors;
  }
  EXPECT_LE(errors, 2u) << err.substr(0, 2000);
  for (int fd : sockets) ::close(fd);
  // With the descriptors free again, a client is served.
  std::optional<std::string> pong;
  for (int i = 0; i < 50 && !pong; ++i) {
    try {
      WsClient client(port);
      client.SendText(R"({"type":"ping"})");
      pong = client.Read(std::chrono::milliseconds(500));
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // still refused while descriptors free up
    }
  }
  std::string log = engine.Stderr();
  EXPECT_EQ(pong.value_or(""), R"({"type":"pong"})") << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
}

// Many large messages at once are handled a few at a time within the memory budget:
// every client is answered and none is dropped.
TEST_F(EngineFixture, ConcurrentLargeFramesAreAllAnswered) {
  const std::string frame = R"({"type":"ping","pad":")" + std::string(5 * 1024 * 1024, 'x') + R"("})";
  std::vector<std::unique_ptr<WsClient>> clients;
  // Together more than the inbound budget.
  for (int i = 0; i < 8; ++i) clients.push_back(std::make_unique<WsClient>(port_));
  std::vector<std::thread> senders;
  for (auto& c : clients) senders.emplace_back([&c, &frame] { c->SendText(frame); });
  for (auto& t : senders) t.join();
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i]->Read(std::chrono::seconds(60)).value_or(""), R"({"type":"pong"})") << i;
  }
  WsClient after(port_);
  after.SendText(R"({"type":"ping"})");
  EXPECT_EQ(after.Read().value_or(""), R"({"type":"pong"})");
}

TEST_F(EngineFixture, SessionStateFromStrudelWithSortedKeys) {
  WsClient client(port_);
  client.SendText(R"({"type":"get_session_state"})");
  auto text = client.Read();
  ASSERT_TRUE(text);
  auto ordered = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << *text;
  auto state = json::parse(*text);
  EXPECT_EQ(state["type"], "session_state");
  EXPECT_EQ(state["connected"], true);
  EXPECT_EQ(state["daw_name"], "Strudel");
  EXPECT_EQ(state["tempo"], 120);
}

TEST_F(EngineFixture, SwitchDawToUnreachableReaperAndUnknownName) {
  WsClient sender(port_);
  WsClient other(port_);
  // Make sure both are registered before the switch broadcasts.
  other.SendText(R"({"type":"ping"})");
  ASSERT_TRUE(other.ReadType("pong"));

  sender.SendText(R"({"type":"switch_daw","daw":"xyz"})");
  EXPECT_EQ(
      sender.Read().value_or(""),
      R"x({"message":"Failed to create adapter: unknown DAW: \"xyz\" (supported: ableton, flstudio, reaper, strudel)","type":"error"})x");

  int closed_port = FreePort();
  sender.SendJson({{"type", "switch_daw"}, {"daw", "Reaper"}, {"port", closed_port}});
  auto hush_other = other.ReadType("strudel_hush", std::chrono::seconds(10));
  EXPECT_TRUE(hush_other);
  std::vector<json> seen;
  for (int i = 0; i < 5; ++i) {
    auto m = sender.ReadJson(std::chrono::seconds(10));
    if (!m) break;
    seen.push_back(*m);
    if ((*m)["type"] == "education_state") break;
  }
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0]["type"], "strudel_hush");
  auto switched = std::find_if(seen.begin(), seen.end(), [](const json& m) { return m["type"] == "daw_switched"; });
  ASSERT_NE(switched, seen.end());
  EXPECT_EQ((*switched)["daw"], "REAPER");
  EXPECT_EQ((*switched)["connected"], false);
  EXPECT_EQ(seen.back()["type"], "education_state");

  sender.SendText(R"({"type":"status"})");
  auto status = sender.ReadType("status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["daw"], "REAPER");
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_EQ((*status)["recent_tool_calls"], json::array());
}

TEST_F(EngineFixture, SwitchToTheActiveConnectedDawOnlyConfirmsIt) {
  WsClient sender(port_);
  WsClient other(port_);
  other.SendText(R"({"type":"ping"})");
  ASSERT_TRUE(other.ReadType("pong"));

  // Every page sends this on each connect; the playing DAW must not be reconnected.
  for (const char* name : {"strudel", "Strudel"}) {
    sender.SendJson({{"type", "switch_daw"}, {"daw", name}});
    std::vector<json> seen;
    for (int i = 0; i < 5; ++i) {
      auto m = sender.ReadJson(std::chrono::seconds(10));
      if (!m) break;
      seen.push_back(*m);
      if ((*m)["type"] == "education_state") break;
    }
    ASSERT_EQ(seen.size(), 2u) << json(seen);
    EXPECT_EQ(seen[0], json({{"type", "daw_switched"}, {"daw", "Strudel"}, {"connected", true}}));
    EXPECT_EQ(seen[1]["type"], "education_state");
  }
  other.SendText(R"({"type":"ping"})");
  for (;;) {
    auto m = other.ReadJson(std::chrono::seconds(10));
    ASSERT_TRUE(m);
    EXPECT_NE((*m)["type"], "strudel_hush");
    if ((*m)["type"] == "pong") break;
  }
}

TEST_F(EngineFixture, ToolCallRateLimitAndResult) {
  WsClient client(port_);
  client.SendText(R"({"type":"tool_call","tool":"no_such_tool","arguments":{}})");
  client.SendText(R"({"type":"tool_call","tool":"no_such_tool","arguments":{}})");
  std::vector<json> replies;
  for (int i = 0; i < 2; ++i) replies.push_back(client.ReadJson().value_or(json()));
  auto limited = std::count_if(replies.begin(), replies.end(), [](const json& m) {
    return m.value("message", "") == "Too many tool calls. Please wait.";
  });
  EXPECT_EQ(limited, 1);
  auto result = std::find_if(replies.begin(), replies.end(), [](const json& m) { return m["type"] == "tool_result"; });
  ASSERT_NE(result, replies.end());
  EXPECT_EQ((*result)["tool"], "no_such_tool");
  EXPECT_EQ((*result)["result"]["status"], "error");
}

TEST_F(EngineFixture, BadClientsDoNotStopOthers) {
  WsClient good(port_);
  {
    WsClient garbage(port_);
    garbage.SendBinary(std::string("\xff\xfe\x00garbage", 10));
    EXPECT_EQ(garbage.Read().value_or(""), R"({"message":"Invalid JSON","type":"error"})");
    // A text frame must be UTF-8: the connection fails with 1007, as the protocol asks.
    garbage.SendText(std::string("\xff\xfe", 2));
    EXPECT_FALSE(garbage.Read());
    EXPECT_EQ(garbage.close_code(), 1007);
  }
  {
    WsClient big(port_);
    // The engine refuses the frame from its header and may close before the whole frame
    // is written: a broken pipe here is that refusal seen early.
    try {
      big.SendText(std::string(9 * 1024 * 1024, 'x'));
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(big.Read(std::chrono::seconds(10)));
  }
  {
    // A frame header announcing 9 MiB is refused at once with close code 1009.
    std::string header("\x81\xff\x00\x00\x00\x00\x00\x90\x00\x00\x01\x02\x03\x04", 14);
    std::string answer = RawAfterHandshake(port_, header);
    EXPECT_EQ(answer.substr(0, 4), std::string("\x88\x02\x03\xf1", 4));
  }
  {
    // A frame header that promises more than arrives, then the connection drops.
    RawAfterHandshake(port_, "\x81\xfe\x10\x00\x01\x02\x03\x04partial", std::chrono::milliseconds(200));
  }
  {
    WsClient aborted(port_);
    aborted.Abort();
  }
  // A large but allowed message still passes.
  good.SendText(R"({"type":"ping","pad":")" + std::string(1024 * 1024, 'a') + "\"}");
  EXPECT_EQ(good.Read(std::chrono::seconds(30)).value_or(""), R"({"type":"pong"})");
}

TEST_F(EngineFixture, TerminateStopsInOrderAndPortInUseFails) {
  TempDir other_home;
  ChildProcess second(VELARION_GO_BINARY, {"-daw", "strudel", "-port", std::to_string(port_)},
                      {{"HOME", other_home.path()}});
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_NE(second.Stderr().find("WebSocket server error"), std::string::npos) << second.Stderr();

  WsClient client(port_);
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->Wait(), 0);
  std::string err = engine_->Stderr();
  auto down = err.find("msg=\"Shutting down\" signal=terminated");
  auto stopped = err.find("Velarion server stopped");
  EXPECT_NE(down, std::string::npos) << err;
  EXPECT_NE(stopped, std::string::npos) << err;
  EXPECT_LT(down, stopped);
}

TEST_F(EngineFixture, InterruptAlsoStops) {
  engine_->Signal(SIGINT);
  EXPECT_EQ(engine_->Wait(), 0);
  EXPECT_NE(engine_->Stderr().find("signal=interrupt"), std::string::npos);
}

}  // namespace
}  // namespace velarion::testing
