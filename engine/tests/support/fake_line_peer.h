#pragma once
// A scriptable stand-in for a DAW-side peer that speaks newline-delimited JSON over TCP
// (the Ableton Live Remote Script, the REAPER extension, the FL Studio bridge plug-in).
// Tests give it a responder; it records every line it receives.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velarion::testing {

class FakeLinePeer {
 public:
  // What to do with one received line.
  struct Action {
    std::vector<std::string> replies;    // lines to write back, each followed by "\n"
    std::string raw;                     // bytes written as they are (for split or odd framing)
    std::chrono::milliseconds delay{0};  // wait before answering
    bool close = false;                  // close the connection after answering
  };
  using Responder = std::function<Action(const std::string& line)>;

  // A REAPER extension that accepts every command: "ok", with an empty list for the
  // listings, whose replies the engine only takes when they carry their list.
  static Action AcceptEverythingReaper(const std::string& line);

  // Listens on host ("127.0.0.1" or "::1") and port (0 picks a free one).
  explicit FakeLinePeer(Responder responder, const std::string& host = "127.0.0.1", int port = 0);
  ~FakeLinePeer();
  FakeLinePeer(const FakeLinePeer&) = delete;
  FakeLinePeer& operator=(const FakeLinePeer&) = delete;

  int port() const { return port_; }
  void SetResponder(Responder responder);
  std::vector<std::string> Lines() const;
  // Waits until at least `count` lines arrived; false on time-out.
  bool WaitForLines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  int connections() const { return connections_; }
  // Waits until `count` connections have ended (the far end hung up, or Drop); false on
  // time-out.
  bool WaitForDisconnects(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A line to write on its own `after` the answer to a received line, while the next lines
  // are served (a late duplicate reply, an event pushed unasked); empty for none.
  using LateLine = std::function<std::string(const std::string& line)>;
  void SetLateLine(LateLine late, std::chrono::milliseconds after);
  // A line written on its own `after` each accept (a greeting), counted as a late line.
  void SetGreeting(std::string line, std::chrono::milliseconds after);
  // Waits until `count` late lines have gone out; false on time-out.
  bool WaitForLateLines(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Closes the current connection from the peer's side.
  void Drop();

 private:
  void Run();
  void Serve(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> current_fd_{-1};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Responder responder_;
  LateLine late_;
  std::chrono::milliseconds late_after_{0};
  std::string greeting_;
  std::chrono::milliseconds greeting_after_{0};
  std::vector<std::string> lines_;
  size_t late_sent_ = 0;
  size_t disconnects_ = 0;
  std::thread thread_;
};

}  // namespace velarion::testing
