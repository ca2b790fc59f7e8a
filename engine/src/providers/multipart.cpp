/*
 * Builds a multipart form on a libcurl easy handle and then runs that same handle to completion on
 * the calling thread. The form owns the easy handle and the MIME tree tied to it; PostMultipart
 * takes the form over, sets the options and hands the transfer to curl::Perform. While it runs,
 * the header and write callbacks fill a Sink on the stack with the status and a capped body.
 * Whether the Sink saw a response head decides if a failure becomes the call's error or is
 * reported beside a partial body.
 */
#include "providers/multipart.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "providers/curl_driver.h"

namespace velarion::providers {

// The form keeps its handles as void* so that its header needs no curl include; the casts back for
// code outside the class are gathered here.
struct MultipartAccess {
  static CURL* Easy(const MultipartForm& f) { return static_cast<CURL*>(f.easy_); }
  static curl_mime* Mime(const MultipartForm& f) { return static_cast<curl_mime*>(f.mime_); }
};

namespace {

Error CurlError(CURLcode code) { return Error(curl_easy_strerror(code)); }

// The reply as it arrives, on the calling thread.
struct Sink {
  CURL* easy = nullptr;
  BufferLimits limits;
  // Set when the final head is complete; from then on a failure no longer discards the reply.
  bool head_done = false;
  int status = 0;
  std::string body;
  bool truncated = false;
};

// libcurl passes one complete header line per call. Returning any count other than `len` would
// abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * count;
  std::string_view line(data, len);
  // A blank line closes a header block.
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
  // Covers body bytes that come before OnHeader has recorded a head, since the cap below depends
  // on the status.
  if (!s->head_done) {
    long code = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    s->head_done = true;
    s->status = static_cast<int>(code);
  }
  size_t cap = (s->status >= 200 && s->status < 300) ? s->limits.max_body : s->limits.max_error_body;
  // The min keeps the unsigned subtraction from wrapping. With a cap of 100 and 90 bytes held,
  // room is 10: a chunk of 10 fits and is not a truncation, a chunk of 11 keeps 10 bytes and sets
  // `truncated`.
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

// If the easy handle cannot be created, both pointers stay null; a constructor has no status to
// return, so AddFile, AddField and PostMultipart test for it.
MultipartForm::MultipartForm() {
  curl::InitOnce();
  CURL* easy = curl_easy_init();
  easy_ = easy;
  if (easy) mime_ = curl_mime_init(easy);
}

MultipartForm::~MultipartForm() {
  if (mime_) curl_mime_free(static_cast<curl_mime*>(mime_));
  if (easy_) curl_easy_cleanup(static_cast<CURL*>(easy_));
}

// Leaves null in the source, so its destructor frees nothing and the handles have a single owner.
MultipartForm::MultipartForm(MultipartForm&& other) noexcept
    : easy_(std::exchange(other.easy_, nullptr)), mime_(std::exchange(other.mime_, nullptr)) {}

Status MultipartForm::AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
                              std::string_view data) {
  if (!mime_) return Error("cannot create a form");
  curl_mimepart* part = curl_mime_addpart(static_cast<curl_mime*>(mime_));
  if (!part) return Error("cannot add a form part");
  // A string_view need not end in NUL, hence the temporary string; libcurl keeps its own copy.
  if (CURLcode rc = curl_mime_name(part, std::string(name).c_str()); rc != CURLE_OK) return CurlError(rc);
  if (CURLcode rc = curl_mime_filename(part, std::string(filename).c_str()); rc != CURLE_OK) return CurlError(rc);
  // Without a type, libcurl chooses one for the part itself.
  if (!content_type.empty()) {
    if (CURLcode rc = curl_mime_type(part, std::string(content_type).c_str()); rc != CURLE_OK) return CurlError(rc);
  }
  // Passing the size lets the data contain NUL bytes.
  if (CURLcode rc = curl_mime_data(part, data.data(), data.size()); rc != CURLE_OK) return CurlError(rc);
  return Status::Ok();
}

// Sets no file name, which is what distinguishes a plain field from a file part.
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
  curl::InitOnce();
  // A context that is already done ends the call before anything is sent.
  if (auto err = ctx->Err()) return *err;
  CURL* e = MultipartAccess::Easy(form);
  curl_mime* mime = MultipartAccess::Mime(form);
  if (!e || !mime) return Error("cannot create transfer");

  curl::HeaderList header_list = curl::MakeHeaderList(request.headers);
  Sink sink;
  sink.easy = e;
  sink.limits = limits;
  char errbuf[CURL_ERROR_SIZE];
  // Cleared so that the check after the transfer can tell whether libcurl wrote a detailed
  // message.
  errbuf[0] = '\0';

  curl::SetCommonOptions(e, request.url, limits.timeout, errbuf);
  curl_easy_setopt(e, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);

  auto outcome = curl::Perform(e, ctx, net::Waker::Make(), [&ctx](std::chrono::milliseconds&) { return ctx->Done(); });
  CURLcode result = outcome.result;
  std::optional<Error> failure = std::move(outcome.failure);

  // A write error after truncation is OnWrite's own stop at the cap, so it counts as success.
  // Otherwise the context is asked first, because its error tells a cancel from a deadline; the
  // client's time-out comes next, and the rest become generic errors.
  if (!failure && result != CURLE_OK && !(result == CURLE_WRITE_ERROR && sink.truncated)) {
    if (outcome.stopped || ctx->Done()) {
      failure = ctx->Err().value_or(Error("context canceled", Error::Kind::kCanceled));
    } else if (result == CURLE_OPERATION_TIMEDOUT) {
      failure = Error(curl::TimeoutText(limits.timeout), Error::Kind::kDeadline);
    } else {
      failure = Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)));
    }
  }
  // Past the head the failure is kept for body_error, and the caller still gets the status and the
  // bytes received so far.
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
