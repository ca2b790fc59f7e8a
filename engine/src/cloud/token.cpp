/*
 * Judges from an address's text alone whether a token may be sent there, and blanks a token out of
 * text.
 */
#include "cloud/token.h"

#include "common/text.h"

namespace velarion::cloud {

// The token may only travel encrypted, or to this machine.
bool IsSafeTokenDestination(const std::string& url) {
  std::string lower = AsciiLower(url);
  if (lower.rfind("https://", 0) == 0) return lower.size() > 8;
  if (lower.rfind("http://", 0) != 0) return false;
  std::string rest = lower.substr(7);
  std::string host;
  if (!rest.empty() && rest[0] == '[') {
    // In "[::1]:8080" the bracket closes at index 4, so the host is "[::1]". Without a closing
    // bracket npos + 1 wraps to 0, and the empty host is refused.
    host = rest.substr(0, rest.find(']') + 1);
  } else {
    host = rest.substr(0, rest.find_first_of(":/?#"));
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]" ||
         (host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos);
}

std::string RedactToken(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

}  // namespace velarion::cloud
