/*
 * Exercises PostMultipart against a scripted loopback server and takes the sent body apart again
 * to compare it part by part. Request and Form supply the same headers and the same two-part
 * layout to the tests, while ParseForm plays the receiving side. The tests cover the bytes on the
 * wire, the body caps for success and error statuses, and the split between failures before the
 * head and a body that breaks off later.
 */
#include "providers/multipart.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fake_model_server.h"

namespace velarion::providers {
namespace multipart_test {
namespace {

using std::chrono::milliseconds;
using testing::FakeModelServer;
using testing::ScriptedReply;

struct Part {
  std::string headers;  // the part's header lines as sent
  std::string data;
};

// Splits a multipart/form-data body by the boundary its Content-Type names.
std::vector<Part> ParseForm(const std::string& content_type, const std::string& body) {
  std::vector<Part> parts;
  const std::string key = "boundary=";
  size_t at = content_type.find(key);
  if (at == std::string::npos) return parts;
  // Takes everything after "boundary=" as the boundary, so it has to be the last parameter of the
  // header.
  std::string delimiter = "--" + content_type.substr(at + key.size());
  size_t pos = body.find(delimiter);
  // For "--b\r\nH\r\n\r\nD\r\n--b--" the delimiter is "--b" and pos moves from 0 to 5. The head
  // ends at 6 and the next delimiter's CRLF is at 11, giving headers "H" and 11 - 6 - 4 = 1 byte
  // of data, "D". pos then becomes 13, the start of the closing delimiter.
  while (pos != std::string::npos) {
    pos += delimiter.size();
    if (body.compare(pos, 2, "--") == 0) break;  // closing delimiter
    pos += 2;                                    // CRLF after the delimiter
    size_t head_end = body.find("\r\n\r\n", pos);
    // The CRLF before a delimiter belongs to the delimiter, not to the data. If head_end is npos
    // this search finds nothing either, so both can be tested together afterwards.
    size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    parts.push_back({body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4)});
    pos = next + 2;
  }
  return parts;
}

// The body is empty because PostMultipart sends the form instead. No Content-Type is given here,
// since libcurl writes the one that carries its boundary.
HttpRequest Request(const std::string& url) {
  auto r = NewPostRequest(url, "", {{"Authorization", "Bearer k"}, {"Accept", "application/json"}});
  EXPECT_TRUE(r.ok()) << r.error().text();
  return *r;
}

// The order of the two calls matters: the first test expects the audio at index 0 and the language
// at index 1. The form cannot be copied, so it leaves by move or elision.
MultipartForm Form(const std::string& audio, const std::string& language) {
  MultipartForm form;
  EXPECT_TRUE(form.AddFile("audio", "recording.webm", "application/octet-stream", audio).ok());
  EXPECT_TRUE(form.AddField("language", language).ok());
  return form;
}

TEST(Multipart, SendsThePartsInOrderWithTheirBytesIntact) {
  FakeModelServer server;
  server.Enqueue(ScriptedReply::Json(200, R"({"text":"hello"})"));
  // Bytes a naive encoder would break: NUL, CR LF, a line that looks like a delimiter.
  std::string audio("\x1a\x45\xdf\xa3\0\r\n--x\r\n\xff", 11);
  audio += std::string(300 * 1024, 'z');

  auto reply = PostMultipart(Context::Background(), Request(server.Url("/v1/voice/transcribe")), Form(audio, "de"));
  ASSERT_TRUE(reply.ok()) << reply.error().text();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"text":"hello"})");
  EXPECT_FALSE(reply->truncated);
  EXPECT_FALSE(reply->body_error);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/v1/voice/transcribe");
  EXPECT_EQ(req.Header("Authorization").value_or(""), "Bearer k");
  EXPECT_EQ(req.Header("Accept").value_or(""), "application/json");
  EXPECT_FALSE(req.Header("Expect"));
  std::string type = req.Header("Content-Type").value_or("");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;

  auto parts = ParseForm(type, req.body);
  // Shows just the first 400 bytes on failure, as the whole body runs to over 300 KiB.
  ASSERT_EQ(parts.size(), 2u) << req.body.substr(0, 400);
  EXPECT_NE(parts[0].headers.find(R"(Content-Disposition: form-data; name="audio"; filename="recording.webm")"),
            std::string::npos)
      << parts[0].headers;
  EXPECT_NE(parts[0].headers.find("Content-Type: application/octet-stream"), std::string::npos);
  EXPECT_EQ(parts[0].data, audio);
  // Compared as a whole, unlike the file part's headers, so a Content-Type or any other extra line
  // on a plain field would fail.
  EXPECT_EQ(parts[1].headers, R"(Content-Disposition: form-data; name="language")");
  EXPECT_EQ(parts[1].data, "de");
}

// Sizes sit on both sides of each cap. A 200 reply of 4,096 bytes fits exactly and is not
// truncated, while 4,097 loses one byte and sets the flag. A 500 reply is held to 100 bytes, and
// an empty body is fine too.
TEST(Multipart, BodiesAreCappedByStatus) {
  struct Case {
    int status;
    size_t body_size;
    size_t kept;
    bool truncated;
  };
  BufferLimits limits;
  limits.max_body = 4096;
  limits.max_error_body = 100;
  const std::vector<Case> cases = {
      {200, 4096, 4096, false},     {200, 4097, 4096, true}, {500, 100, 100, false},
      {500, 200 * 1024, 100, true}, {409, 0, 0, false},
  };
  for (const auto& c : cases) {
    FakeModelServer server;
    server.Enqueue(ScriptedReply::Json(c.status, std::string(c.body_size, 'e')));
    auto reply = PostMultipart(Context::Background(), Request(server.Url("/u")), Form("a", "en"), limits);
    ASSERT_TRUE(reply.ok()) << c.status << ": " << reply.error().text();
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body.size(), c.kept) << c.status << " " << c.body_size;
    EXPECT_EQ(reply->truncated, c.truncated) << c.status << " " << c.body_size;
    // The message is evaluated only when the expectation fails, which is exactly when body_error
    // holds a value to dereference.
    EXPECT_FALSE(reply->body_error) << reply->body_error->text();
  }
}

// Runs four failures in turn: a refused connection, a context deadline before the head, the
// client's time-out in mid-body, and a context cancelled beforehand. Only the third yields a
// result, because its head had arrived.
TEST(Multipart, FailuresBeforeTheHeadAreErrorsAndABrokenBodyIsReported) {
  // Nothing listens: refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Binds port 0 and does not listen, so the kernel picks a port that refuses connections. The
  // socket stays open until the post is over, which keeps others from taking the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string refused_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/u";
  auto refused = PostMultipart(Context::Background(), Request(refused_url), Form("a", "en"));
  ::close(fd);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), Error::Kind::kGeneric);

  FakeModelServer server;
  // A server that never answers: the context's deadline ends the wait.
  ScriptedReply silent = ScriptedReply::Json(200, "{}");
  // Both this delay and the default client time-out are 30 s, so the context's 300 ms is the limit
  // that strikes first.
  silent.head_delay = std::chrono::seconds(30);
  server.Enqueue(silent);
  // The clock starts before the deadline is set, so the bound below cannot be beaten.
  auto start = Clock::now();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(300));
  auto late = PostMultipart(ctx, Request(server.Url("/u")), Form("a", "en"));
  // The outcome is already stored in `late`, so this cancel cannot turn the deadline into a
  // cancellation.
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind(), Error::Kind::kDeadline) << late.error().text();
  EXPECT_GE(Clock::now() - start, milliseconds(300));

  // The client's own time-out bounds a head that arrives but a body that never ends.
  ScriptedReply stalled = ScriptedReply::Json(200, R"({"text":)");
  stalled.hang = true;
  server.Enqueue(stalled);
  BufferLimits limits;
  limits.timeout = milliseconds(300);
  auto broken = PostMultipart(Context::Background(), Request(server.Url("/u")), Form("a", "en"), limits);
  ASSERT_TRUE(broken.ok()) << broken.error().text();
  EXPECT_EQ(broken->status, 200);
  // The partial text is kept as it arrived, although it is not complete JSON.
  EXPECT_EQ(broken->body, R"({"text":)");
  ASSERT_TRUE(broken->body_error);
  EXPECT_EQ(broken->body_error->kind(), Error::Kind::kDeadline);

  // A context that is already done sends nothing.
  auto [done, cancel_done] = Context::WithCancel(Context::Background());
  cancel_done();
  auto none = PostMultipart(done, Request(server.Url("/u")), Form("a", "en"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind(), Error::Kind::kCanceled);
  // Two requests are the silent and the stalled one. The refused post went to another port, and
  // the cancelled context must not have added a third.
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
}  // namespace multipart_test
}  // namespace velarion::providers
