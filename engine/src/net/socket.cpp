/*
 * Opens TCP connections and waits on descriptors so that a deadline or a context's end can cut the
 * wait short. DialTCP starts a non-blocking connect per address and leaves the waiting to
 * WaitReady, which polls the socket together with a Waker's eventfd. The context's done-callback
 * writes to that eventfd, which makes the poll return and the loop look at the context again.
 */
#include "net/socket.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace velarion::net {

// Forgetting the number after the close keeps a second Reset, or the destructor, from closing a
// descriptor the system has since reused.
void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::shared_ptr<Waker> Waker::Make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return std::shared_ptr<Waker>(new Waker(fd));
}

Waker::~Waker() {
  if (fd_ >= 0) ::close(fd_);
}

void Waker::Wake() {
  uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

// One read sets the counter back to zero however many wakes piled up; being non-blocking, it also
// returns when there was none.
void Waker::Clear() {
  uint64_t value;
  (void)!::read(fd_, &value, sizeof value);
}

Error TimeoutError() { return Error("i/o timeout", Error::Kind::kDeadline); }

std::string ErrnoText(int err, ErrnoStyle style) {
  std::string text = std::strerror(err);
  // Only a lone leading capital is lowered: a text that opens with two capitals, as an acronym
  // does, stays as it is.
  if (style == ErrnoStyle::kLower && !text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Clock::time_point Bounded(const ContextPtr& ctx, Clock::duration timeout) {
  auto now = Clock::now();
  // Compared by subtraction because now + timeout could overflow for a huge timeout; such a wait
  // gets the largest time point instead.
  Clock::time_point deadline = timeout >= Clock::time_point::max() - now ? Clock::time_point::max() : now + timeout;
  if (ctx) {
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  }
  return deadline;
}

Status WaitReady(int fd, short events, Clock::time_point deadline, const ContextPtr& ctx,
                 const std::shared_ptr<Waker>& waker) {
  std::optional<OnDoneGuard> guard;
  // Registered before the loop's first Done() check, so a context that ends between that check and
  // the poll still leaves the eventfd readable.
  if (ctx) guard.emplace(ctx, [w = waker] { w->Wake(); });
  for (;;) {
    if (ctx && ctx->Done()) return *ctx->Err();
    auto now = Clock::now();
    if (now >= deadline) {
      // The wait's end may be the context's own deadline, reached before its timer marked
      // it done: the caller is told the context ended it, as it would a moment later.
      if (auto d = ctx ? ctx->Deadline() : std::nullopt; d && *d <= now) return Context::DeadlineExceeded();
      return TimeoutError();
    }
    // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the deadline. The 60-second
    // cap keeps the value within an int; a longer wait just takes several rounds.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = left > 60'000 ? 60'000 : static_cast<int>(left);
    pollfd fds[2] = {{fd, events, 0}, {waker->fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error(ErrnoText(errno));
    }
    if (rc == 0) continue;
    // A stale wake from an earlier context is cleared; the loop re-checks this one.
    if (fds[1].revents) waker->Clear();
    if (fds[0].revents) return Status::Ok();
  }
}

std::string JoinHostPort(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<Fd> DialTCP(const std::string& host, int64_t port, Clock::time_point deadline, const ContextPtr& ctx,
                   const std::shared_ptr<Waker>& waker, ErrnoStyle style) {
  std::string addr = JoinHostPort(host, port);
  if (port < 0 || port > 65535) return Errorf("dial tcp {}: invalid port", addr);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return Errorf("dial tcp {}: lookup {}: {}", addr, host, ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(list, &::freeaddrinfo);

  std::optional<Error> last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd.valid()) {
      last = Errorf("dial tcp {}: socket: {}", addr, ErrnoText(errno, style));
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    if (errno != EINPROGRESS) {
      last = Errorf("dial tcp {}: connect: {}", addr, ErrnoText(errno, style));
      continue;
    }
    Status ready = WaitReady(fd.get(), POLLOUT, deadline, ctx, waker);
    // A failed wait ends the whole dial, as the remaining addresses share the same deadline and
    // context.
    if (!ready.ok()) return ready.error().Wrap("dial tcp " + addr);
    // Writable means only that the connect has finished; SO_ERROR tells how. A refusal is kept in
    // `last` and the next address is tried.
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
    if (err == 0) return fd;
    last = Errorf("dial tcp {}: connect: {}", addr, ErrnoText(err, style));
  }
  if (last) return *last;
  return Errorf("dial tcp {}: no address", addr);
}

}  // namespace velarion::net
