/*
 * Implements the socket layer on POSIX calls, turning their return values and errno into the
 * WaitResult and IoStatus enums. Both waits run through one poll() helper that can also watch a
 * wake descriptor. Accepted clients are non-blocking, so a caller reads or writes until it gets
 * would_block and then waits again. Waker is a pipe whose read end is passed as that wake
 * descriptor.
 */
#include "socket_platform.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace velarion::net {

namespace {

std::mutex library_mutex;
int library_users = 0;

WaitResult poll_for(Socket socket, short events, Socket wake, std::chrono::milliseconds timeout) {
  pollfd fds[2] = {{socket, events, 0}, {wake, POLLIN, 0}};
  const nfds_t count = wake == kInvalidSocket ? 1 : 2;
  for (;;) {
    const int n = ::poll(fds, count, static_cast<int>(timeout.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return WaitResult::failed;
    if (n == 0) return WaitResult::timed_out;
    // The wake end is tested first, so a caller with both pending data and a signal sees woken.
    // Any event bit counts, including a hang-up.
    if (count == 2 && fds[1].revents != 0) return WaitResult::woken;
    // POLLNVAL means the descriptor is not open. POLLERR and POLLHUP fall through to ready, so the
    // next receive or send reports what happened.
    if (fds[0].revents & POLLNVAL) return WaitResult::failed;
    return WaitResult::ready;
  }
}

}  // namespace

bool acquire_socket_library() {
  std::lock_guard lock(library_mutex);
  ++library_users;
  return true;
}

void release_socket_library() {
  std::lock_guard lock(library_mutex);
  if (library_users > 0) --library_users;
}

int socket_library_users() {
  std::lock_guard lock(library_mutex);
  return library_users;
}

Socket listen_loopback(int port, int& bound_port) {
  const Socket s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return kInvalidSocket;
  const int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof(address);
  // After bind, getsockname overwrites address with the port really in use, which is how port 0
  // turns into the number the system chose.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(s);
    return kInvalidSocket;
  }
  bound_port = ntohs(address.sin_port);
  return s;
}

Socket accept_client(Socket listener) {
  for (;;) {
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both flags
    // are requested here in the same call.
    const Socket s = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0 && errno == EINTR) continue;
    return s < 0 ? kInvalidSocket : s;
  }
}

bool set_nodelay(Socket socket) {
  const int one = 1;
  return ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) == 0;
}

void shutdown_and_close(Socket socket) {
  if (socket == kInvalidSocket) return;
  ::shutdown(socket, SHUT_RDWR);
  ::close(socket);
}

void shutdown_only(Socket socket) {
  if (socket != kInvalidSocket) ::shutdown(socket, SHUT_RDWR);
}

void close_socket(Socket socket) {
  if (socket != kInvalidSocket) ::close(socket);
}

WaitResult wait_readable(Socket socket, Socket wake, std::chrono::milliseconds timeout) {
  return poll_for(socket, POLLIN, wake, timeout);
}

WaitResult wait_writable(Socket socket, std::chrono::milliseconds timeout) {
  return poll_for(socket, POLLOUT, kInvalidSocket, timeout);
}

IoStatus receive_some(Socket socket, std::string& buffer, std::size_t max_bytes) {
  const std::size_t old_size = buffer.size();
  // The string is grown first so recv can write straight into it, then trimmed to what arrived: 10
  // bytes held, 4096 allowed and 100 received leaves 110.
  buffer.resize(old_size + max_bytes);
  ssize_t n;
  do {
    n = ::recv(socket, buffer.data() + old_size, max_bytes, 0);
  } while (n < 0 && errno == EINTR);
  // Saved before the resize below, which could overwrite errno.
  const int error = errno;
  buffer.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return IoStatus::ok;
  if (n == 0) return IoStatus::closed;
  return (error == EAGAIN || error == EWOULDBLOCK) ? IoStatus::would_block : IoStatus::failed;
}

IoStatus send_some(Socket socket, const char* data, std::size_t length, std::size_t& sent) {
  ssize_t n;
  do {
    n = ::send(socket, data, length, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The count may be smaller than length; the caller has to send the rest from data + sent.
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
    return IoStatus::ok;
  }
  sent = 0;
  return (errno == EAGAIN || errno == EWOULDBLOCK) ? IoStatus::would_block : IoStatus::failed;
}

Waker::Waker() {
  int ends[2];
  // Non-blocking ends keep signal() from stalling on a full pipe. If pipe2 fails, both ends stay
  // invalid, valid() is false and signal() does nothing.
  if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) == 0) {
    read_end = ends[0];
    write_end = ends[1];
  }
}

Waker::~Waker() {
  close_socket(read_end);
  close_socket(write_end);
}

void Waker::signal() {
  // Waker itself never reads the byte back, so a signal stays pending for later waits unless the
  // holder of handle() drains it.
  if (write_end == kInvalidSocket) return;
  const char byte = 1;
  // A full pipe already means "woken"; nothing to do on failure.
  [[maybe_unused]] const ssize_t n = ::write(write_end, &byte, 1);
}

}  // namespace velarion::net
