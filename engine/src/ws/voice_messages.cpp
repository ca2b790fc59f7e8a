// Speech to text and text to speech through the cloud's voice routes. The interface sends
// the recording or the sentences here; the engine relays them with the user's sign-in
// token and answers the same client. Nothing is kept between requests.
#include <array>
#include <chrono>

#include "common/base64.h"
#include "common/log.h"
#include "common/text.h"
#include "providers/http.h"
#include "providers/multipart.h"
#include "ws/server.h"

namespace velarion::ws {

// The longest base64 recording accepted: 7 MiB of text, about a minute of speech.
inline constexpr size_t kMaxVoiceAudioChars = 7 * 1024 * 1024;
// Each request (one recording, one sentence) gets this long, body included.
inline constexpr std::chrono::seconds kVoiceDeadline{30};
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

// Kept under this name for the voice handlers and their tests; the decoder is common's.
Result<std::string> DecodeStdBase64(std::string_view text) { return StdBase64Decode(text); }

namespace {

// The token must never reach a log line or a client in a text the cloud sent back.
std::string Redact(std::string text, const std::string& token) {
  if (token.empty()) return text;
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at)) {
    text.replace(at, token.size(), "[redacted]");
  }
  return text;
}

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

// The cloud address the voice routes hang off, or an error text for the client.
Result<std::string> VoiceCloudURL(const Server& s) {
  std::string url = s.ProxyBaseURL();
  if (url.empty() && !s.settings().cloud_api_base.empty()) url = s.settings().cloud_api_base + "/api/v1/chat/stream";
  if (url.empty()) return Error("No cloud address is configured");
  if (!IsSafeTokenDestination(url)) return Error("The cloud address is neither https nor on this computer");
  return url;
}

}  // namespace

Result<Json> TranscribeViaCloud(const ContextPtr& ctx, const std::string& audio_b64, const std::string& language,
                                const std::string& token, const std::string& cloud_url) {
  auto audio = DecodeStdBase64(audio_b64);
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

namespace {

Json Transcript(Json data) { return {{"type", "voice_transcript"}, {"data", std::move(data)}}; }
Json TranscriptError(const std::string& error) { return Transcript({{"error", error}}); }

void OnVoiceAudio(Server& s, const ClientPtr& c, const Json& frame) {
  const Json* data = Find(frame, "data");
  const Json* audio = data ? Find(*data, "audio") : nullptr;
  const Json* language = data ? Find(*data, "language") : nullptr;
  const Json* conversation = data ? Find(*data, "conversation_id") : nullptr;
  auto text_or_null = [](const Json* v) { return !v || v->is_null() || v->is_string(); };
  if (!data || !data->is_object() || !text_or_null(audio) || !text_or_null(language) || !text_or_null(conversation)) {
    s.Send(c, TranscriptError("Invalid voice audio message"));
    return;
  }
  std::string audio_b64 = audio && audio->is_string() ? audio->get<std::string>() : "";
  std::string lang = language && language->is_string() ? language->get<std::string>() : "";
  if (audio_b64.empty()) {
    s.Send(c, TranscriptError("No audio data provided"));
    return;
  }
  if (audio_b64.size() > kMaxVoiceAudioChars) {
    s.Send(c, TranscriptError("Audio too large (max 60 seconds)"));
    return;
  }
  std::string token = s.AuthToken();
  if (token.empty()) {
    s.Send(c, TranscriptError("Sign in to use voice input"));
    return;
  }
  auto cloud = VoiceCloudURL(s);
  if (!cloud.ok()) {
    s.Send(c, TranscriptError("Transcription failed: " + cloud.error().text()));
    return;
  }
  s.Go([&s, c, audio_b64 = std::move(audio_b64), lang = std::move(lang), token, url = *cloud](const ContextPtr& root) {
    auto [ctx, cancel] = Context::WithTimeout(root, kVoiceDeadline);
    auto reply = TranscribeViaCloud(ctx, audio_b64, lang, token, url);
    cancel();
    if (!reply.ok()) {
      std::string error = Redact(reply.error().text(), token);
      log::Warn("Voice transcription failed", {{"error", error}});
      s.Send(c, TranscriptError("Transcription failed: " + error));
      return;
    }
    s.Send(c, Transcript(std::move(*reply)));
  });
}

Json SynthesisError(const std::string& error) { return {{"type", "voice_synthesis_error"}, {"error", error}}; }

void OnVoiceSynthesize(Server& s, const ClientPtr& c, const Json& frame) {
  const Json* data = Find(frame, "data");
  const Json* sentences = data ? Find(*data, "sentences") : nullptr;
  const Json* voice = data ? Find(*data, "voice_id") : nullptr;
  bool valid = data && data->is_object() && (!voice || voice->is_null() || voice->is_string()) &&
               (!sentences || sentences->is_null() || sentences->is_array());
  std::vector<std::string> texts;
  if (valid && sentences && sentences->is_array()) {
    for (const auto& item : *sentences) {
      if (item.is_null()) {
        texts.emplace_back();
      } else if (item.is_string()) {
        texts.push_back(item.get<std::string>());
      } else {
        valid = false;
        break;
      }
    }
  }
  if (!valid) {
    s.Send(c, SynthesisError("Invalid voice synthesize message"));
    return;
  }
  if (texts.empty()) return;
  std::string voice_id = voice && voice->is_string() ? voice->get<std::string>() : "";
  std::string token = s.AuthToken();
  if (token.empty()) {
    s.Send(c, SynthesisError("Sign in to use spoken replies"));
    return;
  }
  auto cloud = VoiceCloudURL(s);
  if (!cloud.ok()) {
    s.Send(c, SynthesisError(cloud.error().text()));
    return;
  }
  s.Go([&s, c, texts = std::move(texts), voice_id = std::move(voice_id), token, url = *cloud](const ContextPtr& root) {
    for (size_t i = 0; i < texts.size(); ++i) {
      auto index = static_cast<int64_t>(i);
      auto [ctx, cancel] = Context::WithTimeout(root, kVoiceDeadline);
      auto reply = SynthesizeViaCloud(ctx, texts[i], index, voice_id, token, url);
      cancel();
      if (!reply.ok()) {
        std::string error = Redact(reply.error().text(), token);
        log::Warn("Voice synthesis failed", {{"index", index}, {"error", error}});
        s.Send(c, {{"type", "voice_synthesis_error"}, {"error", error}, {"index", index}});
        return;
      }
      const Json* audio = Find(*reply, "audio");
      s.Send(c, {{"type", "voice_audio_chunk"}, {"index", index}, {"audio", audio ? *audio : Json(nullptr)}});
    }
  });
}

}  // namespace

void RegisterVoiceHandlers(Server& server) {
  server.Handle("voice_audio", OnVoiceAudio);
  server.Handle("voice_synthesize", OnVoiceSynthesize);
}

}  // namespace velarion::ws
