// Speech to text and text to speech through the cloud's voice routes. The interface sends
// the recording or the sentences here; the engine relays them with the user's sign-in
// token and answers the same client. Nothing is kept between requests.
#include <chrono>

#include "cloud/token.h"
#include "cloud/voice.h"
#include "common/log.h"
#include "ws/server.h"

namespace velarion::ws {

using cloud::kVoiceDeadline;
using cloud::RedactToken;

// The longest base64 recording accepted: 7 MiB of text, about a minute of speech.
inline constexpr size_t kMaxVoiceAudioChars = 7 * 1024 * 1024;

namespace {

// The cloud address the voice routes hang off, or an error text for the client.
Result<std::string> VoiceCloudURL(const Server& s) {
  // ProxyBaseURL() wins when it is set. The configured base is used only when that is empty, and
  // it then gets the chat stream path appended, so both sources give the callers a full URL rather
  // than a bare base.
  std::string url = s.ProxyBaseURL();
  if (url.empty() && !s.settings().cloud_api_base.empty()) url = s.settings().cloud_api_base + "/api/v1/chat/stream";
  if (url.empty()) return Error("No cloud address is configured");
  // Both callers send the user's token to this URL, so it is checked here, before either starts a
  // request.
  if (!cloud::IsSafeTokenDestination(url)) return Error("The cloud address is neither https nor on this computer");
  return url;
}

// Success and failure share the "voice_transcript" type: a client tells them apart by an "error"
// key inside "data".
Json Transcript(Json data) { return {{"type", "voice_transcript"}, {"data", std::move(data)}}; }
Json TranscriptError(const std::string& error) { return Transcript({{"error", error}}); }

void OnVoiceAudio(Server& s, const ClientPtr& c, const Json& frame) {
  const Json* data = Find(frame, "data");
  const Json* audio = data ? Find(*data, "audio") : nullptr;
  const Json* language = data ? Find(*data, "language") : nullptr;
  const Json* conversation = data ? Find(*data, "conversation_id") : nullptr;
  // Absent and null count as empty here; only a wrong type is invalid. A language of 5 is refused,
  // while a missing audio field passes and gets the "No audio data" answer below.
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
  // The size counts base64 characters, not decoded bytes: exactly 7,340,032 still passes, which is
  // about 5.25 MiB of audio.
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
  // The work may outlive this handler, so the client, recording, token and URL are captured by
  // value. The server is captured by reference and must outlive the work.
  s.Go([&s, c, audio_b64 = std::move(audio_b64), lang = std::move(lang), token, url = *cloud](const ContextPtr& root) {
    auto [ctx, cancel] = Context::WithTimeout(root, kVoiceDeadline);
    auto reply = cloud::TranscribeViaCloud(ctx, audio_b64, lang, token, url);
    cancel();
    if (!reply.ok()) {
      // The error text may carry the token, so it is redacted once, before both the log and the
      // client get it.
      std::string error = RedactToken(reply.error().text(), token);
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
        // A null sentence keeps its place as an empty string, so indexes still match the client's
        // array: in ["a", null, "b"], "b" stays index 2.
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
  // Nothing to speak is not an error: the client gets no frame at all, signed in or not.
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
    // Sentences go one after another, so chunks leave in index order, each as soon as it is ready.
    // The deadline is per sentence: three sentences may take up to three times kVoiceDeadline.
    for (size_t i = 0; i < texts.size(); ++i) {
      auto index = static_cast<int64_t>(i);
      auto [ctx, cancel] = Context::WithTimeout(root, kVoiceDeadline);
      auto reply = cloud::SynthesizeViaCloud(ctx, texts[i], index, voice_id, token, url);
      cancel();
      if (!reply.ok()) {
        std::string error = RedactToken(reply.error().text(), token);
        log::Warn("Voice synthesis failed", {{"index", index}, {"error", error}});
        s.Send(c, {{"type", "voice_synthesis_error"}, {"error", error}, {"index", index}});
        // The first failure ends the request. Chunks already sent stand, and the error's index
        // says where the speech stopped; the refusals made before the work starts carry no index.
        return;
      }
      const Json* audio = Find(*reply, "audio");
      // A reply without audio still yields a chunk, with a null "audio", so the client sees each
      // index up to the last.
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
