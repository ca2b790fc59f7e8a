#pragma once
// A streaming HTTP POST client on libcurl for the model providers.
//
// Post() returns as soon as the response head has arrived, with the status and a body
// stream that the caller reads chunk by chunk while the transfer goes on in a thread of its
// own. Between that thread and the reader sits a bounded buffer: a reader that falls
// behind holds the transfer back instead of letting memory grow. The whole exchange, the
// streamed body included, is bounded by the client's time-out; cancelling the context
// given to Post() or closing the body aborts the transfer wherever it is blocked.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace velarion::providers {

// A body read chunk by chunk. Read blocks until bytes arrive and returns 0 once the stream has
// ended for any reason. Close may be called from any thread, any number of times; it ends
// the stream and wakes a blocked Read.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual size_t Read(char* dst, size_t max) = 0;
  virtual void Close() = 0;
};

// Reads at most `limit` bytes (fewer when the stream ends first), then closes the stream.
// Error bodies are read this way so a hostile or broken server cannot make us buffer much.
std::string ReadAtMost(ByteStream& body, size_t limit);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string url;
  HttpHeaders headers;
  std::string body;
};

// Checks that the URL can be used (http or https, well formed) before anything is sent.
Result<HttpRequest> NewPostRequest(std::string url, std::string body, HttpHeaders headers = {});

// The body of a response while its transfer runs.
class HttpBody : public ByteStream {
 public:
  // Why the stream ended: nullopt after a clean end of the body (or while it is still
  // running); "context canceled", a time-out or the transport's failure otherwise.
  virtual std::optional<Error> Err() const = 0;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // as received, names in their original case
  std::shared_ptr<HttpBody> body;
};

class HttpClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{300'000};
  // Most bytes held between the transfer thread and a slow reader.
  static constexpr size_t kMaxBuffered = 256 * 1024;

  explicit HttpClient(std::chrono::milliseconds timeout = kDefaultTimeout) : timeout_(timeout) {}

  // Sends the request and waits for the response head. The error (no response at all:
  // refused, unknown host, TLS failure, time-out, cancelled before the head) carries the
  // kind kCanceled or kDeadline where that is the cause. The returned body must be read
  // to its end or closed; dropping the last reference closes it too.
  Result<HttpResponse> Post(const ContextPtr& ctx, const HttpRequest& request) const;

  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::chrono::milliseconds timeout_;
};

// Transfer threads still running in this process; tests use it to prove that no transfer
// outlives its stream.
size_t ActiveHttpTransfers();

}  // namespace velarion::providers
