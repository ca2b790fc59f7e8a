#pragma once
// The link to the Live Remote Script: one JSON request line, one reply line (or a run of
// chunk lines) back, over a TCP stream that is opened on demand and closed when an
// exchange leaves it in an unknown state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "net/line_link.h"
#include "net/reply_shape.h"
#include "net/socket.h"

namespace velarion::adapters::ableton {

// Timing knobs of the link. The defaults are the production values; tests shorten them.
struct LinkOptions {
  Clock::duration connect_timeout = std::chrono::seconds(5);
  Clock::duration write_timeout = std::chrono::seconds(5);
  Clock::duration retry_backoff = std::chrono::milliseconds(300);
  size_t max_line = size_t{1} << 20;          // a reply line and its newline must fit
  size_t max_reply_bytes = size_t{16} << 20;  // a reply reassembled from chunks
  // How long a fresh connection must stay silent before the first request: a line the
  // Remote Script sends on its own right after the connect is not a reply.
  Clock::duration quiet = std::chrono::milliseconds(100);
  // Proving the link in step with a read whose reply has a shape of its own (the session
  // info): after the reply of every command that changes something, that read's reply
  // must come next and alone; a read that could be anybody's is preceded by one after a
  // connect or a line nobody asked for. The engine's adapter turns it on (and the quiet
  // wait off, which the proof makes unneeded).
  bool prove_step = false;
};

// The session info always carries the tempo; a track's mixer strip its volume.
inline net::ReplyShape SessionReply() { return net::ReplyShape::With({"tempo"}); }
inline net::ReplyShape MixerReply() { return net::ReplyShape::With({"volume"}); }

// One Remote Script link. Every public operation holds the link's lock for its whole
// duration, so commands from several tasks go out one at a time, each with its reply.
class RemoteScriptLink {
 public:
  // Unconnected. `logger` is the base logger (the process default when null); the link
  // logs as component "ableton.tcp".
  RemoteScriptLink(std::string host, int64_t port, std::shared_ptr<log::Logger> logger = nullptr,
                   LinkOptions options = {});
  ~RemoteScriptLink();
  RemoteScriptLink(const RemoteScriptLink&) = delete;
  RemoteScriptLink& operator=(const RemoteScriptLink&) = delete;

  // Opens the stream when none is open. `ctx` (optional) bounds the connect time-out.
  // Fails with "connect to Ableton at <addr>: <cause>".
  Status Connect(const ContextPtr& ctx = nullptr);
  void Disconnect();
  bool IsConnected();

  // Sends one command and returns its result map. `params` null sends no "params" key.
  // `read_timeout` zero takes the command's default; the context's deadline cuts it.
  // A failed exchange is repeated once on a new stream only when that cannot apply the
  // command twice: when the request never left, or the command only reads or sets an
  // absolute value. An error reported by the Remote Script is never repeated.
  // A result that does not fit `shape` may be another request's reply: the command's
  // outcome is unknown, and the stream is replaced. A command that changes something and
  // got no reply, an empty one, or (with `prove_step`) a reply not followed by the proof's
  // alone, fails with "outcome of ... unknown".
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& command, const Json& params,
                           Clock::duration read_timeout = Clock::duration::zero(),
                           const net::ReplyShape& shape = net::ReplyShape::Any());

  // "host:port" with IPv6 literals bracketed.
  const std::string& address() const { return addr_; }

 private:
  struct Attempt;

  Status ConnectLocked(const ContextPtr& ctx);
  void DisconnectLocked();
  // True when the open stream is known to be unusable before anything is written: the
  // peer closed or reset it, or unsolicited bytes wait on it (a late reply that would be
  // taken for the next one). Lines that waited are logged.
  bool StreamStaleLocked();
  // Reads and drops what a fresh connection carries before any request, until the peer
  // has been silent for `quiet`.
  Status AwaitQuietLocked(const ContextPtr& ctx);
  Attempt SendOnce(const ContextPtr& ctx, const std::string& command, const Json& params, Clock::duration read_timeout,
                   const net::ReplyShape& shape, bool lenient);
  // Reads until a line whose result fits `shape` (or a refusal, or a chunk) comes; the lines
  // before it were out of step and are dropped, `*dropped` counts them.
  Result<std::string> ReadFittingLocked(const ContextPtr& ctx, const net::ReplyShape& shape, Clock::time_point deadline,
                                        int* dropped);
  // Sends "get_session_info" and reads until its reply; false (stream closed) when that
  // fails. `*dropped` counts the lines that came out of step before it.
  bool ProveLocked(const ContextPtr& ctx, Clock::duration read_timeout, int* dropped);
  // Sends "get_session_info" after a command's reply and reads its reply, which must come
  // next, fit the session's shape and be the last line waiting. Empty when it does; else
  // what gave the lag away.
  std::string ProofAfterLocked(const ContextPtr& ctx, Clock::duration read_timeout);
  Result<Json> ReassembleChunks(const ContextPtr& ctx, const Json& first, Clock::duration read_timeout);
  // One line without its newline (and a carriage return before it). Errors: "line too
  // long", "i/o timeout", a socket error, the context's error; end of stream gives an
  // error of kind kClosed.
  Result<std::string> ReadLine(const ContextPtr& ctx, Clock::time_point deadline);

  const std::string host_;
  const int64_t port_;
  const std::string addr_;
  const LinkOptions options_;
  std::shared_ptr<log::Logger> logger_;

  std::mutex mu_;
  std::unique_ptr<net::LineLink> conn_;
  bool proven_ = false;  // a shaped reply to our own read came on this stream
};

}  // namespace velarion::adapters::ableton
