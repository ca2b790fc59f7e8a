// The voice relays' cloud side: route URLs and how each reply
// of the cloud becomes a result or an error text.
#include "cloud/voice.h"

#include <gtest/gtest.h>

#include "support/fake_model_server.h"

namespace velarion::cloud {

namespace {

using testing::FakeModelServer;
using testing::ScriptedReply;

TEST(DeriveVoiceURL, CutsAtTheFirstV1OrAppends) {
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {"https://c.example/api/v1/chat/stream", "https://c.example/api/v1/voice/transcribe"},
      {"http://127.0.0.1:9/v1/chat/stream", "http://127.0.0.1:9/v1/voice/transcribe"},
      {"https://c.example/api/", "https://c.example/api/v1/voice/transcribe"},
      {"https://c.example", "https://c.example/v1/voice/transcribe"},
      // "/v1/" at the very start does not count as a route prefix.
      {"/v1/x", "/v1/x/v1/voice/transcribe"},
  };
  for (const auto& [cloud, url] : cases) EXPECT_EQ(DeriveVoiceURL(cloud, "/v1/voice/transcribe"), url) << cloud;
}

// The request checks at the end of the loop run for failed replies too, since the cloud's answer
// cannot change what was sent.
TEST(SynthesizeViaCloud, RepliesBecomeObjectsOrErrorTexts) {
  struct Case {
    ScriptedReply reply;
    std::optional<Json> object;
    std::string error_prefix;
    size_t error_size = 0;  // when non-zero, the whole error text's length
  };
  // 200 KiB lies above the 64 KiB cap for failed replies and far below the 32 MiB one for a 200.
  // The error text is thus 21 bytes of prefix plus 65536 of body, 65557 in all.
  const std::string big(200 * 1024, 'x');
  const std::vector<Case> cases = {
      {ScriptedReply::Json(200, R"({"audio":"QUJD","extra":1})"), Json{{"audio", "QUJD"}, {"extra", 1}}, ""},
      {ScriptedReply::Json(500, "boom"), std::nullopt, "server returned 500: boom"},
      {ScriptedReply::Json(200, "not json"), std::nullopt, "parsing response: "},
      {ScriptedReply::Json(200, "[1]"), std::nullopt, "parsing response: "},
      // A long error body is cut before it becomes text.
      {ScriptedReply::Json(502, big), std::nullopt, "server returned 502: xxx",
       std::string("server returned 502: ").size() + 64 * 1024},
  };
  for (const auto& c : cases) {
    // A fresh server for each case, so exactly one request is recorded and index 0 belongs to this
    // case.
    FakeModelServer cloud;
    cloud.Enqueue(c.reply);
    auto got = SynthesizeViaCloud(Context::Background(), "Hello there.", 4, "v-1", "tok", cloud.Url());
    if (c.object) {
      ASSERT_TRUE(got.ok()) << got.error().text();
      EXPECT_EQ(*got, *c.object);
    } else {
      ASSERT_FALSE(got.ok());
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      EXPECT_EQ(got.error().text().rfind(c.error_prefix, 0), 0u) << got.error().text().substr(0, 200);
      if (c.error_size) {
        EXPECT_EQ(got.error().text().size(), c.error_size);
      }
    }
    auto requests = cloud.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/voice/synthesize");
    EXPECT_EQ(requests[0].Json(), Json({{"text", "Hello there."}, {"voice_id", "v-1"}, {"index", 4}}));
    EXPECT_EQ(requests[0].Header("Authorization").value_or(""), "Bearer tok");
    EXPECT_EQ(requests[0].Header("Accept").value_or(""), "application/json");
    EXPECT_EQ(requests[0].Header("Content-Type").value_or(""), "application/json");
  }
}

TEST(TranscribeViaCloud, FailuresAreWrappedByStep) {
  FakeModelServer cloud;
  // The "*" at offset 2 fails the decoding before a request is built, so the server sees nothing.
  auto bad = TranscribeViaCloud(Context::Background(), "QU*D", "en", "tok", cloud.Url());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "invalid base64 audio: illegal base64 data at input byte 2");

  auto bad_url = TranscribeViaCloud(Context::Background(), "QUJD", "en", "tok", "ftp://x/v1/chat/stream");
  ASSERT_FALSE(bad_url.ok());
  EXPECT_EQ(bad_url.error().text().rfind("creating request: ", 0), 0u) << bad_url.error().text();

  // The reply is held back for 30 s while the context ends after 200 ms, so the call fails in
  // transport and not on a status.
  ScriptedReply silent = ScriptedReply::Json(200, "{}");
  silent.head_delay = std::chrono::seconds(30);
  cloud.Enqueue(silent);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  auto late = TranscribeViaCloud(ctx, "QUJD", "", "tok", cloud.Url());
  cancel();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().text().rfind("HTTP request failed: ", 0), 0u) << late.error().text();
  // The two earlier calls failed before sending, so the first recorded request is the late one.
  ASSERT_TRUE(cloud.WaitForRequests(1));
  EXPECT_EQ(cloud.Requests()[0].path, "/api/v1/voice/transcribe");
}

}  // namespace
}  // namespace velarion::cloud
