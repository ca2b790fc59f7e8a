/*
 * Runs the text helpers over tables of inputs and exact expected strings, with rows placed on both
 * sides of each limit where the output changes form. Non-ASCII text is written as byte escapes, so
 * the cases do not depend on the encoding of the source. CutUtf8 is also tried at every length of
 * a mixed string, where properties are checked instead of fixed results.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace velarion {
namespace {

// Error texts that users and models read quote names this way, so the escapes matter.
TEST(Text, QuoteEscapesLikeGoQ) {
  // The row with a NUL passes its length, because a plain literal would end there. The literal
  // after \xFF is split because the b of "byte" is a hex digit and would join the escape.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"xyz", R"("xyz")"},
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nbreak\ttab\rcr", R"("line\nbreak\ttab\rcr")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"\xC2\x85", R"("\u0085")"},
      {"\xE2\x80\xA8", R"("\u2028")"},
      {"\xEF\xBB\xBF", R"("\ufeff")"},
      {"bad\xFF"
       "byte",
       R"("bad\xffbyte")"},
      {"\xF0\x9F\x8E\xB5", "\"\xF0\x9F\x8E\xB5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Text, CutUtf8NeverSplitsACharacter) {
  const std::string euro = "\xE2\x82\xAC";      // 3 bytes
  const std::string note = "\xF0\x9F\x8E\xB5";  // 4 bytes
  const struct {
    std::string in;
    size_t max;
    std::string want;
  } cases[] = {
      {"hello", 10, "hello"}, {"hello", 5, "hello"},  {"hello", 3, "hel"},  {"hello", 0, ""},
      {"a" + euro, 1, "a"},   {"a" + euro, 2, "a"},   {"a" + euro, 3, "a"}, {"a" + euro, 4, "a" + euro},
      {note + note, 7, note}, {note + note, 4, note}, {note, 3, ""},        {"ab\xC3\xA9", 3, "ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUtf8(c.in, c.max), c.want) << c.in << " / " << c.max;

  // Every cut of a mixed text is valid UTF-8 and as long as it can be.
  std::string mixed = "a\xC3\xA9" + euro + note + "z";
  // Characters start at bytes 0, 1, 3, 6 and 10, so the limits land both on boundaries and inside
  // characters of each multi-byte length.
  for (size_t max = 0; max <= mixed.size(); ++max) {
    auto cut = CutUtf8(mixed, max);
    EXPECT_TRUE(IsValidUtf8(cut)) << max;
    EXPECT_LE(cut.size(), max);
    // A character has at most 4 bytes, so a correct cut drops at most 3: a limit of 9 falls inside
    // the note and gives 6, and 6 + 4 > 9.
    EXPECT_GT(cut.size() + 4, max) << "cut shorter than needed at " << max;
  }
}

TEST(Text, SanitizeUtf8ReplacesEachBadByte) {
  const std::string fffd = "\xEF\xBF\xBD";
  // Once a lead byte is refused, the continuation bytes after it stand alone and are refused too,
  // hence one replacement for each byte of a bad sequence.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"\xC0\xAF", fffd + fffd},                        // overlong slash
      {"\xED\xA0\x80", fffd + fffd + fffd},             // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", fffd + fffd},                        // cut short
      {"\x80", fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SanitizeUtf8(c.in), c.want) << c.in;
    EXPECT_TRUE(IsValidUtf8(SanitizeUtf8(c.in)));
  }
  EXPECT_FALSE(IsValidUtf8("a\xFF"));
  EXPECT_TRUE(IsValidUtf8(""));
}

TEST(Text, DisplayValueDefaultForms) {
  // The float rows sit around the switches to exponent form, at a million and below 0.0001. A
  // braced list of pairs that start with a string becomes a JSON object, and its keys come back
  // sorted.
  const struct {
    nlohmann::json in;
    std::string want;
  } cases[] = {
      {nlohmann::json(nullptr), "<nil>"},
      {nlohmann::json(true), "true"},
      {nlohmann::json("text as is"), "text as is"},
      {nlohmann::json(42), "42"},
      {nlohmann::json(8.0), "8"},
      {nlohmann::json(2.5), "2.5"},
      {nlohmann::json(1e6), "1e+06"},
      {nlohmann::json(123456.0), "123456"},
      {nlohmann::json(1234567.0), "1.234567e+06"},
      {nlohmann::json(0.0001), "0.0001"},
      {nlohmann::json(0.00001), "1e-05"},
      {nlohmann::json(-1e21), "-1e+21"},
      {nlohmann::json::array({"a", "b"}), "[a b]"},
      {nlohmann::json::array(), "[]"},
      {nlohmann::json{{"b", 2}, {"a", 1.0}}, "map[a:1 b:2]"},
      {nlohmann::json{{"m", {{"k", nlohmann::json::array({1, nullptr})}}}}, "map[m:map[k:[1 <nil>]]]"},
      {nlohmann::json::object(), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(DisplayValue(c.in), c.want) << c.in.dump();
}

TEST(Text, FormatDouble) {
  // 1e20 and 1e21, like 1e-6 and 1e-7, lie on either side of the switch between plain and exponent
  // form.
  const struct {
    double in;
    std::string want;
  } cases[] = {
      {0, "0"},
      {8, "8"},
      {-0.5, "-0.5"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.25e-10, "1.25e-10"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  // Comparing texts lets the NaN row work, although NaN is not equal to itself.
  for (const auto& c : cases) EXPECT_EQ(FormatDouble(c.in), c.want) << c.in;
}

TEST(Text, AsciiLowerLeavesOtherBytes) {
  EXPECT_EQ(AsciiLower("FLStudio"), "flstudio");
  // C3 89 is a capital E with an acute accent; it keeps its case, and only the ASCII X changes.
  EXPECT_EQ(AsciiLower("\xC3\x89X"), "\xC3\x89x");
}

}  // namespace
}  // namespace velarion
