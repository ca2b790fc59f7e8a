// The socket layer on Winsock 2.2, for the DLL that FL Studio loads on Windows (and
// under Wine).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "socket_platform.h"

namespace velarion::net {

namespace {

// Guards the count together with the WSAStartup and WSACleanup calls, so one thread cannot shut
// Winsock down while another is starting it.
std::mutex library_mutex;
int library_users = 0;

SOCKET native(Socket socket) { return static_cast<SOCKET>(socket); }

// select() takes both sockets in one read set: the waker's is a UDP socket that a
// datagram makes readable, which is the only portable way to interrupt select().
WaitResult select_for(Socket socket, bool for_write, Socket wake, std::chrono::milliseconds timeout) {
  fd_set sockets;
  FD_ZERO(&sockets);
  FD_SET(native(socket), &sockets);
  fd_set wakes;
  FD_ZERO(&wakes);
  // The wake socket is always watched for reading. In a read wait it joins the main socket's set;
  // in a write wait it needs the separate set.
  fd_set* read_set = for_write ? &wakes : &sockets;
  if (wake != kInvalidSocket) FD_SET(native(wake), read_set);
  fd_set* write_set = for_write ? &sockets : nullptr;
  // Winsock's select() rejects a set that is passed but holds no socket, so a write wait without a
  // wake socket passes null instead.
  if (for_write && wake == kInvalidSocket) read_set = nullptr;
  timeval limit{};
  // The timeout is split into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
  limit.tv_sec = static_cast<long>(timeout.count() / 1000);
  limit.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
  // Winsock ignores the first argument, which on POSIX is the highest descriptor plus one.
  const int n = ::select(0, read_set, write_set, nullptr, &limit);
  if (n == SOCKET_ERROR) return WaitResult::failed;
  if (n == 0) return WaitResult::timed_out;
  // select() leaves only the ready sockets in the sets, so membership now means readable. The wake
  // socket is tested first and wins when both are ready.
  if (wake != kInvalidSocket && read_set != nullptr && FD_ISSET(native(wake), read_set)) return WaitResult::woken;
  return WaitResult::ready;
}

}  // namespace

bool acquire_socket_library() {
  std::lock_guard lock(library_mutex);
  // Only the step from 0 to 1 starts Winsock. On failure the count stays 0, so the next caller
  // tries the start again.
  if (library_users == 0) {
    WSADATA data{};
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  }
  ++library_users;
  return true;
}

void release_socket_library() {
  std::lock_guard lock(library_mutex);
  // A release without a matching acquire is ignored, which keeps the count from going negative and
  // WSACleanup from running unpaired.
  if (library_users == 0) return;
  if (--library_users == 0) ::WSACleanup();
}

int socket_library_users() {
  std::lock_guard lock(library_mutex);
  return library_users;
}

Socket listen_loopback(int port, int& bound_port) {
  // Needs a successful acquire_socket_library() first; until Winsock is started, socket() fails
  // and the result is kInvalidSocket.
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  const BOOL one = TRUE;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<u_short>(port));
  int length = sizeof(address);
  // The steps run in order and stop at the first failure, which closes the socket. getsockname
  // comes last because it replaces the requested port in address with the bound one.
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&one), sizeof(one)) != 0 ||
      ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(s, 1) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::closesocket(s);
    return kInvalidSocket;
  }
  bound_port = ntohs(address.sin_port);
  return static_cast<Socket>(s);
}

Socket accept_client(Socket listener) {
  const SOCKET s = ::accept(native(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kInvalidSocket;
  // Winsock has no accept4, so the mode is set in a second call. A client that cannot be switched
  // is closed, since receive_some and send_some could otherwise block their thread.
  u_long non_blocking = 1;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    ::closesocket(s);
    return kInvalidSocket;
  }
  return static_cast<Socket>(s);
}

bool set_nodelay(Socket socket) {
  const BOOL one = TRUE;
  return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof(one)) == 0;
}

void shutdown_and_close(Socket socket) {
  if (socket == kInvalidSocket) return;
  ::shutdown(native(socket), SD_BOTH);
  ::closesocket(native(socket));
}

void shutdown_only(Socket socket) {
  if (socket != kInvalidSocket) ::shutdown(native(socket), SD_BOTH);
}

void close_socket(Socket socket) {
  if (socket != kInvalidSocket) ::closesocket(native(socket));
}

WaitResult wait_readable(Socket socket, Socket wake, std::chrono::milliseconds timeout) {
  return select_for(socket, false, wake, timeout);
}

WaitResult wait_writable(Socket socket, std::chrono::milliseconds timeout) {
  // No wake socket is passed, so this wait ends only when the socket is ready, the timeout expires
  // or select() fails.
  return select_for(socket, true, kInvalidSocket, timeout);
}

IoStatus receive_some(Socket socket, std::string& buffer, std::size_t max_bytes) {
  const std::size_t old_size = buffer.size();
  buffer.resize(old_size + max_bytes);
  const int n = ::recv(native(socket), buffer.data() + old_size, static_cast<int>(max_bytes), 0);
  // Read at once, before another call can replace the thread's last error; it matters only when
  // recv failed.
  const int error = n == SOCKET_ERROR ? ::WSAGetLastError() : 0;
  buffer.resize(old_size + (n > 0 ? static_cast<std::size_t>(n) : 0));
  if (n > 0) return IoStatus::ok;
  if (n == 0) return IoStatus::closed;
  return error == WSAEWOULDBLOCK ? IoStatus::would_block : IoStatus::failed;
}

IoStatus send_some(Socket socket, const char* data, std::size_t length, std::size_t& sent) {
  // Windows sockets raise no signal when the peer has gone; a plain send is safe.
  const int n = ::send(native(socket), data, static_cast<int>(std::min<std::size_t>(length, 1u << 30)), 0);
  if (n != SOCKET_ERROR) {
    // Winsock takes the length as an int, so one call offers at most 1 GiB. Even without that cap
    // sent may be below length, and the caller sends the remainder.
    sent = static_cast<std::size_t>(n);
    return IoStatus::ok;
  }
  sent = 0;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? IoStatus::would_block : IoStatus::failed;
}

// The wake handle: a UDP socket bound to an ephemeral loopback port (the end that
// select() watches) and a second UDP socket connected to it (the end that signals).
Waker::Waker() {
  // Winsock must already be started when a Waker is built; otherwise this fails and the object
  // stays invalid.
  const SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (receiver == INVALID_SOCKET) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof(address);
  u_long non_blocking = 1;
  // getsockname stores the port picked by bind in address, which the sender then connects to.
  if (::bind(receiver, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::ioctlsocket(receiver, FIONBIO, &non_blocking) != 0) {
    ::closesocket(receiver);
    return;
  }
  const SOCKET sender = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sender == INVALID_SOCKET || ::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::ioctlsocket(sender, FIONBIO, &non_blocking) != 0) {
    // The sender may be the part that failed to open, while the receiver is open in every case
    // here.
    if (sender != INVALID_SOCKET) ::closesocket(sender);
    ::closesocket(receiver);
    return;
  }
  // Stored only after every step has worked, so the two ends are either both valid or both
  // invalid.
  read_end = static_cast<Socket>(receiver);
  write_end = static_cast<Socket>(sender);
}

Waker::~Waker() {
  close_socket(read_end);
  close_socket(write_end);
}

void Waker::signal() {
  if (write_end == kInvalidSocket) return;
  const char byte = 1;
  // A datagram already waiting means "woken"; nothing to do on failure.
  ::send(native(write_end), &byte, 1, 0);
}

}  // namespace velarion::net
