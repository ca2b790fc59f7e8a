#include "adapters/reaper/tcp_conn.h"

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
#include <exception>

namespace velarion::adapters::reaper {

// Wakes a blocked poll when a caller's context ends. It is shared with the context's
// callback, which may still run after the link is gone.
class TCPConn::Waker {
 public:
  Waker() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
  ~Waker() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void Notify() {
    uint64_t one = 1;
    if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
  }
  void Drain() {
    uint64_t n;
    if (fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
  }

 private:
  int fd_;
};

struct TCPConn::Stream {
  explicit Stream(int f) : fd(f) {}
  ~Stream() { ::close(fd); }
  int fd;
  std::string buf;     // bytes received and not yet handed out
  size_t scanned = 0;  // prefix of buf known to hold no line feed
  bool eof = false;    // the peer closed its side
};

namespace {

std::string FormatAddress(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// A wait that ends at whichever comes first: the link's own time-out or the caller's
// deadline.
Clock::time_point DeadlineFor(const ContextPtr& ctx, std::chrono::milliseconds timeout) {
  Clock::time_point own = Clock::now() + timeout;
  if (auto theirs = ctx->Deadline(); theirs && *theirs < own) return *theirs;
  return own;
}

}  // namespace

TCPConn::TCPConn(std::string host, int64_t port, LinkTimeouts timeouts, std::shared_ptr<log::Logger> logger)
    : host_(std::move(host)),
      port_(port),
      address_(FormatAddress(host_, port_)),
      timeouts_(timeouts),
      logger_(logger ? std::move(logger) : log::Component("reaper.tcp")),
      waker_(std::make_shared<Waker>()) {}

TCPConn::~TCPConn() = default;

std::unique_lock<std::timed_mutex> TCPConn::Lock(const ContextPtr& ctx, Status* st) {
  std::unique_lock<std::timed_mutex> lock(mu_, std::defer_lock);
  // A Connect may hold the link for its whole retry loop; a caller with a deadline does
  // not wait past it.
  if (auto deadline = ctx->Deadline()) {
    // The wait is put on the system clock: libstdc++ waits for a steady-clock time with
    // pthread_mutex_clocklock, which ThreadSanitizer does not see, so it would report the
    // later unlock as one of an unlocked mutex. A wall-clock jump only moves this wait.
    auto until = std::chrono::system_clock::now() +
                 std::chrono::duration_cast<std::chrono::system_clock::duration>(*deadline - Clock::now());
    if (!lock.try_lock_until(until))
      *st = Error("REAPER link busy: context deadline exceeded", Error::Kind::kDeadline);
  } else {
    lock.lock();
  }
  return lock;
}

bool TCPConn::IsConnected() const { return connected_; }

Status TCPConn::WaitReady(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline) {
  for (;;) {
    if (auto err = ctx->Err()) return *err;
    auto now = Clock::now();
    if (now >= deadline) {
      auto theirs = ctx->Deadline();
      if (theirs && *theirs <= deadline) return Error("context deadline exceeded", Error::Kind::kDeadline);
      return Error("i/o timeout", Error::Kind::kDeadline);
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd fds[2] = {{fd, events, 0}, {waker_->fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (rc < 0 && errno != EINTR) return Errorf("poll: {}", std::strerror(errno));
    if (rc <= 0) continue;
    // The waker only says "look at the context again"; it may be stale from an earlier call.
    if (fds[1].revents) waker_->Drain();
    if (fds[0].revents) return Status::Ok();
  }
}

Result<int> TCPConn::Dial(const ContextPtr& ctx) {
  if (auto err = ctx->Err()) return *err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string port = std::to_string(port_);
  if (int rc = ::getaddrinfo(host_.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return Errorf("dial tcp: lookup {}: {}", host_, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  Clock::time_point deadline = DeadlineFor(ctx, timeouts_.dial);
  Error last("dial tcp " + address_ + ": no address");
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("dial tcp {}: socket: {}", address_, std::strerror(errno));
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (auto st = WaitReady(ctx, fd, POLLOUT, deadline); !st.ok()) {
          ::close(fd);
          return Errorf("dial tcp {}: {}", address_, st.text());
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err == 0) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // one small line per request
      return fd;
    }
    ::close(fd);
    last = Errorf("dial tcp {}: connect: {}", address_, std::strerror(err));
  }
  return last;
}

Status TCPConn::Connect(const ContextPtr& ctx) {
  Status st;
  auto lock = Lock(ctx, &st);
  if (!st.ok()) return st;
  if (stream_) {
    logger_->Debug("closing the previous REAPER connection", {{"addr", address_}});
    CloseStream();
    connected_ = false;
  }
  OnDoneGuard guard(ctx, [w = waker_] { w->Notify(); });
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    auto fd = Dial(ctx);
    if (fd.ok()) {
      stream_ = std::make_unique<Stream>(*fd);
      connected_ = true;
      logger_->Info("connected to REAPER", {{"addr", address_}});
      return Status::Ok();
    }
    logger_->Warn("REAPER connect attempt failed",
                  {{"attempt", attempt}, {"max", kConnectAttempts}, {"err", fd.error()}});
    if (attempt == kConnectAttempts) break;
    ctx->WaitFor(timeouts_.retry_wait);
    if (auto err = ctx->Err()) return Errorf("failed to connect to REAPER at {}:{}: {}", host_, port_, err->text());
  }
  return Errorf("failed to connect to REAPER at {}:{} after {} attempts", host_, port_, kConnectAttempts);
}

void TCPConn::Disconnect() {
  std::lock_guard lock(mu_);
  CloseStream();
  connected_ = false;
  logger_->Info("disconnected from REAPER");
}

void TCPConn::CloseStream() { stream_.reset(); }

void TCPConn::MarkDown() {
  if (connected_) {
    logger_->Warn("REAPER connection failed, marking disconnected");
    connected_ = false;
  }
  CloseStream();
}

Status TCPConn::WriteAll(const ContextPtr& ctx, std::string_view data) {
  Clock::time_point deadline = DeadlineFor(ctx, timeouts_.write);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(stream_->fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = WaitReady(ctx, stream_->fd, POLLOUT, deadline); !st.ok()) return st;
      continue;
    }
    return Error(std::strerror(errno));
  }
  return Status::Ok();
}

Result<std::optional<std::string>> TCPConn::ReadLine(const ContextPtr& ctx) {
  Stream& s = *stream_;
  Clock::time_point deadline = DeadlineFor(ctx, timeouts_.read);
  for (;;) {
    size_t nl = s.buf.find('\n', s.scanned);
    if (nl != std::string::npos) {
      if (nl > kMaxLine) break;
      std::string line = s.buf.substr(0, nl);
      s.buf.erase(0, nl + 1);
      s.scanned = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return std::optional<std::string>(std::move(line));
    }
    s.scanned = s.buf.size();
    if (s.buf.size() > kMaxLine) break;
    if (s.eof) {
      // The peer closed after a last line without its line feed: hand it out as it is.
      if (s.buf.empty()) return std::optional<std::string>();
      std::string line = std::move(s.buf);
      s.buf.clear();
      s.scanned = 0;
      return std::optional<std::string>(std::move(line));
    }
    if (auto st = WaitReady(ctx, s.fd, POLLIN, deadline); !st.ok()) return st.error();
    // Never buffer more than one line's worth: an endless line must not grow memory.
    char chunk[65536];
    size_t room = std::min(sizeof chunk, kMaxLine + 1 - s.buf.size());
    ssize_t n = ::recv(s.fd, chunk, room, 0);
    if (n > 0) {
      s.buf.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      s.eof = true;
    } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Error(std::strerror(errno));
    }
  }
  return Errorf("reply line longer than {} bytes", kMaxLine);
}

Result<Json> TCPConn::SendCommand(const ContextPtr& ctx, const std::string& name, const Json& params) {
  Status st;
  auto lock = Lock(ctx, &st);
  if (!st.ok()) return st.error();
  if (!stream_) return Error("not connected to REAPER");

  std::string line;
  try {
    Json request = {{"type", name}};
    if (!params.is_null()) request["params"] = params;
    line = WriteJson(request);
  } catch (const std::exception& e) {
    return Errorf("marshal command: {}", e.what());
  }
  line += '\n';
  // Nothing has gone out yet, so a caller that already gave up leaves the link in step.
  if (auto err = ctx->Err()) return *err;
  if (!stream_->buf.empty()) {
    // Bytes that arrived unasked would be taken for this request's reply.
    logger_->Warn("discarding unsolicited bytes from REAPER", {{"bytes", stream_->buf.size()}});
    stream_->buf.clear();
    stream_->scanned = 0;
  }

  OnDoneGuard guard(ctx, [w = waker_] { w->Notify(); });
  if (auto w = WriteAll(ctx, line); !w.ok()) {
    MarkDown();
    return w.error().Wrap("write");
  }
  auto got = ReadLine(ctx);
  if (!got.ok()) {
    MarkDown();
    return got.error().Wrap("read");
  }
  if (!got->has_value()) {
    MarkDown();
    return Error("connection closed", Error::Kind::kClosed);
  }
  // A reply that ended with the connection: use it, but the link is gone.
  if (stream_->eof) MarkDown();

  auto reply = ParseJson(**got);
  if (!reply.ok()) return reply.error().Wrap("invalid JSON response");
  if (!reply->is_object()) return Error("invalid JSON response: reply is not a JSON object");
  if (const Json* status = Find(*reply, "status"); status && status->is_string() && *status == "error") {
    return Errorf("REAPER error: {}", GetString(*reply, "message"));
  }
  return std::move(*reply);
}

}  // namespace velarion::adapters::reaper
