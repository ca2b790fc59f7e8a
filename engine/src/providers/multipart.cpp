#include "providers/multipart.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace velarion::providers {

struct MultipartAccess {
  static CURL* Easy(const MultipartForm& f) { return static_cast<CURL*>(f.easy_); }
  static curl_mime* Mime(const MultipartForm& f) { return static_cast<curl_mime*>(f.mime_); }
};

namespace {

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Error CurlError(CURLcode code) { return Error(curl_easy_strerror(code)); }

std::string TimeoutText(std::chrono::milliseconds timeout) {
  if (timeout.count() % 1000 == 0) return fmt::format("request timed out after {} s", timeout.count() / 1000);
  return fmt::format("request timed out after {} ms", timeout.count());
}

// What the context's completion callback may touch: it can run on another thread, even
// after the transfer has finished, so it holds this state on its own.
struct Wake {
  std::mutex mu;
  CURLM* multi = nullptr;
  bool cancelled = false;

  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    if (multi) curl_multi_wakeup(multi);
  }
  bool Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
};

// The reply as it arrives, on the calling thread.
struct Sink {
  CURL* easy = nullptr;
  BufferLimits limits;
  bool head_done = false;
  int status = 0;
  std::string body;
  bool truncated = false;
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    // An informational (1xx) block is followed by the real one.
    if (code >= 200) {
      s->head_done = true;
      s->status = static_cast<int>(code);
    }
  }
  return len;
}

size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * count;
  if (!s->head_done) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    s->head_done = true;
    s->status = static_cast<int>(code);
  }
  size_t cap = (s->status >= 200 && s->status < 300) ? s->limits.max_body : s->limits.max_error_body;
  size_t room = cap - std::min(cap, s->body.size());
  if (len > room) {
    s->body.append(data, room);
    s->truncated = true;
    return 0;  // curl ends the transfer with a write error, which is expected here
  }
  s->body.append(data, len);
  return len;
}

}  // namespace

MultipartForm::MultipartForm() {
  InitCurlOnce();
  CURL* easy = curl_easy_init();
  easy_ = easy;
  if (easy) mime_ = curl_mime_init(easy);
}

MultipartForm::~MultipartForm() {
  if (mime_) curl_mime_free(static_cast<curl_mime*>(mime_));
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)), mime_(std::exchange(other.mime_, nullptr)) {}

Status MultipartForm::AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
                              std::string_view data) {
  if (!mime_) return Error("cannot create a form");
  curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(mime_));
  if (!part) return Error("cannot add a form part");
  if (CURLcode rc = curl_mime_name(part, std::string(name).c_str()); rc != CURLE_OK) return CurlError(rc);
  if (CURLcode rc = curl_mime_filename(part, std::string(filename).c_str()); rc != CURLE_OK) return CurlError(rc);
  if (!content_type.empty()) {
    if (CURLcode rc = curl_mime_type(part, std::string(content_type).c_str()); rc != CURLE_OK) return CurlError(rc);
  }
  if (CURLcode rc = curl_mime_data(part, data.data(), data.size()); rc != CURLE_OK) return CurlError(rc);
  return Status::Ok();
}

Status MultipartForm::AddField(std::string_view name, std::string_view value) {
  if (!mime_) return Error("cannot create a form");
  curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(mime_));
  if (!part) return Error("cannot add a form part");
  if (CURLcode rc = curl_mime_name(part, std::string(name).c_str()); rc != CURLE_OK) return CurlError(rc);
  if (CURLcode rc = curl_mime_data(part, value.data(), value.size()); rc != CURLE_OK) return CurlError(rc);
  return Status::Ok();
}

Result<BufferedResponse> PostMultipart(const ContextPtr& ctx, const HttpRequest& request, MultipartForm form,
                                       const BufferLimits& limits) {
  InitCurlOnce();
  if (auto err = ctx->Err()) return *err;
  CURL* e = MultipartAccess::Easy(form);
  curl_mime* mime = MultipartAccess::Mime(form);
  if (!e || !mime) return Error("cannot create transfer");

  curl_slist* header_list = nullptr;
  for (const auto& [name, value] : request.headers) {
    header_list = curl_slist_append(header_list, (name + ": " + value).c_str());
  }
  // Large uploads would otherwise wait for a "100 Continue" some servers never send.
  header_list = curl_slist_append(header_list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers_guard(header_list, &curl_slist_free_all);

  Sink sink;
  sink.easy = e;
  sink.limits = limits;
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';

  curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list);
  curl_easy_setopt(e, CURLOPT_USERAGENT, "velarion-go");
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.timeout.count()));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  CURLM* multi = curl_multi_init();
  if (!multi) return Error("cannot create transfer");
  auto wake = std::make_shared<Wake>();
  {
    std::lock_guard lock(wake->mu);
    wake->multi = multi;
  }
  curl_multi_add_handle(multi, e);
  CURLcode result = CURLE_OK;
  std::optional<Error> failure;
  {
    OnDoneGuard guard(ctx, [wake] { wake->Cancel(); });
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        failure = Error(curl_multi_strerror(mc));
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (wake->Cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  {
    std::lock_guard lock(wake->mu);
    wake->multi = nullptr;
  }
  curl_multi_remove_handle(multi, e);
  curl_multi_cleanup(multi);

  if (!failure && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    if (wake->Cancelled()) {
      failure = ctx->Err().value_or(Error("context canceled", Error::Kind::kCanceled));
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      failure = Error(TimeoutText(limits.timeout), Error::Kind::kDeadline);
    } else {
      failure = Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    }
  }
  if (failure && !sink.head_done) return *failure;
  if (!sink.head_done) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    sink.status = static_cast<int>(code);
  }
  BufferedResponse response;
  response.status = sink.status;
  response.body = std::move(sink.body);
  response.truncated = sink.truncated;
  response.body_error = std::move(failure);
  return response;
}

}  // namespace velarion::providers
