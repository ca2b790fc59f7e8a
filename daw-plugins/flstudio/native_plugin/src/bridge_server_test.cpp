#include "bridge_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bridge_client.h"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using testing::BridgeClient;

// A server on a free port with its two rings, as the plug-in wires them.
class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.start()); }

  bool connect(BridgeClient& client) {
    if (!client.connect(server.bound_port())) return false;
    return wait_for([&] { return server.is_connected(); });
  }

  template <typename Pred>
  static bool wait_for(Pred pred, std::chrono::milliseconds timeout = 3s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

  // Request lines the server queued, waiting until `count` arrived.
  std::vector<RingEntry> take_requests(std::size_t count) {
    std::vector<RingEntry> out;
    wait_for([&] {
      while (auto e = inbound.pop()) out.push_back(*e);
      return out.size() >= count;
    });
    return out;
  }

  static std::vector<std::string> texts(const std::vector<RingEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.text);
    return out;
  }

  MessageRing inbound;
  MessageRing outbound;
  BridgeServer server{0, inbound, outbound};
};

struct SplitCase {
  const char* name;
  std::vector<std::string> writes;
  std::vector<std::string> lines;
};

class LineSplitting : public BridgeServerTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(LineSplitting, CutsRequestLines) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  for (const std::string& w : GetParam().writes) {
    ASSERT_TRUE(client.send_raw(w));
    std::this_thread::sleep_for(20ms);  // let each write arrive as its own receive
  }
  ASSERT_TRUE(client.send_raw("{\"end\":1}\n"));
  std::vector<std::string> expected = GetParam().lines;
  expected.push_back("{\"end\":1}");
  EXPECT_EQ(texts(take_requests(expected.size())), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"crlf_loses_cr", {"a\r\n"}, {"a"}}, SplitCase{"empty_lines_skipped", {"\r\n\n\n"}, {}},
        SplitCase{"cr_cr_lf_keeps_one_cr", {"b\r\r\n"}, {"b\r"}},
        SplitCase{"split_over_writes", {"{\"type\":", "\"x\"}\n"}, {"{\"type\":\"x\"}"}},
        SplitCase{"several_in_one_write", {"1\n2\n3\n"}, {"1", "2", "3"}},
        // The rest of an overlong line is dropped with it, not served as a request.
        SplitCase{"overlong_line_dropped_whole", {std::string(0x40001, 'a'), "tail of it\nnext\n"}, {"next"}},
        SplitCase{"overlong_terminated_line_dropped", {std::string(0x40001, 'b') + "\nnext\n"}, {"next"}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// A line over the limit used to vanish without an answer, so the client waited out its
// time-out; each one now gets one error reply, whether its end came with it or later.
TEST_F(BridgeServerTest, OverlongLineIsAnsweredWithAnError) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  const std::string want =
      R"x({"id":"unknown","result":{"error":"Request line too long (max 262144 bytes)"},"status":"error"})x";
  ASSERT_TRUE(client.send_raw(std::string(0x40001, 'b') + "\n"));
  EXPECT_EQ(client.read_line(), want);
  ASSERT_TRUE(client.send_raw(std::string(0x40001, 'c')));
  EXPECT_EQ(client.read_line(), want);
  ASSERT_TRUE(client.send_raw(std::string(1000, 'c') + "\nnext\n"));
  EXPECT_EQ(texts(take_requests(1)), std::vector<std::string>{"next"});
  // "next" came after the overlong lines, so any answer to them was queued before it: a
  // reply queued now is the next line the client gets.
  EXPECT_EQ(outbound.size(), 0u) << "one answer per line";
  outbound.push_dropping_oldest({"after", server.current_connection()});
  server.flush_outbound();
  EXPECT_EQ(client.read_line(), "after") << "one answer per line";
}

TEST(HttpRequestLine, Recognised) {
  struct Row {
    const char* line;
    bool http;
  };
  const Row rows[] = {
      {"POST / HTTP/1.1", true},
      {"GET /x?y=1 HTTP/1.0", true},
      {"PRI * HTTP/2.0", true},
      {"OPTIONS * HTTP/1.1", true},
      {"get / HTTP/1.1", false},
      {"GET /", false},
      {"{\"type\":\"GET / HTTP/1.1\"}", false},
      {"", false},
      {"POST / HTTPS/1.1", false},
  };
  for (const Row& row : rows) EXPECT_EQ(looks_like_http_request_line(row.line), row.http) << row.line;
}

TEST_F(BridgeServerTest, HttpRequestClosesConnectionBeforeItsBody) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  ASSERT_TRUE(
      client.send_raw("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n"
                      "{\"type\":\"write_notes\",\"id\":\"1\"}\n"));
  EXPECT_TRUE(client.wait_closed());
  EXPECT_EQ(inbound.size(), 0u);
}

TEST_F(BridgeServerTest, SecondClientWaitsForFirst) {
  BridgeClient first;
  BridgeClient second;
  ASSERT_TRUE(connect(first));
  ASSERT_TRUE(second.connect(server.bound_port()));
  ASSERT_TRUE(second.send_line("from second"));
  ASSERT_TRUE(first.send_line("from first"));
  auto got = take_requests(1);
  ASSERT_EQ(texts(got), std::vector<std::string>{"from first"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(inbound.size(), 0u);
  first.close();
  got = take_requests(1);
  ASSERT_EQ(texts(got), std::vector<std::string>{"from second"});
}

TEST_F(BridgeServerTest, RepliesGoOnlyToTheConnectionTheyBelongTo) {
  BridgeClient first;
  ASSERT_TRUE(connect(first));
  ASSERT_TRUE(first.send_line("q1"));
  const std::uint64_t first_connection = take_requests(1).at(0).connection;
  first.close();
  ASSERT_TRUE(wait_for([&] { return !server.is_connected(); }));

  // A reply produced after its client left, then a new client.
  outbound.push_dropping_oldest({"stale reply", first_connection});
  BridgeClient second;
  ASSERT_TRUE(connect(second));
  ASSERT_TRUE(second.send_line("q2"));
  const std::uint64_t second_connection = take_requests(1).at(0).connection;
  EXPECT_NE(second_connection, first_connection);
  outbound.push_dropping_oldest({"fresh reply", second_connection});
  server.flush_outbound();
  EXPECT_EQ(second.read_line(), "fresh reply");
}

TEST_F(BridgeServerTest, ServerThreadSendsQueuedRepliesWithoutFlush) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  const std::uint64_t connection = server.current_connection();
  for (int i = 0; i < 20; ++i) outbound.push({"r" + std::to_string(i), connection});
  for (int i = 0; i < 20; ++i) EXPECT_EQ(client.read_line(), "r" + std::to_string(i));
}

// A client that stops reading: the send gives up after its 2 s wait and the
// connection is closed, since a half-sent line would leave the stream out of step.
TEST_F(BridgeServerTest, ClientThatStopsReadingIsDisconnected) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  const std::uint64_t connection = server.current_connection();
  const std::string big(4 << 20, 'x');
  for (int i = 0; i < 16; ++i) outbound.push({big, connection});
  server.flush_outbound();
  EXPECT_TRUE(wait_for([&] { return !server.is_connected(); }, 10s));
}

// Sending into a connection the peer has reset must fail the send, not raise
// SIGPIPE, whose default action would end the host process.
TEST_F(BridgeServerTest, PeerClosingMidReplyDoesNotKillHost) {
  BridgeClient client;
  ASSERT_TRUE(connect(client));
  const std::uint64_t connection = server.current_connection();
  const std::string big(8 << 20, 'y');
  for (int i = 0; i < 4; ++i) outbound.push({big, connection});
  std::thread flusher([&] { server.flush_outbound(); });
  std::this_thread::sleep_for(100ms);  // let the client's receive buffer fill
  client.close();                      // closing with unread data resets the connection
  flusher.join();
  EXPECT_TRUE(wait_for([&] { return !server.is_connected(); }));
}

TEST(BridgeServerLifecycle, StartTwiceAndStopTwice) {
  MessageRing in;
  MessageRing out;
  BridgeServer server(0, in, out);
  EXPECT_TRUE(server.start());
  EXPECT_TRUE(server.start());
  EXPECT_NE(server.bound_port(), 0);
  server.stop();
  server.stop();
  EXPECT_FALSE(server.is_connected());
}

TEST(BridgeServerLifecycle, PortInUseFailsQuietly) {
  MessageRing in;
  MessageRing out;
  BridgeServer first(0, in, out);
  ASSERT_TRUE(first.start());
  BridgeServer second(first.bound_port(), in, out);
  EXPECT_FALSE(second.start());
  second.flush_outbound();
  second.stop();
}

// Every running server holds the socket library once; a server that could not start
// or has stopped holds nothing, so the last stop releases the library.
TEST(BridgeServerLibrary, EachRunningServerHoldsTheSocketLibraryOnce) {
  const int before = net::socket_library_users();
  MessageRing in_a, out_a, in_b, out_b, in_c, out_c;
  BridgeServer a(0, in_a, out_a);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(a.start());  // already running: no second hold
  EXPECT_EQ(net::socket_library_users(), before + 1);
  BridgeServer b(0, in_b, out_b);
  ASSERT_TRUE(b.start());
  EXPECT_EQ(net::socket_library_users(), before + 2);
  BridgeServer busy(a.bound_port(), in_c, out_c);  // the port is taken: start fails
  EXPECT_FALSE(busy.start());
  EXPECT_EQ(net::socket_library_users(), before + 2);
  a.stop();
  a.stop();
  EXPECT_EQ(net::socket_library_users(), before + 1);
  b.stop();
  EXPECT_EQ(net::socket_library_users(), before);
}

}  // namespace
}  // namespace velarion
