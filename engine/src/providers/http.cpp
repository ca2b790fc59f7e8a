#include "providers/http.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "providers/curl_driver.h"

namespace velarion::providers {
namespace {

std::atomic<size_t> g_active_transfers{0};

using curl::TimeoutText;

// Header names are tokens; values may not break the line (a token or hint with a line
// break in it would otherwise smuggle extra headers into the request).
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || c == ':') return false;
  }
  return true;
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The state one transfer shares between its curl thread, the caller waiting for the head,
// the body's reader and whoever cancels. Everything below `mu` is guarded by it.
struct Transfer {
  Transfer() { errbuf[0] = '\0'; }
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
  }

  CURL* easy = nullptr;
  curl::HeaderList header_list{nullptr, &curl_slist_free_all};
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE];
  ContextPtr ctx;
  Clock::time_point deadline;
  std::chrono::milliseconds timeout{0};

  // Cuts the curl thread's wait short when the flags below change.
  std::shared_ptr<net::Waker> waker = net::Waker::Make();

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;  // the caller's context is done
  bool closed = false;     // the reader closed the body
  bool head_done = false;
  bool finished = false;
  int status = 0;
  HttpHeaders headers;
  HttpHeaders pending_headers;
  std::deque<std::string> chunks;
  size_t front_offset = 0;  // bytes of chunks.front() already handed out
  size_t buffered = 0;
  std::optional<Error> err;

  bool StopRequestedLocked() const { return cancelled || closed || Clock::now() >= deadline; }

  // Why the transfer was stopped from our side, when it was.
  std::optional<Error> StopReasonLocked() const {
    if (cancelled) {
      if (auto e = ctx->Err()) return e;
      return Error("context canceled", Error::Kind::kCanceled);
    }
    if (Clock::now() >= deadline) return Error(TimeoutText(timeout), Error::Kind::kDeadline);
    if (closed) return Error("response body closed", Error::Kind::kClosed);
    return std::nullopt;
  }

  // Makes a blocked wait of the curl thread return so it sees the new flags.
  void WakeLocked() {
    cv.notify_all();
    waker->Wake();
  }

  void Cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    WakeLocked();
  }

  void Close() {
    std::lock_guard lock(mu);
    closed = true;
    chunks.clear();
    front_offset = 0;
    buffered = 0;
    WakeLocked();
  }

  void MarkHeadLocked() {
    if (head_done) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    headers = std::move(pending_headers);
    head_done = true;
    cv.notify_all();
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard lock(t->mu);
  if (t->head_done) return len;  // trailers of a chunked body
  if (line.empty()) {
    // The blank line ends one header block; an informational (1xx) block is followed by
    // the real one.
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 200) {
      t->MarkHeadLocked();
    } else {
      t->pending_headers.clear();
    }
    return len;
  }
  if (line.substr(0, 5) == "HTTP/") {
    t->pending_headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  t->pending_headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return len;
}

// Runs on the curl thread. Blocks while the buffer is full, so a slow reader slows the
// transfer down instead of growing memory; cancelling, closing and the deadline all wake it.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * count;
  std::unique_lock lock(t->mu);
  t->MarkHeadLocked();
  t->cv.wait_until(lock, t->deadline, [&] {
    return t->StopRequestedLocked() || t->buffered == 0 || t->buffered + len <= HttpClient::kMaxBuffered;
  });
  if (t->StopRequestedLocked()) return 0;  // curl ends the transfer with a write error
  if (len == 0) return 0;
  t->chunks.emplace_back(data, len);
  t->buffered += len;
  t->cv.notify_all();
  return len;
}

// Called by curl at least once a second and around every read; lets curl itself abort a
// transfer that is stuck in a phase the wake-up does not cover.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  return t->StopRequestedLocked() ? 1 : 0;
}

void RunTransfer(const std::shared_ptr<Transfer>& t) {
  // The context's callback keeps the state alive on its own, since a cancel may run it
  // after the transfer has ended.
  auto outcome = curl::Perform(
      t->easy, t->ctx, t->waker,
      [&t](std::chrono::milliseconds& wait) {
        std::lock_guard lock(t->mu);
        if (t->StopRequestedLocked()) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t->deadline - Clock::now());
        wait = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), wait);
        return false;
      },
      [t] {
        std::lock_guard lock(t->mu);
        t->cancelled = true;
        t->cv.notify_all();
      });
  CURLcode result = outcome.result;
  std::optional<Error> failure = std::move(outcome.failure);

  std::lock_guard lock(t->mu);
  if (!failure && result != CURLE_OK) {
    if (auto reason = t->StopReasonLocked()) {
      failure = std::move(reason);
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      failure = Error(TimeoutText(t->timeout), Error::Kind::kDeadline);
    } else {
      failure = Error(t->errbuf[0] ? std::string(t->errbuf) : std::string(curl_easy_strerror(result)));
    }
  }
  // A body that ended cleanly without a header block of its own still has a status.
  if (!failure) t->MarkHeadLocked();
  t->err = std::move(failure);
  t->finished = true;
  t->cv.notify_all();
}

// The handle the caller holds: dropping it closes the body, while the curl thread keeps
// the shared state alive until it has finished.
class Body final : public HttpBody {
 public:
  explicit Body(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
  ~Body() override { t_->Close(); }

  size_t Read(char* dst, size_t max) override {
    if (max == 0) return 0;
    std::unique_lock lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->chunks.empty() || t_->finished || t_->closed || t_->cancelled; });
    // A cancelled exchange stops at once; what is still buffered is no longer wanted.
    if (t_->closed || t_->cancelled || t_->chunks.empty()) return 0;
    std::string& front = t_->chunks.front();
    size_t n = std::min(max, front.size() - t_->front_offset);
    std::memcpy(dst, front.data() + t_->front_offset, n);
    t_->front_offset += n;
    if (t_->front_offset == front.size()) {
      t_->chunks.pop_front();
      t_->front_offset = 0;
    }
    t_->buffered -= n;
    t_->cv.notify_all();
    return n;
  }

  void Close() override { t_->Close(); }

  std::optional<Error> Err() const override {
    std::lock_guard lock(t_->mu);
    if (t_->finished) return t_->err;
    if (t_->cancelled || t_->closed) return t_->StopReasonLocked();
    return std::nullopt;
  }

 private:
  std::shared_ptr<Transfer> t_;
};

}  // namespace

std::string ReadAtMost(ByteStream& body, size_t limit) {
  std::string out;
  out.resize(limit);
  size_t used = 0;
  while (used < limit) {
    size_t n = body.Read(out.data() + used, limit - used);
    if (n == 0) break;
    used += n;
  }
  out.resize(used);
  body.Close();
  return out;
}

Result<HttpRequest> NewPostRequest(std::string url, std::string body, HttpHeaders headers) {
  if (auto st =
          curl::CheckHttpURL(url, [&url](std::string_view why) { return Errorf("parse {}: {}", Quote(url), why); });
      !st.ok()) {
    return st.error();
  }
  for (const auto& [name, value] : headers) {
    if (!ValidHeaderName(name)) return Errorf("invalid header field name {}", Quote(name));
    // The value is never quoted back: it may be a secret.
    if (!ValidHeaderValue(value)) return Errorf("invalid header field value for {}", Quote(name));
  }
  return HttpRequest{std::move(url), std::move(headers), std::move(body)};
}

Result<HttpResponse> HttpClient::Post(const ContextPtr& ctx, const HttpRequest& request) const {
  curl::InitOnce();
  if (auto err = ctx->Err()) return *err;

  auto t = std::make_shared<Transfer>();
  t->ctx = ctx;
  t->timeout = timeout_;
  t->deadline = Clock::now() + timeout_;
  t->request_body = request.body;
  t->easy = curl_easy_init();
  if (!t->easy) return Error("cannot create transfer");
  t->header_list = curl::MakeHeaderList(request.headers);

  CURL* e = t->easy;
  curl::SetCommonOptions(e, request.url, timeout_, t->errbuf);
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list.get());
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  ++g_active_transfers;
  std::thread([t] {
    RunTransfer(t);
    --g_active_transfers;
  }).detach();

  std::unique_lock lock(t->mu);
  t->cv.wait(lock, [&] { return t->head_done || t->finished; });
  if (!t->head_done) return t->err ? *t->err : Error("no response");
  HttpResponse response;
  response.status = t->status;
  response.headers = t->headers;
  lock.unlock();
  response.body = std::make_shared<Body>(t);
  return response;
}

size_t ActiveHttpTransfers() { return g_active_transfers.load(); }

}  // namespace velarion::providers
