#pragma once
// A Stream over a non-blocking TCP socket whose waits end with the caller's context.

#include <atomic>
#include <memory>
#include <string>

#include "net/socket.h"
#include "net/stream.h"

namespace velarion::net {

class SocketStream : public Stream {
 public:
  // Connects to host:port, trying each resolved address until the deadline or `ctx` ends.
  // Errors read "dial tcp <addr>: <cause>".
  static Result<std::unique_ptr<SocketStream>> Dial(const std::string& host, int64_t port, Clock::time_point deadline,
                                                    const ContextPtr& ctx, ErrnoStyle style = ErrnoStyle::kLower);
  explicit SocketStream(Fd fd, ErrnoStyle style = ErrnoStyle::kLower);

  Result<size_t> Read(const ContextPtr& ctx, char* data, size_t size, Clock::time_point deadline) override;
  Result<size_t> Write(const ContextPtr& ctx, const char* data, size_t size, Clock::time_point deadline) override;
  Result<size_t> ReadWaiting(char* data, size_t size) override;
  void Shutdown() override;

  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  ErrnoStyle style_;
  // Reads and writes each have their own, so a reader and a writer on two threads never
  // take each other's wake-up.
  std::shared_ptr<Waker> read_waker_ = Waker::Make();
  std::shared_ptr<Waker> write_waker_ = Waker::Make();
  std::atomic<bool> shut_{false};
};

}  // namespace velarion::net
