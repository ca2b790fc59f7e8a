/*
 * Takes one request line from a client, validates it and passes it to a local command or, failing
 * that, to the MIDI relay. Errors along the way become error replies in the plug-in's reply ring,
 * addressed by the id and connection gathered so far. A relayed command is answered through the
 * bridge instead, possibly on a later tick.
 */
#include "request_protocol.h"

#include "local_commands.h"
#include "midi_bridge.h"
#include "velarion_plugin.h"

namespace velarion {

namespace {

// Reads a member that must be a string when present. Returns false when it is
// present with another type.
bool string_member(const json& request, const char* key, std::string& out) {
  const auto it = request.find(key);
  if (it == request.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Fills in the reply address as it learns it, so that the handlers in handle_request can use the
// id after an exception.
void dispatch(VelarionPlugin& plugin, const RingEntry& request, ReplyTo& to) {
  json message;
  std::string parse_error;
  if (!parse_bounded_json(request.text, message, parse_error)) {
    to.id = "unknown";
    send_error(plugin, to, "JSON parse error: " + parse_error);
    return;
  }
  if (!message.is_object()) {
    send_error(plugin, to, "Invalid request: expected a JSON object");
    return;
  }
  std::string type;
  std::string id;
  const bool id_ok = string_member(message, "id", id);
  if (!id_ok) id.clear();
  // The type is judged before a bad id is reported, so a request with both wrong gets the type
  // error.
  if (!string_member(message, "type", type)) {
    to.id = id;
    send_error(plugin, to, "Invalid 'type' field: expected a string");
    return;
  }
  if (type.empty()) {
    to.id = id;
    send_error(plugin, to, "Missing 'type' field");
    return;
  }
  if (!id_ok) {
    send_error(plugin, to, "Invalid 'id' field: expected a string");
    return;
  }
  if (id.empty()) {
    send_error(plugin, to, "Missing 'id' field");
    return;
  }
  to.id = id;
  const auto params_it = message.find("params");
  // Moves the parameters out of the message, which must not be read for them afterwards.
  const json params = params_it == message.end() ? json::object() : std::move(*params_it);

  if (dispatch_local_command(plugin, type, to, params)) return;
  if (MidiBridge* relay = plugin.sysex_relay()) {
    relay->send_command(type, to, params);
    return;
  }
  send_error(plugin, to, "MIDI bridge not available");
}

}  // namespace

void handle_request(VelarionPlugin& plugin, const RingEntry& request) {
  ReplyTo to{std::string(), request.connection};
  try {
    dispatch(plugin, request, to);
  } catch (const ParamError& e) {
    // Building the error reply can itself throw, for instance when memory runs out, and nothing
    // may escape to the caller.
    try {
      send_error(plugin, to, e.what());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      send_error(plugin, to, std::string("Internal error: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      send_error(plugin, to, "Internal error");
    } catch (...) {
    }
  }
}

void send_reply(VelarionPlugin& plugin, const ReplyTo& to, std::string_view status, const json& result) {
  plugin.replies().push_dropping_oldest(RingEntry{make_reply_line(to.id, status, result), to.connection});
}

void send_error(VelarionPlugin& plugin, const ReplyTo& to, const std::string& message) {
  send_reply(plugin, to, "error", json{{"error", message}});
}

}  // namespace velarion
