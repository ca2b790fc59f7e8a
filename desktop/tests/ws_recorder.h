#pragma once
// A recording WebSocket server on 127.0.0.1 for the window tests: the fixture page connects
// to it from each window, and the test drives the page through it. Every connection's
// Origin header and every text message are kept.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velarion::desktop::testing {

class WsRecorder {
 public:
  explicit WsRecorder(int port);
  ~WsRecorder();

  // The first message (from any connection) that `pred` accepts, waiting up to `timeout`;
  // earlier messages stay recorded.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds timeout);
  // Sends to the connection whose hello named `window`; false when there is none.
  bool Send(const std::string& window, const nlohmann::json& message);
  // Sends {id, cmd, args} or {id, eval} to `window` and waits for the answer with that id.
  nlohmann::json Call(const std::string& window, nlohmann::json request,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::vector<std::string> Origins();
  // Every message recorded so far, in arrival order.
  std::vector<nlohmann::json> Messages();

  // Closes the listening socket and keeps the open connections, so another program may take
  // the port meanwhile (the shell starts its engine only on a free port); Listen takes it back.
  void StopListening();
  void Listen();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velarion::desktop::testing
