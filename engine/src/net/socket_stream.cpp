/*
 * Moves bytes over one TCP socket by trying the system call first and waiting only when the kernel
 * reports that nothing can move yet. Read and Write share that loop: after WaitReady succeeds they
 * go back to the top, look at `shut_` again and retry the call. The socket has to be non-blocking,
 * or recv and send would block and the deadline and context would not be looked at.
 */
#include "net/socket_stream.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace velarion::net {

Result<std::unique_ptr<SocketStream>> SocketStream::Dial(const std::string& host, int64_t port,
                                                         Clock::time_point deadline, const ContextPtr& ctx,
                                                         ErrnoStyle style) {
  auto waker = Waker::Make();
  auto fd = DialTCP(host, port, deadline, ctx, waker, style);
  if (!fd.ok()) return fd.error();
  int one = 1;
  // Requests are single small lines; waiting to coalesce them only adds latency.
  ::setsockopt(fd->get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::make_unique<SocketStream>(std::move(*fd), style);
}

SocketStream::SocketStream(Fd fd, ErrnoStyle style) : fd_(std::move(fd)), style_(style) {}

Result<size_t> SocketStream::Read(const ContextPtr& ctx, char* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    // A call begun after Shutdown reports kClosed here, not the 0 that would mean the peer closed.
    if (shut_) return Error("use of closed network connection", Error::Kind::kClosed);
    ssize_t n = ::recv(fd_.get(), data, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(ErrnoText(errno, style_));
    if (auto st = WaitReady(fd_.get(), POLLIN, deadline, ctx, read_waker_); !st.ok()) return st.error();
  }
}

Result<size_t> SocketStream::Write(const ContextPtr& ctx, const char* data, size_t size, Clock::time_point deadline) {
  for (;;) {
    if (shut_) return Error("use of closed network connection", Error::Kind::kClosed);
    // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; the default SIGPIPE would end
    // the process.
    ssize_t n = ::send(fd_.get(), data, size, MSG_NOSIGNAL);
    // The count may be less than `size`, so the caller sends the rest.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(ErrnoText(errno, style_));
    if (auto st = WaitReady(fd_.get(), POLLOUT, deadline, ctx, write_waker_); !st.ok()) return st.error();
  }
}

Result<size_t> SocketStream::ReadWaiting(char* data, size_t size) {
  for (;;) {
    ssize_t n = ::recv(fd_.get(), data, size, MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // 0 means "nothing waits" to this method's callers, so the end of the stream has to be an
    // error.
    if (n == 0) return Error("connection closed", Error::Kind::kClosed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return Error(ErrnoText(errno, style_));
  }
}

void SocketStream::Shutdown() {
  // Set before the shutdown call, so a wait woken by it finds the flag when its loop comes round.
  shut_ = true;
  // The socket turns readable and writable at once, so a blocked wait returns.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace velarion::net
