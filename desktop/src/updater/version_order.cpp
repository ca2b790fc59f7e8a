/*
 * Reads version text into a SemVer and puts two such values in order of precedence.
 * CompareVersions returns at the first difference among major, minor and patch; on a tie it turns
 * to the pre-release strings, which are split at dots and compared pair by pair. No state is kept
 * between calls.
 */
#include "updater/version_order.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace velarion::desktop::updater {
namespace {

// The pieces are views into `text`, so its storage must outlive them. Empty text yields one empty
// piece, not none.
std::vector<std::string_view> Identifiers(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    out.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

bool Numeric(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int Sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

int CompareIdentifier(std::string_view a, std::string_view b) {
  bool na = Numeric(a), nb = Numeric(b);
  if (na && nb) {
    // No leading zeros in valid identifiers, so the longer number is the larger one.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // At equal length, character order of digits is numeric order, so nothing is converted and
    // long numbers cannot overflow.
    return Sign(a.compare(b));
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
  return Sign(a.compare(b));
}

}  // namespace

std::optional<appconfig::SemVer> ReadVersion(const std::string& text) {
  try {
    return appconfig::ParseSemVer(text);
  } catch (const appconfig::ContextError&) {
    return std::nullopt;
  }
}

int CompareVersions(const appconfig::SemVer& a, const appconfig::SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release ranks above every pre-release of the same numbers.
    if (a.pre_release.empty() && b.pre_release.empty()) return 0;
    return a.pre_release.empty() ? 1 : -1;
  }
  std::vector<std::string_view> ia = Identifiers(a.pre_release), ib = Identifiers(b.pre_release);
  for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
    if (int c = CompareIdentifier(ia[i], ib[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list ranks higher: alpha against alpha.1 gives
  // 1 - 2, hence -1. The casts keep the unsigned sizes from wrapping.
  return Sign(static_cast<long long>(ia.size()) - static_cast<long long>(ib.size()));
}

}  // namespace velarion::desktop::updater
