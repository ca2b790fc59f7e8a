/*
 * Relays commands to the controller script as SysEx frames and matches the script's answers to the
 * waiting clients. send_command records a request under a fresh id and then sends the frame; later
 * either on_sysex or check_timeouts removes that record and queues the reply. The pending map and
 * the id counter are shared between threads and guarded by bridge_mutex, and whoever erases the
 * entry is the one who answers. Payloads are JSON text, packed into 7-bit bytes on the way out and
 * unpacked on the way in.
 */
#include "midi_bridge.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace velarion {

namespace {

constexpr std::array<std::uint8_t, 5> kHeader{0xF0, 0x00, 0x7E, 0x51, 0x58};
constexpr std::uint8_t kStatusSuccess = 1;
// Set on this side when an answer's payload cannot be parsed; anything but kStatusSuccess is
// reported as an error.
constexpr std::uint8_t kStatusUnparsable = 2;

struct CommandEntry {
  std::string_view name;
  std::uint8_t code;
};

// Codes are grouped by area: transport and history, channels, mixer, plug-ins and
// presets, patterns, step grid, playlist, browser and windows, ping.
constexpr std::array<CommandEntry, 43> kCommandTable{{
    {"get_session_info", 0x01},
    {"set_tempo", 0x02},
    {"start_playback", 0x03},
    {"stop_playback", 0x04},
    {"toggle_record", 0x05},
    {"set_loop_mode", 0x06},
    {"get_song_position", 0x07},
    {"set_song_position", 0x08},
    {"undo", 0x09},
    {"redo", 0x0A},
    {"get_channels", 0x10},
    {"set_channel_name", 0x11},
    {"set_channel_color", 0x12},
    {"set_channel_volume", 0x13},
    {"set_channel_pan", 0x14},
    {"select_channel", 0x15},
    {"get_mixer_state", 0x20},
    {"set_mixer_volume", 0x21},
    {"set_mixer_pan", 0x22},
    {"set_mixer_mute", 0x23},
    {"set_mixer_solo", 0x24},
    {"set_mixer_arm", 0x25},
    {"get_mixer_routing", 0x26},
    {"set_mixer_send", 0x27},
    {"get_mixer_peaks", 0x28},
    {"set_mixer_eq", 0x29},
    {"get_plugin_info", 0x30},
    {"get_plugin_params", 0x31},
    {"set_plugin_param", 0x32},
    {"next_preset", 0x33},
    {"prev_preset", 0x34},
    {"get_patterns", 0x40},
    {"set_pattern_name", 0x41},
    {"set_pattern_color", 0x42},
    {"select_pattern", 0x43},
    {"clone_pattern", 0x44},
    {"get_grid_bits", 0x50},
    {"set_grid_bit", 0x51},
    {"get_playlist_tracks", 0x60},
    {"set_playlist_mute", 0x61},
    {"navigate_browser", 0x70},
    {"get_focused_window", 0x71},
    {"ping", 0xFF},
}};

// Null, {} and [] all count as no parameters, and the frame then carries no payload at all.
bool payload_is_empty(const json& params) {
  return params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
}

}  // namespace

std::optional<std::uint8_t> command_code(std::string_view name) {
  for (const CommandEntry& entry : kCommandTable) {
    if (entry.name == name) return entry.code;
  }
  return std::nullopt;
}

// Example: 81 02 (hex) becomes 40 01 02. Only the first byte has its top bit set, which goes to
// bit 6 of the leading byte.
Bytes pack7(const Bytes& data) {
  Bytes out;
  // One extra byte for each started group of 7: 8 data bytes need 8 + 2 = 10.
  out.reserve(data.size() + (data.size() + 6) / 7);
  for (std::size_t group = 0; group < data.size(); group += 7) {
    const std::size_t n = std::min<std::size_t>(7, data.size() - group);
    std::uint8_t top = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (data[group + i] & 0x80) top |= static_cast<std::uint8_t>(1u << (6 - i));
    }
    out.push_back(top);
    for (std::size_t i = 0; i < n; ++i) out.push_back(data[group + i] & 0x7F);
  }
  return out;
}

// Reverses pack7: 40 01 02 (hex) gives 81 02 again. The last group may be short, and a leading
// byte with nothing after it adds no output.
Bytes unpack7(const std::uint8_t* data, std::size_t length) {
  Bytes out;
  out.reserve(length);
  std::size_t i = 0;
  while (i < length) {
    const std::uint8_t top = data[i++];
    for (int bit = 6; bit >= 0 && i < length; --bit) {
      out.push_back(static_cast<std::uint8_t>((data[i++] & 0x7F) | (((top >> bit) & 1) << 7)));
    }
  }
  return out;
}

bool is_bridge_frame(const std::uint8_t* data, std::size_t length) {
  // The length is tested first, since the comparison reads five bytes from data.
  return length >= 8 && std::equal(kHeader.begin(), kHeader.end(), data);
}

// Keeps a reference to the ring, which must outlive the bridge. The host may be null; send_command
// checks for that.
MidiBridge::MidiBridge(TFruityPlugHost* host_object, TPluginTag tag, MessageRing& outbound_ring, Clock now)
    : host(host_object), host_tag(tag), outbound(outbound_ring), clock(std::move(now)) {}

// The id is split into two 7-bit halves, high part first: 300 becomes 2 and 44, as 2 * 128 + 44 =
// 300. Without a payload the frame is 9 bytes long.
Bytes MidiBridge::build_frame(std::uint16_t request_id, std::uint8_t code, const Bytes& payload) {
  Bytes frame(kHeader.begin(), kHeader.end());
  frame.push_back(static_cast<std::uint8_t>((request_id >> 7) & 0x7F));
  frame.push_back(static_cast<std::uint8_t>(request_id & 0x7F));
  frame.push_back(code);
  if (!payload.empty()) {
    const Bytes packed = pack7(payload);
    frame.insert(frame.end(), packed.begin(), packed.end());
  }
  frame.push_back(0xF7);
  return frame;
}

// The caller must hold bridge_mutex, as this reads pending and advances next_request_id.
std::optional<std::uint16_t> MidiBridge::take_request_id() {
  // Ids wrap after 16383. One that is still pending is skipped: reusing it would
  // overwrite that request, which would then never be answered.
  for (int tries = 0; tries < kMaxRequestId; ++tries) {
    const std::uint16_t id = next_request_id;
    // After 16383 the mask gives 0, which is moved on to 1, so 0 is never handed out.
    next_request_id = static_cast<std::uint16_t>((id + 1) & kMaxRequestId);
    if (next_request_id == 0) next_request_id = 1;
    if (pending.find(id) == pending.end()) return id;
  }
  return std::nullopt;
}

void MidiBridge::send_command(const std::string& name, const ReplyTo& to, const json& params) {
  const std::optional<std::uint8_t> code = command_code(name);
  if (!code) {
    reply(to, "error", json{{"error", "Unknown command type: " + name}});
    return;
  }
  Bytes payload;
  if (!payload_is_empty(params)) {
    const std::string text = to_wire_text(params);
    payload.assign(text.begin(), text.end());
  }
  // The limit applies to the JSON text before packing. A full 4096 bytes grow to 4096 + 586 = 4682
  // once packed.
  if (payload.size() > kMaxSysexPayload) {
    reply(to, "error",
          json{{"error", "Payload too large for SysEx transport"},
               {"max_size", static_cast<std::uint64_t>(kMaxSysexPayload)},
               {"actual_size", static_cast<std::uint64_t>(payload.size())}});
    return;
  }
  std::optional<std::uint16_t> id;
  {
    // Choosing the id and storing the request under one lock keeps the id from being taken twice.
    std::lock_guard lock(bridge_mutex);
    id = take_request_id();
    if (id) pending[*id] = PendingRequest{*id, to, clock()};
  }
  if (!id) {
    reply(to, "error", json{{"error", "Too many pending SysEx requests"}});
    return;
  }
  const Bytes frame = build_frame(*id, *code, payload);
  if (host == nullptr) {
    {
      // The entry has to go before the error reply; left in place, it would be answered a second
      // time by its time-out.
      std::lock_guard lock(bridge_mutex);
      pending.erase(*id);
    }
    reply(to, "error", json{{"error", "Failed to send SysEx to controller script"}});
    return;
  }
  // The host gets a 32-bit length in native byte order followed by the frame; the length does not
  // count its own 4 bytes.
  Bytes buffer(4 + frame.size());
  const auto length = static_cast<std::int32_t>(frame.size());
  std::memcpy(buffer.data(), &length, sizeof(length));
  std::memcpy(buffer.data() + 4, frame.data(), frame.size());
  // The host may deliver the answer before this call returns; the request is already
  // pending and no lock is held, so that path works.
  host->dispatcher(host_tag, FHD_SendSysEx, 0, reinterpret_cast<std::intptr_t>(buffer.data()));
}

void MidiBridge::on_sysex(const std::uint8_t* frame, std::size_t length) {
  // The shortest answer is 9 bytes: five of header, two of id, the status and the end byte.
  // Shorter or foreign frames are ignored without a reply.
  if (length < 9 || !std::equal(kHeader.begin(), kHeader.end(), frame)) return;
  const auto id = static_cast<std::uint16_t>((frame[5] << 7) | frame[6]);
  std::uint8_t status = frame[7];
  json result;
  if (length > 9) {
    // The payload starts after the first 8 bytes and stops before the end byte, hence length - 9.
    // A frame with no payload leaves result as JSON null.
    const Bytes text = unpack7(frame + 8, length - 9);
    std::string error;
    if (!parse_bounded_json(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), result, error)) {
      // Overrides even a success status, because the client could not be given the result.
      status = kStatusUnparsable;
      result = json{{"error", "Failed to parse SysEx response payload"}};
    }
  }
  ReplyTo client;
  {
    // Finding and erasing under one lock means that an answer and a time-out for the same id
    // cannot both reply. The client is moved out first, so the reply is built after the lock is
    // released.
    std::lock_guard lock(bridge_mutex);
    const auto it = pending.find(id);
    if (it == pending.end()) return;  // stray id, or answered by its time-out already
    client = std::move(it->second.client);
    pending.erase(it);
  }
  reply(client, status == kStatusSuccess ? "ok" : "error", result);
}

void MidiBridge::check_timeouts(int timeout_ms) {
  const auto now = clock();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  std::lock_guard lock(bridge_mutex);
  for (auto it = pending.begin(); it != pending.end();) {
    // Strictly greater: with a limit of 2000 ms, a request exactly 2000 ms old keeps waiting.
    if (now - it->second.sent_at > limit) {
      // The reply ring's lock never waits for this one, so pushing under it is safe.
      reply(it->second.client, "error",
            json{{"error", "SysEx request timed out"},
                 {"request_id", static_cast<std::uint64_t>(it->second.request_id)},
                 {"timeout_ms", static_cast<std::int64_t>(timeout_ms)}});
      // erase returns the next entry, so the loop must not advance the iterator itself.
      it = pending.erase(it);
    } else {
      ++it;
    }
  }
}

// Queues the line with the connection of the original request. If the ring is full, its oldest
// line is lost and not this one.
void MidiBridge::reply(const ReplyTo& to, std::string_view status, const json& result) {
  outbound.push_dropping_oldest(RingEntry{make_reply_line(to.id, status, result), to.connection});
}

std::size_t MidiBridge::pending_count() const {
  std::lock_guard lock(bridge_mutex);
  return pending.size();
}

}  // namespace velarion
