/*
 * Exercises the asset responder as a pure function: a test passes a table, a request URL and a
 * policy, then compares the key, body, status or headers that come back. The fixture table stands
 * for a real build, and its bodies are compared with the fixture files on disk; the damaged-entry
 * test builds small tables of its own. Key decoding and policy rewriting are also tested directly,
 * with no table involved.
 */
#include "assets/serve.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velarion_fixture_assets.h"

namespace velarion::desktop::assets {
namespace {

// script-src sits between two other directives, so added hashes must land before its semicolon and
// not at the end of the policy. It already holds 'self', which therefore must not be added a
// second time.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'unsafe-eval' blob:; frame-src 'self'";

// Binary mode keeps the bytes of images and audio unchanged for the comparison. `key` brings its
// own leading slash, so it is joined straight onto the fixture directory.
std::string ReadFixture(const std::string& key) {
  std::ifstream in(std::string(FIXTURE_DIST) + key, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Walks the lookup from URL to entry. Escaped slashes and backslashes both act as separators, so
// "/samples%2Fbd%2FBD0050.WAV" finds the sample, while the lower-case spelling of the same path
// matches no entry and gets the index page. That fallback still answers 200, so the status alone
// cannot tell a hit from a miss; `key` can.
TEST(ServeAsset, PathsResolveToEntriesOrTheIndexPage) {
  AssetTable table = FixtureAssets();
  struct Case {
    std::string_view url;
    std::string_view key;
  } cases[] = {
      {"velarion://app/", "/index.html"},
      {"velarion://app", "/index.html"},
      {"velarion://app?window=overlay", "/index.html"},
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index", "/index.html"},
      {"index.html?window=overlay", "/index.html"},
      {"velarion://app/index.html?window=overlay#top", "/index.html"},
      {"velarion://app/assets/index-fixture.js", "/assets/index-fixture.js"},
      {"/assets/index-fixture.js/", "/assets/index-fixture.js"},
      {"/assets/missing.js", "/index.html"},
      {"/samples/bd/BD0050.WAV", "/samples/bd/BD0050.WAV"},
      {"/samples/bd/bd0050.wav", "/index.html"},
      {"/samples%2Fbd%2FBD0050.WAV", "/samples/bd/BD0050.WAV"},
      {"/samples\\bd\\BD0050.WAV", "/samples/bd/BD0050.WAV"},
      {"/setup/.gitkeep", "/setup/.gitkeep"},
      {"/../index.html", "/index.html"},
      {"/%ff%fe", "/index.html"},
      {"velarion://app/assets/index-fixture.css?v=2", "/assets/index-fixture.css"},
  };
  for (const Case& c : cases) {
    AssetResponse r = ServeAsset(table, c.url, kPolicy);
    EXPECT_EQ(r.status, 200) << c.url;
    EXPECT_EQ(r.key, c.key) << c.url;
    EXPECT_EQ(r.body, ReadFixture(std::string(c.key))) << c.url;
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*") << c.url;
    // Both sides are booleans: the policy header must be absent exactly when the entry served is
    // not the index page, including when the index page was reached by fallback.
    EXPECT_EQ(r.Header("Content-Security-Policy").empty(), c.key != "/index.html") << c.url;
  }
}

TEST(ServeAsset, IndexPageCarriesThePolicyWithTheScriptHashes) {
  AssetTable table = FixtureAssets();
  AssetResponse r = ServeAsset(table, "velarion://app/index.html", kPolicy);
  EXPECT_EQ(r.Header("Content-Type"), "text/html");
  const auto& hashes = table.ScriptHashes("/index.html");
  // Stops the test on a wrong count, because both elements are indexed just below.
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(r.Header("Content-Security-Policy"), "default-src 'self'; script-src 'self' 'unsafe-eval' blob: " +
                                                     hashes[0] + " " + hashes[1] + "; frame-src 'self'");
}

// Covers text, image, audio and JSON entries. "/setup/.gitkeep" has no type of its own and gets
// the generic binary one.
TEST(ServeAsset, NonPagesCarryTheirTypeAndNoPolicy) {
  AssetTable table = FixtureAssets();
  struct Case {
    std::string_view url;
    std::string_view type;
  } cases[] = {
      {"/assets/index-fixture.js", "text/javascript"}, {"/assets/lazy-fixture.js", "text/javascript"},
      {"/assets/index-fixture.css", "text/css"},       {"/assets/logo-mark.svg", "image/svg+xml"},
      {"/assets/daw-logo.png", "image/png"},           {"/samples/bd/BD0050.WAV", "audio/wav"},
      {"/samples/strudel.json", "application/json"},   {"/setup/.gitkeep", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    AssetResponse r = ServeAsset(table, c.url, kPolicy);
    EXPECT_EQ(r.Header("Content-Type"), c.type) << c.url;
    EXPECT_EQ(r.Header("Content-Security-Policy"), "") << c.url;
  }
}

// A candidate that exists but does not decompress is skipped. "/about" is damaged, so the answer
// comes from "/about.html" and not from the index page, which would also have decoded.
TEST(ServeAsset, DamagedEntryFallsThroughToTheNextCandidate) {
  auto brotli = [](const std::string& content) {
    // `size` goes in as the capacity of `out` and comes back as the number of bytes written, which
    // is why the buffer is cut to it afterwards.
    size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                          reinterpret_cast<const uint8_t*>(content.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
  };
  // The table is given spans, which do not own their bytes, so these strings must outlive it.
  static const std::string index = brotli("<p>index</p>");
  static const std::string about = brotli("<p>about</p>");
  static const std::string damaged = "\x1b\xff\x00garbage";
  auto bytes = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  AssetTable table({{"/index.html", bytes(index)}, {"/about", bytes(damaged)}, {"/about.html", bytes(about)}}, {});
  EXPECT_EQ(ServeAsset(table, "/about", kPolicy).body, "<p>about</p>");
  // With the only entry damaged and no index page to fall back on, nothing is left to serve. The
  // 404 must still carry the cross-origin header.
  AssetTable no_index({{"/a.js", bytes(damaged)}}, {});
  AssetResponse r = ServeAsset(no_index, "/a.js", kPolicy);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
}

// Malformed escapes such as "%2" and "%zz" stay as typed. A cut-off four-byte sequence, F0 9F 8E
// before "x", becomes one replacement character, while the encoded surrogate ED A0 80 becomes
// three, one for each byte.
TEST(RequestKey, DecodesAndNormalises) {
  struct Case {
    std::string_view url;
    std::string_view key;
  } cases[] = {
      {"velarion://app/a%20b.txt", "/a b.txt"},
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/%C3%A9", "/\xC3\xA9"},
      {"/%C3", "/\xEF\xBF\xBD"},
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"/%F0%9F%8E%B5x", "/\xF0\x9F\x8E\xB5x"},
      {"/%F0%9F%8Ex", "/\xEF\xBF\xBDx"},
      {"//", "/"},
      {"velarion://app//x", "//x"},
  };
  for (const Case& c : cases) EXPECT_EQ(RequestKey(c.url), c.key) << c.url;
}

// A hash already in the directive is not repeated, and 'self' goes in before the hashes. The last
// case shows that the policy is rebuilt from its parts: doubled spaces and the empty directive
// vanish, and a script-src is added even with no hashes.
TEST(PolicyWithScriptHashes, AddsSelfAndHashesOnce) {
  struct Case {
    std::string_view policy;
    std::vector<std::string> hashes;
    std::string_view expected;
  } cases[] = {
      {"default-src 'self'; script-src blob:",
       {"'sha256-a'"},
       "default-src 'self'; script-src blob: 'self' 'sha256-a'"},
      {"script-src 'self' 'sha256-a'", {"'sha256-a'", "'sha256-b'"}, "script-src 'self' 'sha256-a' 'sha256-b'"},
      {"default-src 'self'", {"'sha256-a'"}, "default-src 'self'; script-src 'self' 'sha256-a'"},
      {"default-src  'self' ;; img-src data:", {}, "default-src 'self'; img-src data:; script-src 'self'"},
  };
  for (const Case& c : cases) EXPECT_EQ(PolicyWithScriptHashes(c.policy, c.hashes), c.expected) << c.policy;
}

}  // namespace
}  // namespace velarion::desktop::assets
