/*
 * Runs LineLink over a scripted stream whose chunk sizes, failures and peer close each test sets.
 * A Fixture shares one script with its link: a test prepares the script, calls the link, then
 * compares the result or what the script recorded as written. Input has to be fed before the read
 * that expects it, because a read with nothing to take waits for its deadline.
 */
#include "net/line_link.h"

#include <gtest/gtest.h>

#include <thread>

#include "net/testing/scripted_stream.h"

namespace velarion::net {
namespace {

using testing::ScriptedStream;
using namespace std::chrono_literals;

ContextPtr Bg() { return Context::Background(); }
Clock::time_point Soon() { return Clock::now() + 2s; }

struct Fixture {
  explicit Fixture(size_t max_line = 64)
      : script(std::make_shared<ScriptedStream::Script>()), link(std::make_unique<ScriptedStream>(script), max_line) {}
  // Stays declared before the link: members are built in declaration order, and the link's stream
  // is made from this script.
  std::shared_ptr<ScriptedStream::Script> script;
  LineLink link;
};

TEST(LineLink, ReadsLinesWhateverTheSplits) {
  const std::string bytes = "{\"a\":1}\r\n{\"b\":2}\nlast";
  // The first line is 7 bytes plus CR LF, so 7 cuts just before the carriage return, 9 ends on the
  // line feed, and 64 can bring everything at once, leaving later lines to come out of the buffer.
  for (size_t split : {size_t{1}, size_t{2}, size_t{7}, size_t{9}, size_t{64}}) {
    SCOPED_TRACE(split);
    Fixture f;
    f.script->read_size = split;
    f.script->Feed(bytes);
    f.script->ClosePeer();
    EXPECT_EQ(*f.link.ReadLine(Bg(), Soon()), R"({"a":1})");
    EXPECT_EQ(*f.link.ReadLine(Bg(), Soon()), R"({"b":2})");
    EXPECT_EQ(*f.link.ReadLine(Bg(), Soon()), "last") << "a last line without its feed";
    EXPECT_TRUE(f.link.peer_closed());
    auto end = f.link.ReadLine(Bg(), Soon());
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().kind(), Error::Kind::kClosed);
  }
}

TEST(LineLink, ReadErrors) {
  const struct {
    const char* label;
    std::string feed;
    bool close;
    int fail_read;
    std::string error;
    Error::Kind kind;
  } cases[] = {
      {"peer closes before a byte", "", true, 0, "connection closed", Error::Kind::kClosed},
      {"read fails mid-line", "{\"half", false, 2, "connection reset by peer", Error::Kind::kGeneric},
      {"first read fails", "", false, 1, "connection reset by peer", Error::Kind::kGeneric},
      {"line over the limit", std::string(65, 'x') + "\n", false, 0, "line too long", Error::Kind::kGeneric},
      {"endless line", std::string(200, 'x'), false, 0, "line too long", Error::Kind::kGeneric},
      {"silence", "", false, 0, "i/o timeout", Error::Kind::kDeadline},
      {"cut mid-line, then silence", "{\"cut", false, 0, "i/o timeout", Error::Kind::kDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    // At 3 bytes a read, the mid-line failure strikes with part of the line buffered, and the 65
    // x's pass the limit of 64 before their line feed is read.
    f.script->read_size = 3;
    f.script->fail_read = c.fail_read;
    f.script->Feed(c.feed);
    if (c.close) f.script->ClosePeer();
    auto got = f.link.ReadLine(Bg(), Clock::now() + 50ms);
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(got.error().kind(), c.kind);
  }
}

// The link asks for at most 8 + 1 bytes, the line and its feed; the feed sits at index 8, which is
// not above the limit.
TEST(LineLink, ALineOfExactlyTheLimitIsRead) {
  Fixture f(8);
  f.script->Feed("12345678\n");
  EXPECT_EQ(*f.link.ReadLine(Bg(), Soon()), "12345678");
}

TEST(LineLink, WritesEveryByteThroughShortWrites) {
  Fixture f;
  f.script->write_size = 3;
  ASSERT_TRUE(f.link.WriteAll(Bg(), "{\"type\":\"x\"}\n", Soon()).ok());
  EXPECT_EQ(f.script->Written(), "{\"type\":\"x\"}\n");
  // 13 bytes at 3 a write take at least 5 writes.
  EXPECT_GE(f.script->writes, 5);
}

TEST(LineLink, AFailedWriteReportsItsCause) {
  Fixture f;
  f.script->write_size = 4;
  f.script->fail_write = 2;
  auto st = f.link.WriteAll(Bg(), "{\"type\":\"x\"}\n", Soon());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.text(), "connection reset by peer");
  EXPECT_EQ(f.script->Written(), "{\"ty") << "only the first write went out";
}

TEST(LineLink, CancellationEndsAWaitingRead) {
  Fixture f;
  auto [ctx, cancel] = Context::WithCancel(Bg());
  // Cancelling only after a read has begun covers a wait already under way, not a context that was
  // done beforehand.
  std::thread canceller([&f, cancel = cancel] {
    while (f.script->reads == 0) std::this_thread::yield();
    cancel();
  });
  auto got = f.link.ReadLine(ctx, Clock::now() + 10s);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the program.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::kCanceled);
}

TEST(LineLink, TakeWaitingTellsWhetherTheLinkIsInStep) {
  const struct {
    const char* label;
    std::string buffered;  // read along with a reply, before the call
    std::string waiting;   // arrived afterwards, not read yet
    bool close;
    std::vector<std::string> lines;
    bool in_step;
  } cases[] = {
      {"nothing", "", "", false, {}, true},
      {"a late line", "", "{\"late\":1}\n", false, {R"({"late":1})"}, true},
      {"a line read with the reply", "{\"dup\":1}\n", "", false, {R"({"dup":1})"}, true},
      {"both, in pieces", "{\"du", "p\":1}\n{\"ev\":2}\n", false, {R"({"dup":1})", R"({"ev":2})"}, true},
      {"half a line", "", "{\"half", false, {}, false},
      {"the peer closed", "", "", true, {}, false},
      {"more than a line's worth", "", std::string(100, 'x'), false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.script->Feed("{\"reply\":0}\n" + c.buffered);
    ASSERT_EQ(*f.link.ReadLine(Bg(), Soon()), R"({"reply":0})");
    f.script->Feed(c.waiting);
    if (c.close) f.script->ClosePeer();
    // In the last case at most 65 of the 100 x's are taken; without a line feed they count as a
    // partial line, so the link is out of step.
    auto waiting = f.link.TakeWaiting();
    ASSERT_TRUE(waiting.ok()) << waiting.error().text();
    EXPECT_EQ(waiting->lines, c.lines);
    EXPECT_EQ(waiting->in_step(), c.in_step);
  }
}

}  // namespace
}  // namespace velarion::net
