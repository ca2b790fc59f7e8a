/*
 * Answers the commands that the plug-in can handle without the controller script.
 * dispatch_local_command looks the type up in a fixed table and runs the matching handler, which
 * reads its parameters, calls the host or the note writer if it needs one, and reports through
 * send_reply or send_error. Handlers test their preconditions first and return right after an
 * error reply, so a request gets one answer. A ParamError from a parameter reader leaves the
 * handler and the dispatcher, except in handle_write_notes, which turns it into a reply.
 */
#include "local_commands.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <array>
#include <climits>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "note_writer.h"
#include "request_protocol.h"
#include "velarion_plugin.h"
#if VELARION_BRIDGE_DIAGNOSTICS
#include "diagnostics.h"
#endif

namespace velarion {

namespace {

using Handler = void (*)(VelarionPlugin&, const ReplyTo&, const json&);

void handle_get_transport_cache(VelarionPlugin& plugin, const ReplyTo& to, const json&) {
  // One snapshot feeds the whole reply, so its fields come from a single call to transport().
  const TransportSnapshot t = plugin.transport();
  send_reply(plugin, to, "ok",
             json{{"tempo", t.tempo},
                  {"playing", t.playing},
                  {"time_sig_num", t.time_sig_num},
                  {"time_sig_den", t.time_sig_den},
                  {"sample_rate", t.sample_rate}});
}

void handle_get_bridge_status(VelarionPlugin& plugin, const ReplyTo& to, const json&) {
  const TransportSnapshot t = plugin.transport();
  // The server can be null; the reply then reports port 0 and not connected instead of failing.
  BridgeServer* server = plugin.bridge_server();
  const bool generator = (plugin.plugin_info().flags & FPF_Generator) != 0;
  send_reply(plugin, to, "ok",
             json{{"version",
                   {{"major", kBridgeVersionMajor}, {"minor", kBridgeVersionMinor}, {"patch", kBridgeVersionPatch}}},
                  {"plugin_type", generator ? "generator" : "effect"},
                  {"tcp_port", server ? server->bound_port() : 0},
                  {"tcp_connected", server ? server->is_connected() : false},
                  {"transport",
                   {{"tempo", t.tempo},
                    {"playing", t.playing},
                    {"time_sig", std::to_string(t.time_sig_num) + "/" + std::to_string(t.time_sig_den)},
                    {"sample_rate", t.sample_rate}}},
                  {"tick_count", plugin.ticks()}});
}

// Serves both write_notes and add_notes. Failures found by the writer and wrong parameter types
// end up in the same NoteWriteResult, so both give the same reply shape.
void handle_write_notes(VelarionPlugin& plugin, const ReplyTo& to, const json& params) {
  NoteWriter* writer = plugin.notes();
  if (writer == nullptr) {
    send_error(plugin, to, "NoteWriter not available");
    return;
  }
  NoteWriteResult result;
  try {
    result = writer->write(params);
  } catch (const ParamError& e) {
    // Caught here rather than by the caller so that the error reply still carries notes_written,
    // as other failed writes do.
    result = NoteWriteResult{false, 0, e.what()};
  }
  if (result.ok) {
    send_reply(plugin, to, "ok", json{{"notes_written", result.count}});
  } else {
    send_reply(plugin, to, "error", json{{"error", result.error}, {"notes_written", 0}});
  }
}

// The path goes to FL Studio as given (after the Wine mapping), so only a plain absolute
// path to a file that exists on this machine is passed on: no relative paths resolved
// against FL Studio's working folder, no network shares, nothing that is not a regular
// file. The text is UTF-8, whatever the system's code page.
bool is_existing_local_file(const std::string& path) {
  // The host gets the path through c_str(), which ends at the first NUL. With one inside, the file
  // checked here and the file the host opens could differ.
  if (path.find('\0') != std::string::npos) return false;
  if (path.rfind("//", 0) == 0 || path.rfind("\\\\", 0) == 0) return false;
  // Building the path from a u8string makes the library decode the bytes as UTF-8; a plain
  // std::string would be read in the system's code page on Windows.
  const std::filesystem::path p(std::u8string(path.begin(), path.end()));
  std::error_code error;
  // The error_code overload makes a missing or unreadable path give false instead of throwing.
  return p.is_absolute() && std::filesystem::is_regular_file(p, error);
}

// Checks run in a fixed order: path present, host present, then file valid. Without a host even a
// path to a missing file is therefore answered with the host error.
void handle_load_audio_clip(VelarionPlugin& plugin, const ReplyTo& to, const json& params) {
  const std::string path = read_string_param(params, "path", "");
  if (path.empty()) {
    send_error(plugin, to, "Missing 'path' parameter");
    return;
  }
  TFruityPlugHost* host = plugin.host();
  if (host == nullptr) {
    send_error(plugin, to, "Host interface not available");
    return;
  }
  // Mapping comes before the check, so the string that is checked is the very one the host
  // receives. Replies quote the client's own path, not the mapped one.
  const std::string host_path = host_file_path(path, running_under_wine());
  if (!is_existing_local_file(host_path)) {
    send_reply(plugin, to, "error",
               json{{"error",
                     "Invalid 'path' parameter: expected an absolute path to an "
                     "existing local file"},
                    {"path", path}});
    return;
  }
  // The call takes a bare pointer into host_path, which stays alive until the function returns. A
  // result of 0 means loaded; other values are passed back as the code.
  const std::intptr_t r =
      host->dispatcher(plugin.host_tag, FHD_LoadAudioClip, 0, reinterpret_cast<std::intptr_t>(host_path.c_str()));
  if (r == 0) {
    send_reply(plugin, to, "ok", json{{"path", path}, {"loaded", true}});
  } else {
    send_reply(plugin, to, "error",
               json{{"error", "FHD_LoadAudioClip failed"}, {"code", static_cast<std::int64_t>(r)}, {"path", path}});
  }
}

void handle_preview_key(VelarionPlugin& plugin, const ReplyTo& to, const json& params) {
  TFruityPlugHost* host = plugin.host();
  if (host == nullptr) {
    send_error(plugin, to, "Host not available");
    return;
  }
  // Clamping before the narrowing keeps a huge value from turning into another key: 4294967296
  // would be cut to 0 and look missing, but becomes 2147483647.
  const auto vk =
      static_cast<std::int32_t>(std::clamp<std::int64_t>(read_int_param(params, "vk", 0), INT32_MIN, INT32_MAX));
  const bool down = read_bool_param(params, "down", true);
  const bool shift = read_bool_param(params, "shift", false);
  const bool ctrl = read_bool_param(params, "ctrl", false);
  const bool alt = read_bool_param(params, "alt", false);
  // 0 is also the default for an absent parameter, so an explicit 0 is refused in the same way.
  // The other parameters have been read by now, so a wrong type among them is reported first.
  if (vk == 0) {
    send_error(plugin, to, "Missing 'vk' (virtual key code)");
    return;
  }
  const std::int64_t flags = (down ? 1 : 0) | (shift ? 2 : 0) | (ctrl ? 4 : 0) | (alt ? 8 : 0);
  // The key code sits above the low 16 bits and the flags within them: key 65 pressed with shift
  // gives 65 * 65536 + 3 = 4259843. Multiplying in 64 bits holds the full 32-bit range and works
  // for negative codes too.
  const std::int64_t index = static_cast<std::int64_t>(vk) * 65536 + flags;
  const auto r = static_cast<std::int64_t>(
      host->dispatcher(plugin.host_tag, FHD_PreviewKey, static_cast<std::intptr_t>(index), 0));
  // The status is ok even when the host did not take the key; only a result of exactly 1 counts as
  // handled, and the raw value goes along.
  send_reply(plugin, to, "ok", json{{"vk", vk}, {"flags", flags}, {"handled", r == 1}, {"result", r}});
}

struct LocalCommand {
  std::string_view type;
  Handler handler;
};

// Looked up in order, by exact name. The probe commands exist only in diagnostics
// builds; elsewhere their names fall through to the relay like any unknown type.
constexpr std::array kLocalCommands {
  LocalCommand{"write_notes", &handle_write_notes}, LocalCommand{"add_notes", &handle_write_notes},
      LocalCommand{"load_audio_clip", &handle_load_audio_clip},
      LocalCommand{"get_bridge_status", &handle_get_bridge_status},
      LocalCommand{"get_transport_cache", &handle_get_transport_cache},
#if VELARION_BRIDGE_DIAGNOSTICS
      LocalCommand{"probe_dispatcher", &handle_probe_dispatcher}, LocalCommand{"probe_single", &handle_probe_single},
#endif
      LocalCommand{"preview_key", &handle_preview_key},
};

}  // namespace

// The empty test must come before front(), which is undefined on an empty string. Paths with a
// drive letter and relative paths do not begin with a slash and so come back unchanged.
std::string host_file_path(const std::string& path, bool under_wine) {
  // "//host/share" stays as it is, to be refused as a network path.
  if (!under_wine || path.empty() || path.front() != '/' || path.rfind("//", 0) == 0) return path;
  std::string mapped = "Z:" + path;
  std::replace(mapped.begin(), mapped.end(), '/', '\\');
  return mapped;
}

bool running_under_wine() {
#ifdef _WIN32
  // Worked out on the first call and kept, as the answer cannot change while the process runs.
  // Initialisation of a local static is thread-safe, so concurrent first calls are fine.
  static const bool under_wine = [] {
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return under_wine;
#else
  return false;
#endif
}

bool dispatch_local_command(VelarionPlugin& plugin, const std::string& type, const ReplyTo& to, const json& params) {
  for (const LocalCommand& command : kLocalCommands) {
    if (command.type == type) {
      command.handler(plugin, to, params);
      // True means the command was recognised, not that it succeeded: a handler that replied with
      // an error also ends here, and the caller must not relay the command as well.
      return true;
    }
  }
  return false;
}

}  // namespace velarion
