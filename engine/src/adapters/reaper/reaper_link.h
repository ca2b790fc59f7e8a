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
#include "net/reply_shape.h"

namespace velarion::adapters::reaper {

// How long each step of the link may take. Every wait also ends with the caller's context.
struct LinkTimeouts {
  std::chrono::milliseconds dial{5000};
  std::chrono::milliseconds write{5000};
  std::chrono::milliseconds read{10000};
  std::chrono::milliseconds retry_wait{1000};  // between connect attempts
  // How long a fresh connection must stay silent before the first request goes out: a
  // line the extension sends on its own right after the connect is not a reply. The proof
  // below makes the wait unneeded, so it is off unless a test asks for it.
  std::chrono::milliseconds quiet{0};
  // Proving the link in step with a read whose reply has a shape of its own (the session
  // info): a reply that could be anybody's is taken only when the session read sent after
  // it answers next, and alone.
  bool prove_step = true;
};

// The wire carries no request id, so what a reply holds is the link's one hint of whose
// reply it is: a listing carries its list ("tracks" for "get_tracks"), and the reply to a
// command that changes something never carries a listing's list.
inline net::ReplyShape ListingReply(const char* key) { return net::ReplyShape::With({key}); }
inline net::ReplyShape AcknowledgementReply() {
  return net::ReplyShape::Change({"tracks", "clips", "notes", "devices", "parameters"});
}
// The session info always carries the tempo, the mixer state the track's volume.
inline net::ReplyShape SessionReply() { return net::ReplyShape::With({"tempo"}); }
inline net::ReplyShape MixerReply() { return net::ReplyShape::With({"volume"}); }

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
  //
  // The wire carries no request id, so the link keeps replies in step by other means. A
  // line waiting before the request goes out (a late reply, an event, half a line) makes
  // the link reconnect first. A reply that does not fit `shape`, or that is followed by a
  // further line already readable, may be another request's reply: the connection is
  // dropped, the command fails with an error saying its outcome is unknown (it is never
  // sent again), and the next command goes out on a fresh connection. With `prove_step`, a
  // reply whose shape does not name its command is followed by a session read sent with
  // the request; any line but that read's reply, next and alone, leaves the outcome
  // unknown. A changing command (`shape.changes`) whose reply never came, or came empty,
  // has an unknown outcome too.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& name, const Json& params = Json(),
                           const net::ReplyShape& shape = net::ReplyShape::Any());

  // "host:port", with an IPv6 host in brackets.
  const std::string& address() const { return address_; }

 private:
  std::unique_lock<std::timed_mutex> Lock(const ContextPtr& ctx, Status* st);
  Result<std::unique_ptr<net::Stream>> Dial(const ContextPtr& ctx);
  // Reads and logs what waits unasked; reconnects once when anything waited.
  Status Resynchronise(const ContextPtr& ctx);
  // Dials once in place of the held connection and waits for the peer to be quiet.
  Status Redial(const ContextPtr& ctx);
  // Reads and drops what a fresh connection carries before any request, until the peer
  // has been silent for `quiet`.
  Status AwaitQuiet(const ContextPtr& ctx);
  // Drops a connection whose replies may be out of step; the next command redials.
  void DropOutOfStep(const std::string& why);
  // Sends the session read after a command's reply and reads its reply: it must come next,
  // fit the session's shape, and be the last line waiting. The text is empty when it does; else
  // what gave the lag away.
  std::string ProofAfter(const ContextPtr& ctx);
  // Reads lines until one fits `shape` (at most a few), dropping the others.
  Result<std::string> ReadFitting(const ContextPtr& ctx, const net::ReplyShape& shape, Clock::time_point deadline,
                                  int* dropped);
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
  bool redial_ = false;                 // dropped out of step: the next command dials afresh
  bool proven_ = false;                 // a shaped reply to our own read came on this connection
};

}  // namespace velarion::adapters::reaper
