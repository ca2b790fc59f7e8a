/*
 * Runs a UDP peer on its own thread, from construction to destruction. The thread polls the socket
 * and a wake-up pipe, stores each datagram under the mutex, wakes waiting tests and then sends
 * whatever the responder returns. Tests read the stored datagrams through copies, and may swap the
 * responder while the thread runs. The destructor uses the pipe to end the blocking poll and joins
 * the thread before it closes the descriptors.
 */
#pragma once
// Test helper: a stand-in for the Max for Live VST device. It listens for UDP datagrams
// on 127.0.0.1, records each with its source port, and answers through a responder with
// raw datagrams sent back to the source. Header-only and free of the engine's libraries,
// so end-to-end tests can use it too.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velarion::adapters::ableton::testing {

class FakeVstDevice {
 public:
  struct Datagram {
    std::string bytes;
    int from_port = 0;
  };
  // Returns the datagrams to send back to the request's source, in order.
  using Responder = std::function<std::vector<std::string>(const Datagram&)>;

  // With port 0 the system picks a free port, which lets several devices run side by side; port()
  // then gives the number to send to.
  explicit FakeVstDevice(Responder responder, int port = 0) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in a = Loopback(port);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      throw std::runtime_error("bind 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // Reads the bound address back, since with port 0 the real number is known only after bind.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Started last, because Run uses the socket and the pipe from its first poll on.
    thread_ = std::thread([this] { Run(); });
  }

  ~FakeVstDevice() {
    // The flag alone would not end the thread, which may be blocked in poll without a time-out;
    // the byte written next wakes it. The descriptors are closed after the join so that Run never
    // polls a closed one.
    stopping_ = true;
    (void)!::write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

  FakeVstDevice(const FakeVstDevice&) = delete;
  FakeVstDevice& operator=(const FakeVstDevice&) = delete;

  int port() const { return port_; }

  void SetResponder(Responder responder) {
    std::lock_guard lock(mu_);
    responder_ = std::move(responder);
  }

  std::vector<Datagram> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }

  // Counts all datagrams since construction, not new ones: after two have arrived, WaitFor(2)
  // returns at once and the next one needs WaitFor(3). Returns false when the time runs out first.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }

  // Sends one datagram from the device's socket to 127.0.0.1:port.
  void SendTo(int port, const std::string& bytes) {
    sockaddr_in to = Loopback(port);
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The device's reply form: URL-safe base64 (no padding) of the JSON text.
  static std::string Encode(const std::string& bytes) {
    static const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
      // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
      // extend its sign over the neighbouring bits.
      uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8 |
                   static_cast<uint8_t>(bytes[i + 2]);
      for (int s = 18; s >= 0; s -= 6) out += kUrl[v >> s & 63];
    }
    // One leftover byte gives two characters and two give three. The text "{}" is 0x7B 0x7D, which
    // splits into 30, 55 and 52 and becomes "e30".
    if (bytes.size() - i == 1) {
      uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
      out += kUrl[v >> 18 & 63];
      out += kUrl[v >> 12 & 63];
    } else if (bytes.size() - i == 2) {
      uint32_t v = static_cast<uint8_t>(bytes[i]) << 16 | static_cast<uint8_t>(bytes[i + 1]) << 8;
      out += kUrl[v >> 18 & 63];
      out += kUrl[v >> 12 & 63];
      out += kUrl[v >> 6 & 63];
    }
    return out;
  }
  static std::string Reply(const nlohmann::json& value) { return Encode(value.dump()); }

 private:
  static sockaddr_in Loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void Run() {
    // Larger than any UDP payload over IPv4, so no datagram is cut short.
    std::vector<char> buf(65536);
    while (!stopping_) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // An interrupted poll returns a negative value; the loop then checks stopping_ and polls
      // again.
      if (::poll(fds, 2, -1) <= 0) continue;
      // Tested before the socket, so datagrams still queued at shutdown are dropped.
      if (fds[1].revents) return;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      Datagram d{std::string(buf.data(), static_cast<size_t>(n)), ntohs(from.sin_port)};
      Responder responder;
      {
        std::lock_guard lock(mu_);
        // Stored before any reply goes out, so a test that has seen the reply also finds the
        // request in Received().
        received_.push_back(d);
        // Copied so that it runs without the lock; a responder may then call Received() or
        // SetResponder() itself without a deadlock.
        responder = responder_;
      }
      cv_.notify_all();
      if (!responder) continue;
      for (const auto& out : responder(d)) {
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Responder responder_;
  std::vector<Datagram> received_;
  std::thread thread_;
};

}  // namespace velarion::adapters::ableton::testing
