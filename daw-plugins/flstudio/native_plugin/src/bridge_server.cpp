#include "bridge_server.h"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "wire_json.h"

namespace velarion {

using namespace std::chrono_literals;

bool looks_like_http_request_line(std::string_view line) {
  const std::size_t first_space = line.find(' ');
  if (first_space == 0 || first_space == std::string_view::npos || first_space > 20) return false;
  for (std::size_t i = 0; i < first_space; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return false;
  }
  const std::size_t last_space = line.rfind(' ');
  if (last_space == first_space) return false;
  const std::string_view version = line.substr(last_space + 1);
  return version.size() >= 6 && version.substr(0, 5) == "HTTP/" && version[5] >= '0' && version[5] <= '9';
}

BridgeServer::BridgeServer(int port_number, MessageRing& inbound_ring, MessageRing& outbound_ring)
    : port(port_number), inbound(inbound_ring), outbound(outbound_ring) {
  receive_buffer.reserve(kReceiveChunk + 1);
}

BridgeServer::~BridgeServer() { stop(); }

bool BridgeServer::start() {
  if (running.load()) return true;
  if (!net::acquire_socket_library()) return false;
  holds_library = true;
  try {
    waker = std::make_unique<net::Waker>();
    if (!waker->valid()) {
      waker.reset();
      let_go_of_library();
      return false;
    }
    int bound = 0;
    listen_socket = net::listen_loopback(port.load(), bound);
    if (listen_socket == net::kInvalidSocket) {
      waker.reset();
      let_go_of_library();
      return false;
    }
    port.store(bound);
    running.store(true);
    thread = std::thread([this] { accept_loop(); });
    return true;
  } catch (...) {
    // Thread creation can fail under resource pressure; the plug-in then stays
    // loaded without a server, like any other start failure.
    running.store(false);
    net::close_socket(listen_socket);
    listen_socket = net::kInvalidSocket;
    waker.reset();
    let_go_of_library();
    return false;
  }
}

void BridgeServer::let_go_of_library() {
  if (!holds_library) return;
  holds_library = false;
  net::release_socket_library();
}

void BridgeServer::stop() {
  if (!running.exchange(false)) return;
  if (waker) waker->signal();
  if (thread.joinable()) thread.join();
  // Sockets are closed only after the thread has gone, so no descriptor can be
  // closed (and reused) while the thread still waits on it.
  net::close_socket(listen_socket);
  listen_socket = net::kInvalidSocket;
  close_client();
  waker.reset();
  // Last: every socket of this server is closed before the library may go away.
  let_go_of_library();
}

void BridgeServer::close_client() {
  std::lock_guard lock(client_mutex);
  net::shutdown_and_close(client_socket);
  client_socket = net::kInvalidSocket;
  connection.store(0);
  connected.store(false);
}

void BridgeServer::accept_loop() {
  while (running.load()) {
    const net::WaitResult wait = net::wait_readable(listen_socket, waker->handle(), 1000ms);
    if (wait == net::WaitResult::failed) return;
    if (wait != net::WaitResult::ready) continue;
    const net::Socket client = net::accept_client(listen_socket);
    if (client == net::kInvalidSocket) continue;
    net::set_nodelay(client);
    {
      std::lock_guard lock(client_mutex);
      client_socket = client;
      connection.store(++connections_accepted);
      connected.store(true);
    }
    client_loop();
    close_client();
    receive_buffer.clear();
    discarding_line = false;
  }
}

void BridgeServer::client_loop() {
  while (running.load()) {
    const net::WaitResult wait = net::wait_readable(client_socket, waker->handle(), 50ms);
    if (wait == net::WaitResult::failed) return;
    if (wait == net::WaitResult::ready) {
      switch (net::receive_some(client_socket, receive_buffer, kReceiveChunk)) {
        case net::IoStatus::ok:
          if (!split_lines()) return;
          break;
        case net::IoStatus::would_block:
          break;
        case net::IoStatus::closed:
        case net::IoStatus::failed:
          return;
      }
    }
    for (int i = 0; i < kRepliesPerWake; ++i) {
      const SendOutcome outcome = send_next_reply();
      if (outcome == SendOutcome::empty) break;
      if (outcome == SendOutcome::failed) return;
    }
  }
}

bool BridgeServer::split_lines() {
  const std::uint64_t from = connection.load();
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = receive_buffer.find('\n', start);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    const std::size_t line_start = start;
    start = lf + 1;
    if (discarding_line) {
      discarding_line = false;
      continue;
    }
    if (end > line_start && receive_buffer[end - 1] == '\r') --end;
    if (end == line_start) continue;
    // Whether its LF came in the same receive or not, a line over the limit is dropped,
    // and answered so that the client does not wait for a reply that never comes.
    if (end - line_start > kMaxUnterminatedLine) {
      refuse_overlong_line(from);
      continue;
    }
    std::string line = receive_buffer.substr(line_start, end - line_start);
    if (looks_like_http_request_line(line)) {
      receive_buffer.clear();
      return false;
    }
    inbound.push_dropping_oldest(RingEntry{std::move(line), from});
  }
  receive_buffer.erase(0, start);
  if (receive_buffer.size() > kMaxUnterminatedLine) {
    receive_buffer.clear();
    discarding_line = true;
    refuse_overlong_line(from);
  }
  return true;
}

void BridgeServer::refuse_overlong_line(std::uint64_t from) {
  // The request's id is somewhere in the dropped text; "unknown" is the id of a request
  // that could not be read.
  outbound.push_dropping_oldest(
      RingEntry{make_reply_line(
                    "unknown", "error",
                    json{{"error", "Request line too long (max " + std::to_string(kMaxUnterminatedLine) + " bytes)"}}),
                from});
}

BridgeServer::SendOutcome BridgeServer::send_next_reply() {
  // Pop under the client lock: with the server thread and the host's flush both
  // sending, a reply popped by one could otherwise overtake an older one popped by the
  // other, and the client reads replies in the order its requests were answered.
  std::lock_guard lock(client_mutex);
  std::optional<RingEntry> reply = outbound.pop();
  if (!reply) return SendOutcome::empty;
  if (client_socket == net::kInvalidSocket || reply->connection != connection.load()) {
    return SendOutcome::dropped;
  }
  if (send_line(reply->text)) return SendOutcome::sent;
  // Part of the line may have gone out; the stream is out of step, so end the
  // connection (the server thread sees the shutdown and closes it) rather than glue
  // the next reply onto a broken line.
  net::shutdown_only(client_socket);
  return SendOutcome::failed;
}

void BridgeServer::flush_outbound() {
  if (!connected.load()) return;
  for (int i = 0; i < kRepliesPerFlush; ++i) {
    const SendOutcome outcome = send_next_reply();
    if (outcome == SendOutcome::empty || outcome == SendOutcome::failed) return;
  }
}

bool BridgeServer::send_line(const std::string& line) {
  if (client_socket == net::kInvalidSocket) return false;
  std::string wire;
  wire.reserve(line.size() + 1);
  wire.append(line).push_back('\n');
  std::size_t offset = 0;
  while (offset < wire.size()) {
    std::size_t sent = 0;
    switch (net::send_some(client_socket, wire.data() + offset, wire.size() - offset, sent)) {
      case net::IoStatus::ok:
        offset += sent;
        break;
      case net::IoStatus::would_block:
        if (net::wait_writable(client_socket, 2000ms) != net::WaitResult::ready) return false;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace velarion
