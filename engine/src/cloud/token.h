#pragma once
// The user's sign-in token travels with every request to the cloud; these keep it on safe
// routes and out of every text that is logged or shown.

#include <string>

namespace velarion::cloud {

// Whether a route may receive the sign-in token: https, or http on a loopback address.
bool IsSafeTokenDestination(const std::string& url);

// `text` with every occurrence of `token` replaced by "[redacted]".
std::string RedactToken(std::string text, const std::string& token);

}  // namespace velarion::cloud
