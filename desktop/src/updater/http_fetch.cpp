/*
 * Performs blocking HTTP downloads with libcurl, either into a size-limited string or into an open
 * file descriptor. Both fetch functions get their handle from OpenRequest, which first has
 * RefuseAddress check the address and then sets the shared options. While curl_easy_perform runs,
 * the write callbacks fill a sink on the caller's stack; returning 0 from one aborts the transfer,
 * and the reason stays in the sink. The fetch functions therefore look at the sink before the curl
 * code, which would report just a failed write.
 */
#include "updater/http_fetch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace velarion::desktop::updater {
namespace {

void GlobalInit() {
  // curl_global_init must run once before handles are made; call_once also makes simultaneous
  // first requests wait for it to finish.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

bool SplitUrl(const std::string& url, UrlParts& parts) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  // With no flags set, libcurl does not guess a scheme, so an address such as "example.com/x" is
  // refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK;
  if (ok) {
    parts.scheme = scheme;
    parts.host = host;
  }
  // Both pointers start as null and curl_free accepts null, so this also covers the case where
  // only the scheme was obtained.
  curl_free(scheme);
  curl_free(host);
  return ok;
}

bool IsLoopbackHost(std::string host) {
  // libcurl returns an IPv6 host in its brackets, which inet_pton does not accept: "[::1]" becomes
  // "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// The options both requests share: the protocols, redirects, certificate checks.
Result<CurlHandle> OpenRequest(const std::string& url, const FetchPolicy& policy) {
  if (std::string why = RefuseAddress(url, policy); !why.empty()) return Fail(why);
  GlobalInit();
  CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Fail("the HTTP client could not start");
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, policy.allow_loopback_http ? "http,https" : "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Redirects may lead only to https, even when the policy lets the first request use http on
  // loopback. RefuseAddress sees just the first address, so this option governs the later ones.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 requires the certificate to match the host name, in addition to the chain check
  // above.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would affect the whole process when
  // several threads run.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velarion-updater");
  // Proxies from the environment would route a loopback test address elsewhere.
  if (policy.allow_loopback_http) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  return Result<CurlHandle>(std::move(curl));
}

std::string CurlFailure(CURLcode code, const char* detail) {
  // The error buffer usually says more than the generic text, but it can stay empty, so the code's
  // own description is the fallback.
  std::string text = detail != nullptr && detail[0] != '\0' ? detail : curl_easy_strerror(code);
  return text;
}

struct TextSink {
  std::string* body;
  size_t max;
  bool too_large = false;
};

size_t WriteText(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<TextSink*>(user);
  size_t len = size * n;
  // Checks before appending, so the body never grows past `max`; an answer of exactly `max` bytes
  // is accepted.
  if (sink->body->size() + len > sink->max) {
    sink->too_large = true;
    return 0;
  }
  sink->body->append(data, len);
  return len;
}

struct FileSink {
  CURL* curl;
  int fd;
  uint64_t max;
  const DownloadListener* listener;
  bool started = false;
  bool too_large = false;
  int write_errno = 0;
  long status = 0;
  uint64_t written = 0;
};

// Runs its checks once, at the first piece of body, when status and headers are known. Bodies of
// followed redirects are not passed to the callback, so the status is that of the final answer.
// Any status other than 200 stops before a byte reaches the file, and the listener hears of the
// start only after the checks pass.
bool Start(FileSink& sink) {
  if (sink.started) return true;
  sink.started = true;
  curl_easy_getinfo(sink.curl, CURLINFO_RESPONSE_CODE, &sink.status);
  if (sink.status != 200) return false;
  curl_off_t length = -1;
  curl_easy_getinfo(sink.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  if (length > 0 && static_cast<uint64_t>(length) > sink.max) {
    sink.too_large = true;
    return false;
  }
  // libcurl reports -1 for an unknown length, which the listener receives as 0.
  if (sink.listener->started) sink.listener->started(length > 0 ? static_cast<uint64_t>(length) : 0);
  return true;
}

size_t WriteFile(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t len = size * n;
  if (!Start(*sink)) return 0;
  if (sink->written + len > sink->max) {
    sink->too_large = true;
    return 0;
  }
  size_t done = 0;
  // write may accept only part of the buffer or be interrupted by a signal, so it goes on from
  // `done` until the piece is complete.
  while (done < len) {
    ssize_t w = write(sink->fd, data + done, len - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  sink->written += len;
  // Reports the size of this piece, not the running total; the listener has to add them up.
  if (sink->listener->progress) sink->listener->progress(len);
  return len;
}

}  // namespace

std::string RefuseAddress(const std::string& url, const FetchPolicy& policy) {
  UrlParts parts;
  if (!SplitUrl(url, parts)) return "\"" + url + "\" is not a valid address";
  if (parts.scheme == "https") return "";
  if (parts.scheme == "http" && policy.allow_loopback_http && IsLoopbackHost(parts.host)) return "";
  return "\"" + url + "\" is not an https address";
}

Result<TextReply> FetchText(const std::string& url, const FetchPolicy& policy, long timeout_ms, size_t max_bytes) {
  auto curl = OpenRequest(url, policy);
  if (!curl.ok()) return Fail(curl.error());
  CURL* c = curl->get();
  TextReply reply;
  TextSink sink{&reply.body, max_bytes};
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
  // This refuses an answer by its announced length before the body is transferred. WriteText still
  // counts, for answers that announce none.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max_bytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteText);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(c);
  if (sink.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    return Fail("the answer is larger than " + std::to_string(max_bytes) + " bytes");
  }
  if (code != CURLE_OK) return Fail(CurlFailure(code, detail));
  // An HTTP error status is not a failure here: the reply carries it together with the body, and
  // the caller must look at it.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

// Returns the number of bytes written. The descriptor stays open and belongs to the caller, and
// after a failure it may already hold part of the file.
Result<uint64_t> FetchToFile(const std::string& url, const FetchPolicy& policy, int fd, uint64_t max_bytes,
                             const DownloadListener& listener) {
  auto curl = OpenRequest(url, policy);
  if (!curl.ok()) return Fail(curl.error());
  CURL* c = curl->get();
  FileSink sink{c, fd, max_bytes, &listener};
  char detail[CURL_ERROR_SIZE] = {0};
  // No total deadline for a large file on a slow line; a stalled one ends after a minute.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteFile);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
  CURLcode code = curl_easy_perform(c);
  if (sink.too_large) return Fail("the file is larger than " + std::to_string(max_bytes) + " bytes");
  if (sink.write_errno != 0)
    return Fail(std::string("writing the download failed: ") + std::strerror(sink.write_errno));
  // Comes before the curl code because WriteFile ended the transfer itself on a status other than
  // 200; the user should see that status, not a write error.
  if (sink.started && sink.status != 200) return Fail("the server answered HTTP " + std::to_string(sink.status));
  if (code != CURLE_OK) return Fail(CurlFailure(code, detail));
  // An empty body never reaches the write callback.
  if (!Start(sink)) {
    if (sink.too_large) return Fail("the file is larger than " + std::to_string(max_bytes) + " bytes");
    return Fail("the server answered HTTP " + std::to_string(sink.status));
  }
  return sink.written;
}

}  // namespace velarion::desktop::updater
