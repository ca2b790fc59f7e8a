/*
 * Wraps libcurl for callers that own their easy handle: they check the URL, set the shared options
 * and header list, then pass the handle to Perform. That drives it through a multi handle of its
 * own until it completes, fails or is stopped. The error buffer and header list must outlive the
 * transfer.
 */
#include "providers/curl_driver.h"

#include <mutex>

#include "common/text.h"

namespace velarion::providers::curl {

void InitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string TimeoutText(std::chrono::milliseconds timeout) {
  // Whole seconds print as such, so 30000 gives "30 s", while 1500 falls through to "1500 ms".
  if (timeout.count() % 1000 == 0) return fmt::format("request timed out after {} s", timeout.count() / 1000);
  return fmt::format("request timed out after {} ms", timeout.count());
}

Status CheckHttpURL(const std::string& url, const std::function<Error(std::string_view why)>& malformed) {
  InitOnce();
  CURLU* u = curl_url();
  if (!u) return Error("cannot parse URLs");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (rc == CURLUE_OK) {
    // libcurl allocates this string, so it is copied before curl_free, which accepts null when the
    // lookup failed.
    char* s = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &s, 0) == CURLUE_OK && s) scheme = AsciiLower(s);
    curl_free(s);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return malformed(curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") return Errorf("unsupported protocol scheme {}", Quote(scheme));
  return Status::Ok();
}

HeaderList MakeHeaderList(const HttpHeaders& headers) {
  curl_slist* list = nullptr;
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  // Nothing after the colon tells libcurl to leave this header out.
  list = curl_slist_append(list, "Expect:");
  return HeaderList(list, &curl_slist_free_all);
}

void SetCommonOptions(CURL* e, const std::string& url, std::chrono::milliseconds timeout, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velarion-go");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Signal-based time-outs are unsafe in a program with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
}

Outcome Perform(CURL* easy, const ContextPtr& ctx, const std::shared_ptr<net::Waker>& waker,
                const std::function<bool(std::chrono::milliseconds& wait)>& stop,
                std::function<void()> on_context_done) {
  Outcome out;
  CURLM* multi = curl_multi_init();
  if (!multi) {
    out.failure = Error("cannot create transfer");
    return out;
  }
  curl_multi_add_handle(multi, easy);
  {
    // The callback holds what it touches on its own: a context may run it late, after
    // this guard has removed it.
    OnDoneGuard guard(ctx, [waker, on_done = std::move(on_context_done)] {
      if (on_done) on_done();
      waker->Wake();
    });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        out.failure = Error(curl_multi_strerror(mc));
        break;
      }
      // Nothing is left running, so the message queue holds the easy handle's final result.
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) out.result = msg->data.result;
        }
        break;
      }
      std::chrono::milliseconds wait{1000};
      if (stop(wait)) {
        out.result = CURLE_ABORTED_BY_CALLBACK;
        out.stopped = true;
        break;
      }
      curl_waitfd extra{waker->fd(), CURL_WAIT_POLLIN, 0};
      // libcurl rejects a negative wait, so -5 becomes 0 and the poll returns at once.
      curl_multi_poll(multi, &extra, 1, static_cast<int>(std::max<int64_t>(wait.count(), 0)), nullptr);
      // Left uncleared, the waker would end every later poll at once. Clearing before the next
      // stop check means a flag set ahead of its wake is still seen.
      if (extra.revents) waker->Clear();
    }
  }
  // The handle must leave the multi before cleanup; freeing it stays with the caller.
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  return out;
}

}  // namespace velarion::providers::curl
