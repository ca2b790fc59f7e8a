/*
 * Pins down the grant table, the admission rules, the opener scope and the two text helpers
 * beneath them. Most tests run a table of cases through one function and print the failing input,
 * so a new rule usually means a new row. The expected values are written out here and not taken
 * from the code under test, so a change to the granted commands or refusal texts has to be made in
 * both places.
 */
#include "appconfig/permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace velarion::desktop::appconfig {
namespace {

// Any change to the granted commands shows up here twice, in the total and in the count for its
// plug-in.
TEST(GrantTable, HoldsTheHundredAndFiveBuiltinKeys) {
  CommandPermissions p;
  const auto& keys = p.AllowedKeys();
  EXPECT_EQ(keys.size(), 105u);
  // A set drops duplicates, so an equal size proves that no key is listed twice.
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 105u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  std::map<std::string, int> per_plugin;
  for (const std::string& k : keys) {
    // With a start position of 0, rfind only tests the beginning of the key. It is an ASSERT
    // because the next line relies on the prefix being there.
    ASSERT_EQ(k.rfind("plugin:", 0), 0u) << k;
    // The prefix is 7 characters long, so the plug-in name runs from index 7 up to the bar. In
    // "plugin:menu|get" the bar is at 11, which leaves 11 - 7 = 4 characters, "menu".
    per_plugin[k.substr(7, k.find('|') - 7)]++;
  }
  // The counts add up to the 105 keys checked above. Comparing whole maps also catches a plug-in
  // that is missing or new.
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 7},
                                                    {"dialog", 1},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"process", 1},
                                                    {"resources", 1},
                                                    {"tray", 11},
                                                    {"updater", 4},
                                                    {"webview", 4},
                                                    {"window", 35}}));
  // Each command the interface calls must also be granted, or Admit would refuse it at run time.
  // The search is valid because the sort order was checked above.
  for (const std::string& k : InterfaceBuiltins()) {
    EXPECT_TRUE(std::binary_search(keys.begin(), keys.end(), k)) << k;
  }
  EXPECT_EQ(p.Grant().window_patterns, (std::vector<std::string>{"main", "setup-overlay"}));
  EXPECT_EQ(p.Grant().origin, OriginKind::kLocal);
}

TEST(Admit, RoutesAndRefusals) {
  CommandPermissions p;
  const std::string page = "velarion://app/index.html";
  const std::string overlay_page = "velarion://app/index.html?window=overlay";
  struct Case {
    std::string command, window, url;
    bool top;
    CallRoute route;
  } cases[] = {
      {"get_config", "main", page, true, CallRoute::kApplication},
      {"start_servr", "main", page, true, CallRoute::kApplication},  // the dispatcher answers "not found"
      {"set_config", "setup-overlay", overlay_page, true, CallRoute::kApplication},
      {"plugin:window|set_size", "setup-overlay", overlay_page, true, CallRoute::kBuiltin},
      {"plugin:window|title", "main", page, true, CallRoute::kBuiltin},
      {"plugin:opener|open_url", "main", "velarion://app/", true, CallRoute::kBuiltin},
      {"plugin:window|set_title", "main", page, true, CallRoute::kRefused},
      {"plugin:window|maximize", "setup-overlay", overlay_page, true, CallRoute::kRefused},
      {"plugin:process|exit", "main", page, true, CallRoute::kRefused},
      {"plugin:dialog|message", "main", page, true, CallRoute::kRefused},
      {"plugin:opener|open_path", "main", page, true, CallRoute::kRefused},
      {"plugin:window|", "main", page, true, CallRoute::kRefused},
      {"plugin:", "main", page, true, CallRoute::kRefused},
      // Another window, a subframe, a page that left the scheme: nothing gets in.
      {"plugin:window|title", "other", page, true, CallRoute::kRefused},
      {"get_config", "main-2", page, true, CallRoute::kRefused},
      {"set_config", "main", page, false, CallRoute::kRefused},
      {"plugin:window|hide", "setup-overlay", overlay_page, false, CallRoute::kRefused},
      {"set_config", "main", "https://example.org/", true, CallRoute::kRefused},
      {"plugin:window|title", "main", "https://example.org/", true, CallRoute::kRefused},
      {"get_config", "main", "velarion://app@example.org/", true, CallRoute::kRefused},
      {"get_config", "main", "velarion://app.example.org/", true, CallRoute::kRefused},
      {"get_config", "main", "velarion://app:80/", true, CallRoute::kRefused},
      {"get_config", "main", "http://localhost:5173/", true, CallRoute::kRefused},
      {"get_config", "main", "about:blank", true, CallRoute::kRefused},
      {"get_config", "main", "", true, CallRoute::kRefused},
  };
  for (const Case& c : cases) {
    Admission a = p.Admit(c.command, {c.window, c.url, c.top});
    EXPECT_EQ(a.route, c.route) << c.command << " from " << c.window << " " << c.url;
    // A refusal must carry the exact text for its command, and an admitted call must carry none.
    if (c.route == CallRoute::kRefused) {
      EXPECT_EQ(a.refusal, "Command " + c.command + " not allowed by ACL");
    } else {
      EXPECT_EQ(a.refusal, "");
    }
  }
}

// The flag adds one more local origin and takes nothing away, so the shell's own pages are still
// admitted in the last check. Path and query play no part, which is why the overlay's address with
// "?window=overlay" passes. Port 5174 and the https scheme each make a different origin.
TEST(Admit, DevelopmentServerCountsOnlyWhenRunWithIt) {
  CommandPermissions dev(true);
  EXPECT_EQ(dev.Admit("get_config", {"main", "http://localhost:5173/", true}).route, CallRoute::kApplication);
  EXPECT_EQ(dev.Admit("plugin:window|show", {"main", "http://localhost:5173/?window=overlay", true}).route,
            CallRoute::kBuiltin);
  EXPECT_EQ(dev.Admit("get_config", {"main", "http://localhost:5174/", true}).route, CallRoute::kRefused);
  EXPECT_EQ(dev.Admit("get_config", {"main", "https://localhost:5173/", true}).route, CallRoute::kRefused);
  EXPECT_EQ(dev.Admit("get_config", {"main", "velarion://app/", true}).route, CallRoute::kApplication);
}

// Patterns must match from the first character to the last, so a single leading space is enough to
// refuse an https address, and "https:example.org" fails for want of the two slashes. The shell's
// own scheme is refused as well, because no allowed pattern covers it.
TEST(OpenerScope, WebMailAndPhoneOnly) {
  CommandPermissions p;
  EXPECT_EQ(p.OpenerAllowedUrls(), (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
  struct Case {
    std::string url;
    bool allowed;
  } cases[] = {
      {"https://example.org/", true}, {"http://example.org/a?b#c", true},
      {"mailto:a@b.c", true},         {"tel:123", true},
      {"file:///etc/passwd", false},  {"javascript:alert(1)", false},
      {"data:text/html,<p>", false},  {"velarion://app/", false},
      {"ftp://example.org/", false},  {" https://example.org/", false},
      {"https:example.org", false},   {"", false},
  };
  for (const Case& c : cases) {
    auto refusal = p.CheckOpenUrl(c.url);
    EXPECT_EQ(!refusal.has_value(), c.allowed) << c.url;
    if (!c.allowed) {
      EXPECT_EQ(*refusal, "Not allowed to open url " + c.url);
    }
  }
}

// Covers the backtracking and the two ends of the text. In "a**?" against "ab" the second star
// replaces the first as the point to return to, both match nothing, and "?" takes the "b". "a*b"
// against "axxbc" finds its "b" but then has a "c" left, and widening the star further finds no
// other "b".
TEST(WildcardMatch, WholeTextPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  } cases[] = {
      {"main", "main", true},
      {"main", "main2", false},
      {"ma?n", "main", true},
      {"ma?n", "man", false},
      {"*", "", true},
      {"a*b", "ab", true},
      {"a*b", "axxb", true},
      {"a*b", "axxbc", false},
      {"*b*", "abc", true},
      {"https://*", "https://", true},
      {"https://*", "http://", false},
      {"a**?", "ab", true},
      {"", "", true},
      {"", "x", false},
  };
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(UrlOrigin, SchemeAndAuthorityOnly) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"velarion://app/index.html", "velarion://app"},
      {"velarion://app", "velarion://app"},
      {"VELARION://APP?x", "velarion://app"},
      {"http://localhost:5173/#/", "http://localhost:5173"},
      {"velarion://app@evil/", ""},
      {"mailto:a@b.c", ""},
      {"://app/", ""},
      {"velarion:///x", ""},
      {"/index.html", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlOrigin(c.url), c.origin) << c.url;
}

// Both texts contain the full key, prefix included, exactly as the caller passed it.
TEST(Texts, UnsupportedAndNotAllowed) {
  EXPECT_EQ(NotSupportedText("plugin:tray|new"), "Command plugin:tray|new is not supported on this platform");
  EXPECT_EQ(NotAllowedText("plugin:process|exit"), "Command plugin:process|exit not allowed by ACL");
}

}  // namespace
}  // namespace velarion::desktop::appconfig
