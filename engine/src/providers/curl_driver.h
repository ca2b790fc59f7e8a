#pragma once
// The one place the engine drives libcurl: global set-up, the options every request of
// ours carries, the URL check, and the loop that runs one transfer on the calling thread
// while a context's end, a time-out or the caller's own stop can interrupt its wait.

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "net/socket.h"
#include "providers/http.h"

namespace velarion::providers::curl {

// libcurl's global state, set up once per process.
void InitOnce();

// "request timed out after 30 s" (or "... after 250 ms" when not whole seconds).
std::string TimeoutText(std::chrono::milliseconds timeout);

// Whether `url` is well formed with an http or https scheme. A malformed URL is described
// by `malformed`, given libcurl's words, so each caller decides how much of it to repeat.
Status CheckHttpURL(const std::string& url, const std::function<Error(std::string_view why)>& malformed);

// The request's headers for CURLOPT_HTTPHEADER, with "Expect:" added: libcurl would
// otherwise hold larger bodies back for a "100 Continue" that some servers never send.
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
HeaderList MakeHeaderList(const HttpHeaders& headers);

// What every request sets: the URL, http and https only, no redirects, our user agent,
// verified TLS, no signals, the whole-exchange time-out and the error buffer (at least
// CURL_ERROR_SIZE bytes).
void SetCommonOptions(CURL* easy, const std::string& url, std::chrono::milliseconds timeout, char* errbuf);

// How a transfer run by Perform ended.
struct Outcome {
  CURLcode result = CURLE_OK;    // the transfer's own result; CURLE_ABORTED_BY_CALLBACK when stopped
  std::optional<Error> failure;  // the multi interface failed before the transfer could end
  bool stopped = false;          // the context ended or `stop` asked for it
};

// Runs `easy` to its end on this thread. `stop` is asked between steps; it may shorten the
// next wait, which starts at one second. When `ctx` ends, `on_context_done` runs (on
// whichever thread ends it) and the wait is cut short; `stop` must then answer true. Any
// other thread may cut a wait short with `waker`.
Outcome Perform(CURL* easy, const ContextPtr& ctx, const std::shared_ptr<net::Waker>& waker,
                const std::function<bool(std::chrono::milliseconds& wait)>& stop,
                std::function<void()> on_context_done = nullptr);

}  // namespace velarion::providers::curl
