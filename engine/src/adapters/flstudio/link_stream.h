#pragma once
// A blocking TCP client stream for the FL Studio links: dial with a time-out, write and
// read lines under deadlines that the caller's context shortens and its cancellation
// interrupts. The socket work is the shared net::SocketStream; what is FL Studio's own is
// the per-call line limit and skipping the rest of an overlong line. One reader and one
// writer at a time; Shutdown may come from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "net/socket_stream.h"

namespace velarion::adapters::flstudio {

class LinkStream {
 public:
  // Connects to host:port ("::1" and other IPv6 hosts are accepted bare). The wait ends at
  // the earlier of `timeout` and the context's deadline.
  static Result<std::unique_ptr<LinkStream>> Dial(const ContextPtr& ctx, const std::string& host, int port,
                                                  Clock::duration timeout);

  ~LinkStream();
  LinkStream(const LinkStream&) = delete;
  LinkStream& operator=(const LinkStream&) = delete;

  // "host:port", with IPv6 hosts in brackets.
  static std::string Address(const std::string& host, int port);
  const std::string& address() const { return address_; }

  Status WriteAll(const ContextPtr& ctx, std::string_view data, Clock::duration timeout);

  // One line without its LF (and without a CR before it). Errors: end of stream (kind
  // kClosed), "i/o timeout" (kDeadline), the context's own error, and a line longer than
  // `max_line` bytes; after that last one the rest of the long line is skipped, so the
  // next call starts on the following line.
  Result<std::string> ReadLine(const ContextPtr& ctx, Clock::duration timeout, size_t max_line);

  // True when the stream can no longer carry a request: the peer closed it or reset it,
  // or it holds bytes that nobody asked for (taken into `unasked` when given, for the
  // log). Does not block.
  bool Unusable(std::string* unasked = nullptr);

  // Ends both directions; a blocked read or write returns.
  void Shutdown();

 private:
  LinkStream(std::unique_ptr<net::SocketStream> stream, std::string address);

  std::unique_ptr<net::SocketStream> stream_;
  std::string address_;
  std::string buffer_;
  bool skipping_ = false;
};

// The deadline for a wait of `timeout` from now, shortened by the context's own deadline.
Clock::time_point DeadlineFor(const ContextPtr& ctx, Clock::duration timeout);

}  // namespace velarion::adapters::flstudio
