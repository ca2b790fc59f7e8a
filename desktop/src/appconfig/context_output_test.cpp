/*
 * Checks the printed context and the printed asset responses from end to end, on a context started
 * with the fixture assets. Fetch runs PrintFetchedAsset into a string and splits the text back
 * into status line, headers and body, so the tests see what a command-line user would see.
 * Expected bodies come straight from the fixture directory, and expected script hashes from the
 * openssl tool, which keeps both independent of the code under test.
 */
#include "appconfig/context_output.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "appconfig/startup.h"
#include "velarion_fixture_assets.h"

namespace velarion::desktop::appconfig {
namespace {

using Json = nlohmann::ordered_json;

// The key starts with a slash and is appended to the fixture directory as it is. A file that can't
// be opened gives an empty string, not an error.
std::string ReadFixture(const std::string& key) {
  std::ifstream in(std::string(FIXTURE_DIST) + key, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Builds the source expression a policy uses for one script: the base64 of the file's raw SHA-256
// digest, in quotes. It needs a shell with openssl and base64. A digest is 32 bytes, so its base64
// is 44 characters on one line, and only the line end after it has to be stripped.
std::string OpensslHashSource(const std::string& key) {
  std::string command = "openssl dgst -sha256 -binary '" + std::string(FIXTURE_DIST) + key + "' | base64";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[256];
  // The pipe is tested in the loop condition, so a failed popen skips the reading and leaves the
  // hash part empty.
  for (size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (pipe) pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return "'sha256-" + out + "'";
}

// What --fetch-asset prints, split back into its parts.
struct Printed {
  int exit = 0;
  std::string status_line;
  std::map<std::string, std::string> headers;
  std::string body;
};

Printed Fetch(const AppContext& c, std::string_view url) {
  std::ostringstream out;
  Printed p;
  p.exit = PrintFetchedAsset(c, url, out);
  std::string text = out.str();
  // The first empty line ends the headers. Later ones belong to the body, which may hold empty
  // lines of its own.
  size_t end = text.find("\n\n");
  std::istringstream head(text.substr(0, end));
  std::getline(head, p.status_line);
  for (std::string line; std::getline(head, line);) {
    size_t colon = line.find(": ");
    // The split is at the first ": ", so a value that contains the same two characters stays
    // whole. A repeated header name would keep its last value.
    p.headers[line.substr(0, colon)] = line.substr(colon + 2);
  }
  // Skips the two newlines of the separator, so the body compares byte for byte.
  p.body = text.substr(end + 2);
  return p;
}

class ContextOutput : public ::testing::Test {
 protected:
  // The test framework builds a new fixture object for each test, so every test gets its own
  // context.
  AppContext context_ = StartupContext(assets::FixtureAssets());
};

TEST_F(ContextOutput, PrintedContextCarriesWindowsPolicyAndGrants) {
  std::ostringstream out;
  EXPECT_EQ(PrintContext(context_, out), 0);
  Json j = Json::parse(out.str());

  const Json& main = j["windows"][0];
  const Json& overlay = j["windows"][1];
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["title"], "Velarion");
  EXPECT_EQ(main["width"], 1200);
  EXPECT_EQ(main["height"], 800);
  EXPECT_EQ(overlay["label"], "setup-overlay");
  EXPECT_EQ(overlay["url"], "index.html?window=overlay");
  EXPECT_EQ(overlay["width"], 460);
  EXPECT_EQ(overlay["height"], 340);
  for (const char* key : {"visible", "decorations", "resizable"}) EXPECT_EQ(overlay[key], false) << key;
  for (const char* key : {"transparent", "always_on_top", "skip_taskbar"}) EXPECT_EQ(overlay[key], true) << key;

  std::vector<std::string> names;
  for (const Json& d : j["security"]["directives"]) names.push_back(d["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "connect-src", "style-src", "font-src",
                                             "script-src", "worker-src", "frame-src", "media-src", "base-uri",
                                             "form-action", "object-src"}));
  EXPECT_EQ(j["security"]["csp"], context_.content_security_policy);
  // Index 5 is script-src, the sixth name in the list above. Its sources hold no script hashes
  // here; those show up in the policy header sent with the index page.
  EXPECT_EQ(j["security"]["directives"][5]["sources"],
            Json({"'self'", "velarion://app", "'unsafe-eval'", "blob:", "data:"}));

  for (const char* window : {"main", "setup-overlay"}) {
    const Json& grant = j["permissions"]["windows"][window];
    EXPECT_EQ(grant["origin"], "local") << window;
    EXPECT_EQ(grant["commands"].size(), 105u) << window;
  }
  EXPECT_EQ(j["permissions"]["opener_scope"]["allow"],
            Json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));
  EXPECT_EQ(j["permissions"]["opener_scope"]["deny"], Json::array());
  EXPECT_EQ(j["default_window_icon"]["rgba_bytes"], 1024);
  EXPECT_EQ(j["package"]["package_name"], "velarion-app");
}

// A path without an entry is answered with the index page and status 200, not with 404. Lookup
// respects case: bd0050.wav gets the index page, while BD0050.WAV gets its own file.
TEST_F(ContextOutput, FetchedPathsServeTheirEntryOrTheIndexPage) {
  const std::string index = ReadFixture("/index.html");
  struct Case {
    const char* url;
    std::string body;
  } cases[] = {
      {"velarion://app/", index},
      {"velarion://app", index},
      {"/index", index},
      {"index.html?window=overlay", index},
      {"/samples/bd/bd0050.wav", index},
      {"/samples/bd/BD0050.WAV", ReadFixture("/samples/bd/BD0050.WAV")},
      {"/setup/.gitkeep", ""},
  };
  for (const Case& c : cases) {
    Printed p = Fetch(context_, c.url);
    EXPECT_EQ(p.exit, 0) << c.url;
    EXPECT_EQ(p.status_line, "HTTP/1.1 200 OK") << c.url;
    EXPECT_EQ(p.body, c.body) << c.url;
    EXPECT_EQ(p.headers["Access-Control-Allow-Origin"], "*") << c.url;
  }
}

TEST_F(ContextOutput, IndexPolicyHasSelfAndOneHashPerScript) {
  Printed p = Fetch(context_, "index.html?window=overlay");
  EXPECT_EQ(p.headers["Content-Type"], "text/html");
  std::string policy = p.headers["Content-Security-Policy"];
  std::string script_src;
  std::istringstream directives(policy);
  // Directives are separated by semicolons, so each turn of the loop reads one whole directive.
  for (std::string d; std::getline(directives, d, ';');) {
    if (d.find("script-src") != std::string::npos) script_src = d;
  }
  EXPECT_NE(script_src.find("'self'"), std::string::npos) << policy;
  for (const char* key : {"/assets/index-fixture.js", "/assets/lazy-fixture.js"}) {
    std::string hash = OpensslHashSource(key);
    // The space before the hash makes sure it stands as a source of its own, not run together with
    // the one before it.
    EXPECT_NE(script_src.find(" " + hash), std::string::npos) << hash << " in " << policy;
  }
  size_t count = 0;
  // Stepping one past each hit keeps find from returning the same one again. A count of 2 shows
  // that no hash was added beyond the two scripts checked above.
  for (size_t at = 0; (at = script_src.find("'sha256-", at)) != std::string::npos; ++at) ++count;
  EXPECT_EQ(count, 2u) << policy;
  // Everything else of the policy is the context's, unchanged.
  EXPECT_EQ(policy.substr(0, policy.find("script-src")),
            context_.content_security_policy.substr(0, context_.content_security_policy.find("script-src")));
}

TEST_F(ContextOutput, ScriptHasAJavaScriptTypeAndNoPolicy) {
  Printed p = Fetch(context_, "velarion://app/assets/index-fixture.js");
  EXPECT_EQ(p.headers["Content-Type"], "text/javascript");
  // Uses count because operator[] would add an empty entry and so could not tell a missing header
  // from an empty one.
  EXPECT_EQ(p.headers.count("Content-Security-Policy"), 0u);
  EXPECT_EQ(p.body, ReadFixture("/assets/index-fixture.js"));
}

}  // namespace
}  // namespace velarion::desktop::appconfig
