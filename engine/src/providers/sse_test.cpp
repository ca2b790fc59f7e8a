/*
 * Checks the stream reader and the error text against in-memory bodies, with no network.
 * MemoryStream serves a fixed text in slices and then ends, while EndlessStream blocks after three
 * events until it is closed. ReadAll drains a channel to its end, and Render flattens events to
 * "event|data" strings for comparison. Reader tasks are detached and cannot be joined, so the
 * tests that close or cancel a stream poll the process-wide task count through NoStreamTasksWithin
 * instead.
 */
#include "providers/sse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velarion::providers {
namespace {

// A body served from memory in slices of `slice` bytes, so lines and line ends fall
// across reads.
class MemoryStream : public ByteStream {
 public:
  MemoryStream(std::string data, size_t slice) : data_(std::move(data)), slice_(slice) {}
  size_t Read(char* dst, size_t max) override {
    std::lock_guard lock(mu_);
    if (closed_ || at_ >= data_.size()) return 0;
    size_t n = std::min({max, slice_, data_.size() - at_});
    std::memcpy(dst, data_.data() + at_, n);
    at_ += n;
    return n;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  // The reader thread reads while the test thread may ask closed(), so one mutex covers both the
  // position and the flag.
  mutable std::mutex mu_;
  std::string data_;
  size_t slice_;
  size_t at_ = 0;
  bool closed_ = false;
};

std::vector<SSEEvent> ReadAll(const std::shared_ptr<SSEChannel>& ch) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  std::vector<SSEEvent> out;
  while (auto ev = ch->Recv(ctx)) out.push_back(*ev);
  // Recv also gives up when the ten seconds are over, so only a closed channel shows that the list
  // is complete.
  EXPECT_TRUE(ch->Closed()) << "the reader did not close its channel in time";
  cancel();
  return out;
}

// Stream tasks are detached threads; every test must see them all end.
bool NoStreamTasksWithin(std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (RunningStreamTasks() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return RunningStreamTasks() == 0;
}

std::vector<std::string> Render(const std::vector<SSEEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.event + "|" + e.data);
  return out;
}

TEST(ParseSSE, LineRules) {
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> want;  // "event|data"
  } cases[] = {
      {"data with and without the blank", "data:x\n\ndata: x\n\ndata:  x\n\n", {"|x", "|x", "| x"}},
      {"two data lines join with a line feed", "data: a\ndata: b\n\n", {"|a\nb"}},
      {"CRLF line ends", "event: ping\r\ndata: a\r\ndata: b\r\n\r\n", {"ping|a\nb"}},
      {"every trailing CR goes", "data: a\r\r\n\r\n", {"|a"}},
      {"last event without its blank line", "data: 1\n\ndata: 2", {"|1", "|2"}},
      {"a blank line forgets the event name", "event: error\n\ndata: x\n\n", {"|x"}},
      {"comment inside an event", "data: a\n: keep-alive\ndata: b\n\n", {"|a\nb"}},
      {"event name trimmed", "event:  message_start \t\ndata: {}\n\n", {"message_start|{}"}},
      {"id and retry lines ignored", "id: 7\nretry: 100\ndata: z\n\n", {"|z"}},
      {"empty data line counts", "data:\n\n", {"|"}},
      {"no data lines, no event", "{\"type\":\"message\",\"content\":[]}", {}},
      {"blank lines alone", "\n\n\r\n", {}},
  };
  for (const auto& c : cases) {
    // One byte at a time splits each "\r\n" across two reads; 65536 bytes hands over the whole
    // body at once.
    for (size_t slice : {size_t{1}, size_t{3}, size_t{1} << 16}) {
      auto body = std::make_shared<MemoryStream>(c.body, slice);
      auto got = Render(ReadAll(ParseSSE(body, Context::Background())));
      EXPECT_EQ(got, c.want) << c.name << " (slices of " << slice << ")";
      // Needs no waiting: the task closes the body before the channel, and ReadAll has seen the
      // channel end.
      EXPECT_TRUE(body->closed()) << c.name;
    }
  }
}

TEST(ParseSSE, OverlongLineEndsTheStreamAfterWhatCameBefore) {
  std::string fits(kSSEMaxLine - 1 - 6, 'f');  // "data: " + text + "\n" fills the limit exactly
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"line at the limit passes", "data: " + fits + "\n\ndata: after\n\n", {"|" + fits, "|after"}},
      {"longer line ends it, pending event delivered",
       "data: first\n\ndata: pending\ndata: " + std::string(kSSEMaxLine + 10, 'x') + "\n\ndata: never\n\n",
       {"|first", "|pending"}},
      {"longer line without any line end", "data: first\n\n:" + std::string(kSSEMaxLine + 10, 'x'), {"|first"}},
  };
  for (const auto& c : cases) {
    // With reads of 4096 bytes the two long cases stop at different checks. In the second case the
    // "\n" arrives in the same read that passes the limit, so a finished line is refused; in the
    // third no "\n" ever comes, and the unfinished rest is refused.
    auto body = std::make_shared<MemoryStream>(c.body, 4096);
    auto got = ReadAll(ParseSSE(body, Context::Background()));
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps a failure from printing a
    // megabyte of text.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(Render(got)[i] == c.want[i]) << c.name << " event " << i;
    EXPECT_TRUE(body->closed()) << c.name;
  }
}

// A body that never ends, as a server holding the stream open looks.
class EndlessStream : public ByteStream {
 public:
  size_t Read(char* dst, size_t max) override {
    std::unique_lock lock(mu_);
    if (closed_) return 0;
    if (!sent_) {
      sent_ = true;
      static const char kEvents[] = "data: a\n\ndata: b\n\ndata: c\n\n";
      // The - 1 leaves out the literal's closing NUL, giving 27 bytes. The buffer must hold them
      // all: sent_ is already set, so a cut-off rest would not be served later.
      size_t n = std::min(max, sizeof kEvents - 1);
      std::memcpy(dst, kEvents, n);
      return n;
    }
    // Waiting releases mu_, so Close can take it from the test thread; the condition keeps a
    // spurious wake-up from ending the body.
    cv_.wait(lock, [&] { return closed_; });
    return 0;
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool sent_ = false;
  bool closed_ = false;
};

TEST(ParseSSE, ReceiverClosingStopsTheReaderAndClosesTheBody) {
  auto body = std::make_shared<EndlessStream>();
  auto ch = ParseSSE(body, Context::Background());
  auto first = ch->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->data, "a");
  // The reader is blocked on the body; closing the channel alone cannot reach it, closing
  // the body (as the parser does on its way out) does.
  ch->Close();
  body->Close();
  EXPECT_TRUE(NoStreamTasksWithin(std::chrono::seconds(5)));
}

TEST(ParseSSE, CancelledContextStopsAReaderBlockedOnAFullChannel) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "data: " + std::to_string(i) + "\n\n";
  // 200 events of at most 11 bytes fit in one read, so the reader stalls in Deliver and not in
  // Read.
  auto body = std::make_shared<MemoryStream>(many, 1 << 16);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto ch = ParseSSE(body, ctx);
  auto deadline = Clock::now() + std::chrono::seconds(5);
  while (ch->Size() < kSSEChannelCapacity && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ch->Size(), kSSEChannelCapacity);  // bounded: the rest waits in the reader
  // Nobody receives, so the cancel alone must free the reader: Send gives up, TrySend finds no
  // room, and the false return unwinds ReadEvents.
  cancel();
  EXPECT_TRUE(NoStreamTasksWithin(std::chrono::seconds(5)));
  // The count drops after the task's function has returned, so both closes are already done here.
  EXPECT_TRUE(ch->Closed());
  EXPECT_TRUE(body->closed());
}

TEST(ExtractErrorMessage, PicksTheFirstUsableText) {
  // The fifth case also pins the key order: "code" comes out before "error" although the input has
  // them the other way round.
  const struct {
    const char* json;
    std::string want;
  } cases[] = {
      {R"({"message":"top","error":{"message":"inner"}})", "top"},
      {R"({"message":"","error":{"message":"inner"}})", "inner"},
      {R"({"message":7,"error":{"message":"inner"}})", "inner"},
      {R"({"error":"a text"})", R"({"error":"a text"})"},
      {R"({"error":{"message":""},"code":5})", R"({"code":5,"error":{"message":""}})"},
      {R"({})", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExtractErrorMessage(Json::parse(c.json)), c.want) << c.json;
  }
}

}  // namespace
}  // namespace velarion::providers
