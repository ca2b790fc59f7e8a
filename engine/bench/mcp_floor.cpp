// The floor that mcp_bench measures the engine against: the least a tool call can cost on
// this machine (client, pipes or socket, process wake-ups), with no parsing and no work.
//
//   mcp_floor              reads a line on standard input, writes a canned reply line
//   mcp_floor PORT         the same, but first sends a line to the DAW stand-in on
//                          127.0.0.1:PORT and waits for its answer line (the engine's TCP hop)
//   mcp_floor --ws PORT    a WebSocket server on 127.0.0.1:PORT that answers each message
//                          of one client with a canned tool_result
//
// Blocking calls on one thread per connection, nothing allocated per call beyond what Beast needs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr char kReply[] =
    R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"View set to mixer"}],"isError":false}})"
    "\n";
constexpr char kDawLine[] = R"({"id":"1","command":"ensure_view","params":{"view":"mixer"}})"
                            "\n";
constexpr char kWsReply[] = R"({"type":"tool_result","tool":"get_scales","result":{"status":"ok"}})";

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Waits for one whole line on `fd`; false at end of input.
bool ReadLine(int fd, char* buf, size_t& have) {
  for (;;) {
    if (void* nl = std::memchr(buf, '\n', have)) {
      size_t used = static_cast<size_t>(static_cast<char*>(nl) - buf) + 1;
      std::memmove(buf, buf + used, have - used);
      have -= used;
      return true;
    }
    if (have == 65536) have = 0;  // an over-long line is dropped, not answered
    ssize_t n = read(fd, buf + have, 65536 - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
}

int ConnectDaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

int RunStdio(int daw_port) {
  int daw = -1;
  if (daw_port > 0 && (daw = ConnectDaw(daw_port)) < 0) {
    std::fprintf(stderr, "mcp_floor: cannot connect to 127.0.0.1:%d\n", daw_port);
    return 1;
  }
  static char in[65536], peer[65536];
  size_t in_have = 0, peer_have = 0;
  while (ReadLine(0, in, in_have)) {
    if (daw >= 0 && (!WriteAll(daw, kDawLine, sizeof kDawLine - 1) || !ReadLine(daw, peer, peer_have))) return 1;
    if (!WriteAll(1, kReply, sizeof kReply - 1)) return 1;
  }
  return 0;
}

int RunWebSocket(int port) {
  namespace net = boost::asio;
  namespace ws = boost::beast::websocket;
  net::io_context io;
  net::ip::tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  std::fprintf(stderr, "floor ready\n");
  for (;;) {
    // A thread per client (the benchmark keeps a pool of them); each call is read, answered
    // and written on that one thread.
    std::thread([socket = acceptor.accept()]() mutable {
      ws::stream<net::ip::tcp::socket> stream(std::move(socket));
      stream.next_layer().set_option(net::ip::tcp::no_delay(true));
      boost::system::error_code ec;
      stream.accept(ec);
      boost::beast::flat_buffer buffer;
      while (!ec) {
        stream.read(buffer, ec);
        if (ec) break;
        buffer.consume(buffer.size());
        stream.text(true);
        stream.write(net::buffer(kWsReply, sizeof kWsReply - 1), ec);
      }
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::strcmp(argv[1], "--ws") == 0) return RunWebSocket(std::atoi(argv[2]));
  return RunStdio(argc > 1 ? std::atoi(argv[1]) : 0);
}
