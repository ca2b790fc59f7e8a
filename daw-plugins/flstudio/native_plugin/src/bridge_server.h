#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "message_ring.h"
#include "socket_platform.h"

namespace velarion {

// True for an HTTP request line such as "POST / HTTP/1.1". A web page can make the
// browser open a connection to a local port and post text to it; treating such a
// connection as a bridge client would let any page drive the host.
bool looks_like_http_request_line(std::string_view line);

// TCP server for the engine: one client at a time on 127.0.0.1, JSON text lines in
// both directions. Request lines go to `inbound`, replies come from `outbound`.
//
// Each accepted connection gets a new number. Request lines carry the number of the
// connection they came from; replies carry the number of the request they answer
// and are sent only while that connection is still the one being served. The engine
// takes the next line as the answer to its request, so a late reply meant for an
// earlier connection must never reach a newer one.
class BridgeServer {
 public:
  static constexpr std::size_t kReceiveChunk = 65535;
  static constexpr std::size_t kMaxUnterminatedLine = 0x40000;
  static constexpr int kRepliesPerWake = 8;
  static constexpr int kRepliesPerFlush = 16;

  BridgeServer(int port, MessageRing& inbound, MessageRing& outbound);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // True when listening (also when it already was). Never throws.
  bool start();
  // Closes everything and joins the server thread; safe to call more than once.
  void stop();
  // Host threads: sends up to 16 queued replies to the current client.
  void flush_outbound();
  bool is_connected() const { return connected.load(); }
  // The port the server listens on (the chosen one when it was created with 0).
  int bound_port() const { return port.load(); }
  // Number of the connection being served; 0 when there is none.
  std::uint64_t current_connection() const { return connection.load(); }

 private:
  void accept_loop();
  void client_loop();
  // Queues the error reply to a request line over the limit.
  void refuse_overlong_line(std::uint64_t from);
  // Cuts complete lines into `inbound`. Returns false when the connection must close.
  bool split_lines();
  bool send_line(const std::string& line);
  // Pops one reply and sends it when it belongs to the current connection.
  enum class SendOutcome { empty, sent, dropped, failed };
  SendOutcome send_next_reply();
  void close_client();
  void let_go_of_library();

  std::atomic<int> port;
  MessageRing& inbound;
  MessageRing& outbound;
  net::Socket listen_socket = net::kInvalidSocket;
  net::Socket client_socket = net::kInvalidSocket;
  std::thread thread;
  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  std::string receive_buffer;
  // Guards client_socket and connected, and is held from popping a reply to the end of
  // its send. Taken before a ring's lock, never after.
  std::mutex client_mutex;

  std::unique_ptr<net::Waker> waker;
  // Set while this server counts among the socket library's holders.
  bool holds_library = false;
  // Set after an overlong line was discarded: the rest of that line, up to its LF,
  // is dropped too rather than served as a request of its own.
  bool discarding_line = false;
  std::atomic<std::uint64_t> connection{0};
  std::uint64_t connections_accepted = 0;
};

}  // namespace velarion
