#pragma once

#include <string_view>

#include "message_ring.h"
#include "wire_json.h"

namespace velarion {

class VelarionPlugin;

// Answers one request line from the TCP client (on the host's tick). Every line gets
// exactly one reply, now or, for relayed commands, later. Never throws.
void handle_request(VelarionPlugin& plugin, const RingEntry& request);

// Queues one reply line for the client; the oldest queued reply gives way when full.
void send_reply(VelarionPlugin& plugin, const ReplyTo& to, std::string_view status, const json& result);

// Shorthand for the common error shape {"error": message}.
void send_error(VelarionPlugin& plugin, const ReplyTo& to, const std::string& message);

}  // namespace velarion
