#pragma once
// Base64 as Live's two peers use it: the Remote Script and the Max for Live device send
// URL-safe base64 ("-" and "_"), with or without "=" padding; the device takes standard
// padded base64 for the batch payloads the engine sends it.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velarion::adapters::ableton {

// Maps "-" and "_" to "+" and "/", pads a length of 2 or 3 modulo 4, then decodes with
// the standard alphabet. A length of 1 modulo 4 cannot be padded and fails.
Result<std::string> UrlSafeBase64Decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);

// URL-safe alphabet without padding, as the peers write their replies.
std::string UrlSafeBase64Encode(std::string_view bytes);

}  // namespace velarion::adapters::ableton
