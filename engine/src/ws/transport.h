#pragma once
// The WebSocket transport: an HTTP listener that upgrades every path to a WebSocket,
// checks the Origin header, and hands each accepted connection to the server. All of
// Boost.Beast stays behind this header (it is slow to compile), in transport.cpp.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace velarion::ws {

// A serialised text frame that several connections may queue at once: a message for many
// clients is serialised once, and its bytes are held once however many connections wait to
// write it.
using SharedText = std::shared_ptr<const std::string>;

// One upgraded connection. Read is called by one reader at a time; WriteText may be called
// from any thread: frames go out one at a time, in call order.
class Connection {
 public:
  virtual ~Connection() = default;

  // The next message (text or binary frame alike). An error ends the connection: its kind
  // is Error::Kind::kClosed for quiet ends (close 1000/1001, a broken connection, a message
  // over the limit) and kGeneric for a peer's close with any other code.
  virtual Result<std::string> Read() = 0;

  // Queues one text frame. Fails at once when the connection is already closed; a failure
  // met later while writing is logged by the transport.
  virtual Status WriteText(std::string frame) = 0;
  // As WriteText, for a frame other connections may queue too.
  virtual Status WriteShared(SharedText frame) { return WriteText(*frame); }

  // Closes the connection at once; a Read in progress returns.
  virtual void Close() = 0;

  // Marks work in flight for this client (a chat turn, a tool call and their replies):
  // while any is, the connection is never the one closed to make room for a newcomer.
  // Calls pair up: each true is followed by one false.
  virtual void HoldPlace(bool hold) { (void)hold; }
};

// Memory for messages, across every connection: inbound messages being read or handled,
// and outbound frames not yet written. A message longer than kUnbudgetedReadBytes takes
// room for the longest message allowed before the rest of it is read, and gives back what
// it did not need once read; a read waits while the inbound budget is spent. Shorter
// messages stay outside the budget: a connection holds one at a time, so they come to at
// most max_connections times kUnbudgetedReadBytes. Outbound, a frame queued on several
// connections (WriteShared) counts once toward the total, as long as any of them still holds
// it. Each connection also has its own cap (max_pending_write_bytes), which counts every
// frame it holds; when a frame would pass the total, the connection with the most unsent
// bytes is closed, whichever connection the frame was for.
inline constexpr size_t kInboundBudget = 32 * 1024 * 1024;
inline constexpr size_t kUnbudgetedReadBytes = 64 * 1024;
inline constexpr size_t kOutboundBudget = 96 * 1024 * 1024;
// A connection's read buffer is cut back to this after a larger message, and memory is
// handed back to the system after a message of kTrimAfterBytes or more.
inline constexpr size_t kKeptReadBuffer = 64 * 1024;
inline constexpr size_t kTrimAfterBytes = 1024 * 1024;

struct ListenerOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 9876;
  // A request whose Origin header is present and not listed here gets HTTP 403.
  std::vector<std::string> allowed_origins;
  // Longer messages close the connection with code 1009.
  size_t max_message_bytes = 8 * 1024 * 1024;
  // Outgoing frames queued for one connection beyond this many bytes mean the peer does
  // not read: the connection is closed rather than letting memory grow.
  size_t max_pending_write_bytes = 64 * 1024 * 1024;
  // Upgraded connections open at once. Connections whose peer has closed them (a close
  // frame or the end of its stream, read or not) hold no place. At the cap a new request
  // closes the connection that has sent nothing since its upgrade (the oldest such), else
  // the one idle longest, never one with work in flight (HoldPlace). Closed connections
  // still winding down count toward twice the cap. A request that finds no room waits up
  // to admit_wait for some to come free; only then does it get HTTP 503, before any
  // upgrade (refusals are logged once a second with their count).
  size_t max_connections = 64;
  std::chrono::milliseconds admit_wait{2000};
  // A client must send its upgrade request within this time, or the socket is closed.
  std::chrono::milliseconds handshake_timeout{10000};
};

class Listener {
 public:
  using ConnectionHandler = std::function<void(std::shared_ptr<Connection>)>;

  // Binds and listens before returning, so an address in use is reported here. Each
  // accepted and upgraded connection is handed to `on_connection` on a network thread,
  // which must return promptly (start a task of its own for the connection).
  static Result<std::unique_ptr<Listener>> Start(const ListenerOptions& options, ConnectionHandler on_connection);

  virtual ~Listener() = default;
  virtual uint16_t Port() const = 0;
  // Closes the listener and every open connection at once, then joins the network threads.
  virtual void Stop() = 0;
};

}  // namespace velarion::ws
