// The cloud's voice routes: a recording to text, a sentence to audio.
#include "cloud/voice.h"

#include "common/base64.h"
#include "common/text.h"
#include "providers/http.h"
#include "providers/multipart.h"

namespace velarion::cloud {

// Bodies of failed requests are read no further than this before they become texts.
inline constexpr size_t kMaxVoiceErrorBody = 64 * 1024;
// A spoken sentence comes back as base64 audio; a reply larger than this is refused.
inline constexpr size_t kMaxVoiceReplyBody = 32 * 1024 * 1024;

// The URL of a voice route under the cloud address: the part before the first "/v1/"
// (when it is not at the very start) followed by `route`, else the address without one
// trailing "/" followed by `route`.
std::string DeriveVoiceURL(const std::string& cloud_url, const std::string& route) {
  size_t at = cloud_url.find("/v1/");
  if (at != std::string::npos && at > 0) return cloud_url.substr(0, at) + route;
  std::string base = cloud_url;
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + route;
}

namespace {

providers::HttpHeaders VoiceHeaders(const std::string& token, const char* content_type) {
  providers::HttpHeaders headers;
  if (content_type) headers.emplace_back("Content-Type", content_type);
  headers.emplace_back("Authorization", "Bearer " + token);
  headers.emplace_back("Accept", "application/json");
  return headers;
}

// The status-and-body step shared by both routes: 200 gives the reply object; any other
// status the capped body as text.
Result<Json> ReplyObject(int status, const std::string& body, bool truncated) {
  if (status != 200) {
    return Errorf("server returned {}: {}", status, SanitizeUtf8(CutUtf8(body, kMaxVoiceErrorBody)));
  }
  if (truncated) return Errorf("reading response: reply larger than {} bytes", kMaxVoiceReplyBody);
  auto parsed = ParseJson(body);
  if (!parsed.ok()) return Wrapf(parsed.error(), "parsing response");
  if (!parsed->is_object()) return Error("parsing response: reply is not a JSON object");
  return std::move(*parsed);
}

}  // namespace

Result<Json> TranscribeViaCloud(const ContextPtr& ctx, const std::string& audio_b64, const std::string& language,
                                const std::string& token, const std::string& cloud_url) {
  auto audio = StdBase64Decode(audio_b64);
  if (!audio.ok()) return Wrapf(audio.error(), "invalid base64 audio");
  providers::MultipartForm form;
  if (auto st = form.AddFile("audio", "recording.webm", "application/octet-stream", *audio); !st.ok()) {
    return Wrapf(st.error(), "creating form file");
  }
  if (auto st = form.AddField("language", language.empty() ? "en" : language); !st.ok()) {
    return Wrapf(st.error(), "writing language field");
  }
  // libcurl writes the multipart Content-Type with its boundary.
  auto request =
      providers::NewPostRequest(DeriveVoiceURL(cloud_url, "/v1/voice/transcribe"), "", VoiceHeaders(token, nullptr));
  if (!request.ok()) return Wrapf(request.error(), "creating request");
  providers::BufferLimits limits;
  limits.max_body = kMaxVoiceReplyBody;
  limits.max_error_body = kMaxVoiceErrorBody;
  limits.timeout = kVoiceDeadline;
  auto reply = providers::PostMultipart(ctx, *request, std::move(form), limits);
  if (!reply.ok()) return Wrapf(reply.error(), "HTTP request failed");
  if (reply->body_error) return Wrapf(*reply->body_error, "reading response");
  return ReplyObject(reply->status, reply->body, reply->truncated);
}

Result<Json> SynthesizeViaCloud(const ContextPtr& ctx, const std::string& sentence, int64_t index,
                                const std::string& voice_id, const std::string& token, const std::string& cloud_url) {
  std::string body = WriteJson({{"text", sentence}, {"voice_id", voice_id}, {"index", index}});
  auto request = providers::NewPostRequest(DeriveVoiceURL(cloud_url, "/v1/voice/synthesize"), std::move(body),
                                           VoiceHeaders(token, "application/json"));
  if (!request.ok()) return Wrapf(request.error(), "creating request");
  auto response = providers::HttpClient(kVoiceDeadline).Post(ctx, *request);
  if (!response.ok()) return Wrapf(response.error(), "HTTP request failed");
  size_t cap = response->status == 200 ? kMaxVoiceReplyBody : kMaxVoiceErrorBody;
  std::string text = providers::ReadAtMost(*response->body, cap + 1);
  bool truncated = text.size() > cap;
  if (truncated) {
    text.resize(cap);
  } else if (auto err = response->body->Err(); err && err->kind() != Error::Kind::kClosed) {
    return Wrapf(*err, "reading response");
  }
  return ReplyObject(response->status, text, truncated);
}

}  // namespace velarion::cloud
