#pragma once
// Small POSIX socket pieces shared by the Remote Script link (TCP) and the VST bridge
// (UDP): a descriptor owner, a waker that lets a context's end interrupt a blocking wait,
// a bounded wait for readiness, and a TCP dial with a deadline.

#include <cstdint>
#include <memory>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace velarion::net {

// Owns one file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = other.Release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset();

 private:
  int fd_ = -1;
};

// An eventfd that a context's done-callback signals. Shared, so that a callback that
// runs late (after its wait has ended, or its owner is gone) never writes to a descriptor
// that was closed and reused.
class Waker {
 public:
  static std::shared_ptr<Waker> Make();
  ~Waker();
  int fd() const { return fd_; }
  void Wake();
  void Clear();

 private:
  explicit Waker(int fd) : fd_(fd) {}
  int fd_;
};

// "i/o timeout", tagged as a deadline.
Error TimeoutError();

// How a link words system errors: the Ableton link lower-cases them ("connection
// refused"), the REAPER link keeps the C library's own words ("Connection refused").
enum class ErrnoStyle { kLower, kAsIs };

// The text of an errno value in the lower-case form the engine's errors use, or as the C
// library words it.
std::string ErrnoText(int err, ErrnoStyle style = ErrnoStyle::kLower);

// Waits until `fd` is ready for `events` (POLLIN or POLLOUT), the deadline passes
// ("i/o timeout") or `ctx` ends (the context's own error). Readiness includes error and
// hang-up states, which the following read or write then reports.
Status WaitReady(int fd, short events, Clock::time_point deadline, const ContextPtr& ctx,
                 const std::shared_ptr<Waker>& waker);

// "host:port", with an IPv6 literal (a host with a colon) in square brackets.
std::string JoinHostPort(const std::string& host, int64_t port);

// Opens a non-blocking TCP stream to host:port, trying each resolved address in turn
// until the deadline or `ctx` ends. Errors read "dial tcp <addr>: <cause>".
Result<Fd> DialTCP(const std::string& host, int64_t port, Clock::time_point deadline, const ContextPtr& ctx,
                   const std::shared_ptr<Waker>& waker, ErrnoStyle style = ErrnoStyle::kLower);

// The deadline of an operation that may take `timeout` but must end with `ctx`.
Clock::time_point Bounded(const ContextPtr& ctx, Clock::duration timeout);

}  // namespace velarion::net
