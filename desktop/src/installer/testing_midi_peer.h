#pragma once
// The far end of an engine-style TCP loopback cable, standing in for FL Studio's controller
// script: accepts the application's connection, records the lines it sends and answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace velarion::desktop::installer::testing {

class ScriptPeer {
 public:
  ScriptPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ScriptPeer() {
    if (fd_ >= 0) ::close(fd_);
    ::close(listen_fd_);
  }
  std::string Setting() const { return "Velarion (A)=127.0.0.1:" + std::to_string(port_); }
  bool Accept(int timeout_ms = 10000) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return fd_ >= 0;
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  void Write(const std::string& text) { [[maybe_unused]] ssize_t n = ::write(fd_, text.data(), text.size()); }
  // True once the application closed its end.
  bool Closed(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, timeout_ms) > 0 && ::read(fd_, &c, 1) == 0;
  }

 private:
  int listen_fd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace velarion::desktop::installer::testing
