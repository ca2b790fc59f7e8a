#pragma once
// The link to the REAPER extension: one TCP connection carrying one JSON line per request
// and one JSON line per reply, strictly in turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"

namespace velarion::adapters::reaper {

// How long each step of the link may take. Every wait also ends with the caller's context.
struct LinkTimeouts {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds retry_wait{1000};  // between connect attempts
};

class TCPConn {
 public:
  static constexpr int kConnectAttempts = 3;
  // The longest reply line the link accepts; a longer one is a broken peer.
  static constexpr size_t kMaxLine = 1 << 20;

  // An unconnected link to host:port. `logger` defaults to the "reaper.tcp" component.
  TCPConn(std::string host, int64_t port, LinkTimeouts timeouts = {}, std::shared_ptr<log::Logger> logger = nullptr);
  ~TCPConn();
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Dials up to three times, one second apart. A connection still held is closed first:
  // the extension serves one client at a time, and the old one may be half dead.
  Status Connect(const ContextPtr& ctx);
  // Closes and forgets the connection.
  void Disconnect();
  bool IsConnected() const;
  // Sends {"type": name, "params": params} (no "params" when `params` is null) and returns
  // the reply object. A reply with "status" "error" is a failure. A failed write or read
  // closes the connection: after it nobody can tell which reply belongs to which request.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& name, const Json& params = Json());

  // "host:port", with an IPv6 host in brackets.
  const std::string& address() const { return address_; }

 private:
  class Waker;
  struct Stream;
  std::unique_lock<std::timed_mutex> Lock(const ContextPtr& ctx, Status* st);
  Result<int> Dial(const ContextPtr& ctx);
  Status WriteAll(const ContextPtr& ctx, std::string_view data);
  // One line without its terminator; nullopt when the peer closed before sending any.
  Result<std::optional<std::string>> ReadLine(const ContextPtr& ctx);
  // Waits until `fd` is ready for `events`, the deadline passes or the context ends.
  Status WaitReady(const ContextPtr& ctx, int fd, short events, Clock::time_point deadline);
  void MarkDown();
  void CloseStream();

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  const LinkTimeouts timeouts_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<Waker> waker_;

  mutable std::timed_mutex mu_;  // held for a whole exchange and for a whole Connect
  std::unique_ptr<Stream> stream_;
  std::atomic<bool> connected_{false};  // written under mu_, read without it
};

}  // namespace velarion::adapters::reaper
