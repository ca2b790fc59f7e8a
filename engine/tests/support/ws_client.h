#pragma once
// A small WebSocket client for end-to-end tests, speaking to the engine over loopback.

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velarion::testing {

class WsClient {
 public:
  // Connects and completes the handshake; throws on failure.
  explicit WsClient(int port, const std::string& path = "/", const std::string& origin = "");
  ~WsClient();

  void SendText(const std::string& text);
  void SendBinary(const std::string& data);
  void SendJson(const nlohmann::json& message) { SendText(message.dump()); }
  // The next message, or nullopt on time-out or close.
  std::optional<std::string> Read(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::optional<nlohmann::json> ReadJson(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Reads until a message of `type` arrives (others are skipped); nullopt on time-out.
  std::optional<nlohmann::json> ReadType(const std::string& type,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The close code the server sent, after Read returned nullopt.
  int close_code() const;
  // Drops the TCP connection without a close frame.
  void Abort();
  // Sends a close frame and goes without waiting for the answer (the socket stays open
  // until the client is destroyed).
  void SendCloseFrame();
  // Resets the TCP connection (RST), as a crashed peer's system does.
  void Reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Sends raw bytes on a new TCP connection and returns what the server answers before it
// closes or `timeout` passes.
std::string RawExchange(int port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Completes a WebSocket handshake by hand, then sends `frames` as raw bytes and returns
// what the server answers after its 101 response.
std::string RawAfterHandshake(int port, const std::string& frames,
                              std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Moves the engine's rate-limit clock `ahead` forward, with the frame only test builds of
// the engine answer, so a test passes a limit without waiting it out. True once the engine
// confirmed; frames that arrive before the confirmation are skipped.
bool AdvanceEngineClock(WsClient& client, std::chrono::milliseconds ahead);

// A port that was free a moment ago.
int FreePort();

}  // namespace velarion::testing
