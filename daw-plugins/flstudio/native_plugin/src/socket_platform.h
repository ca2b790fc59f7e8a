#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace velarion::net {

// The socket layer behind the bridge server: Winsock 2.2 in the Windows build (the
// one FL Studio loads), POSIX sockets in the Linux build the fast tests use. The
// server only sees the calls below.
#ifdef _WIN32
using Socket = std::uintptr_t;  // SOCKET
inline constexpr Socket kInvalidSocket = ~Socket{0};
#else
using Socket = int;
inline constexpr Socket kInvalidSocket = -1;
#endif

// The process-wide count of servers that hold the socket library. The first holder
// starts it (Winsock 2.2 on Windows; nothing to start elsewhere) and the last one to
// let go releases it, so every plug-in instance in the host shares one start. False
// when the library cannot be started; the count is then unchanged.
bool acquire_socket_library();
void release_socket_library();
int socket_library_users();

enum class WaitResult { ready, woken, timed_out, failed };
enum class IoStatus { ok, would_block, closed, failed };

// Listening TCP socket on 127.0.0.1 with SO_REUSEADDR, backlog 1. Port 0 lets the
// system choose; the bound port is reported through `bound_port`.
Socket listen_loopback(int port, int& bound_port);
Socket accept_client(Socket listener);
bool set_nodelay(Socket socket);
void shutdown_and_close(Socket socket);
// Ends both directions but keeps the descriptor, so a thread waiting on it wakes.
void shutdown_only(Socket socket);
void close_socket(Socket socket);

// Waits until `socket` is readable (or writable), or until the wake handle is
// signalled, whichever comes first.
WaitResult wait_readable(Socket socket, Socket wake, std::chrono::milliseconds timeout);
WaitResult wait_writable(Socket socket, std::chrono::milliseconds timeout);

// Appends what one receive call got (at most `max_bytes`) to `buffer`.
IoStatus receive_some(Socket socket, std::string& buffer, std::size_t max_bytes);
// Sends as much as one call takes; never raises SIGPIPE, so a peer that has gone
// cannot kill the host process.
IoStatus send_some(Socket socket, const char* data, std::size_t length, std::size_t& sent);

// A handle that another thread can signal to end a wait at once.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  bool valid() const { return read_end != kInvalidSocket; }
  Socket handle() const { return read_end; }
  void signal();

 private:
  Socket read_end = kInvalidSocket;
  Socket write_end = kInvalidSocket;
};

}  // namespace velarion::net
