/*
 * Compares log lines with exact expected text, first by calling FormatLine with a fixed time, then
 * through a Logger whose sink collects lines in a vector. The FormatLine tests cover level names,
 * the quoting of values and the escapes that keep one entry on one line. The Logger test cannot
 * know the time in advance, so it matches the shape of the timestamp instead.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace velarion::log {
namespace {

constexpr const char* kTime = "2026-12-14T14:15:15.123+00:00";

// In these cases a value gains quotes when it is empty or holds a space or an equals sign; msg
// follows the same rule, so "single" stays bare.
TEST(Log, FormatLineLayout) {
  const struct {
    Level level;
    std::string msg;
    Attrs attrs;
    std::string want;
  } cases[] = {
      {Level::kInfo, "State store opened", {{"path", "/x"}}, "level=INFO msg=\"State store opened\" path=/x"},
      {Level::kError,
       "Failed to open state store",
       {{"path", "/a b/state.db"}, {"error", "boom"}},
       "level=ERROR msg=\"Failed to open state store\" path=\"/a b/state.db\" error=boom"},
      {Level::kWarn, "single", {}, "level=WARN msg=single"},
      {Level::kDebug, "d", {{"empty", ""}}, "level=DEBUG msg=d empty=\"\""},
      {Level::kInfo,
       "kinds",
       {{"n", 9876}, {"on", true}, {"ratio", 2.5}, {"whole", 8.0}},
       "level=INFO msg=kinds n=9876 on=true ratio=2.5 whole=8"},
      {Level::kInfo, "eq", {{"ws", "a=b"}}, "level=INFO msg=eq ws=\"a=b\""},
      {Level::kInfo,
       "status",
       {{"error", Status(velarion::Error("x: y"))}, {"e2", velarion::Error("z")}},
       "level=INFO msg=status error=\"x: y\" e2=z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLine(kTime, c.level, c.msg, c.attrs), std::string("time=") + kTime + " " + c.want);
  }
}

// A quoted name inside an error must read exactly as the error says, so inner quotes are
// not escaped.
TEST(Log, InnerQuotesKeptAsIs) {
  std::string line = FormatLine(kTime, Level::kError, "Failed to create DAW adapter",
                                {{"daw", "xyz"}, {"error", R"(unknown DAW: "xyz" (supported: ableton))"}});
  // The raw string needs the delimiter x because the expected text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      line,
      std::string("time=") + kTime +
          R"x( level=ERROR msg="Failed to create DAW adapter" daw=xyz error="unknown DAW: "xyz" (supported: ableton)")x");
}

TEST(Log, OneEntryIsOneLine) {
  // A newline in the value comes out as a backslash and an n. The byte 0xFF becomes U+FFFD and
  // does not by itself bring quotes.
  const struct {
    std::string value;
    std::string want;
  } cases[] = {
      {"two\nlines", R"(v="two\nlines")"},
      {"cr\rtab\t", R"(v="cr\rtab\t")"},
      {std::string("bell\x07", 5), R"(v="bell\x07")"},
      {"bad\xFFutf8", "v=bad\xEF\xBF\xBDutf8"},
  };
  for (const auto& c : cases) {
    std::string line = FormatLine(kTime, Level::kInfo, "m", {{"v", c.value}});
    EXPECT_EQ(line, std::string("time=") + kTime + " level=INFO msg=m " + c.want);
    EXPECT_EQ(line.find('\n'), std::string::npos);
  }
  std::string msg_line = FormatLine(kTime, Level::kInfo, "multi\nline message", {});
  EXPECT_EQ(msg_line.find('\n'), std::string::npos);
}

TEST(Log, LoggerFiltersByLevelAndCarriesBaseAttrs) {
  std::vector<std::string> lines;
  // The sink copies each view into a string, so the checks below do not depend on how long the
  // line's buffer lives.
  Logger logger(Level::kInfo, [&](std::string_view line) { lines.emplace_back(line); });
  logger.Debug("hidden");
  logger.Info("shown", {{"k", "v"}});
  auto component = logger.With({{"component", "ableton.tcp"}});
  component->Warn("link down", {{"error", "refused"}});
  component->Debug("hidden too");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(lines.size(), 2u);

  std::regex info(R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}([+-]\d\d:\d\d) level=INFO msg=shown k=v$)");
  EXPECT_TRUE(std::regex_match(lines[0], info)) << lines[0];
  // Attributes given to With come before those of the call.
  EXPECT_NE(lines[1].find(R"(level=WARN msg="link down" component=ableton.tcp error=refused)"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace velarion::log
