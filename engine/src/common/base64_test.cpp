// Recordings from the interface are decoded strictly: standard alphabet, padding only at
// the end, line breaks skipped.
#include "common/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velarion {
namespace {

// Each row pairs an input with the bytes it must decode to, or with the exact error text. The
// position in an error is a zero-based offset into the input: in "QU*D" the asterisk sits at 2,
// and the truncated "QUJ" is reported at 3, its own length.
TEST(StdBase64Decode, StrictPaddedAlphabet) {
  struct Case {
    std::string in;
    std::optional<std::string> out;  // nullopt: an error
    // Compared only when `out` is nullopt.
    std::string error;
  };
  // The explicit length 3 keeps the zero bytes, where a plain C string would end.
  const std::vector<Case> cases = {
      {"", std::string(), ""},
      {"QUJD", std::string("ABC"), ""},
      {"QUI=", std::string("AB"), ""},
      {"QQ==", std::string("A"), ""},
      {"AP8A", std::string("\0\xff\0", 3), ""},
      {"QU\r\nJD", std::string("ABC"), ""},
      {"QUJ", std::nullopt, "illegal base64 data at input byte 3"},
      {"QU*D", std::nullopt, "illegal base64 data at input byte 2"},
      {"Q===", std::nullopt, "illegal base64 data at input byte 1"},
      {"QQ==QUJD", std::nullopt, "illegal base64 data at input byte 4"},
      {"QUJD_-8=", std::nullopt, "illegal base64 data at input byte 4"},  // URL-safe letters
  };
  for (const auto& c : cases) {
    auto got = StdBase64Decode(c.in);
    if (c.out) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().text();
      EXPECT_EQ(*got, *c.out) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().text(), c.error) << c.in;
    }
  }
}

}  // namespace
}  // namespace velarion
