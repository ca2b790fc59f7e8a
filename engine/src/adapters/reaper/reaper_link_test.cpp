/*
 * Checks the link to the REAPER extension from the outside, first over loopback sockets against a
 * FakeLinePeer and then over scripted streams handed in through SetDialer. A typical test
 * connects, sends a command and compares the reply or error text, IsConnected, the captured log
 * and the lines the peer received. A second command then shows what the first one left behind: a
 * link still in step, a fresh connection, or a link that is down. Connect has to come first,
 * because SendCommand on a link that is down answers "not connected to REAPER" instead of
 * dialling.
 */
#include "adapters/reaper/reaper_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "adapters/reaper/test_fakes.h"
#include "net/testing/scripted_stream.h"
#include "support/ws_client.h"

namespace velarion::adapters::reaper {
namespace reaper_link_test {
namespace {

using testing::FakeLinePeer;
using testing::FastTimeouts;
using testing::Late;
using testing::LogCapture;
using testing::Raw;
using testing::Reply;
using testing::WithShort;
using namespace std::chrono_literals;

// Script compares whole lines with this text and FakeServesNewConnection sends it, so both must
// use the same bytes. A test that sent a command named "probe" without params would produce the
// same line and get the probe's answer.
constexpr const char* kProbe = R"({"type":"probe"})";

// Whether the fake serves a brand-new connection: it serves one at a time, so this is true
// only once the link's socket is closed.
bool FakeServesNewConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bool served = false;
  // A successful connect proves little, since the kernel completes the handshake from the listen
  // backlog while the fake is still busy with the old connection. Only an answer to the probe
  // shows that the fake has moved on.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string line = std::string(kProbe) + "\n";
    (void)!::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char c;
    // Poll also reports a closed connection as readable. The recv must therefore return one byte;
    // a return of 0 means the peer hung up and does not count as served. The wait ends after two
    // seconds.
    served = ::poll(&p, 1, 2000) == 1 && ::recv(fd, &c, 1, 0) == 1;
  }
  ::close(fd);
  return served;
}

// Answers probes, and every other line with `first` once and `{"n":2}` afterwards.
FakeLinePeer::Responder Script(FakeLinePeer::Action first) {
  // The responder is a std::function, which must be copyable, and an atomic is not; the shared
  // pointer solves that and lets all copies use one flag. The flag belongs to the script and not
  // to a connection, so after a reconnect the answer is `{"n":2}` and not `first` again.
  auto used = std::make_shared<std::atomic<bool>>(false);
  return [first, used](const std::string& line) {
    // The probe is answered before the flag is touched, so probing does not use up `first`.
    if (line == kProbe) return Reply(R"({"probe":true})");
    if (!used->exchange(true)) return first;
    return Reply(R"({"n":2})");
  };
}

struct Link {
  explicit Link(int port, LinkTimeouts t = FastTimeouts()) : conn("127.0.0.1", port, t, logs.Logger("reaper.tcp")) {}
  // Must stay declared before `conn`: members are built in order, and the constructor takes the
  // link's logger from here. It is also destroyed after `conn`, so the capture is still there
  // while the link shuts down.
  LogCapture logs;
  ReaperLink conn;
};

ContextPtr Bg() { return Context::Background(); }

// Pins the defaults of LinkTimeouts and the link's constants. Tests that run on FastTimeouts may
// not notice when one of these changes.
TEST(ReaperLink, ProductionLimits) {
  LinkTimeouts t;
  EXPECT_EQ(t.dial, 5s);
  EXPECT_EQ(t.write, 5s);
  EXPECT_EQ(t.read, 10s);
  EXPECT_EQ(t.retry_wait, 1s);
  EXPECT_EQ(ReaperLink::kMaxLine, 1048576u);
  EXPECT_EQ(ReaperLink::kConnectAttempts, 3);
}

TEST(ReaperLink, AddressPutsIPv6HostsInBrackets) {
  // An IPv6 host contains colons of its own, so the brackets are what keeps the port apart from
  // it. A zone such as "%lo" belongs to the host and stays inside them.
  const struct {
    std::string host;
    int64_t port;
    std::string address;
  } cases[] = {
      {"127.0.0.1", 9877, "127.0.0.1:9877"},
      {"::1", 9877, "[::1]:9877"},
      {"fe80::1%lo", 12, "[fe80::1%lo]:12"},
      {"localhost", 1, "localhost:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReaperLink(c.host, c.port).address(), c.address);
  EXPECT_EQ(Adapter("::1", 0).link().address(), "[::1]:9877") << "port 0 means 9877";
}

TEST(ReaperLink, DialsIPv6Loopback) {
  std::unique_ptr<FakeLinePeer> fake;
  // The fake throws when it cannot listen on ::1. A machine without IPv6 loopback therefore skips
  // the test instead of failing it.
  try {
    fake = std::make_unique<FakeLinePeer>(Script(Reply(R"({"ok":true})")), "::1");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  LogCapture logs;
  ReaperLink conn("::1", fake->port(), FastTimeouts(), logs.Logger("reaper.tcp"));
  ASSERT_TRUE(conn.Connect(Bg()).ok());
  EXPECT_EQ(logs.Matching({"level=INFO", R"(msg="connected to REAPER")", "component=reaper.tcp",
                           "addr=[::1]:" + std::to_string(fake->port())})
                .size(),
            1u)
      << logs.Lines().front();
  auto reply = conn.SendCommand(Bg(), "get_tracks");
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(*reply, Json({{"ok", true}}));
}

TEST(ReaperLink, NothingListeningFailsAfterThreeAttempts) {
  int port = velarion::testing::FreePort();
  Link link(port);
  auto start = Clock::now();
  Status st = link.conn.Connect(Bg());
  auto took = Clock::now() - start;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "failed to connect to REAPER at 127.0.0.1:" + std::to_string(port) + " after 3 attempts");
  // The attempt number counts from 1, and each attempt must leave exactly one warning. The last
  // one is logged too, although no further attempt follows it.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(link.logs
                  .Matching({"level=WARN", R"(msg="REAPER connect attempt failed")",
                             "attempt=" + std::to_string(attempt) + " max=3",
                             "err=\"dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: Connection refused\""})
                  .size(),
              1u)
        << "attempt " << attempt;
  }
  EXPECT_GE(took, 2 * FastTimeouts().retry_wait) << "two waits between three attempts";
  EXPECT_FALSE(link.conn.IsConnected());
  // A failed Connect leaves the link down, and a later command does not dial for itself. Callers
  // have to run Connect again.
  auto reply = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().text(), "not connected to REAPER");
}

TEST(ReaperLink, WritesOneSortedJsonLinePerRequest) {
  FakeLinePeer fake([](const std::string&) { return Reply(R"({"status":"ok"})"); });
  Link link(fake.port());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  const struct {
    std::string name;
    Json params;
    std::string line;
  } cases[] = {
      {"get_tracks", Json(), R"({"type":"get_tracks"})"},
      {"set_tempo", {{"bpm", 120.5}}, R"({"params":{"bpm":120.5},"type":"set_tempo"})"},
      {"x", {{"z", 1.0}, {"a", "<&>"}}, R"({"params":{"a":"\u003c\u0026\u003e","z":1},"type":"x"})"},
      {"empty", Json::object(), R"({"params":{},"type":"empty"})"},
  };
  for (const auto& c : cases) ASSERT_TRUE(link.conn.SendCommand(Bg(), c.name, c.params).ok()) << c.name;
  std::vector<std::string> want;
  for (const auto& c : cases) want.push_back(c.line);
  EXPECT_EQ(fake.Lines(), want);
}

TEST(ReaperLink, ReadsRepliesLeniently) {
  const struct {
    const char* label;
    FakeLinePeer::Action action;
    std::string error;  // empty: success
    Json reply;
    // Whether the link stays connected after the reply. A complete line leaves it up even when it
    // is not JSON, because the stream then stands at the start of the next line. A peer that
    // closes brings it down even when its last line, sent without a feed, was a good reply. Only
    // the status "error" makes a well-formed object fail: "failed" is handed back as a success.
    bool up_after;
  } cases[] = {
      {"ok", Reply(R"({"status":"ok","tempo":120})"), "", {{"status", "ok"}, {"tempo", 120}}, true},
      {"other status", Reply(R"({"status":"failed","x":1})"), "", {{"status", "failed"}, {"x", 1}}, true},
      {"crlf", Raw("{\"ok\":true}\r\n"), "", {{"ok", true}}, true},
      {"error", Reply(R"({"status":"error","message":"Track not found"})"), "REAPER error: Track not found", {}, true},
      {"error without message", Reply(R"({"status":"error"})"), "REAPER error: ", {}, true},
      {"error with odd message", Reply(R"({"status":"error","message":7})"), "REAPER error: ", {}, true},
      {"garbage", Reply("hello"), "invalid JSON response: ", {}, true},
      {"empty line", Reply(""), "invalid JSON response: ", {}, true},
      {"array", Reply("[1,2]"), "invalid JSON response: reply is not a JSON object", {}, true},
      {"closed before reply", Raw("", true), "connection closed", {}, false},
      {"last line without feed", Raw(R"({"status":"ok"})", true), "", {{"status", "ok"}}, false},
      {"truncated last line", Raw(R"({"stat)", true), "invalid JSON response: ", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLinePeer fake(Script(c.action));
    Link link(fake.port());
    ASSERT_TRUE(link.conn.Connect(Bg()).ok());
    auto got = link.conn.SendCommand(Bg(), "get_session_info");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, c.reply);
    } else {
      ASSERT_FALSE(got.ok());
      // Texts that end in a blank carry the parser's own words after them.
      if (c.error.back() == ' ') {
        EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
      } else {
        EXPECT_EQ(got.error().text(), c.error);
      }
    }
    EXPECT_EQ(link.conn.IsConnected(), c.up_after);
    // The second command tells the two states apart. The script answers it with `{"n":2}`, so any
    // rest of the first reply left in the stream would show up here in its place.
    auto next = link.conn.SendCommand(Bg(), "get_tracks");
    if (c.up_after) {
      ASSERT_TRUE(next.ok()) << next.error().text();
      EXPECT_EQ(*next, Json({{"n", 2}})) << "the next reply belongs to the next request";
    } else {
      ASSERT_FALSE(next.ok());
      EXPECT_EQ(next.error().text(), "not connected to REAPER");
      EXPECT_EQ(fake.Lines().size(), 1u) << "nothing is written to a dead stream";
    }
  }
}

TEST(ReaperLink, ALineOfExactlyTheLimitIsRead) {
  std::string head = R"({"p":")", tail = R"("})";
  // The limit counts the line without its feed. The head takes 6 bytes and the tail 2, so 1048568
  // bytes of filler bring the line to exactly 1048576.
  std::string line = head + std::string(ReaperLink::kMaxLine - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(line.size(), ReaperLink::kMaxLine);
  FakeLinePeer fake(Script(Reply(line)));
  Link link(fake.port());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  auto got = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(GetString(*got, "p").size(), ReaperLink::kMaxLine - head.size() - tail.size());
  EXPECT_TRUE(link.conn.IsConnected());
}

// A read that fails leaves the stream out of step with the requests, so the link must
// close it at once instead of writing more commands into it.
TEST(ReaperLink, ReadFailureClosesTheStream) {
  // Only the silent peer needs the short read limit. The endless line, ten bytes over the maximum,
  // keeps the usual timeouts, so that its length and not the clock ends the read.
  const struct {
    const char* label;
    FakeLinePeer::Action action;
    std::string error;
    LinkTimeouts timeouts;
  } cases[] = {
      {"no reply", FakeLinePeer::Action(), "read: i/o timeout", WithShort(&LinkTimeouts::read)},
      {"endless line", Raw(std::string(ReaperLink::kMaxLine + 10, 'x') + "\n"),
       "read: reply line longer than 1048576 bytes", FastTimeouts()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLinePeer fake(Script(c.action));
    Link link(fake.port(), c.timeouts);
    ASSERT_TRUE(link.conn.Connect(Bg()).ok());
    auto got = link.conn.SendCommand(Bg(), "get_tracks");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_FALSE(link.conn.IsConnected());
    EXPECT_EQ(link.logs.Matching({"level=WARN", R"(msg="REAPER connection failed, marking disconnected")"}).size(), 1u);
    // IsConnected is just a flag and could be false while the socket lingers. The fake serves one
    // client at a time, so an answer to a new client proves that the descriptor was really closed.
    EXPECT_TRUE(FakeServesNewConnection(fake.port())) << "the old socket is still open";
    auto next = link.conn.SendCommand(Bg(), "get_tracks");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text(), "not connected to REAPER");
  }
}

// A peer that accepts nothing and reads nothing: the kernel completes the handshake from
// the backlog, and a large enough request then fills every buffer.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    // Set before listen, because sockets completed from the backlog take their receive buffer size
    // from the listener. A small buffer limits how much of a request the kernel accepts on behalf
    // of a peer that does not read.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("listen");
    }
    // The port was left at 0 for bind, so the kernel picked a free one. It has to be read back
    // here, in network byte order, before a link can be pointed at it.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(ReaperLink, WriteFailureMarksTheLinkDown) {
  SilentListener peer;
  Link link(peer.port(), WithShort(&LinkTimeouts::write));
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  // The request carries 8388608 bytes of notes, more than the buffers on both sides are expected
  // to hold, so the write blocks until its own limit runs out. kMaxLine does not stop it, since
  // that limit applies to replies. With the default shape the error stays a plain write error and
  // says nothing of an unknown outcome.
  auto got = link.conn.SendCommand(Bg(), "add_notes", {{"notes", std::string(8 << 20, 'n')}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "write: i/o timeout");
  EXPECT_FALSE(link.conn.IsConnected());
  EXPECT_EQ(link.logs.Matching({R"(msg="REAPER connection failed, marking disconnected")"}).size(), 1u);
  auto next = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().text(), "not connected to REAPER");
}

TEST(ReaperLink, CallerContextBoundsEveryWait) {
  FakeLinePeer fake([](const std::string&) { return Late(R"({"late":true})", 700ms); });
  LinkTimeouts slow = FastTimeouts();
  slow.read = 10s;  // the link's own limit must not be what ends these waits
  Link link(fake.port(), slow);
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());

  // The context has ended before the call, so the command must fail before it writes. The error
  // carries no "read: " prefix, unlike the two cases below, where the request had already gone
  // out.
  auto [done, cancel_done] = Context::WithCancel(Bg());
  cancel_done();
  auto got = link.conn.SendCommand(done, "get_tracks");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_TRUE(link.conn.IsConnected()) << "nothing was sent, the stream is still in step";
  EXPECT_TRUE(fake.Lines().empty());

  // 100 ms end well before the fake's 700 ms reply. That reply could still arrive on the old
  // stream and be taken for the answer to a later command, which is why the link must drop the
  // connection here but not in the case above.
  auto [short_ctx, cancel_short] = Context::WithTimeout(Bg(), 100ms);
  got = link.conn.SendCommand(short_ctx, "get_tracks");
  cancel_short();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read: context deadline exceeded");
  EXPECT_FALSE(link.conn.IsConnected()) << "the reply may still come: the stream is closed";

  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  auto [ctx, cancel] = Context::WithCancel(Bg());
  // The fake has already recorded one line, from the command that ran out of time, so the second
  // line is the one sent below. Waiting for it makes sure that the cancellation hits the wait for
  // the reply and not the time before the write. The init capture gives the thread its own copy of
  // `cancel`.
  std::thread canceller([&, cancel = cancel] {
    fake.WaitForLines(2);
    cancel();
  });
  got = link.conn.SendCommand(ctx, "get_tracks");
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read: context canceled");
  EXPECT_FALSE(link.conn.IsConnected());
}

TEST(ReaperLink, CancelledConnectStopsRetrying) {
  int port = velarion::testing::FreePort();
  LinkTimeouts t = FastTimeouts();
  // With 10 s between attempts, the 200 ms context ends during the first wait. Hence one logged
  // attempt, and an error that names the context's end instead of "after 3 attempts".
  t.retry_wait = 10s;
  Link link(port, t);
  auto [ctx, cancel] = Context::WithTimeout(Bg(), 200ms);
  Status st = link.conn.Connect(ctx);
  cancel();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(),
            "failed to connect to REAPER at 127.0.0.1:" + std::to_string(port) + ": context deadline exceeded");
  EXPECT_EQ(link.logs.Matching({"REAPER connect attempt failed"}).size(), 1u);
}

TEST(ReaperLink, ConnectClosesTheStreamItStillHolds) {
  FakeLinePeer fake([](const std::string&) { return Reply(R"({"status":"ok"})"); });
  Link link(fake.port());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  ASSERT_TRUE(link.conn.SendCommand(Bg(), "get_tracks").ok());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  // The fake serves one connection at a time: this answer comes only if the first closed.
  auto got = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(fake.connections(), 2);
}

TEST(ReaperLink, ReconnectsAfterThePeerClosed) {
  // The first command makes the peer hang up without a word. Since the script's flag outlives the
  // connection, the command after the second Connect gets `{"n":2}`.
  FakeLinePeer fake(Script(Raw("", true)));
  Link link(fake.port());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  ASSERT_FALSE(link.conn.SendCommand(Bg(), "get_tracks").ok());
  EXPECT_FALSE(link.conn.IsConnected());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  EXPECT_TRUE(link.conn.IsConnected());
  auto got = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, Json({{"n", 2}}));
  EXPECT_EQ(fake.connections(), 2);
}

TEST(ReaperLink, ConcurrentCommandsGetTheirOwnReplies) {
  // Echoes the command's name, so a reply handed to the wrong thread is recognisable. The delay
  // varies with the line's length: cmd_0_0 makes an 18-byte line and waits 0 ms, cmd_0_10 makes 19
  // bytes and waits 1 ms.
  FakeLinePeer fake([](const std::string& line) {
    auto j = Json::parse(line);
    return Late(Json{{"echo", j["type"]}}.dump(), std::chrono::milliseconds(line.size() % 3));
  });
  LinkTimeouts timeouts;
  timeouts.prove_step = false;  // the echo has no session info to prove the link with
  Link link(fake.port(), timeouts);
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string name = "cmd_" + std::to_string(t) + "_" + std::to_string(i);
        auto got = link.conn.SendCommand(Bg(), name);
        // Fails if two exchanges ever overlap on the connection: a thread would then read the echo
        // of another thread's command. The counter is atomic because six threads add to it.
        if (!got.ok() || GetString(*got, "echo") != name) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);
  // Six threads with 15 commands each make 90 lines, so no command was lost or sent twice and no
  // session read was added.
  EXPECT_EQ(fake.Lines().size(), 90u);
}

TEST(ReaperLink, DisconnectClosesAndForgets) {
  FakeLinePeer fake(Script(Reply(R"({"status":"ok"})")));
  Link link(fake.port());
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  // A disconnect asked for by the caller is final until the next Connect: the command below must
  // not bring the connection back. The probe checks that the socket went away too, and not just
  // the flag.
  link.conn.Disconnect();
  EXPECT_FALSE(link.conn.IsConnected());
  EXPECT_EQ(link.logs.Matching({"level=INFO", R"(msg="disconnected from REAPER")"}).size(), 1u);
  EXPECT_TRUE(FakeServesNewConnection(fake.port()));
  auto got = link.conn.SendCommand(Bg(), "get_tracks");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "not connected to REAPER");
}

}  // namespace
}  // namespace reaper_link_test
}  // namespace velarion::adapters::reaper

namespace velarion::adapters::reaper {
namespace reaper_link_test {
namespace {

using net::testing::ScriptedStream;
using namespace std::chrono_literals;

// A link whose every connection is a scripted stream; `streams` keeps each one's script.
struct ScriptedLink {
  explicit ScriptedLink(LinkTimeouts t = testing::FastTimeouts())
      : conn("127.0.0.1", 9877, t, logs.Logger("reaper.tcp")) {
    conn.SetDialer([this](const ContextPtr&, Clock::time_point) -> Result<std::unique_ptr<net::Stream>> {
      std::lock_guard lock(mu);
      // Checked before a script is stored, so a refused dial does not count in Dials().
      if (refuse_dials) return Error("dial tcp 127.0.0.1:9877: connect: Connection refused");
      auto script = std::make_shared<ScriptedStream::Script>();
      // Copied at the moment of the dial. A test that wants its own `respond` must set it before
      // Connect; a later change reaches only connections dialled after it. To alter a stream that
      // is already open, change its script through Last().
      script->respond = respond;
      // The script is shared with the stream, so a test can still feed it or read what was written
      // after the link has thrown the stream away.
      streams.push_back(script);
      return std::unique_ptr<net::Stream>(std::make_unique<ScriptedStream>(script));
    });
  }
  std::shared_ptr<ScriptedStream::Script> Last() {
    std::lock_guard lock(mu);
    // Needs at least one dial that was not refused, since back() on an empty vector is undefined.
    return streams.back();
  }
  size_t Dials() {
    std::lock_guard lock(mu);
    return streams.size();
  }

  testing::LogCapture logs;
  ReaperLink conn;
  std::mutex mu;
  bool refuse_dials = false;
  std::function<std::string(const std::string&)> respond = [](const std::string&) { return "{\"ok\":true}\n"; };
  std::vector<std::shared_ptr<ScriptedStream::Script>> streams;
};

ContextPtr Background() { return Context::Background(); }

TEST(ReaperLinkStream, ErrorPathsCloseTheLink) {
  const struct {
    const char* label;
    std::function<void(ScriptedStream::Script&)> arrange;
    std::string error;
  } cases[] = {
      {"a write that fails after a short one",
       [](auto& s) {
         // The first write takes 5 bytes and the second one fails, so the error arises while the
         // link is sending the rest of a request it has begun.
         s.write_size = 5;
         s.fail_write = 2;
       },
       "write: connection reset by peer"},
      {"a read cut mid-line, then silence",
       [](auto& s) { s.respond = [](const std::string&) { return std::string("{\"stat"); }; }, "read: i/o timeout"},
      {"the peer closes mid-line",
       [&](auto& s) {
         // The responder is stored in the script it refers to. The reference holds because
         // `streams` keeps the script alive for the whole test.
         s.respond = [&s](const std::string&) {
           s.peer_closed = true;
           return std::string("{\"stat");
         };
       },
       "invalid JSON response: "},
      {"the peer closes before replying",
       [](auto& s) {
         s.respond = [&s](const std::string&) {
           s.peer_closed = true;
           return std::string();
         };
       },
       "connection closed"},
      {"a failing read", [](auto& s) { s.fail_read = s.reads + 1; }, "read: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LinkTimeouts t = testing::FastTimeouts();
    t.read = 100ms;
    ScriptedLink link(t);
    ASSERT_TRUE(link.conn.Connect(Background()).ok());
    // Arranged after Connect, so that the fault strikes the command and not the connecting. The
    // failing read is counted from the reads made so far, which makes it the next one however many
    // Connect needed.
    c.arrange(*link.Last());
    auto got = link.conn.SendCommand(Background(), "get_tracks");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().text().substr(0, c.error.size()), c.error) << got.error().text();
    EXPECT_FALSE(link.conn.IsConnected());
    auto next = link.conn.SendCommand(Background(), "get_tracks");
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().text(), "not connected to REAPER");
  }
}

TEST(ReaperLinkStream, ConnectTimeOutIsRetriedThenReported) {
  LinkTimeouts t = testing::FastTimeouts();
  testing::LogCapture logs;
  ReaperLink conn("127.0.0.1", 9877, t, logs.Logger("reaper.tcp"));
  conn.SetDialer([](const ContextPtr&, Clock::time_point) -> Result<std::unique_ptr<net::Stream>> {
    // The deadline kind comes from the dial and not from the caller's context, which never ends
    // here. The link must therefore treat it as one more failed attempt and go on to the third.
    // The log shows the bare text behind "dial tcp" and the address.
    return Error("i/o timeout", Error::Kind::kDeadline);
  });
  Status st = conn.Connect(Background());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "failed to connect to REAPER at 127.0.0.1:9877 after 3 attempts");
  EXPECT_EQ(logs.Matching({"REAPER connect attempt failed", "err=\"dial tcp 127.0.0.1:9877: i/o timeout\""}).size(),
            3u);
}

TEST(ReaperLinkStream, CancellationWhileWaitingForTheReplyClosesTheLink) {
  ScriptedLink link;
  link.respond = [](const std::string&) { return std::string(); };  // never answers
  ASSERT_TRUE(link.conn.Connect(Background()).ok());
  auto [ctx, cancel] = Context::WithCancel(Background());
  // Fetched before the thread starts, so the thread works on the script alone. It spins until the
  // request has been written, because a cancellation before that would end in "context canceled"
  // without the "read: " prefix.
  auto script = link.Last();
  std::thread canceller([script, cancel = cancel] {
    while (script->Written().empty()) std::this_thread::yield();
    cancel();
  });
  auto got = link.conn.SendCommand(ctx, "get_tracks");
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "read: context canceled");
  EXPECT_FALSE(link.conn.IsConnected());
}

// The extension answers, then sends one more line a moment later (a duplicate reply or an
// event). Read as the answer to the next request it would shift every reply after it.
TEST(ReaperLinkStream, ALateExtraLineIsDiscardedBeforeTheNextRequest) {
  ScriptedLink link;
  int n = 0;
  // The counter is captured by reference, so it runs on across connections although each one
  // copies the responder. After the reconnect, request 2 is therefore answered with 2.
  link.respond = [&n](const std::string&) { return "{\"n\":" + std::to_string(++n) + "}\n"; };
  ASSERT_TRUE(link.conn.Connect(Background()).ok());
  ASSERT_EQ(*link.conn.SendCommand(Background(), "a"), Json({{"n", 1}}));
  link.Last()->Feed("{\"n\":1}\n");  // the late duplicate, unread when the next request goes out
  // Had the duplicate been taken as a reply, request 2 would have got 1, request 3 would have got
  // 2, and so on. Ten requests in a row show that no such shift remains.
  for (int i = 2; i <= 11; ++i) {
    auto got = link.conn.SendCommand(Background(), "next");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, Json({{"n", i}}));
  }
  EXPECT_EQ(link.logs.Matching({"level=WARN", R"(msg="discarding unsolicited line from REAPER")", R"(line="{"n":1}")"})
                .size(),
            1u);
  EXPECT_EQ(link.Dials(), 2u) << "a line nobody asked for may have more behind it: the link reconnects";
}

TEST(ReaperLinkStream, HalfALineWaitingMakesTheLinkReconnect) {
  // In both cases the doubt is noticed before the request is written, so the command can go out
  // for the first time on a new connection and succeed. When the peer closes after the write, the
  // command fails instead, as in ErrorPathsCloseTheLink.
  const struct {
    const char* label;
    std::function<void(ScriptedStream::Script&)> arrange;
  } cases[] = {
      {"half a line", [](auto& s) { s.Feed("{\"half"); }},
      {"the peer closed", [](auto& s) { s.ClosePeer(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedLink link;
    ASSERT_TRUE(link.conn.Connect(Background()).ok());
    c.arrange(*link.Last());
    auto got = link.conn.SendCommand(Background(), "get_tracks");
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, Json({{"ok", true}}));
    EXPECT_EQ(link.Dials(), 2u);
    EXPECT_EQ(link.streams[0]->Written(), "") << "nothing goes out on a stream in doubt";
    EXPECT_EQ(link.logs.Matching({"level=WARN", R"(msg="REAPER link out of step, reconnecting")"}).size(), 1u);
  }
}

TEST(ReaperLinkStream, AFailedResynchronisationLeavesTheLinkDown) {
  ScriptedLink link;
  ASSERT_TRUE(link.conn.Connect(Background()).ok());
  link.Last()->Feed("{\"half");
  {
    std::lock_guard lock(link.mu);
    link.refuse_dials = true;
  }
  auto got = link.conn.SendCommand(Background(), "get_tracks");
  ASSERT_FALSE(got.ok());
  // The reconnect inside a command is a single dial: the refusal is passed on directly, without
  // the three attempts and the summary that Connect gives. Afterwards the link is plainly down,
  // and the next command does not try again.
  EXPECT_EQ(got.error().text(), "reconnect: dial tcp 127.0.0.1:9877: connect: Connection refused");
  EXPECT_FALSE(link.conn.IsConnected());
  EXPECT_EQ(link.conn.SendCommand(Background(), "get_tracks").error().text(), "not connected to REAPER");
}

}  // namespace
}  // namespace reaper_link_test
}  // namespace velarion::adapters::reaper

namespace velarion::adapters::reaper {
namespace reaper_link_test {
namespace {

// A change sent whose reply never told what became of it: it may have been carried out,
// so it reads "unknown", never "failed", and goes out once. A refusal is the DAW's word.
TEST(ReaperLink, AChangeWithoutATellingReplyHasAnUnknownOutcome) {
  // AcknowledgementReply marks the command as a change, which turns a lost, late, garbled or empty
  // reply into an unknown outcome. An answer that does tell something keeps its meaning: a refusal
  // is passed on as the error, and `{"deleted":2}` counts as success although it has no status.
  const struct {
    const char* label;
    FakeLinePeer::Action action;
    std::string text;  // the error starts with it; empty: success
  } cases[] = {
      {"connection dropped right after the delete", Raw("", true),
       R"(outcome of "delete_track" unknown: connection closed; check the DAW before repeating it)"},
      {"reply after the time-out", Late(R"({"status":"ok"})", 400ms),
       R"(outcome of "delete_track" unknown: read: i/o timeout; check the DAW before repeating it)"},
      {"garbled line", Reply("{\"status\":"), R"(outcome of "delete_track" unknown: invalid JSON response)"},
      {"empty object", Reply("{}"),
       R"(outcome of "delete_track" unknown: REAPER's reply was empty, without a status; check the DAW)"},
      {"refusal", Reply(R"({"status":"error","message":"no track 2"})"), "REAPER error: no track 2"},
      {"status-less success", Reply(R"({"deleted":2})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLinePeer fake([&](const std::string&) { return c.action; });
    Link link(fake.port(), WithShort(&LinkTimeouts::read));
    ASSERT_TRUE(link.conn.Connect(Bg()).ok());
    auto got = link.conn.SendCommand(Bg(), "delete_track", {{"index", 2}}, AcknowledgementReply());
    if (c.text.empty()) {
      EXPECT_TRUE(got.ok()) << got.error().text();
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_TRUE(got.error().text().starts_with(c.text)) << got.error().text();
    }
    // The fake gives the same action to every line it gets, so a repeated command would appear
    // here as a second entry. Exactly one is allowed, also when the outcome is unknown.
    EXPECT_EQ(fake.Lines(), std::vector<std::string>{R"({"params":{"index":2},"type":"delete_track"})"});
  }
  // A read that gets no reply fails plainly.
  FakeLinePeer silent([](const std::string&) { return Late(R"({"tracks":[]})", 400ms); });
  Link link(silent.port(), WithShort(&LinkTimeouts::read));
  ASSERT_TRUE(link.conn.Connect(Bg()).ok());
  EXPECT_EQ(link.conn.SendCommand(Bg(), "get_tracks", Json(), ListingReply("tracks")).error().text(),
            "read: i/o timeout");
}

// With the proof on, a change's reply counts only when the session read sent with it is
// answered next and alone; any other line around it leaves the outcome unknown.
TEST(ReaperLink, AChangeIsProvenInStepByTheSessionReadAfterIt) {
  constexpr const char* kSession = R"({"tempo":120})";
  // The link takes the first line as the command's reply; the next must hold "tempo" and be the
  // last. In the stray case the first "ok" belongs to something else and the refusal is the real
  // answer: without the proof the change would be reported as done. The pushed line with "tempo":1
  // does fit the session's shape, and is caught only because another line follows it.
  const struct {
    const char* label;
    std::vector<std::string> lines;  // what the stand-in writes for the command and the read
    bool done;
  } cases[] = {
      {"reply, then the session", {R"({"status":"ok"})", kSession}, true},
      {"a stray before the reply",
       {R"({"status":"ok"})", R"({"status":"error","message":"REFUSED"})", kSession},
       false},
      {"a duplicated session line", {R"({"status":"ok"})", kSession, kSession}, false},
      {"a pushed tempo line before the session", {R"({"status":"ok"})", R"({"event":"x","tempo":1})", kSession}, false},
      {"the session read refused", {R"({"status":"ok"})", R"({"status":"error","message":"busy"})"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeLinePeer fake([&](const std::string& line) {
      // The session read gets no answer of its own. The whole list, including the line that stands
      // for the session, is written when the command arrives, so the test alone decides the order.
      if (line.find("get_session_info") != std::string::npos) return FakeLinePeer::Action{};
      FakeLinePeer::Action a;
      a.replies = c.lines;
      return a;
    });
    LinkTimeouts t = WithShort(&LinkTimeouts::read);
    // Switched on explicitly: the test above builds its timeouts with the same helper and expects
    // a single line per command, with no session read after it.
    t.prove_step = true;
    Link link(fake.port(), t);
    ASSERT_TRUE(link.conn.Connect(Bg()).ok());
    auto got = link.conn.SendCommand(Bg(), "set_tempo", {{"bpm", 99}}, AcknowledgementReply());
    EXPECT_EQ(got.ok(), c.done) << (got.ok() ? got->dump() : got.error().text());
    if (!c.done) {
      EXPECT_TRUE(got.error().text().starts_with(R"(outcome of "set_tempo" unknown: )")) << got.error().text();
    }
    // The command and the session read after it went out once each.
    ASSERT_TRUE(fake.WaitForLines(2));
    // The wait above is needed because the fake writes all its lines on reading the command.
    // SendCommand can then return before the fake has recorded the session read. The exact
    // comparison also shows that an unproven change is not sent again.
    EXPECT_EQ(fake.Lines(), (std::vector<std::string>{R"({"params":{"bpm":99},"type":"set_tempo"})",
                                                      R"({"type":"get_session_info"})"}));
  }
}

}  // namespace
}  // namespace reaper_link_test
}  // namespace velarion::adapters::reaper
