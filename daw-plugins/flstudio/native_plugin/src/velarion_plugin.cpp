#include "velarion_plugin.h"

#include <bit>
#include <cstring>
#include <new>
#include <utility>

#include "midi_bridge.h"
#include "note_writer.h"
#include "request_protocol.h"
#include "sysex_assembly.h"
#include "wire_json.h"

namespace velarion {

namespace {

constexpr std::int32_t kSdkVersion = 1;
constexpr std::uint32_t kStateReadChunk = 1024;
constexpr int kStateVersion = 2;

}  // namespace

VelarionPlugin::VelarionPlugin(TPluginTag tag, TFruityPlugHost* host, void* module_handle, int port, BridgeClock clock)
    : TCPPFruityPlug(tag, host, module_handle) {
  plug_info.sdk_version = kSdkVersion;
  plug_info.long_name = "Velarion AI Bridge";
  plug_info.short_name = "Velarion";
  plug_info.flags = kPluginInfoFlags;
  info = &plug_info;

  server = std::make_unique<BridgeServer>(port, request_ring, reply_ring);
  midi_bridge = std::make_unique<MidiBridge>(plug_host, host_tag, reply_ring, std::move(clock));
  note_writer = std::make_unique<NoteWriter>(plug_host, host_tag);

  if (plug_host != nullptr) {
    plug_host->dispatcher(host_tag, FHD_WantIdle, 0, 2);
    plug_host->dispatcher(host_tag, FHD_ActivateMIDI, 0, 0);
    plug_host->dispatcher(host_tag, FHD_WantMIDIInput, 0, 1);
  }
  // A port that cannot be bound leaves the plug-in loaded without a server; the
  // engine then simply finds nothing listening.
  server->start();
}

// The rings keep their indexes on cache lines of their own, so every instance must be
// 64-byte aligned; the aligned forms of new and delete follow from this.
static_assert(alignof(VelarionPlugin) >= 64);

VelarionPlugin::~VelarionPlugin() { release_components(); }

void VelarionPlugin::destroy_and_free(std::uint32_t flags) {
  this->~VelarionPlugin();
  if ((flags & kDestroyAndFree) != 0) {
    ::operator delete (static_cast<void*>(this), std::align_val_t{alignof(VelarionPlugin)});
  }
}

void VelarionPlugin::release_components() {
  if (server) {
    server->stop();
    server.reset();
  }
  // Requests still waiting for the controller script are dropped without replies.
  midi_bridge.reset();
  note_writer.reset();
}

void VelarionPlugin::on_destroy() {
  try {
    release_components();
  } catch (...) {
  }
  TCPPFruityPlug::on_destroy();
}

std::intptr_t VelarionPlugin::on_host_dispatch(std::intptr_t id, std::intptr_t index, std::intptr_t value) {
  try {
    switch (id) {
      case 0:
        return 0;
      case FPD_SetSampleRate:
        sample_rate.store(static_cast<std::int32_t>(value));
        return 0;
      case FPD_SetPlaying:
        playing.store(value != 0);
        return 0;
      case FPD_SetTimeSignature: {
        if (value == 0) return 0;
        std::int32_t pair[2];
        std::memcpy(pair, reinterpret_cast<const void*>(value), sizeof(pair));
        // A zero or negative denominator is not a time signature; dividing by it would
        // fault inside the host's call.
        if (pair[1] <= 0) return 0;
        time_sig_num.store(pair[0] / pair[1]);
        time_sig_den.store(pair[1]);
        return 0;
      }
      default:
        return TCPPFruityPlug::on_host_dispatch(id, index, value);
    }
  } catch (...) {
    return 0;
  }
}

void VelarionPlugin::save_restore_state(TPlugStateStream* stream, bool save) {
  if (stream == nullptr) return;
  try {
    if (save) {
      json state = json::object();
      state["version"] = static_cast<std::int64_t>(kStateVersion);
      state["tcp_port"] = static_cast<std::uint64_t>(server ? server->bound_port() : kBridgePort);
      state_buffer = to_wire_text(state);
      std::uint32_t written = 0;
      stream->write(state_buffer.data(), static_cast<std::uint32_t>(state_buffer.size()), &written);
      return;
    }
    state_buffer.clear();
    char chunk[kStateReadChunk];
    while (state_buffer.size() < kMaxRestoredState) {
      const auto wanted =
          static_cast<std::uint32_t>(std::min<std::size_t>(kStateReadChunk, kMaxRestoredState - state_buffer.size()));
      std::uint32_t got = 0;
      const std::int32_t result = stream->read(chunk, wanted, &got);
      got = std::min(got, wanted);
      state_buffer.append(chunk, got);
      if (result != 0 || got == 0) break;
    }
    // The restored text is kept but not applied: the bridge always serves its fixed port.
  } catch (...) {
  }
}

void VelarionPlugin::on_name_query(int, int, int, char* out_text) {
  if (out_text != nullptr) out_text[0] = '\0';
}

int VelarionPlugin::on_event(int event_id, std::intptr_t value, int) {
  if (event_id == FPE_Tempo) {
    const auto bits = static_cast<std::uint32_t>(value);
    tempo.store(static_cast<double>(std::bit_cast<float>(bits)));
  }
  return 0;
}

int VelarionPlugin::on_param(int, int value, int flags) { return (flags & 0x2) ? value : 0; }

void VelarionPlugin::on_new_tick() {
  try {
    ++tick_count;
    for (int i = 0; i < kRequestsPerTick; ++i) {
      std::optional<RingEntry> request = request_ring.pop();
      if (!request) break;
      // A request whose connection has closed is dropped unhandled: nobody is left
      // to read its reply, and the engine repeats what it still needs.
      if (server && request->connection != server->current_connection()) continue;
      handle_request(*this, *request);
    }
    if (server) server->flush_outbound();
    if (tick_count % kTimeoutSweepEveryTicks == 0 && midi_bridge) {
      midi_bridge->check_timeouts(kSysexTimeoutMs);
    }
  } catch (...) {
  }
}

void VelarionPlugin::on_midi_in(std::int32_t& message) {
  try {
    if (feed_sysex(sysex_buffer, sysex_collecting, static_cast<std::uint32_t>(message)) == SysexFeed::frame_complete) {
      if (midi_bridge && is_bridge_frame(sysex_buffer.data(), sysex_buffer.size())) {
        midi_bridge->on_sysex(sysex_buffer.data(), sysex_buffer.size());
      }
      sysex_buffer.clear();
    }
  } catch (...) {
    sysex_buffer.clear();
    sysex_collecting = false;
  }
}

void VelarionPlugin::on_idle() {
  try {
    if (server) server->flush_outbound();
  } catch (...) {
  }
}

TransportSnapshot VelarionPlugin::transport() const {
  return TransportSnapshot{tempo.load(), playing.load(), time_sig_num.load(), time_sig_den.load(), sample_rate.load()};
}

}  // namespace velarion
