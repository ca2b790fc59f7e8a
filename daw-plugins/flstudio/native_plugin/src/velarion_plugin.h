#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bridge_clock.h"
#include "bridge_server.h"
#include "host_interface/fruity_plug.h"
#include "message_ring.h"

namespace velarion {

class MidiBridge;
class NoteWriter;

inline constexpr int kBridgePort = 9885;
inline constexpr std::int32_t kPluginInfoFlags = 0x204060;
inline constexpr int kRequestsPerTick = 8;
inline constexpr std::uint32_t kTimeoutSweepEveryTicks = 50;
inline constexpr int kSysexTimeoutMs = 5000;
// Project state is a few dozen bytes; a stream that keeps delivering data must not
// make the host load an unbounded amount into memory.
inline constexpr std::size_t kMaxRestoredState = 64 * 1024;

struct TransportSnapshot {
  double tempo;
  bool playing;
  std::int32_t time_sig_num;
  std::int32_t time_sig_den;
  std::int32_t sample_rate;
};

// The bridge inside FL Studio: owns the rings, the TCP server, the SysEx relay and
// the note writer, keeps the transport cache the host reports, and serves requests
// from the host's tick. Every slot catches everything: nothing may unwind into the
// host.
class VelarionPlugin final : public TCPPFruityPlug {
 public:
  // `port` is the bridge port; tests pass 0 to get a free one. `clock` times the requests
  // relayed to the controller script.
  VelarionPlugin(TPluginTag tag, TFruityPlugHost* host, void* module_handle, int port = kBridgePort,
                 BridgeClock clock = &std::chrono::steady_clock::now);
  ~VelarionPlugin();

  void on_destroy() override;
  std::intptr_t on_host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value) override;
  void save_restore_state(TPlugStateStream* stream, bool save) override;
  void on_name_query(int section, int index, int value, char* out_text) override;
  int on_event(int event_id, std::intptr_t value, int flags) override;
  int on_param(int index, int value, int flags) override;
  void unused_slot_7() override {}
  void unused_slot_8() override {}
  std::intptr_t unused_slot_9() override { return 0; }
  void unused_slot_10() override {}
  void unused_slot_11() override {}
  int unused_slot_12() override { return 0; }
  int unused_slot_13() override { return 0; }
  void on_new_tick() override;
  void unused_slot_15() override {}
  void on_midi_in(std::int32_t& message) override;
  void unused_slot_17() override {}
  int unused_slot_18() override { return 0; }
  void unused_slot_19() override {}
  void destroy_and_free(std::uint32_t flags) override;
  void on_idle() override;

  // What the request handlers read and use.
  TransportSnapshot transport() const;
  std::uint32_t ticks() const { return tick_count; }
  const TFruityPlugInfo& plugin_info() const { return plug_info; }
  BridgeServer* bridge_server() { return server.get(); }
  MidiBridge* sysex_relay() { return midi_bridge.get(); }
  NoteWriter* notes() { return note_writer.get(); }
  TFruityPlugHost* host() const { return plug_host; }
  MessageRing& replies() { return reply_ring; }
  MessageRing& requests() { return request_ring; }
  const std::string& last_state_text() const { return state_buffer; }

 private:
  void release_components();

  MessageRing request_ring;
  MessageRing reply_ring;
  std::unique_ptr<BridgeServer> server;
  std::unique_ptr<MidiBridge> midi_bridge;
  std::unique_ptr<NoteWriter> note_writer;
  std::atomic<double> tempo{120.0};
  std::atomic<bool> playing{false};
  std::atomic<std::int32_t> time_sig_num{4};
  std::atomic<std::int32_t> time_sig_den{4};
  std::atomic<std::int32_t> sample_rate{44100};
  TFruityPlugInfo plug_info;
  std::uint32_t tick_count = 0;
  std::vector<std::uint8_t> sysex_buffer;
  bool sysex_collecting = false;
  std::string state_buffer;
};

}  // namespace velarion
