#pragma once
// The engine's end of the Max for Live VST bridge: OSC requests in UDP datagrams to the
// device on 127.0.0.1:9883, replies (URL-safe base64 of a JSON object, possibly chunked)
// read from 127.0.0.1:9884. One socket, bound to the reply port, does both, so every
// request leaves from 9884.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "common/json.h"
#include "common/log.h"
#include "net/socket.h"

namespace velarion::adapters::ableton {

struct BridgePorts {
  int send = 9883;  // the device's port
  int recv = 9884;  // the engine's port (0 binds any free port, for tests)
};

// Whether a reply's source may be trusted: only loopback senders (127.0.0.0/8, ::1 and
// its IPv4-mapped forms) count as the device.
bool IsLoopbackSource(const void* sockaddr_ptr);

// Whether a request to the device only reads (its ping, scans, parameter, preset and state
// reads); every other address changes the plug-in or its host.
bool BridgeAddressOnlyReads(std::string_view address);

class VSTBridge {
 public:
  static constexpr Clock::duration kDefaultTimeout = std::chrono::seconds(10);
  static constexpr size_t kMaxDatagram = 65536;

  // Unbound. `logger` is the base logger (the process default when null); the bridge
  // logs as component "ableton.vst_bridge".
  explicit VSTBridge(std::shared_ptr<log::Logger> logger = nullptr, BridgePorts ports = {});
  ~VSTBridge();
  VSTBridge(const VSTBridge&) = delete;
  VSTBridge& operator=(const VSTBridge&) = delete;

  // Binds 127.0.0.1:recv when not bound. Fails with "bind VST bridge recv port %d: %w".
  Status Connect();
  void Disconnect();
  bool IsBound();
  // The bound port (the configured one, or the one picked for port 0); 0 when unbound.
  // Does not wait for a request in flight.
  int LocalPort() const { return bound_port_.load(); }

  // One request and its reply. `timeout` zero waits 10 s; each wait also ends with
  // `ctx`. A reply is read whole, every chunk of it. Datagrams that arrived before the
  // request while no reply is owed are discarded first, and datagrams from a non-loopback
  // source are ignored. Nothing is repeated, and a failure leaves the socket bound. An
  // empty or null reply is no answer: a read fails naming it, and a change (like one whose
  // reply never came or did not decode) has an unknown outcome.
  // Replies carry no request id, so a reply is owed after a request whose reply never came
  // or did not decode: the next request first waits (up to that request's time-out, and
  // within its own deadline) for it and discards it. When it does not come in that time,
  // the next reply cannot be told from it: a change then has an unknown outcome and a read
  // fails (a ping, which any reply answers, succeeds); that request then waits, up to its
  // own time-out, for the other reply too, so that the request after it is in step.
  Result<Json> SendCommand(const ContextPtr& ctx, const std::string& address, const Json& params,
                           Clock::duration timeout = Clock::duration::zero());

 private:
  // Discards the datagrams waiting; answers how many.
  int DrainLocked();
  enum class Await { kCame, kRanOut, kCallEnded };
  // Waits up to `wait` for one whole reply and discards it (with the copies already
  // behind it); a datagram that does not decode does not count.
  Await AwaitReplyLocked(const ContextPtr& ctx, Clock::duration wait);
  // Waits for the reply owed to `late_address_`; fails only when `ctx` ends first. Sets
  // `doubtful_` when the wait runs out without it.
  Status AwaitLateReplyLocked(const ContextPtr& ctx);
  // After a reply that may be the late one: waits for the other, keeping what the request's
  // own read found.
  Await AwaitSecondReplyLocked(const ContextPtr& ctx, Clock::duration wait);
  // The next datagram's text (up to its first zero byte) from a loopback source.
  Result<std::string> ReceiveLocked(const ContextPtr& ctx, Clock::time_point deadline);
  // One whole reply; each datagram waits up to `timeout`, and none past `deadline`.
  Result<Json> ReadResponseLocked(const ContextPtr& ctx, Clock::duration timeout,
                                  Clock::time_point deadline = Clock::time_point::max());
  Result<Json> ReassembleChunksLocked(const ContextPtr& ctx, const Json& first, Clock::duration timeout,
                                      Clock::time_point deadline);

  const BridgePorts ports_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<net::Waker> waker_;
  std::mutex mu_;
  net::Fd conn_;
  std::atomic<int> bound_port_{0};
  std::string buf_;
  // The request whose reply never came (empty when none is owed), and how long the next
  // request waits for that reply.
  std::string late_address_;
  Clock::duration late_wait_{};
  // The reply now awaited may be the late one: it cannot vouch for its request.
  bool doubtful_ = false;
  // Set when the last read ended without a complete reply (its wait ran out or was cut).
  bool wait_ended_ = false;
  // Set when the last read got a whole reply that decoded (the device's refusal included).
  bool decoded_ = false;
};

}  // namespace velarion::adapters::ableton
