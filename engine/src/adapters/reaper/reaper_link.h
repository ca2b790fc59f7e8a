#pragma once
// The link to the REAPER extension: one TCP connection carrying one JSON line per request
// and one JSON line per reply, strictly in turn.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "net/line_link.h"

namespace velarion::adapters::reaper {

// How long each step of the link may take. Every wait also ends with the caller's context.
struct LinkTimeouts {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds retry_wait{1000};  // between connect attempts
};

class ReaperLink {
 public:
  // Opens the stream of one connection attempt; tests hand in a scripted one.
  using Dialer = std::function<Result<std::unique_ptr<net::Stream>>(const ContextPtr& ctx, Clock::time_point deadline)>;

  static constexpr int kConnectAttempts = 3;
  // The longest reply line the link accepts; a longer one is a broken peer.
  static constexpr size_t kMaxLine = 1 << 20;

  // An unconnected link to host:port. `logger` defaults to the "reaper.tcp" component.
  ReaperLink(std::string host, int64_t port, LinkTimeouts timeouts = {}, std::shared_ptr<log::Logger> logger = nullptr);
  ~ReaperLink();
  ReaperLink(const ReaperLink&) = delete;
  ReaperLink& operator=(const ReaperLink&) = delete;

  // Replaces the TCP dial (for tests of the link's error paths without sockets).
  void SetDialer(Dialer dialer);

  // Dials up to three times, one second apart. A connection still held is closed first:
  // the extension serves one client at a time, and the old one may be half dead.
  Status Connect(const ContextPtr& ctx);
  // Closes and forgets the connection.
  void Disconnect();
  bool IsConnected() const;
  // Sends {"type": name, "params": params} (no "params" when `params` is null) and returns
  // the reply object. A reply with "status" "error" is a failure. A failed write or read
  // closes the connection: after it nobody can tell which reply belongs to which request.
  // Lines the extension sent unasked are read and logged before the request goes out; if
  // they leave the stream in doubt (half a line, a close), the link reconnects first.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& name, const Json& params = Json());

  // "host:port", with an IPv6 host in brackets.
  const std::string& address() const { return address_; }

 private:
  std::unique_lock<std::timed_mutex> Lock(const ContextPtr& ctx, Status* st);
  Result<std::unique_ptr<net::Stream>> Dial(const ContextPtr& ctx);
  // Reads and logs what waits unasked; reconnects once when it leaves the stream in doubt.
  Status Resynchronise(const ContextPtr& ctx);
  void MarkDown();
  void CloseStream();

  const std::string host_;
  const int64_t port_;
  const std::string address_;
  const LinkTimeouts timeouts_;
  std::shared_ptr<log::Logger> logger_;
  Dialer dialer_;

  mutable std::timed_mutex mu_;  // held for a whole exchange and for a whole Connect
  std::unique_ptr<net::LineLink> stream_;
  std::atomic<bool> connected_{false};  // written under mu_, read without it
};

}  // namespace velarion::adapters::reaper
