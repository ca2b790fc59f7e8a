// The program's own flags that print what it is built from: the application context and
// single asset responses, and the start-up's end when the context cannot be built.

#include <gtest/gtest.h>

#include <cstdio>

#include "app_harness.h"

namespace velarion::desktop::testing {
namespace {

using namespace std::chrono_literals;

// The initial status of -1 differs from both exit codes the tests expect, 0 and 101.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the program once with `args` and waits up to 20 seconds for it to end. When Wait yields no
// status the result is -1, so a hung run fails the status checks instead of blocking the suite.
Output RunApp(const std::vector<std::string>& args, Env env = {}) {
  AppHarness app(std::move(env), args);
  Output o;
  o.status = app.process().Wait(20s).value_or(-1);
  o.out = app.process().Stdout();
  o.err = app.process().Stderr();
  return o;
}

// Computes the digest with the openssl tool, independently of the program under test. The raw
// SHA-256 bytes are base64-encoded, the trailing newline is stripped, and the result is quoted as
// a Content-Security-Policy hash source.
std::string OpensslHash(const std::string& path) {
  std::string out;
  if (FILE* p = popen(("openssl dgst -sha256 -binary '" + path + "' | base64").c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return "'sha256-" + out + "'";
}

TEST(AppFlags, PrintContextShowsWindowsPolicyAndGrants) {
  Output o = RunApp({"--print-context"});
  ASSERT_EQ(o.status, 0) << o.err;
  OJson c = OJson::parse(o.out);
  ASSERT_EQ(c["windows"].size(), 2u);
  const OJson& main = c["windows"][0];
  const OJson& overlay = c["windows"][1];
  EXPECT_EQ(main["label"], "main");
  EXPECT_EQ(main["title"], "Velarion");
  EXPECT_EQ(main["width"], 1200);
  EXPECT_EQ(main["height"], 800);
  EXPECT_EQ(overlay["label"], "setup-overlay");
  EXPECT_EQ(overlay["url"], "index.html?window=overlay");
  EXPECT_EQ(overlay["width"], 460);
  EXPECT_EQ(overlay["height"], 340);
  for (const char* off : {"visible", "decorations", "skip_taskbar", "resizable"}) {
    // Only skip_taskbar is expected to be true; the other three must be false. Wrapping `off` in
    // std::string compares the text rather than two pointers.
    EXPECT_EQ(overlay[off], std::string(off) == "skip_taskbar") << off;
  }
  std::vector<std::string> names;
  for (const auto& d : c["security"]["directives"]) names.push_back(d["name"]);
  // Vector equality checks order as well as content, so moving a directive fails here just as
  // dropping one does.
  EXPECT_EQ(names, (std::vector<std::string>{"default-src", "img-src", "connect-src", "style-src", "font-src",
                                             "script-src", "worker-src", "frame-src", "media-src", "base-uri",
                                             "form-action", "object-src"}));
  for (const char* w : {"main", "setup-overlay"}) {
    // The count is exact and the same for both windows, so granting or removing a command means
    // updating it.
    EXPECT_EQ(c["permissions"]["windows"][w]["commands"].size(), 105u) << w;
    EXPECT_EQ(c["permissions"]["windows"][w]["origin"], "local") << w;
  }
  EXPECT_EQ(c["permissions"]["opener_scope"]["allow"].size(), 4u);
}

TEST(AppFlags, FetchAssetServesTheIndexWithScriptHashes) {
  // Every spelling must answer with the index page, including the .wav path and the one with a
  // query.
  for (const char* url :
       {"velarion://app/", "velarion://app", "/index", "/samples/bd/bd0050.wav", "index.html?window=overlay"}) {
    Output o = RunApp({"--fetch-asset", url});
    EXPECT_EQ(o.status, 0) << url << o.err;
    // With a start position of 0, rfind can match only at the very beginning, making this a prefix
    // test.
    EXPECT_EQ(o.out.rfind("HTTP/1.1 200 OK\n", 0), 0u) << url;
    EXPECT_NE(o.out.find("<div id=\"app\"></div>"), std::string::npos) << url;
    for (const char* script : {"/assets/index-fixture.js", "/assets/lazy-fixture.js"}) {
      // The hash is taken from the script file on disk, so the response must carry a value
      // matching the current fixture content.
      EXPECT_NE(o.out.find(OpensslHash(std::string(FIXTURE_DIST) + script)), std::string::npos) << url << script;
    }
  }
  Output empty = RunApp({"--fetch-asset", "/setup/.gitkeep"});
  // The body starts after the first blank line; for this file nothing may follow the headers.
  EXPECT_EQ(empty.out.substr(empty.out.find("\n\n") + 2), "");
  Output script = RunApp({"--fetch-asset", "/assets/lazy-fixture.js"});
  EXPECT_NE(script.out.find("Content-Type: text/javascript"), std::string::npos) << script.out;
  // The script response must come without the policy header.
  EXPECT_EQ(script.out.find("Content-Security-Policy"), std::string::npos) << script.out;
}

TEST(AppFlags, FailedContextEndsWith101) {
  // The failure is requested through the environment, with no flags given. Expecting exactly 101
  // also tells this exit apart from a timeout, which RunApp reports as -1.
  Output o = RunApp({}, {{"VELARION_TEST_FAIL_CONTEXT", "1"}, {"DISPLAY", ""}});
  EXPECT_EQ(o.status, 101);
  EXPECT_NE(o.err.find("building the generated context failed"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace velarion::desktop::testing
