#include "support/ws_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <random>
#include <stdexcept>

namespace velarion::testing {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// ioc is declared before the stream built on it and so outlives it on destruction. buffer is kept
// between reads and has to be empty when a new message starts. close_code stays 0 until a read
// meets the server's close.
struct WsClient::Impl {
  net::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;
  int close_code = 0;

  void SetTimeout(std::chrono::milliseconds t) {
    timeval tv{};
    tv.tv_sec = static_cast<long>(t.count() / 1000);
    tv.tv_usec = static_cast<long>((t.count() % 1000) * 1000);
    setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

WsClient::WsClient(int port, const std::string& path, const std::string& origin) : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  impl_->ws.next_layer().connect(ep);
  if (!origin.empty()) {
    // The decorator runs while handshake() builds its request, so it has to be installed before
    // that call. With an empty origin no such header is added.
    impl_->ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set(beast::http::field::origin, origin); }));
  }
  // Raises the limit for one incoming message to 64 MiB (67,108,864 bytes), above Beast's default;
  // a larger message fails the read.
  impl_->ws.read_message_max(64 * 1024 * 1024);
  impl_->ws.handshake("127.0.0.1:" + std::to_string(port), path);
}

// Closes the socket without a closing handshake. The error_code overload keeps a second close,
// after Abort or Reset, from throwing.
WsClient::~WsClient() {
  beast::error_code ec;
  impl_->ws.next_layer().close(ec);
}

void WsClient::SendText(const std::string& text) {
  // The text or binary mode sticks to the stream, so each send sets its own before writing.
  impl_->ws.text(true);
  impl_->ws.write(net::buffer(text));
}

void WsClient::SendBinary(const std::string& data) {
  impl_->ws.binary(true);
  impl_->ws.write(net::buffer(data));
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds timeout) {
  // Asio's blocking reads ignore socket time-outs, so the read runs asynchronously with a
  // bounded run of the context.
  beast::error_code ec;
  bool done = false;
  // The handler writes to locals of this call by reference, so the function must not return before
  // the handler has run.
  impl_->ws.async_read(impl_->buffer, [&](beast::error_code e, size_t) {
    ec = e;
    done = true;
  });
  // A context that ran out of work stays stopped, and run_for would return at once without this
  // restart.
  impl_->ioc.restart();
  impl_->ioc.run_for(timeout);
  if (!done) {
    beast::error_code ignored;
    // Cancelling only queues the handler with an error. The second run lets it finish while ec and
    // done still exist.
    impl_->ws.next_layer().cancel(ignored);
    impl_->ioc.restart();
    impl_->ioc.run();
    return std::nullopt;
  }
  if (ec) {
    // Other errors, such as a reset connection, leave close_code as it was.
    if (ec == websocket::error::closed) impl_->close_code = impl_->ws.reason().code;
    return std::nullopt;
  }
  std::string text = beast::buffers_to_string(impl_->buffer.data());
  // async_read appends to the buffer, so without this the next message would come back with this
  // one in front.
  impl_->buffer.consume(impl_->buffer.size());
  return text;
}

std::optional<nlohmann::json> WsClient::ReadJson(std::chrono::milliseconds timeout) {
  auto text = Read(timeout);
  if (!text) return std::nullopt;
  // Throws when the message is not valid JSON; nullopt stands only for a read that gave no
  // message.
  return nlohmann::json::parse(*text);
}

std::optional<nlohmann::json> WsClient::ReadType(const std::string& type, std::chrono::milliseconds timeout) {
  // One deadline covers all messages read here: with 5000 ms, a skipped message after 2000 ms
  // leaves 3000 ms for the rest.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto msg = ReadJson(left);
    if (!msg) return std::nullopt;
    if (msg->value("type", "") == type) return msg;
  }
}

bool AdvanceEngineClock(WsClient& client, std::chrono::milliseconds ahead) {
  client.SendJson({{"type", "advance_clock"}, {"ms", ahead.count()}});
  return client.ReadType("clock_advanced").has_value();
}

int WsClient::close_code() const { return impl_->close_code; }

void WsClient::Abort() {
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->ws.next_layer().close(ec);
}

void WsClient::SendCloseFrame() {
  // A masked close frame with no payload (the mask is all zeros).
  const unsigned char frame[] = {0x88, 0x80, 0, 0, 0, 0};
  beast::error_code ec;
  // Writes past the Beast stream, which therefore does not know that a close was sent. 0x88 is a
  // final close frame, 0x80 the mask bit with length 0.
  net::write(impl_->ws.next_layer(), net::buffer(frame), ec);
}

void WsClient::Reset() {
  beast::error_code ec;
  // Lingering for zero seconds makes close drop unsent data and send RST instead of FIN, so it has
  // to be set first.
  impl_->ws.next_layer().set_option(net::socket_base::linger(true, 0), ec);
  impl_->ws.next_layer().close(ec);
}

namespace {

// The caller owns the returned descriptor and must close it; on failure nothing is left open.
int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect");
  }
  return fd;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

// Reads until `until` appears (when given), the peer closes, or the time is up.
std::string ReadFor(int fd, std::chrono::milliseconds timeout, const std::string& until = "") {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    // Searches all the text so far, since the marker can be split over two reads.
    if (!until.empty() && out.find(until) != std::string::npos) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

std::string RawExchange(int port, const std::string& request, std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  SendAll(fd, request);
  std::string out = ReadFor(fd, timeout);
  ::close(fd);
  return out;
}

// The time-out applies to the 101 response and to the answer separately, so a call with the
// default 3 s can take about 6 s.
std::string RawAfterHandshake(int port, const std::string& frames, std::chrono::milliseconds timeout) {
  int fd = ConnectLoopback(port);
  SendAll(fd,
          "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  std::string head = ReadFor(fd, timeout, "\r\n\r\n");
  std::string rest = head.substr(std::min(head.size(), head.find("\r\n\r\n") + 4));
  SendAll(fd, frames);
  std::string out = rest + ReadFor(fd, timeout);
  ::close(fd);
  return out;
}

// A port below the kernel's ephemeral range (32768 and up here), free at the time of asking.
// A port the kernel hands out for port 0 comes from that range, which every outgoing
// connection of the parallel tests draws from too, so one of them could take it before the
// engine under test binds it.
int FreePort() {
  // Mixing in the process id helps parallel test processes start from different seeds.
  static std::mt19937 rng(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  // Fallback when no pick could be bound: the kernel chooses a port, which is released when the
  // acceptor goes out of scope.
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

}  // namespace velarion::testing
