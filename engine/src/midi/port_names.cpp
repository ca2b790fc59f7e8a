#include "midi/port_names.h"

namespace velarion::midi {
namespace {

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "<client>:<port>" when `name` ends in ALSA's " <client number>:<port number>" address;
// empty otherwise.
std::string_view WithoutAlsaAddress(std::string_view name) {
  size_t space = name.rfind(' ');
  if (space == std::string_view::npos) return {};
  std::string_view address = name.substr(space + 1);
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || !IsDigits(address.substr(0, colon)) || !IsDigits(address.substr(colon + 1))) {
    return {};
  }
  return name.substr(0, space);
}

}  // namespace

bool IsLoopbackPortName(std::string_view name, std::string_view endpoint) {
  if (endpoint.empty()) return false;
  std::string_view qualified = WithoutAlsaAddress(name);
  if (qualified.find(':') != std::string_view::npos) {
    // Client names may hold a colon themselves, so every split is a candidate; the client
    // part is never empty.
    for (size_t colon = qualified.find(':'); colon != std::string_view::npos; colon = qualified.find(':', colon + 1)) {
      if (colon > 0 && qualified.substr(colon + 1).starts_with(endpoint)) return true;
    }
    return false;
  }
  return name.starts_with(endpoint);
}

std::optional<size_t> FindLoopbackPort(const std::vector<std::string>& names, Pick pick, std::string_view endpoint) {
  for (size_t n = 0; n < names.size(); ++n) {
    size_t i = pick == Pick::kFirst ? n : names.size() - 1 - n;
    if (IsLoopbackPortName(names[i], endpoint)) return i;
  }
  return std::nullopt;
}

}  // namespace velarion::midi
