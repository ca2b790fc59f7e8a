/*
 * Checks the OSC codec first against literal bytes and then by round trips. The literal cases pin
 * the wire format on their own; the table cases build a command and parse it back, so they depend
 * on both directions being right. The last test feeds the parser malformed messages.
 */
#include "adapters/ableton/osc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.h"

namespace velarion::adapters::ableton {
namespace {

using namespace std::string_literals;

// Makes zero bytes visible in failure output. The loop takes unsigned char so that c >> 4 stays
// within 0 to 15 for bytes of 0x80 and above.
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(OscEncoding, ExactBytes) {
  // The expected bytes are std::string literals (the s suffix) because a plain C string would end
  // at the first zero. In the last case "Cut" fills 4 bytes with its zero, and 0.5 is 0x3F000000
  // as a 32-bit float.
  const struct {
    const char* address;
    Json params;
    std::string bytes;
  } cases[] = {
      {"/vst/ping", Json(), "/vst/ping\0\0\0,\0\0\0"s},
      {"/vst/preset", {{"index", 5}}, "/vst/preset\0,i\0\0\0\0\0\x05"s},
      {"vst/info", Json::object(), "/vst/info\0\0\0,\0\0\0"s},
      {"/vst/get", {{"index", 2.9}}, "/vst/get\0\0\0\0,i\0\0\0\0\0\x02"s},
      {"/vst/get", {{"index", 4294967297.0}}, "/vst/get\0\0\0\0,i\0\0\0\0\0\x01"s},
      {"/vst/get", {{"index", -1}}, "/vst/get\0\0\0\0,i\0\0\xff\xff\xff\xff"s},
      {"/vst/set", {{"name", "Cut"}, {"value", 0.5}}, "/vst/set\0\0\0\0,sf\0Cut\0\x3f\0\0\0"s},
  };
  for (const auto& c : cases) {
    auto built = BuildOSCCommand(c.address, c.params);
    ASSERT_TRUE(built.ok()) << c.address;
    EXPECT_EQ(Hex(*built), Hex(c.bytes)) << c.address << " " << c.params.dump();
  }
  // "/vst/ping" takes 12 bytes with padding and the lone "," takes 4.
  EXPECT_EQ(BuildOSCCommand("/vst/ping", Json())->size(), 16u);
  EXPECT_EQ(BuildOSCCommand("/vst/preset", {{"index", 5}})->size(), 20u);
}

// Covers the choice of arguments: index wins over name, a string index falls back to the name,
// unusable values vanish, and the order comes from the table rather than from the JSON. The
// set_batch case also fixes the payload text, with sorted keys and escaped angle brackets.
TEST(OscEncoding, ArgumentsFollowTheCommandTable) {
  const struct {
    const char* address;
    Json params;
    const char* tags;
    std::vector<OscMessage::Arg> args;
  } cases[] = {
      {"/vst/set", {{"index", 3}, {"name", "x"}, {"value", 0.5}}, "if", {int32_t{3}, 0.5f}},
      {"/vst/set", {{"name", "x"}, {"value", "loud"}}, "s", {"x"s}},
      {"/vst/set", {{"index", "3"}, {"name", "x"}, {"value", 1}}, "sf", {"x"s, 1.0f}},
      {"/vst/set", {{"index", 1}, {"value", true}}, "i", {int32_t{1}}},
      {"/vst/get", {{"name", "Cutoff"}}, "s", {"Cutoff"s}},
      {"/vst/load", {{"format", "VST3"}, {"name", "Serum"}}, "ss", {"Serum"s, "VST3"s}},
      {"/vst/load", {{"format", "VST3"}}, "s", {"VST3"s}},
      {"/vst/midi", {{"b1", 144}, {"b3", 100}}, "ii", {int32_t{144}, int32_t{100}}},
      {"/vst/bypass", {{"state", true}}, "", {}},
      {"/vst/bypass", {{"state", 1}}, "i", {int32_t{1}}},
      {"/vst/params", {{"limit", 10}}, "i", {int32_t{10}}},
      {"/vst/params", {{"offset", 20}, {"limit", 10}}, "ii", {int32_t{20}, int32_t{10}}},
      {"/vst/scan", {{"format", "VST3"}, {"type", "x"}}, "", {}},
      {"/vst/info", {{"index", 1}}, "", {}},
      {"/vst/unknown", {{"index", 1}}, "", {}},
      {"/vst/set_batch", Json::object(), "", {}},
      {"/vst/set_batch", {{"params", {{"b", 1}, {"a", "<x>"}}}}, "s", {Base64Encode(R"({"a":"\u003cx\u003e","b":1})")}},
      {"/vst/restore_state", {{"state", "abc"}}, "s", {Base64Encode("\"abc\"")}},
      {"/vst/preset", Json(), "", {}},
  };
  for (const auto& c : cases) {
    auto built = BuildOSCCommand(c.address, c.params);
    ASSERT_TRUE(built.ok()) << c.address;
    auto msg = ParseOSCMessage(*built);
    ASSERT_TRUE(msg.ok()) << c.address << ": " << msg.error().text();
    EXPECT_EQ(msg->address, c.address[0] == '/' ? c.address : "/"s + c.address);
    EXPECT_EQ(msg->tags, c.tags) << c.address << " " << c.params.dump();
    // Variants compare equal only when they hold the same type, so this also tells an integer 1
    // from a float 1.0.
    EXPECT_EQ(msg->args, c.args) << c.address << " " << c.params.dump();
  }
}

TEST(OscEncoding, ValuesOfEveryWidth) {
  // The first integer needs 33 bits and must come back as 7, its low 32 bits. The double 0.1
  // returns as the nearest float, so the expected value is cast the same way.
  std::string built = OSCBuildMessage("/t", {int64_t{0x1'0000'0007}, int32_t{-2}, 0.1, 2.5f, std::string("abcd")});
  auto msg = ParseOSCMessage(built);
  ASSERT_TRUE(msg.ok()) << msg.error().text();
  EXPECT_EQ(msg->tags, "iiffs");
  EXPECT_EQ(msg->args, (std::vector<OscMessage::Arg>{int32_t{7}, int32_t{-2}, static_cast<float>(0.1), 2.5f, "abcd"s}));
  // A string whose length is a multiple of 4 still gets its zero byte and a full pad.
  EXPECT_EQ(built.size() % 4, 0u);
  EXPECT_NE(built.find("abcd\0\0\0\0"s), std::string::npos);
}

// The first three inputs end too early: an address without its zero, an integer without its bytes,
// and a string without its zero. The last two are fully padded but carry an unsupported tag "x"
// and a tag string without its comma.
TEST(OscDecoding, RejectsTruncatedMessages) {
  for (std::string bad :
       {"/vst"s, "/vst\0\0\0\0,i\0\0"s, "/vst\0\0\0\0,s\0\0abc"s, "/v\0\0,x\0\0"s, "/v\0\0i\0\0\0"s}) {
    EXPECT_FALSE(ParseOSCMessage(bad).ok()) << Hex(bad);
  }
}

}  // namespace
}  // namespace velarion::adapters::ableton
