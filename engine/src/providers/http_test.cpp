/*
 * Drives HttpClient against a scripted server on the loopback interface, and checks NewPostRequest
 * without any server. A test queues its reply first, then posts, and then reads, closes or cancels
 * the body. Failures show up in two places: before the response head they are Post's own error,
 * after it they are found through the body's Err(). Tests that receive a response finish by
 * waiting for the process-wide count of transfer threads to reach zero, so a leaked thread would
 * also disturb the tests that run after it.
 */
#include "providers/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "support/fake_model_server.h"

namespace velarion::providers {
namespace {

using std::chrono::milliseconds;
using testing::FakeModelServer;
using testing::ScriptedReply;

// Polls because a transfer thread may finish slightly later than the stream it feeds. The count is
// read once more after the loop, so a thread that ends right at the deadline still passes.
bool NoTransfersWithin(std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (ActiveHttpTransfers() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
  return ActiveHttpTransfers() == 0;
}

// Read returns 0 for a clean end and for a failure alike, so a caller that cares about the
// difference has to look at Err() afterwards.
std::string ReadToEnd(ByteStream& body, size_t slice) {
  std::string out, buf(slice, '\0');
  for (size_t n; (n = body.Read(buf.data(), slice)) > 0;) out.append(buf.data(), n);
  return out;
}

// A loopback port with nothing listening on it, held for the test's lifetime so no other
// program takes it.
class RefusingPort {
 public:
  // The address is zero-initialised, so port 0 is bound and the kernel picks a free one. listen()
  // is not called, which is why connections to the port are refused.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    // Reads back the port the kernel chose; it is in network byte order until ntohs converts it.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Goes through NewPostRequest, so the requests of these tests pass the same URL and header checks
// as real ones.
HttpRequest Request(const std::string& url, std::string body = "{}") {
  auto r = NewPostRequest(url, std::move(body), {{"Content-Type", "application/json"}});
  EXPECT_TRUE(r.ok()) << r.error().text();
  return *r;
}

TEST(HttpClient, SendsThePostAndStreamsALargeBodyIntact) {
  FakeModelServer server;
  std::string sent;
  // Grows to at least 3 * 256 KiB = 786,432 bytes, more than the buffer can hold at once. The
  // lines are numbered so that lost, repeated or reordered bytes change the text.
  for (int i = 0; sent.size() < 3 * HttpClient::kMaxBuffered; ++i) sent += "line " + std::to_string(i) + "\n";
  ScriptedReply reply;
  reply.headers = {{"Content-Type", "text/plain"}, {"X-Trace", "abc"}};
  reply.chunks = {{sent.substr(0, 1000), {}}, {sent.substr(1000), milliseconds(20)}};
  server.Enqueue(reply);
  // Big enough that libcurl would ask for "100 Continue" if we let it.
  std::string request_body(2 * 1024 * 1024, 'q');

  HttpClient client;
  auto response = client.Post(Context::Background(), Request(server.Url("/v1/chat/stream"), request_body));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->status, 200);
  bool trace = false;
  // The flag accumulates over all headers because others may surround X-Trace. The comparison is
  // case-sensitive, which also checks that names keep their original case.
  for (const auto& [k, v] : response->headers) trace |= (k == "X-Trace" && v == "abc");
  EXPECT_TRUE(trace);
  // 777 does not divide the 256 KiB buffer size, so reads do not line up with its end.
  EXPECT_EQ(ReadToEnd(*response->body, 777), sent);
  EXPECT_FALSE(response->body->Err().has_value());

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/stream");
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(requests[0].Header("Expect").has_value());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two 2 MiB strings.
  EXPECT_TRUE(requests[0].body == request_body);
  EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
}

// An error status is still a response: Post succeeds with 503 and leaves the judgement to the
// caller. The body is closed without a single Read, and that alone must make the server see the
// connection drop.
TEST(HttpClient, ReturnsAtTheHeadWhileTheBodyIsStillOpen) {
  FakeModelServer server;
  ScriptedReply reply = ScriptedReply::Hang();
  reply.status = 503;
  server.Enqueue(reply);
  auto response = HttpClient().Post(Context::Background(), Request(server.Url()));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(response->status, 503);
  response->body->Close();
  EXPECT_TRUE(server.WaitForClientAborts(1));
  EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
}

// A refused connection is neither a cancel nor a time-out, so its kind must stay kGeneric.
TEST(HttpClient, NoResponseIsAnError) {
  RefusingPort refusing;
  auto response = HttpClient().Post(Context::Background(), Request(refusing.Url()));
  ASSERT_FALSE(response.ok());
  EXPECT_EQ(response.error().kind(), Error::Kind::kGeneric);
  EXPECT_FALSE(response.error().text().empty());
}

// Cancels the same kind of exchange at three points. Before the head, Post itself must return the
// error; after it, Post has already succeeded and the cause must appear in Err().
TEST(HttpClient, CancellationReachesEveryPhase) {
  enum Phase { kBeforeHead, kReadingBody, kProducerBlocked };
  for (Phase phase : {kBeforeHead, kReadingBody, kProducerBlocked}) {
    SCOPED_TRACE(phase);
    FakeModelServer server;
    ScriptedReply reply = ScriptedReply::Hang();
    if (phase == kBeforeHead) reply.head_delay = std::chrono::hours(1);
    // 8 * 256 KiB = 2 MiB with nobody reading, so the transfer stalls once 256 KiB are held.
    if (phase == kProducerBlocked) reply.chunks = {{std::string(8 * HttpClient::kMaxBuffered, 'z'), {}}};
    server.Enqueue(reply);
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::promise<void> head;
    // The init-capture copies `cancel` because C++17 does not let a lambda capture a structured
    // binding directly. The future is moved in, while the promise stays with the test.
    std::thread canceller([&, cancel = cancel, head_arrived = head.get_future()] {
      // Past the head only once it is in: a cancel before it would test the first phase.
      if (phase == kBeforeHead) {
        server.WaitForRequests(1);
      } else {
        head_arrived.wait();
      }
      std::this_thread::sleep_for(milliseconds(100));  // time to block in the phase
      cancel();
    });
    auto response = HttpClient().Post(ctx, Request(server.Url()));
    // Set in every phase, though the canceller waits for it only in the two that come after the
    // head.
    head.set_value();
    if (phase == kBeforeHead) {
      ASSERT_FALSE(response.ok());
      EXPECT_EQ(response.error().kind(), Error::Kind::kCanceled);
      EXPECT_EQ(response.error().text(), "context canceled");
    } else {
      ASSERT_TRUE(response.ok()) << response.error().text();
      if (phase == kReadingBody) {
        char c;
        EXPECT_EQ(response->body->Read(&c, 1), 0u);  // blocked until the cancel
      } else {
        // Nothing blocks this thread in the full-buffer phase, so the join is what guarantees that
        // cancel() has run before Err() is checked.
        canceller.join();  // the transfer thread sits in a full buffer meanwhile
      }
      ASSERT_TRUE(response->body->Err().has_value());
      EXPECT_EQ(response->body->Err()->kind(), Error::Kind::kCanceled);
    }
    // Already joined in the full-buffer phase; a second join would throw.
    if (canceller.joinable()) canceller.join();
    EXPECT_TRUE(server.WaitForClientAborts(1));
    EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
  }
}

TEST(HttpClient, ClosingTheBodyAbortsATransferBlockedOnAFullBuffer) {
  FakeModelServer server;
  ScriptedReply reply = ScriptedReply::Hang();
  reply.chunks = {{std::string(8 * HttpClient::kMaxBuffered, 'z'), {}}};
  server.Enqueue(reply);
  auto response = HttpClient().Post(Context::Background(), Request(server.Url()));
  ASSERT_TRUE(response.ok()) << response.error().text();
  char buf[100];
  EXPECT_GT(response->body->Read(buf, sizeof buf), 0u);
  std::this_thread::sleep_for(milliseconds(100));  // let the transfer fill the buffer
  response->body->Close();
  // Bytes still held in the buffer are not handed out after Close; the stream ends at once.
  EXPECT_EQ(response->body->Read(buf, sizeof buf), 0u);
  EXPECT_TRUE(server.WaitForClientAborts(1));
  EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
}

// The head and the first chunk arrive, then the body stays open. ReadToEnd therefore returns only
// when the 400 ms run out, and the bytes received before that are kept.
TEST(HttpClient, TimeOutCoversTheStreamedBody) {
  FakeModelServer server;
  ScriptedReply reply = ScriptedReply::Hang();
  reply.chunks = {{"data: first\n\n", {}}};
  server.Enqueue(reply);
  const milliseconds timeout(400);
  // Taken before Post, so the measured span cannot be shorter than the time-out it is compared
  // with.
  auto start = Clock::now();
  auto response = HttpClient(timeout).Post(Context::Background(), Request(server.Url()));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(ReadToEnd(*response->body, 64), "data: first\n\n");
  EXPECT_GE(Clock::now() - start, timeout);
  ASSERT_TRUE(response->body->Err().has_value());
  EXPECT_EQ(response->body->Err()->kind(), Error::Kind::kDeadline);
  EXPECT_TRUE(server.WaitForClientAborts(1));
  EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
}

// Of 10,000 body bytes exactly 4,000 are returned. The following Read yields 0 although the server
// had more to give, which shows that ReadAtMost closed the stream.
TEST(HttpClient, ReadAtMostIsBounded) {
  FakeModelServer server;
  server.Enqueue(ScriptedReply::Json(500, std::string(10000, 'e')));
  auto response = HttpClient().Post(Context::Background(), Request(server.Url()));
  ASSERT_TRUE(response.ok()) << response.error().text();
  EXPECT_EQ(ReadAtMost(*response->body, 4000), std::string(4000, 'e'));
  char c;
  EXPECT_EQ(response->body->Read(&c, 1), 0u);  // closed
  EXPECT_TRUE(NoTransfersWithin(std::chrono::seconds(5)));
}

// Each `want` is a fragment that the error text has to contain, not the whole text.
TEST(NewPostRequest, RefusesWhatCannotBeSent) {
  const struct {
    std::string url;
    HttpHeaders headers;
    std::string want;
  } cases[] = {
      {"ftp://example.com/x", {}, R"(unsupported protocol scheme "ftp")"},
      {"", {}, "parse"},
      {"http://[::1", {}, "parse"},
      {"https://example.com/x",
       {{"Authorization", "Bearer s3cret\r\nX-Evil: 1"}},
       R"(invalid header field value for "Authorization")"},
      {"https://example.com/x", {{"Bad Name", "v"}}, "invalid header field name"},
  };
  for (const auto& c : cases) {
    auto r = NewPostRequest(c.url, "{}", c.headers);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_NE(r.error().text().find(c.want), std::string::npos) << r.error().text();
    // The error may name the offending header but must not repeat its value, which can be a
    // credential.
    EXPECT_EQ(r.error().text().find("s3cret"), std::string::npos);
  }
  // URL schemes are case-insensitive, so the upper-case form has to be accepted.
  EXPECT_TRUE(NewPostRequest("HTTPS://example.com/api/v1/chat/stream", "{}").ok());
}

}  // namespace
}  // namespace velarion::providers
