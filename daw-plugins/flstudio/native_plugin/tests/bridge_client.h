#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velarion::testing {

inline constexpr int kBridgePort = 9885;

// A TCP client that talks to the bridge as the engine does: JSON lines over one
// connection to 127.0.0.1.
class BridgeClient {
 public:
  BridgeClient() = default;
  ~BridgeClient();
  BridgeClient(const BridgeClient&) = delete;
  BridgeClient& operator=(const BridgeClient&) = delete;

  bool connect(int port = kBridgePort);
  bool send_raw(const std::string& bytes);
  bool send_line(const std::string& line) { return send_raw(line + "\n"); }
  // The next line without its LF, or nothing when none arrived within the time-out
  // or the connection closed.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // True when the peer closed the connection within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(3));
  // Everything received so far that does not yet form a line.
  const std::string& pending() const { return buffer; }
  void close();

 private:
  enum class Fill { data, timed_out, closed };
  Fill fill(std::chrono::steady_clock::time_point deadline);

  int socket = -1;
  std::string buffer;
};

// True when a listening TCP socket on 127.0.0.1:port belongs to this process, and
// the number of listening or bound sockets (TCP and UDP) this process holds.
struct ProcessSockets {
  bool listens_on_port = false;
  int listening_tcp = 0;
  int udp = 0;
};
ProcessSockets inspect_process_sockets(int port);

// Waits until nothing else holds the port, so a test never talks to a stranger.
bool wait_until_port_free(int port, std::chrono::milliseconds timeout);

}  // namespace velarion::testing
