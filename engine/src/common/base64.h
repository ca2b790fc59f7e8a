#pragma once
// Base64 for every part of the engine. Live's two peers send URL-safe base64 ("-" and
// "_"), with or without "=" padding, and take standard padded base64; recordings from the
// interface are standard base64 and are checked strictly.

#include <string>
#include <string_view>

#include "common/error.h"

namespace velarion {

// Maps "-" and "_" to "+" and "/", pads a length of 2 or 3 modulo 4, then decodes with
// the standard alphabet. A length of 1 modulo 4 cannot be padded and fails.
Result<std::string> UrlSafeBase64Decode(std::string_view text);

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view bytes);

// URL-safe alphabet without padding, as the peers write their replies.
std::string UrlSafeBase64Encode(std::string_view bytes);

// Standard base64 with padding. Line breaks are skipped; anything else outside the
// alphabet, or padding in the wrong place, is an error naming the offending input byte.
Result<std::string> StdBase64Decode(std::string_view text);

}  // namespace velarion
