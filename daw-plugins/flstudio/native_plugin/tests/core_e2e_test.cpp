// The built module in the test host, reached over TCP on 127.0.0.1:9885 as the
// engine reaches it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "bridge_client.h"
#include "bridge_paths.h"
#include "test_host.h"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::BridgeClient;
using testing::kBridgePort;

class BridgeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::wait_until_port_free(kBridgePort, 20s)) << "port 9885 stays busy";
    ASSERT_TRUE(host.create());
  }

  void connect_and_drive(BridgeClient& client) {
    host.start_driving();
    ASSERT_TRUE(client.connect());
  }

  static json reply(BridgeClient& client) {
    const auto line = client.read_line();
    if (!line) return json();
    return json::parse(*line);
  }

  test_host::TestHost host{VELARION_BRIDGE_LIBRARY_PATH};
};

// The test host calls through raw slot numbers and reads the host's fields at their
// offsets: a slot table laid out by the compiler's rules instead of the host's (a
// virtual destructor taking two slots, say) sends the idle call into the destructor.
//
// The host owns the fields after the tag and the info pointer (editor window handle,
// mono-render flag, reserved block): a host writing its reserved block must not reach
// the plug-in's own data, which once lay there.
TEST_F(BridgeE2E, SlotTableAndFieldsAreWhereTheHostLooks) {
  EXPECT_EQ(host.layout_problems(), "");
  EXPECT_EQ(host.slot_problems(), "");
  host.fill_reserved(0xA5);
  host.idle();          // slot 2, as the host calls it
  host.idle_slot_21();  // the C++ side's idle slot
  host.tick(3);
  // Still serving after idle and ticks: a destructor in slot 21 would have stopped it.
  BridgeClient client;
  connect_and_drive(client);
  ASSERT_TRUE(client.send_line(R"({"id":"s","type":"get_transport_cache"})"));
  EXPECT_EQ(reply(client)["status"], "ok");
  EXPECT_EQ(host.layout_problems(), "");
  host.stop_driving();
  host.destroy(true);  // slot 20: destroy and free
  ASSERT_TRUE(host.create(0x77));
  EXPECT_EQ(host.layout_problems(), "");
}

TEST_F(BridgeE2E, LoadsAsksHostInOrderAndListensOnlyOnBridgePort) {
  const auto calls = host.host().calls();
  ASSERT_GE(calls.size(), 3u);
  const std::intptr_t expected[3][3] = {{13, 0, 2}, {4, 0, 0}, {5, 0, 1}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].id, expected[i][0]);
    EXPECT_EQ(calls[i].index, expected[i][1]);
    EXPECT_EQ(calls[i].value, expected[i][2]);
  }
  const testing::ProcessSockets sockets = testing::inspect_process_sockets(kBridgePort);
  EXPECT_TRUE(sockets.listens_on_port);
  EXPECT_EQ(sockets.listening_tcp, 1);
  EXPECT_EQ(sockets.udp, 0);
}

TEST_F(BridgeE2E, RequestLayerErrors) {
  BridgeClient client;
  connect_and_drive(client);
  ASSERT_TRUE(client.send_line("nope"));
  json r = reply(client);
  EXPECT_EQ(r["id"], "unknown");
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["result"]["error"].get<std::string>().rfind("JSON parse error: ", 0), 0u);

  ASSERT_TRUE(client.send_line(R"({"id":"x1"})"));
  EXPECT_EQ(client.read_line(), R"({"id":"x1","result":{"error":"Missing 'type' field"},"status":"error"})");
  ASSERT_TRUE(client.send_line(R"({"type":"get_transport_cache"})"));
  EXPECT_EQ(client.read_line(), R"({"id":"","result":{"error":"Missing 'id' field"},"status":"error"})");
}

TEST_F(BridgeE2E, TransportCacheDefaultsThenHostChanges) {
  BridgeClient client;
  connect_and_drive(client);
  ASSERT_TRUE(client.send_line(R"({"type":"get_transport_cache","id":"t1"})"));
  EXPECT_EQ(client.read_line(), R"({"id":"t1","result":{"playing":false,"sample_rate":44100,"tempo":120.0,)"
                                R"("time_sig_den":4,"time_sig_num":4},"status":"ok"})");

  host.set_tempo(92.5f);
  host.set_playing(true);
  host.set_sample_rate(48000);
  host.set_time_signature(12, 8);
  host.set_time_signature(3, 0);  // ignored
  ASSERT_TRUE(client.send_line(R"({"type":"get_transport_cache","id":"t2"})"));
  EXPECT_EQ(client.read_line(), R"({"id":"t2","result":{"playing":true,"sample_rate":48000,"tempo":92.5,)"
                                R"("time_sig_den":8,"time_sig_num":1},"status":"ok"})");

  ASSERT_TRUE(client.send_line(R"({"type":"get_bridge_status","id":"s"})"));
  const json status = reply(client);
  EXPECT_EQ(status["result"]["tcp_connected"], true);
  EXPECT_EQ(status["result"]["tcp_port"], kBridgePort);
  EXPECT_EQ(status["result"]["transport"]["time_sig"], "1/8");
  EXPECT_GE(status["result"]["tick_count"].get<int>(), 1);
}

TEST_F(BridgeE2E, LineFraming) {
  BridgeClient client;
  connect_and_drive(client);
  // One request split over two writes: one reply.
  ASSERT_TRUE(client.send_raw(R"({"type":"get_transport_cache",)"));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(client.send_raw("\"id\":\"split\"}\r\n"));
  EXPECT_EQ(reply(client)["id"], "split");
  // Three requests in one write: three replies in order.
  ASSERT_TRUE(client.send_raw(R"({"type":"get_transport_cache","id":"a"})"
                              "\n"
                              R"({"type":"get_transport_cache","id":"b"})"
                              "\n"
                              R"({"type":"get_transport_cache","id":"c"})"
                              "\n"));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(reply(client)["id"], id);
  // An overlong line without LF is dropped with an error reply; the next full line is answered.
  ASSERT_TRUE(client.send_raw(std::string(300000, ' ')));
  ASSERT_TRUE(client.send_raw("\n{\"type\":\"get_transport_cache\",\"id\":\"after\"}\n"));
  const json refused = reply(client);
  EXPECT_EQ(refused["id"], "unknown");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["result"]["error"], "Request line too long (max 262144 bytes)");
  EXPECT_EQ(reply(client)["id"], "after");
}

TEST_F(BridgeE2E, SavesExactStateText) { EXPECT_EQ(host.save_state(), R"({"tcp_port":9885,"version":2})"); }

TEST_F(BridgeE2E, MalformedLinesGetOneErrorEachAndServingGoesOn) {
  BridgeClient client;
  connect_and_drive(client);
  const std::string lines[] = {"[1,2,3]", R"({"type":42,"id":"n"})", "{\"type\":\"\xC3\x28\",\"id\":\"u\"}",
                               std::string(1000, '{')};
  for (const std::string& line : lines) {
    ASSERT_TRUE(client.send_line(line));
    const json r = reply(client);
    EXPECT_EQ(r["status"], "error") << line;
    EXPECT_TRUE(r["result"]["error"].is_string());
  }
  ASSERT_TRUE(client.send_line(R"({"type":"get_transport_cache","id":"alive"})"));
  EXPECT_EQ(reply(client)["id"], "alive");
  EXPECT_EQ(client.pending(), "");  // exactly one reply per line
}

TEST_F(BridgeE2E, HttpRequestLineClosesConnection) {
  BridgeClient client;
  connect_and_drive(client);
  ASSERT_TRUE(
      client.send_raw("POST / HTTP/1.1\r\nHost: 127.0.0.1:9885\r\n\r\n"
                      R"({"type":"get_transport_cache","id":"web"})"
                      "\n"));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(client.pending(), "");
}

TEST_F(BridgeE2E, SecondClientServedAfterFirstAndNeverGetsItsReplies) {
  BridgeClient first;
  BridgeClient second;
  ASSERT_TRUE(first.connect());
  // The first client's request is read, but no tick has run to answer it yet.
  ASSERT_TRUE(first.send_line(R"({"type":"get_transport_cache","id":"first"})"));
  ASSERT_TRUE(second.connect());  // waits in the backlog
  ASSERT_TRUE(second.send_line(R"({"type":"get_transport_cache","id":"second"})"));
  host.start_driving();
  EXPECT_EQ(reply(first)["id"], "first");
  EXPECT_FALSE(second.read_line(300ms).has_value());

  // Leave with a request pending, then let the second client in.
  ASSERT_TRUE(first.send_line(R"({"type":"get_transport_cache","id":"orphan"})"));
  host.stop_driving();
  std::this_thread::sleep_for(200ms);  // the server reads it before seeing the close
  first.close();
  std::this_thread::sleep_for(300ms);  // the server moves on to the second client
  host.start_driving();
  EXPECT_EQ(reply(second)["id"], "second");
  ASSERT_TRUE(second.send_line(R"({"type":"get_transport_cache","id":"next"})"));
  EXPECT_EQ(reply(second)["id"], "next");
}

// The standalone test host, driven through its standard input.
TEST(BridgeTestHostProgram, ServesAfterCreateAndLogsCalls) {
  ASSERT_TRUE(testing::wait_until_port_free(kBridgePort, 20s));
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(from_child), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(to_child[0], 0);
    dup2(from_child[1], 1);
    close(to_child[1]);
    close(from_child[0]);
    execl(VELARION_TEST_HOST_PATH, VELARION_TEST_HOST_PATH, static_cast<char*>(nullptr));
    _exit(127);
  }
  close(to_child[0]);
  close(from_child[1]);
  FILE* in = fdopen(to_child[1], "w");
  FILE* out = fdopen(from_child[0], "r");
  auto command = [&](const char* text) {
    std::fputs(text, in);
    std::fputc('\n', in);
    std::fflush(in);
  };
  auto read_out = [&] {
    char line[4096];
    return std::fgets(line, sizeof(line), out) ? std::string(line) : std::string();
  };
  EXPECT_EQ(read_out().rfind("ok loaded", 0), 0u);
  command("create");
  EXPECT_EQ(read_out(), "ok created\n");
  command("tempo 100");
  EXPECT_EQ(read_out(), "ok\n");
  command("drive 2");
  EXPECT_EQ(read_out(), "ok driving\n");

  BridgeClient client;
  ASSERT_TRUE(client.connect());
  ASSERT_TRUE(client.send_line(R"({"type":"get_transport_cache","id":"p"})"));
  const auto line = client.read_line();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(json::parse(*line)["result"]["tempo"], 100.0);
  client.close();

  command("calls");
  EXPECT_EQ(read_out(), "ok 3\n");
  EXPECT_EQ(read_out(), "13 0 2\n");
  EXPECT_EQ(read_out(), "4 0 0\n");
  EXPECT_EQ(read_out(), "5 0 1\n");
  command("quit");
  EXPECT_EQ(read_out(), "ok bye\n");
  std::fclose(in);
  std::fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace velarion
