/*
 * Checks the base64 helpers against fixed strings and drives ChunkAssembler through its count
 * limits, slot handling and size limit. Error cases compare the whole message, so rewording one in
 * the assembler breaks these tests.
 */
#include "adapters/ableton/chunks.h"

#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"

namespace velarion::adapters::ableton {
namespace {

TEST(UrlSafeBase64, DecodesWithOrWithoutPadding) {
  const struct {
    const char* in;
    const char* out;  // nullptr: fails
  } cases[] = {
      {"", ""},
      {"YQ", "a"},    // 2 mod 4: "==" added
      {"YWI", "ab"},  // 3 mod 4: "=" added
      {"YWJj", "abc"},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"-_8", "\xfb\xff"},  // URL-safe letters
      {"+/8", "\xfb\xff"},  // standard letters pass too
      {"YWJjZ", nullptr},   // 1 mod 4 cannot be padded
      {"YW=j", nullptr},
      {"Y*==", nullptr},
  };
  for (const auto& c : cases) {
    auto r = UrlSafeBase64Decode(c.in);
    if (!c.out) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().text();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  // The last six bits of "ab?" are 63, where the two alphabets differ: "/" against "_".
  EXPECT_EQ(Base64Encode("ab?"), "YWI/");
  EXPECT_EQ(Base64Encode("a"), "YQ==");
  EXPECT_EQ(UrlSafeBase64Encode("ab?"), "YWI_");
  EXPECT_EQ(UrlSafeBase64Encode("a"), "YQ");
}

// The total is truncated before it is checked: 2.9 counts as 2 and passes, while 0.5 becomes 0 and
// fails with its original value in the message. 1e300 saturates at the int64 maximum.
TEST(ChunkAssembler, CountLimits) {
  const struct {
    Json first;
    const char* error;  // empty: accepted
  } cases[] = {
      {{{"_c", 0}, {"_t", 4096}}, ""},
      {{{"_c", 0}, {"_t", 2.9}}, ""},
      {{{"_c", 0}, {"_t", 4097}}, "chunk total 4097 exceeds the limit of 4096 chunks"},
      {{{"_c", 0}, {"_t", 1e300}}, "chunk total 9223372036854775807 exceeds the limit of 4096 chunks"},
      {{{"_c", 0}, {"_t", 0}}, "invalid chunk total: 0"},
      {{{"_c", 0}, {"_t", -3}}, "invalid chunk total: -3"},
      {{{"_c", 0}, {"_t", 0.5}}, "invalid chunk total: 0.5"},
      {{{"_c", 0}, {"_t", nullptr}}, "invalid chunk total: <nil>"},
  };
  for (const auto& c : cases) {
    ChunkAssembler a;
    Status st = a.Start(c.first);
    EXPECT_EQ(st.text(), c.error) << c.first.dump();
  }
}

// The first chunk may sit at any position, here 1. The "!!" at -1 would fail to decode, so a
// successful Join shows it was never stored, and 2.7 truncates to slot 2.
TEST(ChunkAssembler, PositionsOutsideTheCountAreDroppedAndRepeatsOverwrite) {
  ChunkAssembler a;
  ASSERT_TRUE(a.Start({{"_c", 1}, {"_t", 3}, {"_d", UrlSafeBase64Encode("b")}}).ok());
  for (Json chunk :
       {Json{{"_c", 7}, {"_d", UrlSafeBase64Encode("x")}}, Json{{"_c", -1}, {"_d", "!!"}},
        Json{{"_c", 0}, {"_d", UrlSafeBase64Encode("x")}}, Json{{"_c", 0}, {"_d", UrlSafeBase64Encode("a")}},
        Json{{"_c", 2.7}, {"_d", UrlSafeBase64Encode("c")}}}) {
    ASSERT_TRUE(a.Store(chunk).ok());
  }
  auto joined = a.Join();
  ASSERT_TRUE(std::holds_alternative<std::string>(joined));
  EXPECT_EQ(std::get<std::string>(joined), "abc");
}

// Each slice is estimated at 262144 * 3 + 3 = 786435 bytes. With 100 slots the limit is 16777216 +
// 300 = 16777516, so 21 slices (16515135) fit and 22 (17301570) do not.
TEST(ChunkAssembler, RefusesMoreThanSixteenMebibytes) {
  ChunkAssembler a;
  const std::string slice(1 << 20, 'A');  // decodes to 768 KiB
  ASSERT_TRUE(a.Start({{"_c", 0}, {"_t", 100}, {"_d", slice}}).ok());
  // 21 slices hold 16.5 million bytes; the 22nd would pass 16 MiB.
  for (int i = 1; i < 21; ++i) ASSERT_TRUE(a.Store({{"_c", i}, {"_d", slice}}).ok()) << i;
  EXPECT_EQ(a.Store({{"_c", 21}, {"_d", slice}}).text(), "reassembled response exceeds 16777216 bytes");
  // Overwriting a slot does not count twice.
  ChunkAssembler b;
  ASSERT_TRUE(b.Start({{"_c", 0}, {"_t", 2}, {"_d", slice}}).ok());
  // The estimate stays at two slices, 1572870 bytes; without the subtraction on overwrite, these
  // 40 repeats would pass the limit.
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(b.Store({{"_c", 1}, {"_d", slice}}).ok());
}

}  // namespace
}  // namespace velarion::adapters::ableton
