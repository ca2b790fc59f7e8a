#pragma once
// The release feed: {"version","notes","pub_date","platforms":{<key>:{"url","signature"}}}.
// Only our platform's entry is read; the rest of the document is the release host's.

#include <optional>
#include <string>

#include "system/result.h"

namespace velarion::desktop::updater {

inline constexpr const char* kPlatformKey = "linux-x86_64";

// What a feed offers to this platform. `signature` is base64 of the `.minisig` file.
struct ReleaseOffer {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
};

// The offer for `platform_key`, or "Invalid update feed: <reason>".
Result<ReleaseOffer> ReadReleaseFeed(const std::string& body, const std::string& platform_key);

}  // namespace velarion::desktop::updater
