/*
 * Exercises the JSON reader through its public functions: error texts with their positions,
 * decoded values and where they end, a very large object with a repeated key, and the UTF-8
 * helpers that reader.h brings in. The error table compares whole texts, so rewording a message or
 * moving the point where the reader consumes a byte makes it fail.
 */
#include "json/reader.h"

#include <gtest/gtest.h>

namespace velarion::desktop {
namespace {

TEST(JsonReader, ErrorsNameTheProblemWithLineAndColumn) {
  struct Case {
    std::string text;
    std::string err;
  };
  std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"{\"a\":1,\n\"a\":2}", "duplicate field `a` at line 2 column 3"},
      {"[" + std::string(200, '[') + std::string(201, ']'), "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& c : cases) {
    auto got = ReadJson(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error(), c.err) << c.text;
  }
}

TEST(JsonReader, ValuesAndPositions) {
  // The escapes cover a two-byte character and a surrogate pair that joins into the four bytes of
  // U+1F3B5.
  auto doc = ReadJson("{\n  \"a\": \"\\u00e9\\ud83c\\udfb5\",\n  \"b\": [1, -2, 2.5, true, null]\n}  \n");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc->value["a"], "\xC3\xA9\xF0\x9F\x8E\xB5");
  EXPECT_EQ(doc->value["b"].dump(), "[1,-2,2.5,true,null]");
  ASSERT_EQ(doc->member_ends.size(), 2u);
  EXPECT_EQ(doc->member_ends[1].second.line, 3);
  EXPECT_EQ(doc->end.line, 4);
  auto dup = ReadJson(R"({"a":1,"a":2})", ReadOptions{.reject_duplicate_keys = false});
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->value["a"], 2);
}

// Keys were once looked up by walking the object, so 200,000 of them took minutes; they
// keep their order, and a key given twice keeps its first place with its last value.
TEST(JsonReader, ManyKeysKeepOrderAndDuplicatesKeepTheirPlace) {
  constexpr int kKeys = 200000;
  std::string text = "{";
  for (int i = 0; i < kKeys; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k0\":-1}";
  auto doc = ReadJson(text, ReadOptions{.reject_duplicate_keys = false});
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->value.size(), static_cast<size_t>(kKeys));
  auto it = doc->value.begin();
  EXPECT_EQ(it.key(), "k0");
  EXPECT_EQ(it.value(), -1);
  EXPECT_EQ(std::prev(doc->value.end()).key(), "k" + std::to_string(kKeys - 1));
  EXPECT_EQ(doc->value["k12345"], 12345);
  // The default options refuse duplicates, so the same text now fails at its last key. Only the
  // start of the message is compared, leaving out the position, which depends on the generated
  // text's length.
  auto strict = ReadJson(text);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().rfind("duplicate field `k0`", 0), 0u) << strict.error();
}

TEST(JsonReader, Utf8CheckAndLossyDecoding) {
  struct Case {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  // EF BF BD is the replacement character: the surrogate's three bytes each become one, and a
  // cut-off C3 becomes one.
  std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xC3\xA9", true, "\xC3\xA9"},
      {"\xFF", false, "\xEF\xBF\xBD"},
      {"a\xC3", false, "a\xEF\xBF\xBD"},
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    EXPECT_EQ(SanitizeUtf8(c.bytes), c.lossy);
  }
}

}  // namespace
}  // namespace velarion::desktop
