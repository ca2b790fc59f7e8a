/*
 * Fixes the writer's output character by character and checks that parsing, number conversion and
 * the field readers hold to their limits and fallbacks. Most checks run from tables of input and
 * expected result. Some go through both directions, writing a value and parsing it again, so a
 * change to either side can break them. Bytes outside ASCII are spelled as hex escapes, with
 * literals split where a following letter such as b would be read as another hex digit.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace velarion {
namespace {

// The name is printed on failure, as the values themselves can be hard to tell apart.
struct WriteCase {
  const char* name;
  Json value;
  std::string expected;
};

// Peers compare frames byte for byte and stored JSON is diffed by people, so the writer's
// form is fixed down to each character.
TEST(JsonWrite, WireForm) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows sit on a boundary. "B" sorts before "a" because 0x42 is below 0x61, and the key
  // starting with byte 0xC3 comes after "z". 1e20 is still written in full while 1e21 takes an
  // exponent; 0.000001 is plain while 1e-7 is not. The truncated sequence holds two bytes and
  // gives two replacements, one for each byte.
  const WriteCase cases[] = {
      {"keys in byte order", Json{{"b", 1}, {"a", 2}, {"B", 3}, {"aa", 4}}, R"({"B":3,"a":2,"aa":4,"b":1})"},
      {"non-ASCII key after ASCII", Json{{"\xC3\xA9", 1}, {"z", 2}}, "{\"z\":2,\"\xC3\xA9\":1}"},
      {"html characters escaped", Json("<a>&"), R"("\u003ca\u003e\u0026")"},
      {"whole double", Json(8.0), "8"},
      {"negative whole double", Json(-3.0), "-3"},
      {"fraction", Json(0.1), "0.1"},
      {"shortest round trip", Json(1.0 / 3.0), "0.3333333333333333"},
      {"large plain", Json(1e20), "100000000000000000000"},
      {"exponent from 1e21", Json(1e21), "1e+21"},
      {"small exponent", Json(1e-7), "1e-7"},
      {"negative small exponent", Json(-2.5e-7), "-2.5e-7"},
      {"smallest plain", Json(0.000001), "0.000001"},
      {"three digit exponent", Json(1e-300), "1e-300"},
      {"integer", Json(int64_t{-42}), "-42"},
      {"unsigned", Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {"NaN has no JSON form", Json(nan), "null"},
      {"infinity has no JSON form", Json(inf), "null"},
      {"invalid UTF-8 replaced",
       Json(std::string("a\xFF"
                        "b")),
       R"("a\ufffdb")"},
      {"truncated sequence replaced", Json(std::string("x\xE2\x82")), R"("x\ufffd\ufffd")"},
      {"valid multi-byte kept", Json("\xE2\x82\xAC"), "\"\xE2\x82\xAC\""},
      {"line separators escaped",
       Json("a\xE2\x80\xA8"
            "b\xE2\x80\xA9"),
       R"("a\u2028b\u2029")"},
      {"short escapes", Json("q\"b\\n\nr\rt\t"), R"("q\"b\\n\nr\rt\t")"},
      {"other controls as \\u", Json(std::string("\x01\x1f", 2)), R"("\u0001\u001f")"},
      {"NUL kept inside text", Json(std::string("a\0b", 3)), R"("a\u0000b")"},
      {"DEL passes", Json("\x7f"), "\"\x7f\""},
      {"empty containers", Json{{"a", Json::array()}, {"o", Json::object()}}, R"({"a":[],"o":{}})"},
      {"nested", Json{{"k", Json::array({1, true, nullptr, "s"})}}, R"({"k":[1,true,null,"s"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WriteJson(c.value), c.expected) << c.name;
  }
}

TEST(JsonWrite, IndentedForm) {
  // Keys are given out of order to show that sorting applies here too, and the empty object under
  // "a" must stay on one line.
  Json value = {{"b", Json::array({1, 2})}, {"a", Json::object()}, {"c", {{"d", "<"}}}};
  EXPECT_EQ(WriteJsonIndent(value, 2),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"c\": {\n"
            "    \"d\": \"\\u003c\"\n"
            "  }\n"
            "}");
}

TEST(JsonWrite, FloatsReadBackExactly) {
  // The extremes are the smallest subnormal and the largest finite double. 9007199254740993.0 is
  // not representable and is already 9007199254740992 when the loop sees it. Whole values are
  // written without a fraction and so can parse back as integers, which is why the comparison goes
  // through NumberOf.
  for (double d : {0.1, 1.0 / 3.0, 123456.789e-3, 5e-324, 1.7976931348623157e308, 9007199254740993.0, -1e-6}) {
    auto parsed = ParseJson(WriteJson(Json(d)));
    ASSERT_TRUE(parsed.ok()) << d;
    EXPECT_EQ(NumberOf(*parsed).value(), d);
  }
}

TEST(JsonParse, RefusesNestingBeyondLimit) {
  // Builds matched brackets, so nested(2) is "[[]]" and is valid JSON; any refusal is then due to
  // depth alone.
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit is inclusive: five levels pass with a maximum of 5, six do not.
  EXPECT_TRUE(ParseJson(nested(5), 5).ok());
  auto too_deep = ParseJson(nested(6), 5);
  ASSERT_FALSE(too_deep.ok());
  EXPECT_EQ(too_deep.error().text(), "JSON nested deeper than 5 levels");
  // A hostile document must come back as an error, not a crashed stack.
  EXPECT_FALSE(ParseJson(nested(100000)).ok());
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(ParseJson(R"(["[[[[[[[[", "\"[[[["])", 2).ok());
}

TEST(JsonParse, RepairsInvalidUtf8) {
  auto parsed =
      ParseJson(std::string("{\"k\":\"a\xFF"
                            "b\"}"));
  ASSERT_TRUE(parsed.ok());
  // The single bad byte 0xFF comes back as the three bytes of U+FFFD, with the letters around it
  // unchanged.
  EXPECT_EQ((*parsed)["k"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(JsonParse, SyntaxErrorsAreValues) {
  // Covers empty text, an unclosed object, a missing value, a trailing comma, a cut-off literal, a
  // missing colon, a second document after the first, and single quotes.
  for (const char* text : {"", "{", "{\"a\":}", "[1,]", "nul", "{\"a\" 1}", "1 2", "'x'"}) {
    auto parsed = ParseJson(text);
    ASSERT_FALSE(parsed.ok()) << text;
    EXPECT_FALSE(parsed.error().text().empty()) << text;
    // The library's tag must have been stripped from the message before it reaches callers.
    EXPECT_EQ(parsed.error().text().find("[json.exception"), std::string::npos) << parsed.error().text();
  }
}

TEST(JsonNumbers, NumberOfAcceptsEveryNumberKind) {
  EXPECT_EQ(NumberOf(Json(3)), 3.0);
  EXPECT_EQ(NumberOf(Json(uint64_t{7})), 7.0);
  EXPECT_EQ(NumberOf(Json(2.5)), 2.5);
  // Exponent notation parses as a floating value even when the number is whole.
  EXPECT_EQ(NumberOf(*ParseJson("1e3")), 1000.0);
  EXPECT_EQ(NumberOf(Json("3")), std::nullopt);
  EXPECT_EQ(NumberOf(Json(true)), std::nullopt);
  EXPECT_EQ(NumberOf(Json(nullptr)), std::nullopt);
}

// Both ends of the range are covered. 2^63 is one past the largest int64_t and saturates, while
// -2^63 is exactly the smallest and converts as it is.
TEST(JsonNumbers, TruncationTowardZeroSaturates) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double in;
    int64_t want;
  } cases[] = {
      {2.9, 2},
      {-2.9, -2},
      {-0.5, 0},
      {0.0, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {inf, kMax},
      {-inf, kMin},
      {9223372036854775808.0, kMax},
      {1e300, kMax},
      {-9223372036854775808.0, kMin},
      {-1e300, kMin},
      {9007199254740992.0, 9007199254740992},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncToInt64(c.in), c.want) << c.in;

  // These inputs fit in 64 bits but not in an int, so they exercise the second clamp.
  EXPECT_EQ(TruncToInt(1e10), std::numeric_limits<int>::max());
  EXPECT_EQ(TruncToInt(-1e10), std::numeric_limits<int>::min());
  EXPECT_EQ(TruncToInt(-7.99), -7);
  EXPECT_EQ(TruncToInt(std::numeric_limits<double>::quiet_NaN()), 0);
}

// Replies from DAW links are read leniently: wrong types and missing keys take defaults.
TEST(JsonReaders, LenientGetters) {
  // Each key stands for one kind of value: "s" is numeric text, "big" is a double far above the
  // integer range, and "u" is the largest unsigned 64-bit integer.
  Json reply =
      *ParseJson(R"({"i":3,"f":4.9,"neg":-4.9,"s":"5","b":true,"n":null,"big":1e30,"u":18446744073709551615})");
  EXPECT_EQ(GetInt(reply, "i"), 3);
  EXPECT_EQ(GetInt(reply, "f"), 4);
  EXPECT_EQ(GetInt(reply, "neg"), -4);
  EXPECT_EQ(GetInt(reply, "s", -1), -1);
  EXPECT_EQ(GetInt(reply, "n", -1), -1);
  EXPECT_EQ(GetInt(reply, "missing", 9), 9);
  EXPECT_EQ(GetInt(reply, "big"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(GetInt(reply, "u"), std::numeric_limits<int64_t>::max());
  // Above 2^53 a detour through double would change the last digits.
  EXPECT_EQ(GetInt(*ParseJson(R"({"v":9007199254740993})"), "v"), 9007199254740993);
  EXPECT_EQ(GetNumber(reply, "i"), 3.0);
  EXPECT_EQ(GetNumber(reply, "f"), 4.9);
  EXPECT_EQ(GetNumber(reply, "s", 1.5), 1.5);
  EXPECT_EQ(GetString(reply, "s"), "5");
  EXPECT_EQ(GetString(reply, "i", "d"), "d");
  EXPECT_TRUE(GetBool(reply, "b"));
  // The number 3 is not taken as true; the result is the fallback that was passed in.
  EXPECT_TRUE(GetBool(reply, "i", true));
  EXPECT_FALSE(GetBool(reply, "missing"));

  // A reply that is not an object at all gives every default.
  Json list = Json::array({1, 2});
  EXPECT_EQ(GetInt(list, "i", 5), 5);
  EXPECT_EQ(GetString(Json("text"), "s", "d"), "d");
  EXPECT_EQ(Find(list, "i"), nullptr);
  // A key holding null is found, unlike a missing key, so callers can tell the two apart through
  // Find.
  ASSERT_NE(Find(reply, "n"), nullptr);
  EXPECT_TRUE(Find(reply, "n")->is_null());
}

}  // namespace
}  // namespace velarion
