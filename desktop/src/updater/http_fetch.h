#pragma once
// The updater's two HTTP requests, through libcurl: the small feed and the artifact. Only
// https with certificate and host checks; test builds may also fetch plain http from a
// loopback address. Redirects are followed to https addresses only.

#include <cstdint>
#include <functional>
#include <string>

#include "system/result.h"

namespace velarion::desktop::updater {

struct FetchPolicy {
  // Test builds only: plain http to 127.0.0.0/8, ::1 or localhost.
  bool allow_loopback_http = false;
};

// Checks an address before any request: "" when it may be fetched, else why not.
std::string RefuseAddress(const std::string& url, const FetchPolicy& policy);

struct TextReply {
  long status = 0;
  std::string body;
};

// GETs `url` with a total deadline; a body above `max_bytes` fails the request.
Result<TextReply> FetchText(const std::string& url, const FetchPolicy& policy, long timeout_ms, size_t max_bytes);

// Callbacks of a download: the announced length (0 when unknown), then each chunk written.
struct DownloadListener {
  std::function<void(uint64_t total)> started;
  std::function<void(uint64_t chunk)> progress;
};

// GETs `url` into `fd` (at its current offset); a length above `max_bytes`, announced or
// received, fails it. Answers the number of bytes written. Anything but status 200 fails.
Result<uint64_t> FetchToFile(const std::string& url, const FetchPolicy& policy, int fd, uint64_t max_bytes,
                             const DownloadListener& listener);

}  // namespace velarion::desktop::updater
