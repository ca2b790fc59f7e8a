// Voice relays end to end: recordings go to the fake cloud's transcription route as a
// multipart upload, sentences to its synthesis route one by one, and the answers come
// back to the client that asked.
#include <gtest/gtest.h>

#include <thread>

#include "support/child_process.h"
#include "support/fake_model_server.h"
#include "support/ws_client.h"

namespace velarion::testing {
namespace {

using nlohmann::json;

// TearDown searches the engine's stderr for this exact text, so it has to stay distinctive enough
// that nothing else the engine prints could contain it.
constexpr const char* kVoiceToken = "tok-51c0ffee-voice";
// Counted in base64 characters, not decoded bytes: 7340032 characters carry 5505024 bytes. The
// tests send exactly this many and one more, so it must equal the engine's own limit.
constexpr size_t kMaxAudioChars = 7 * 1024 * 1024;

struct FormPart {
  std::string headers;
  std::string data;
};

// Splits a multipart/form-data body by the boundary its Content-Type names.
std::vector<FormPart> ParseForm(const std::string& content_type, const std::string& body) {
  std::vector<FormPart> parts;
  // Without a boundary the result is empty, which the callers' size assertions report. The
  // boundary is read to the end of the header value, so it must be the last parameter and
  // unquoted.
  size_t at = content_type.find("boundary=");
  if (at == std::string::npos) return parts;
  std::string delimiter = "--" + content_type.substr(at + 9);
  size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // Two dashes right after a delimiter mark the closing one. After any other delimiter comes a
    // CRLF, which the next step skips to reach the part's headers.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    // When head_end is npos this search also yields npos, so the single check below covers both. A
    // truncated body then returns only the parts completed before the cut.
    size_t next = body.find("\r\n" + delimiter, head_end);
    if (head_end == std::string::npos || next == std::string::npos) break;
    // The data starts after the 4-character blank-line separator and ends before the CRLF that
    // belongs to the next delimiter. Lengths come from positions, so zero bytes inside a recording
    // survive.
    parts.push_back({body.substr(pos, head_end - pos), body.substr(head_end + 4, next - head_end - 4)});
    // Skips only the CRLF, leaving pos on the delimiter itself, the same state the first find gave
    // the loop.
    pos = next + 2;
  }
  return parts;
}

class Voice : public ::testing::Test {
 protected:
  // Waits for the ready line so that no client connects too early. A failed assertion here skips
  // the test body, and exit=-1 in its message means that no exit status was available.
  void SetUp() override {
    port_ = FreePort();
    engine_ = std::make_unique<ChildProcess>(
        VELARION_GO_BINARY, std::vector<std::string>{"-daw", "strudel", "-port", std::to_string(port_)},
        std::map<std::string, std::string>{{"HOME", home_.path()}, {"VELARION_CLOUD_API", ""}});
    ASSERT_TRUE(engine_->WaitForStderr("Velarion server ready"))
        << engine_->Stderr() << " exit=" << engine_->Wait(std::chrono::milliseconds(0)).value_or(-1);
  }
  // Runs after each test of the fixture, so each one also checks that the token stayed out of the
  // log, including the test whose cloud reply echoes it.
  void TearDown() override {
    EXPECT_EQ(engine_->Stderr().find(kVoiceToken), std::string::npos) << "the token was logged";
  }

  // The proxy_url is what points the engine at the fake cloud. Reading the confirmation before
  // returning keeps that frame from being taken for the reply to a test's first request.
  std::unique_ptr<WsClient> SignedIn() {
    auto client = std::make_unique<WsClient>(port_);
    client->SendJson({{"type", "set_auth_token"}, {"token", kVoiceToken}, {"proxy_url", cloud_.Url()}});
    EXPECT_TRUE(client->ReadType("provider_configured"));
    return client;
  }

  static json Audio(const std::string& audio, const std::string& language = "") {
    return {{"type", "voice_audio"}, {"data", {{"audio", audio}, {"language", language}, {"conversation_id", "c"}}}};
  }

  // Members are destroyed in reverse order: the engine handle goes first, then the fake cloud and
  // the home directory that the engine was using.
  TempDir home_;
  int port_ = 0;
  FakeModelServer cloud_;
  std::unique_ptr<ChildProcess> engine_;
};

TEST_F(Voice, SynthesisStopsAtTheFirstFailedSentence) {
  auto client = SignedIn();
  cloud_.Enqueue(ScriptedReply::Json(200, R"({"audio":"UklGRg=="})"));
  // The error body repeats the token on purpose: the client must get the text with [redacted] in
  // its place.
  cloud_.Enqueue(ScriptedReply::Json(500, std::string("tts down for Bearer ") + kVoiceToken));
  cloud_.Enqueue(ScriptedReply::Json(200, R"({"audio":"never"})"));
  client->SendJson(
      {{"type", "voice_synthesize"}, {"data", {{"sentences", {"One.", "Two.", "Three."}}, {"voice_id", "nova"}}}});
  // A timeout becomes a null json, so the comparison fails with a readable message instead of
  // dereferencing an empty optional.
  EXPECT_EQ(client->ReadJson(std::chrono::seconds(10)).value_or(json()),
            json({{"type", "voice_audio_chunk"}, {"index", 0}, {"audio", "UklGRg=="}}));
  EXPECT_EQ(client->ReadJson(std::chrono::seconds(10)).value_or(json()),
            json({{"type", "voice_synthesis_error"},
                  {"index", 1},
                  {"error", "server returned 500: tts down for Bearer [redacted]"}}));
  // Nothing follows, and the third sentence is never requested.
  EXPECT_FALSE(client->Read(std::chrono::milliseconds(300)));
  auto requests = cloud_.Requests();
  // Must be an ASSERT, because the loop below indexes both entries. The third scripted reply stays
  // in the queue unused.
  ASSERT_EQ(requests.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].path, "/api/v1/voice/synthesize");
    EXPECT_EQ(requests[i].Header("Authorization").value_or(""), std::string("Bearer ") + kVoiceToken);
    EXPECT_EQ(requests[i].Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(requests[i].Json(), json({{"text", i == 0 ? "One." : "Two."}, {"voice_id", "nova"}, {"index", i}}));
  }
}

TEST_F(Voice, SynthesisEdgeCases) {
  auto client = SignedIn();
  // A reply without "audio" still gives its chunk, with null.
  cloud_.Enqueue(ScriptedReply::Json(200, R"({"format":"mp3"})"));
  client->SendJson({{"type", "voice_synthesize"}, {"data", {{"sentences", {"Only."}}}}});
  EXPECT_EQ(client->ReadJson(std::chrono::seconds(10)).value_or(json()),
            json({{"type", "voice_audio_chunk"}, {"index", 0}, {"audio", nullptr}}));

  // No sentences: no reply at all (the pong is the next frame).
  client->SendJson({{"type", "voice_synthesize"}, {"data", {{"sentences", json::array()}}}});
  client->SendJson({{"type", "ping"}});
  EXPECT_EQ(client->ReadJson().value_or(json())["type"], "pong");

  // The three bad shapes are data missing, data that is not an object, and sentences that are not
  // strings. Their error carries no index, as no sentence was started.
  for (const json& bad : {json({{"type", "voice_synthesize"}}), json({{"type", "voice_synthesize"}, {"data", "x"}}),
                          json({{"type", "voice_synthesize"}, {"data", {{"sentences", {1, 2}}}}})}) {
    client->SendJson(bad);
    EXPECT_EQ(client->ReadJson().value_or(json()),
              json({{"type", "voice_synthesis_error"}, {"error", "Invalid voice synthesize message"}}))
        << bad;
  }
  // The one request is for "Only."; neither the empty list nor the malformed frames reached the
  // cloud.
  EXPECT_EQ(cloud_.Requests().size(), 1u);
}

TEST_F(Voice, TranscriptionUploadsTheRecordingAsAForm) {
  auto client = SignedIn();
  cloud_.Enqueue(ScriptedReply::Json(200, R"({"text":"make it louder","language":"en"})"));
  // "GkXfo0I=" is the start of a WebM header: 1a 45 df a3 42.
  client->SendJson(Audio("GkXfo0I="));
  EXPECT_EQ(client->ReadJson(std::chrono::seconds(10)).value_or(json()),
            json({{"type", "voice_transcript"}, {"data", {{"text", "make it louder"}, {"language", "en"}}}}));
  auto requests = cloud_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.path, "/api/v1/voice/transcribe");
  EXPECT_EQ(req.Header("Authorization").value_or(""), std::string("Bearer ") + kVoiceToken);
  EXPECT_EQ(req.Header("Accept").value_or(""), "application/json");
  std::string type = req.Header("Content-Type").value_or("");
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u) << type;
  auto parts = ParseForm(type, req.body);
  ASSERT_EQ(parts.size(), 2u) << req.body;
  EXPECT_NE(parts[0].headers.find(R"(name="audio"; filename="recording.webm")"), std::string::npos) << parts[0].headers;
  EXPECT_NE(parts[0].headers.find("Content-Type: application/octet-stream"), std::string::npos);
  // Building the expected value from a literal works because none of these five bytes is zero; a
  // zero would end the string early.
  EXPECT_EQ(parts[0].data, std::string("\x1a\x45\xdf\xa3\x42"));
  EXPECT_NE(parts[1].headers.find(R"(name="language")"), std::string::npos);
  EXPECT_EQ(parts[1].data, "en");  // empty language is sent as "en"
}

TEST_F(Voice, TranscriptionRefusalsAndFailures) {
  auto client = SignedIn();
  struct Case {
    json frame;
    std::string error;  // a prefix of the reply's data.error
    // Zero means the length is not checked.
    size_t error_size = 0;
  };
  const std::string big(200 * 1024, 'e');
  cloud_.Enqueue(ScriptedReply::Json(503, big));
  // Order matters: the first case has to be the one that consumes the queued 503, since the others
  // are answered without a cloud request. In "not base64!" the space at index 3 is the first
  // illegal character, hence "input byte 3".
  const std::vector<Case> cases = {
      // The cloud's long error body is cut to 64 KiB before it becomes text.
      {Audio("QUJD", "fr"), "Transcription failed: server returned 503: eee",
       std::string("Transcription failed: server returned 503: ").size() + 64 * 1024},
      {Audio("not base64!"), "Transcription failed: invalid base64 audio: illegal base64 data at input byte 3"},
      {Audio(""), "No audio data provided"},
      {Audio(std::string(kMaxAudioChars + 1, 'A')), "Audio too large (max 60 seconds)"},
      {{{"type", "voice_audio"}, {"data", 3}}, "Invalid voice audio message"},
      {{{"type", "voice_audio"}, {"data", {{"audio", 3}}}}, "Invalid voice audio message"},
  };
  for (const auto& c : cases) {
    client->SendJson(c.frame);
    // Generous bounds: a 7 MiB frame is slow to parse under the sanitizers on a busy machine.
    auto reply = client->ReadJson(std::chrono::seconds(60)).value_or(json());
    EXPECT_EQ(reply["type"], "voice_transcript");
    // A missing or non-string error becomes empty text, which fails the prefix check below instead
    // of throwing from get.
    std::string error = reply["data"]["error"].is_string() ? reply["data"]["error"].get<std::string>() : "";
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error.substr(0, 200);
    if (c.error_size) {
      // For the 503 case this is 43 characters of prefix plus 65536 of body, 65579 in all,
      // although the cloud sent 200 KiB.
      EXPECT_EQ(error.size(), c.error_size);
    }
  }
  // Only the first case reached the cloud.
  ASSERT_EQ(cloud_.Requests().size(), 1u);
  auto parts = ParseForm(cloud_.Requests()[0].Header("Content-Type").value_or(""), cloud_.Requests()[0].body);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].data, "fr");

  // The largest recording accepted is relayed whole.
  cloud_.Enqueue(ScriptedReply::Json(200, R"({"text":"long"})"));
  // Exactly at the limit, so accepted, where one character more was refused above. The length is a
  // multiple of 4 and needs no padding.
  client->SendJson(Audio(std::string(kMaxAudioChars, 'A')));
  EXPECT_EQ(client->ReadJson(std::chrono::seconds(60)).value_or(json()),
            json({{"type", "voice_transcript"}, {"data", {{"text", "long"}}}}));
  ASSERT_EQ(cloud_.Requests().size(), 2u);
  auto big_parts = ParseForm(cloud_.Requests()[1].Header("Content-Type").value_or(""), cloud_.Requests()[1].body);
  ASSERT_EQ(big_parts.size(), 2u);
  // Each 'A' stands for six zero bits, so every 4 characters decode to 3 zero bytes.
  EXPECT_EQ(big_parts[0].data, std::string(kMaxAudioChars / 4 * 3, '\0'));
}

TEST_F(Voice, WithoutSignInNothingIsSent) {
  WsClient client(port_);
  client.SendJson(Audio("QUJD"));
  auto transcript = client.ReadJson().value_or(json());
  EXPECT_EQ(transcript["type"], "voice_transcript");
  EXPECT_TRUE(transcript["data"]["error"].is_string());
  // The error is the only key, so no empty text can be mistaken for a transcript.
  EXPECT_EQ(transcript["data"].size(), 1u);
  client.SendJson({{"type", "voice_synthesize"}, {"data", {{"sentences", {"Hi."}}}}});
  auto synthesis = client.ReadJson().value_or(json());
  EXPECT_EQ(synthesis["type"], "voice_synthesis_error");
  EXPECT_TRUE(synthesis["error"].is_string());
  // An index would tie the failure to one sentence, as in the 500 case; here the whole request is
  // refused.
  EXPECT_FALSE(synthesis.contains("index"));
  // Gives a request sent in the background time to arrive before the cloud's list is checked for
  // being empty.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(cloud_.Requests().empty());
}

}  // namespace
}  // namespace velarion::testing
