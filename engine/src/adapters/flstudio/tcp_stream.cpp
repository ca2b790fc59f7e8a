/*
 * A non-blocking TCP client stream that sends whole buffers and reads lines. Dial, WriteAll and
 * ReadLine try the socket call first and turn to WaitReady only when it would block. WaitReady
 * polls the socket together with an eventfd, so a finished context or a Shutdown from another
 * thread ends the wait at once. Bytes received beyond a line stay in the buffer for the next
 * ReadLine.
 */
#include "adapters/flstudio/tcp_stream.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velarion::adapters::flstudio {
namespace {

Error Timeout() {
  return Error("i/o timeout", Error::Kind::kDeadline);
}

int PollMillis(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // Adding one makes up for the truncation to whole milliseconds: with 5.7 ms left the wait is 6,
  // so poll does not return just short of the deadline. Waits above a minute are split, and
  // WaitReady polls again.
  return static_cast<int>(std::min<int64_t>(left + 1, 60000));
}

}  // namespace

// The earlier of the timeout and the context's own deadline; a null context leaves the timeout
// alone.
Clock::time_point DeadlineFor(const ContextPtr& ctx, Clock::duration timeout) {
  auto deadline = Clock::now() + timeout;
  if (ctx) {
    if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  }
  return deadline;
}

std::string TcpStream::Address(const std::string& host, int port) {
  // A colon in the host means an IPv6 literal, which needs brackets to keep the port apart: ::1
  // and 80 give [::1]:80.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// One eventfd for each direction, so a reader cannot drain the wakeup meant for a writer. Held by
// shared pointer because the context callbacks in WaitReady keep a copy, which keeps the
// descriptors open for as long as a callback may poke them.
struct TcpStream::Wakers {
  int read = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int write = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Wakers() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  static void Poke(int fd) {
    // An eventfd takes eight-byte writes and stays readable until it is read, so a poke made
    // before the poll starts is not lost.
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);
  }
};

TcpStream::TcpStream(int fd, std::string address)
    : fd_(fd), wakers_(std::make_shared<Wakers>()), address_(std::move(address)) {}

TcpStream::~TcpStream() {
  ::close(fd_);
}

Status TcpStream::WaitReady(const ContextPtr& ctx, short events, Clock::time_point deadline, bool reading) {
  int wake = reading ? wakers_->read : wakers_->write;
  std::optional<OnDoneGuard> guard;
  if (ctx) {
    // Registered before the first check of the context, so a cancellation between that check and
    // the poll still wakes it.
    guard.emplace(ctx, [wakers = wakers_, wake] { Wakers::Poke(wake); });
  }
  for (;;) {
    if (ctx && ctx->Done()) return *ctx->Err();
    if (shut_) return Error("use of closed network connection", Error::Kind::kClosed);
    pollfd fds[2] = {{fd_, events, 0}, {wake, POLLIN, 0}};
    int ms = PollMillis(deadline);
    int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: {}", std::strerror(errno));
    }
    if (fds[1].revents) {
      // Without draining, the next poll would return at once. A poke left over from an earlier
      // wait costs just one extra round.
      uint64_t drained;
      (void)!::read(wake, &drained, sizeof drained);
      continue;  // the loop head reports the context's error
    }
    // Errors and hang-ups count as ready too; the socket call that follows reports them.
    if (fds[0].revents) return Status::Ok();
    if (Clock::now() >= deadline) return Timeout();
  }
}

Result<std::unique_ptr<TcpStream>> TcpStream::Dial(const ContextPtr& ctx, const std::string& host, int port,
                                                   Clock::duration timeout) {
  std::string address = Address(host, port);
  auto fail = [&](const std::string& why) { return Errorf("dial tcp {}: {}", address, why); };
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(std::string("lookup ") + host + ": " + ::gai_strerror(rc));
  }
  // Frees the address list on every way out.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  auto deadline = DeadlineFor(ctx, timeout);
  std::string last = "no address";
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    // The stream owns the descriptor from here, so each `continue` below closes it before the next
    // address is tried.
    std::unique_ptr<TcpStream> stream(new TcpStream(fd, address));
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::string("connect: ") + std::strerror(errno);
        continue;
      }
      Status ready = stream->WaitReady(ctx, POLLOUT, deadline, /*reading=*/false);
      // The deadline covers all addresses together, so a failed wait ends the dial instead of
      // moving on. The error is rebuilt to add the address and keep its kind.
      if (!ready.ok()) return Error(fail(ready.text()).text(), ready.error().kind());
      // Writable only means that the attempt has finished; SO_ERROR tells whether it succeeded.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        last = std::string("connect: ") + std::strerror(err);
        continue;
      }
    }
    // Turns off Nagle's algorithm, so small writes go out without waiting for earlier ones to be
    // acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return stream;
  }
  return fail(last);
}

// On an error part of the data may already have been sent, so the peer can be left with an
// incomplete line.
Status TcpStream::WriteAll(const ContextPtr& ctx, std::string_view data, Clock::duration timeout) {
  auto deadline = DeadlineFor(ctx, timeout);
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (Status st = WaitReady(ctx, POLLOUT, deadline, /*reading=*/false); !st.ok()) return st;
      continue;
    }
    return Error(std::strerror(errno), Error::Kind::kClosed);
  }
  return Status::Ok();
}

// A timeout keeps the partial line in the buffer, and a later call goes on from there.
Result<std::string> TcpStream::ReadLine(const ContextPtr& ctx, Clock::duration timeout, size_t max_line) {
  auto deadline = DeadlineFor(ctx, timeout);
  for (;;) {
    size_t nl = buffer_.find('\n');
    // Still inside a line already reported as too long: drop everything up to its newline, then
    // read on as usual.
    if (skipping_) {
      if (nl == std::string::npos) {
        buffer_.clear();
      } else {
        buffer_.erase(0, nl + 1);
        skipping_ = false;
        continue;
      }
    } else if (nl != std::string::npos) {
      // The whole line is here, so it is removed in one go and no skipping is needed.
      if (nl > max_line) {
        buffer_.erase(0, nl + 1);
        return Errorf("line longer than {} bytes", max_line);
      }
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    } else if (buffer_.size() > max_line) {
      // The line has no end yet. With a limit of 10, 12 bytes without a newline fail here; the
      // next call discards the rest and returns the line after it.
      buffer_.clear();
      skipping_ = true;
      return Errorf("line longer than {} bytes", max_line);
    }
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      buffer_.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return Error("EOF", Error::Kind::kClosed);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (Status st = WaitReady(ctx, POLLIN, deadline, /*reading=*/true); !st.ok()) return st.error();
      continue;
    }
    return Error(std::strerror(errno), Error::Kind::kClosed);
  }
}

bool TcpStream::Unusable() {
  // Leftover bytes mean an answer nobody read, which the next request could mistake for its own.
  if (shut_ || !buffer_.empty()) return true;
  pollfd fd{fd_, POLLIN, 0};
  if (::poll(&fd, 1, 0) <= 0) return false;
  // Readable while idle: the peer closed (a read of 0), reset, or sent something unasked.
  return true;
}

void TcpStream::Shutdown() {
  // Set before the pokes, so a woken WaitReady finds it. The descriptor is closed only in the
  // destructor, so its number cannot be reused while another thread is still polling it.
  shut_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  Wakers::Poke(wakers_->read);
  Wakers::Poke(wakers_->write);
}

}  // namespace velarion::adapters::flstudio
