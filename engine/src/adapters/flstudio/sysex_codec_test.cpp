/*
 * Checks the codec from both sides with tables of cases. The first test compares exact frames and
 * decodes them back to the same object; the second feeds frames with missing or damaged parts to
 * the decoder and checks the value or the error.
 */
#include "adapters/flstudio/sysex_codec.h"

#include <gtest/gtest.h>

namespace velarion::adapters::flstudio {
namespace sysex_codec_test {
namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(SysExCodec, EncodesSortedSevenBitJson) {
  struct Row {
    Json object;
    std::string payload;
  };
  // Keys are given unsorted to show that the output is sorted. The characters <, > and & are
  // escaped although they are ASCII, and 8.0 is written as 8.
  const Row rows[] = {
      {{{"type", "get_session_info"}, {"id", "00000001"}, {"params", Json::object()}},
       R"({"id":"00000001","params":{},"type":"get_session_info"})"},
      // Non-ASCII text survives as escapes instead of losing its bytes.
      {{{"name", "Café"}}, R"({"name":"Caf\u00e9"})"},
      {{{"name", "Ünïcødé 🎹"}}, R"({"name":"\u00dcn\u00efc\u00f8d\u00e9 \ud83c\udfb9"})"},
      {{{"name", "a<b>&c"}}, R"({"name":"a\u003cb\u003e\u0026c"})"},
      {{{"n", 8.0}, {"x", 0.25}}, R"({"n":8,"x":0.25})"},
  };
  for (const auto& r : rows) {
    auto frame = SysExCodec::EncodeSysEx(r.object);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(Text(*frame), "\xF0\x7D" + r.payload + "\xF7");
    // Leaves out the first and last byte, the only ones allowed to have the high bit set.
    for (size_t i = 1; i + 1 < frame->size(); ++i) EXPECT_LT((*frame)[i], 0x80) << r.payload;
    auto back = SysExCodec::DecodeSysEx(*frame);
    ASSERT_TRUE(back.ok()) << back.error().text();
    // Holds for the 8.0 row as well, because the 8 read back compares equal to it.
    EXPECT_EQ(*back, r.object);
  }
}

TEST(SysExCodec, DecodesLenientlyAndRefusesGarbage) {
  struct Row {
    std::string bytes;
    // For a failing row this is only the start of the error text.
    std::string json_or_error;
    bool ok;
  };
  // F0 7D F7 F7 is a parse error rather than an empty payload, since a single end byte is removed.
  const Row rows[] = {
      {"\xF0\x7D{\"id\":\"1\"}\xF7", R"({"id":"1"})", true},
      {"{\"id\":\"1\"}", R"({"id":"1"})", true},  // no framing bytes at all
      {"\x7D{\"a\":2}", R"({"a":2})", true},      // a leading 7D without F0
      {"\xF0{\"a\":3}\xF7", R"({"a":3})", true},  // no manufacturer byte
      {"\xF0\x7D", "SysEx message too short (2 bytes)", false},
      {"", "SysEx message too short (0 bytes)", false},
      {"\xF0\x7D\xF7", "SysEx message has no payload", false},
      {"\xF0\x7D\xF7\xF7", "decode SysEx JSON: ", false},
      {"\xF0\x7Dnot json\xF7", "decode SysEx JSON: ", false},
      {"\xF0\x7D[1,2]\xF7", "decode SysEx JSON: not a JSON object", false},
      {"\xF0\x7D{\"a\":\xF7", "decode SysEx JSON: ", false},
  };
  for (const auto& r : rows) {
    auto got = SysExCodec::DecodeSysEx(Of(r.bytes));
    ASSERT_EQ(got.ok(), r.ok) << r.json_or_error;
    if (r.ok) {
      EXPECT_EQ(*got, Json::parse(r.json_or_error));
    } else {
      // A search limited to position 0 is a prefix test; it leaves the parser's own wording after
      // the prefix open.
      EXPECT_EQ(got.error().text().rfind(r.json_or_error, 0), 0u) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace sysex_codec_test
}  // namespace velarion::adapters::flstudio
