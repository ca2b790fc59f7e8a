#pragma once
// A multipart/form-data POST on libcurl's MIME API, for uploads such as a voice recording.
//
// Unlike HttpClient::Post, the exchange is buffered: PostMultipart blocks until the whole
// reply has arrived (or the caller's context, the time-out or a size cap ends it) and
// returns the status and the body as text. libcurl chooses the random boundary and writes
// the matching Content-Type header itself.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "providers/http.h"

namespace velarion::providers {

// The parts of one form, in the order they are added. A form is sent once.
class MultipartForm {
 public:
  MultipartForm();
  ~MultipartForm();
  MultipartForm(const MultipartForm&) = delete;
  MultipartForm& operator=(const MultipartForm&) = delete;
  MultipartForm(MultipartForm&& other) noexcept;
  MultipartForm& operator=(MultipartForm&&) = delete;

  // A file part: its field name, file name, content type and bytes (copied).
  Status AddFile(std::string_view name, std::string_view filename, std::string_view content_type,
                 std::string_view data);
  // A plain text field.
  Status AddField(std::string_view name, std::string_view value);

 private:
  friend struct MultipartAccess;
  void* easy_ = nullptr;  // the transfer the form belongs to (CURL*)
  void* mime_ = nullptr;  // curl_mime*
};

struct BufferedResponse {
  int status = 0;
  std::string body;
  // The body went past its cap: `body` holds the first bytes only.
  bool truncated = false;
  // The head arrived but the body broke off (time-out, cancel, transport failure).
  std::optional<Error> body_error;
};

struct BufferLimits {
  // Most body bytes kept for a 2xx reply, and for any other status.
  size_t max_body = 32 * 1024 * 1024;
  size_t max_error_body = 64 * 1024;
  // Bounds the whole exchange, like the caller's context deadline does.
  std::chrono::milliseconds timeout{30'000};
};

// Posts `form` to `request.url` with `request.headers` (request.body is not used). Fails
// only when no response head arrived: refused, unknown host, TLS failure, time-out or
// cancelled; the error then carries kCanceled or kDeadline where that is the cause.
Result<BufferedResponse> PostMultipart(const ContextPtr& ctx, const HttpRequest& request, MultipartForm form,
                                       const BufferLimits& limits = {});

}  // namespace velarion::providers
