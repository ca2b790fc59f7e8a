#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bridge_clock.h"
#include "host_interface/fruity_plug.h"
#include "message_ring.h"
#include "wire_json.h"

namespace velarion {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::size_t kMaxSysexPayload = 4096;
inline constexpr std::uint16_t kMaxRequestId = 0x3FFF;

// Command code the controller script knows a relayed command by, if it has one.
std::optional<std::uint8_t> command_code(std::string_view name);

// 7-bit packing for SysEx data bytes: each group of up to 7 bytes is preceded by a
// byte carrying their top bits (first byte's bit in bit 6).
Bytes pack7(const Bytes& data);
Bytes unpack7(const std::uint8_t* data, std::size_t length);

// True for a frame of the relay's framing: at least 8 bytes, F0 00 7E 51 58.
bool is_bridge_frame(const std::uint8_t* data, std::size_t length);

// Relays commands the plug-in does not handle itself to the FL Studio controller
// script as SysEx, and answers the TCP client when the script's reply comes back
// through MIDI input or when the request has waited too long.
class MidiBridge {
 public:
  using Clock = BridgeClock;

  MidiBridge(TFruityPlugHost* host, TPluginTag host_tag, MessageRing& outbound,
             Clock clock = &std::chrono::steady_clock::now);

  // Host tick. Replies at once on an error, otherwise when the script answers.
  void send_command(const std::string& name, const ReplyTo& to, const json& params);
  // Host MIDI input (any thread): a complete frame from the script.
  void on_sysex(const std::uint8_t* frame, std::size_t length);
  // Host tick: answers and forgets every request older than `timeout_ms`.
  void check_timeouts(int timeout_ms);
  void reply(const ReplyTo& to, std::string_view status, const json& result);

  static Bytes build_frame(std::uint16_t request_id, std::uint8_t code, const Bytes& payload);
  std::size_t pending_count() const;

 private:
  struct PendingRequest {
    std::uint16_t request_id;
    ReplyTo client;
    std::chrono::steady_clock::time_point sent_at;
  };

  // Next id that no pending request holds, or nothing when every id is in use.
  std::optional<std::uint16_t> take_request_id();

  TFruityPlugHost* host;
  TPluginTag host_tag;
  MessageRing& outbound;
  Clock clock;
  std::uint16_t next_request_id = 1;
  mutable std::mutex bridge_mutex;
  std::unordered_map<std::uint16_t, PendingRequest> pending;
};

}  // namespace velarion
