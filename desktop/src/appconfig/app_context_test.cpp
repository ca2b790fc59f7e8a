/*
 * Checks the context record from its parts up to the start-up path. Tests of the generated context
 * run against the constants of the current build and the fixture assets, so they must hold for any
 * build configuration. Tests of MakeContext and the policy pass altered or explicit settings to
 * reach cases the build itself may not have. The last group runs work on the context thread and
 * checks its stack size, its failure message and the exit status of a failed start.
 */
#include "appconfig/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>

#include "appconfig/build_settings.h"
#include "appconfig/startup.h"
#include "common/version.h"
#include "velarion_fixture_assets.h"

namespace velarion::desktop::appconfig {
namespace {

TEST(GeneratedContext, WindowsAsDeclared) {
  AppContext c = GeneratedContext(assets::FixtureAssets());
  ASSERT_EQ(c.windows.size(), 2u);
  const WindowConfig& main = c.windows[0];
  const WindowConfig& overlay = c.windows[1];
  struct Row {
    const char* field;
    std::string main_value, overlay_value;
  } rows[] = {
      {"label", main.label, overlay.label},
      {"url", main.url, overlay.url},
      {"title", main.title, overlay.title},
      {"size", std::to_string(main.width) + "x" + std::to_string(main.height),
       std::to_string(overlay.width) + "x" + std::to_string(overlay.height)},
  };
  // Entries match rows by index, with the main window's value first and the overlay's second.
  std::pair<std::string, std::string> expected[] = {{"main", "setup-overlay"},
                                                    {"index.html", "index.html?window=overlay"},
                                                    {"Velarion", ""},
                                                    {"1200x800", "460x340"}};
  for (size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(rows[i].main_value, expected[i].first) << rows[i].field;
    EXPECT_EQ(rows[i].overlay_value, expected[i].second) << rows[i].field;
  }
  // Pointers to members let one loop check each flag on both windows and name the flag that
  // failed.
  struct Flag {
    const char* name;
    bool WindowConfig::*field;
    bool main, overlay;
  } flags[] = {
      {"visible", &WindowConfig::visible, true, false},
      {"decorations", &WindowConfig::decorations, true, false},
      {"transparent", &WindowConfig::transparent, false, true},
      {"always_on_top", &WindowConfig::always_on_top, false, true},
      {"skip_taskbar", &WindowConfig::skip_taskbar, false, true},
      {"resizable", &WindowConfig::resizable, true, false},
      {"maximizable", &WindowConfig::maximizable, true, true},
      {"minimizable", &WindowConfig::minimizable, true, true},
      {"closable", &WindowConfig::closable, true, true},
      {"focus", &WindowConfig::focus, true, true},
      {"focusable", &WindowConfig::focusable, true, true},
      {"shadow", &WindowConfig::shadow, true, true},
      {"drag_drop", &WindowConfig::drag_drop, true, true},
      {"center", &WindowConfig::center, false, false},
  };
  for (const Flag& f : flags) {
    EXPECT_EQ(main.*f.field, f.main) << f.name;
    EXPECT_EQ(overlay.*f.field, f.overlay) << f.name;
  }
  // Comparing addresses proves that the lookup returns the stored element and not a copy.
  EXPECT_EQ(c.Window("setup-overlay"), &c.windows[1]);
  EXPECT_EQ(c.Window("other"), nullptr);
}

TEST(GeneratedContext, IdentityAndPackage) {
  AppContext c = GeneratedContext(assets::FixtureAssets());
  EXPECT_EQ(c.product_name, "Velarion");
  // This holds because ToString puts the parsed version back together exactly as it was written,
  // pre-release and build part included.
  EXPECT_EQ(c.version, kAppVersion);
  EXPECT_EQ(c.identifier, kAppIdentifier);
  EXPECT_EQ(c.package.name, "Velarion");
  EXPECT_EQ(c.package.package_name, "velarion-app");
  EXPECT_EQ(c.package.version.ToString(), kAppVersion);
  EXPECT_TRUE(c.package.authors.empty());
  EXPECT_EQ(c.dev_url, "http://localhost:5173");
  EXPECT_EQ(c.bundle_icons.size(), 6u);
  EXPECT_EQ(c.plugins["updater"]["windows"]["installMode"], "passive");
  EXPECT_EQ(c.assets.Get("/setup/.gitkeep"), std::optional<std::string>(""));
}

TEST(GeneratedContext, VersionIsTheEngines) {
  // The desktop application and the engine it starts are one release.
  EXPECT_EQ(kAppVersion, velarion::kVersion);
  SemVer v = ParseSemVer(std::string(kAppVersion));
  EXPECT_EQ(v.ToString(), kAppVersion);
}

TEST(GeneratedContext, WindowIconIsSixteenSquareRgba) {
  AppContext c = GeneratedContext(assets::FixtureAssets());
  ASSERT_NE(c.default_window_icon, nullptr);
  const WindowIconPixels& px = *c.default_window_icon;
  EXPECT_EQ(px.size(), 1024u);
  // Pixels are stored row by row with four bytes each, alpha last. For (15, 15) the index is (15 *
  // 16 + 15) * 4 + 3 = 1023, the final byte of the 1024.
  auto alpha = [&](int x, int y) { return px[(y * 16 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(15, 15), 0);
  EXPECT_EQ(alpha(8, 8), 255);
}

TEST(ParseSemVer, AcceptsOnlySemanticVersions) {
  // The refused texts each break one rule, among them a missing patch number, a leading zero in
  // the core or in a numeric pre-release part, an empty suffix, a space and a fourth number.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2.0.0-alpha", true}, {"1.6.0", true},     {"10.20.30-rc.1+build.5", true},
      {"0.0.0", true},       {"1.6", false},      {"01.6.0", false},
      {"1.6.0-", false},     {"1.6.0-01", false}, {"1.6.0+", false},
      {"", false},           {"1.6.x", false},    {"1.6.0-a b", false},
      {"1.6.0.1", false},
  };
  for (const Case& c : cases) {
    if (c.ok) {
      // An accepted text must also come back unchanged, which shows that no part was lost or put
      // in the wrong field.
      EXPECT_EQ(ParseSemVer(c.text).ToString(), c.text);
    } else {
      EXPECT_THROW(ParseSemVer(c.text), ContextError) << c.text;
    }
  }
}

TEST(MakeContext, MalformedSettingsFailTheBuild) {
  ContextSettings s = BuildContextSettings();
  s.version = "two";
  EXPECT_THROW(MakeContext(s, {}), ContextError);
  // Starting again from the build's settings matters: with the version still "two", the parser
  // would throw first and the identifier check would never be reached.
  s = BuildContextSettings();
  s.identifier.clear();
  EXPECT_THROW(MakeContext(s, {}), ContextError);
}

TEST(MakeContext, UpdaterSettingsFromTheBuild) {
  ContextSettings s = BuildContextSettings();
  // An unset feed must give an empty list, not a list holding one empty string.
  s.update_feed_url = "";
  EXPECT_EQ(MakeContext(s, {}).plugins["updater"]["endpoints"], nlohmann::ordered_json::array());
  s.update_feed_url = "https://releases.example.org/latest.json";
  s.update_public_key = "dW50cnVzdGVkIGNvbW1lbnQ=";
  AppContext c = MakeContext(s, {});
  EXPECT_EQ(c.plugins["updater"]["endpoints"][0], "https://releases.example.org/latest.json");
  EXPECT_EQ(c.plugins["updater"]["pubkey"], "dW50cnVzdGVkIGNvbW1lbnQ=");
}

TEST(Policy, DirectivesInOrderPerBuild) {
  // With default settings no outside origin is listed, and the whole text is pinned, so a change
  // in order, source or separator fails here.
  PolicySettings shipped;
  EXPECT_EQ(PolicyText(PolicyDirectives(shipped)),
            "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' velarion://app ws://127.0.0.1:9876; "
            "style-src 'self' velarion://app 'unsafe-inline'; font-src 'self' velarion://app; "
            "script-src 'self' velarion://app 'unsafe-eval' blob: data:; "
            "worker-src 'self' blob: data:; frame-src 'self'; media-src 'self' blob: data:; base-uri 'none'; "
            "form-action 'none'; object-src 'none'");
  // A developer build adds the two local http ports after the fixed sources. The empty third
  // setting adds no source, which leaves 3 + 2 + 2 = 7 entries.
  PolicySettings developer{true, "https://api.example.org", "", "https://raw.example.org"};
  std::vector<PolicyDirective> d = PolicyDirectives(developer);
  ASSERT_EQ(d.size(), 12u);
  EXPECT_EQ(d[2].name, "connect-src");
  EXPECT_EQ(d[2].sources,
            (std::vector<std::string>{"'self'", "velarion://app", "ws://127.0.0.1:9876", "http://127.0.0.1:9880",
                                      "http://127.0.0.1:8888", "https://api.example.org", "https://raw.example.org"}));
  // Without the developer flag the local http ports are gone, and the three origins follow the
  // fixed sources in the order of the settings.
  PolicySettings all_origins{false, "https://api.example.org", "https://ingest.example.org", "https://raw.example.org"};
  EXPECT_EQ(PolicyDirectives(all_origins)[2].sources,
            (std::vector<std::string>{"'self'", "velarion://app", "ws://127.0.0.1:9876", "https://api.example.org",
                                      "https://ingest.example.org", "https://raw.example.org"}));
}

TEST(GeneratedContext, PolicyFollowsTheBuild) {
  AppContext c = GeneratedContext(assets::FixtureAssets());
  EXPECT_EQ(c.content_security_policy, PolicyText(PolicyDirectives(BuildContextSettings().policy)));
  bool local_ports = c.content_security_policy.find("127.0.0.1:8888") != std::string::npos;
  EXPECT_EQ(local_ports, kDeveloperBuild);
}

TEST(ContextThread, RunsWithAnEightMebibyteStack) {
  size_t stack = 0;
  // The callback asks for the attributes of the thread it runs on, so the size read is that of the
  // context thread. If it never ran, stack would stay 0 and the last check would fail.
  auto failure = RunOnContextThread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_FALSE(failure.has_value());
  EXPECT_GE(stack, kContextThreadStack);
}

TEST(ContextThread, AFailureComesBackAsTheStartupMessage) {
  // An exception leaving a thread's function would terminate the process, so the runner has to
  // catch it and hand back its text behind a fixed prefix.
  auto failure = RunOnContextThread([] { throw ContextError("invalid semantic version \"x\""); });
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "building the generated context failed during creation: invalid semantic version \"x\"");
}

TEST(ContextThreadDeathTest, FailedContextEndsTheProcessWith101) {
#ifdef VELARION_TEST_HOOKS
  // The threadsafe style runs the test binary anew for the child instead of continuing from a bare
  // fork, which matters where threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("VELARION_TEST_FAIL_CONTEXT", "1", 1);
        StartupContext(assets::FixtureAssets());
      },
      ::testing::ExitedWithCode(101), "building the generated context failed during creation");
#else
  GTEST_SKIP() << "built without test hooks";
#endif
}

TEST(ContextThread, OtherValuesOfTheSwitchBuildTheContext) {
  // The hook compares the value with "1", so a variable that is merely set must not make the start
  // fail.
  setenv("VELARION_TEST_FAIL_CONTEXT", "0", 1);
  AppContext c = StartupContext(assets::FixtureAssets());
  // Removed again because the environment is shared by the tests that run in this process.
  unsetenv("VELARION_TEST_FAIL_CONTEXT");
  EXPECT_EQ(c.windows.size(), 2u);
}

}  // namespace
}  // namespace velarion::desktop::appconfig
