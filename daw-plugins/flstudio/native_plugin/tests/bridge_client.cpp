/*
 * Gives a test its TCP link to the bridge and a look at the sockets of its own process. Incoming
 * bytes pass through fill, which waits until a fixed deadline and appends to `buffer`; read_line
 * cuts lines off its front, and wait_closed keeps filling until the peer is gone. A connect must
 * succeed before anything is sent, and both it and close drop what an earlier connection left in
 * `buffer`. The free functions need no client: one matches /proc/self/fd against the /proc/net
 * tables, the other tries to bind the port.
 */
#include "bridge_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace velarion::testing {

BridgeClient::~BridgeClient() { close(); }

bool BridgeClient::connect(int port) {
  close();
  socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    close();
    return false;
  }
  return true;
}

bool BridgeClient::send_raw(const std::string& bytes) {
  std::size_t offset = 0;
  while (offset < bytes.size()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return; without it SIGPIPE would
    // end the whole test program.
    const ssize_t n = ::send(socket, bytes.data() + offset, bytes.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += static_cast<std::size_t>(n);
  }
  return true;
}

// Makes one wait and at most one receive. An interrupted call also yields `data`, so that callers
// loop and wait again for what is left of the same deadline.
BridgeClient::Fill BridgeClient::fill(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return Fill::timed_out;
  pollfd fd{socket, POLLIN, 0};
  const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
  if (ready == 0) return Fill::timed_out;
  if (ready < 0) return errno == EINTR ? Fill::data : Fill::closed;
  char chunk[65536];
  const ssize_t n = ::recv(socket, chunk, sizeof(chunk), 0);
  if (n < 0 && errno == EINTR) return Fill::data;
  if (n <= 0) return Fill::closed;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return Fill::data;
}

std::optional<std::string> BridgeClient::read_line(std::chrono::milliseconds timeout) {
  if (socket < 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The buffer is searched before waiting, so a line that came in with an earlier chunk is
    // returned even if the deadline has passed. On a time-out a partial line stays for the next
    // call.
    const std::size_t lf = buffer.find('\n');
    if (lf != std::string::npos) {
      std::string line = buffer.substr(0, lf);
      buffer.erase(0, lf + 1);
      return line;
    }
    if (fill(deadline) != Fill::data) return std::nullopt;
  }
}

bool BridgeClient::wait_closed(std::chrono::milliseconds timeout) {
  if (socket < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const Fill result = fill(deadline);
    if (result == Fill::closed) return true;
    if (result == Fill::timed_out) return false;
  }
}

void BridgeClient::close() {
  if (socket >= 0) ::close(socket);
  socket = -1;
  buffer.clear();
}

namespace {

std::set<std::string> own_socket_inodes() {
  std::set<std::string> inodes;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return inodes;
  while (const dirent* entry = ::readdir(dir)) {
    char target[256] = {};
    const std::string path = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    const std::string link(target, static_cast<std::size_t>(n));
    // A link reads like "socket:[12345]": 8 characters go in front and the bracket at the end,
    // leaving 14 - 9 = 5 digits.
    if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
  }
  ::closedir(dir);
  return inodes;
}

// Calls `visit(local_address, state, inode)` for each row of a /proc/net table.
template <typename Visit>
void for_each_row(const char* table, Visit visit) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream row(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    visit(local, state, inode);
  }
}

}  // namespace

ProcessSockets inspect_process_sockets(int port) {
  const std::set<std::string> mine = own_socket_inodes();
  ProcessSockets result;
  char wanted[32];
  std::snprintf(wanted, sizeof(wanted), "0100007F:%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    for_each_row(table, [&](const std::string& local, const std::string& state, const std::string& inode) {
      if (state != "0A" || mine.count(inode) == 0) return;  // 0A: listening
      ++result.listening_tcp;
      if (local == wanted) result.listens_on_port = true;
    });
  }
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    for_each_row(table, [&](const std::string&, const std::string&, const std::string& inode) {
      if (mine.count(inode) != 0) ++result.udp;
    });
  }
  return result;
}

bool wait_until_port_free(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With SO_REUSEADDR, old connections in TIME_WAIT do not block the bind, while a socket still
    // listening on the port does.
    const int one = 1;
    ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    if (bound) return true;
    // Checked after the attempt, so even a zero time-out tries once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velarion::testing
