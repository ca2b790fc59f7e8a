/*
 * Exercises the MIDI bridge from byte packing up to whole request lifecycles, using a fake host
 * and a clock that the tests move by hand. The fixture plays both ends: a command goes in through
 * the bridge, the resulting frame is read back from the fake host's recorded calls, and a
 * hand-built answer frame is fed in as if the controller script had sent it. Replies then come out
 * of the shared ring. Request ids tie the two directions together, so many tests rely on a fresh
 * bridge numbering its requests from 1.
 */
#include "midi_bridge.h"

#include <gtest/gtest.h>

#include <cstring>

#include "fake_host.h"

namespace velarion {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Up to seven data bytes share one leading byte that collects their top bits. For 0x41, 0xC2 only
// the second has its top bit set, which lands in bit 5 and gives 0x20; the data bytes follow with
// that bit cleared, so 0xC2 becomes 0x42.
TEST(Pack7, KnownBytesAndRoundTrip) {
  EXPECT_EQ(pack7({0x41, 0xC2}), (Bytes{0x20, 0x41, 0x42}));
  const Bytes packed{0x20, 0x41, 0x42};
  EXPECT_EQ(unpack7(packed.data(), packed.size()), (Bytes{0x41, 0xC2}));
  const Bytes lone_top{0x7F};
  EXPECT_TRUE(unpack7(lone_top.data(), lone_top.size()).empty());
  // The sizes sit on both sides of the seven-byte group boundary. A partial group still costs a
  // leading byte: 8 bytes take 8 + 2 = 10, while 7 take 7 + 1 = 8.
  for (std::size_t n : {0, 1, 6, 7, 8, 13, 14, 15, 4096}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 0x80);
    const Bytes p = pack7(data);
    EXPECT_EQ(p.size(), n + (n + 6) / 7) << n;
    for (const std::uint8_t b : p) EXPECT_LT(b, 0x80);
    EXPECT_EQ(unpack7(p.data(), p.size()), data) << n;
  }
}

TEST(BuildFrame, HeaderIdAndCode) {
  EXPECT_EQ(MidiBridge::build_frame(1, 0xFF, {}), (Bytes{0xF0, 0x00, 0x7E, 0x51, 0x58, 0x00, 0x01, 0xFF, 0xF7}));
  // The id is split into two 7-bit halves, high half first: 200 = 1 * 128 + 72, hence 0x01 and
  // 0x48.
  const Bytes frame = MidiBridge::build_frame(200, 0x02, {});
  EXPECT_EQ(frame[5], 0x01);
  EXPECT_EQ(frame[6], 0x48);
  EXPECT_TRUE(is_bridge_frame(frame.data(), frame.size()));
  // This one has the right prefix but only one id byte, so it is too short; the next one is long
  // enough but differs in its second byte.
  const Bytes short_frame{0xF0, 0x00, 0x7E, 0x51, 0x58, 0x00, 0xF7};
  EXPECT_FALSE(is_bridge_frame(short_frame.data(), short_frame.size()));
  const Bytes foreign{0xF0, 0x7D, 0x7E, 0x51, 0x58, 0x00, 0x01, 0xF7};
  EXPECT_FALSE(is_bridge_frame(foreign.data(), foreign.size()));
}

TEST(CommandTable, ExactNamesOnly) {
  EXPECT_EQ(command_code("ping"), 0xFF);
  EXPECT_EQ(command_code("get_session_info"), 0x01);
  EXPECT_EQ(command_code("set_mixer_eq"), 0x29);
  EXPECT_EQ(command_code("get_focused_window"), 0x71);
  EXPECT_FALSE(command_code("Ping").has_value());
  EXPECT_FALSE(command_code("render_project").has_value());
}

class MidiBridgeTest : public ::testing::Test {
 protected:
  MidiBridgeTest() {
    host.set_hook(FHD_SendSysEx, [](const test_host::DispatchCall&) { return 0; });
  }

  void send(const std::string& name, const std::string& id, const json& params = json()) {
    bridge.send_command(name, ReplyTo{id, 3}, params);
  }

  // Frames the host got, without their length prefix.
  std::vector<Bytes> frames() const {
    // Each recorded payload is a 32-bit length followed by that many frame bytes. The size check
    // proves that the prefix counts the frame alone, without its own four bytes.
    std::vector<Bytes> out;
    for (const auto& c : host.calls_with_id(FHD_SendSysEx)) {
      std::int32_t length = 0;
      std::memcpy(&length, c.payload.data(), 4);
      EXPECT_EQ(static_cast<std::size_t>(length) + 4, c.payload.size());
      out.emplace_back(c.payload.begin() + 4, c.payload.end());
    }
    return out;
  }

  // Builds an answer in the layout of a request, with the status in the place of the command code.
  // The id must match a pending request for the bridge to produce a reply.
  void answer(std::uint16_t id, std::uint8_t status, const std::string& text) {
    Bytes frame{0xF0,  0x00, 0x7E, 0x51, 0x58, static_cast<std::uint8_t>(id >> 7), static_cast<std::uint8_t>(id & 0x7F),
                status};
    const Bytes packed = pack7(Bytes(text.begin(), text.end()));
    frame.insert(frame.end(), packed.begin(), packed.end());
    frame.push_back(0xF7);
    bridge.on_sysex(frame.data(), frame.size());
  }

  // Empty when the ring holds nothing. The connection check matches the 3 that send() puts in, so
  // it shows that the bridge carries the client's connection through to the reply.
  std::optional<json> reply() {
    auto e = ring.pop();
    if (!e) return std::nullopt;
    EXPECT_EQ(e->connection, 3u);
    return json::parse(e->text);
  }

  test_host::FakeHost host;
  MessageRing ring;
  // The bridge reads time through the lambda, so advancing this field is all a test needs to do to
  // let requests age. It must stay declared before the bridge, as must the host and the ring,
  // because members are constructed in declaration order.
  Clock::time_point now = Clock::time_point() + 1h;
  MidiBridge bridge{&host, 9, ring, [this] { return now; }};
};

// Null, an empty object and an empty array all travel as no payload, leaving the bare 9-byte
// frame.
TEST_F(MidiBridgeTest, PayloadSizes) {
  send("ping", "a");
  send("get_channels", "b", json::object());
  send("get_channels", "c", json::array());
  send("set_tempo", "d", json{{"a", 1}});
  const auto f = frames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], (Bytes{0xF0, 0x00, 0x7E, 0x51, 0x58, 0x00, 0x01, 0xFF, 0xF7}));
  EXPECT_EQ(f[1].size(), 9u);
  EXPECT_EQ(f[2].size(), 9u);
  EXPECT_EQ(f[3].size(), 9u + 8u);  // {"a":1}: 7 bytes packed into 8
  EXPECT_EQ(f[3][6], 4);
  EXPECT_EQ(unpack7(f[3].data() + 8, 8), (Bytes{'{', '"', 'a', '"', ':', '1', '}'}));
  EXPECT_EQ(host.calls_with_id(FHD_SendSysEx)[0].sender, 9);
}

TEST_F(MidiBridgeTest, PayloadLimit) {
  // {"s":"xxx..."} is 8 bytes plus the string.
  send("set_channel_name", "fits", json{{"s", std::string(4096 - 8, 'x')}});
  send("set_channel_name", "big", json{{"s", std::string(4097 - 8, 'x')}});
  ASSERT_EQ(frames().size(), 1u);
  // Seven bytes of prefix and id plus the code make 8, then 4096 data bytes with (4096 + 6) / 7 =
  // 586 leading bytes, then the end byte.
  EXPECT_EQ(frames()[0].size(), 8u + 4096u + 586u + 1u);
  EXPECT_EQ(
      *reply(),
      json::parse(
          R"({"id":"big","status":"error","result":{"error":"Payload too large for SysEx transport","max_size":4096,"actual_size":4097}})"));
}

TEST_F(MidiBridgeTest, UnknownCommandAndMissingHost) {
  send("render_project", "u");
  EXPECT_EQ((*reply())["result"]["error"], "Unknown command type: render_project");
  // It shares the fixture's ring, so reply() reads its answers too. A failed send must leave
  // nothing pending, or the request would later be answered a second time by the timeout.
  MidiBridge hostless(nullptr, 0, ring);
  hostless.send_command("ping", ReplyTo{"h", 3}, json());
  EXPECT_EQ((*reply())["result"]["error"], "Failed to send SysEx to controller script");
  EXPECT_EQ(hostless.pending_count(), 0u);
}

TEST_F(MidiBridgeTest, AnswersByStatusAndPayload) {
  struct Row {
    std::uint8_t status;
    std::string payload;
    const char* reply;
  };
  // Status 1 means ok and the other values here mean error. An empty payload becomes a null
  // result, and unreadable JSON turns even status 1 into an error.
  const Row rows[] = {
      {1, "", R"({"id":"r","result":null,"status":"ok"})"},
      {1, R"({"pong":true})", R"({"id":"r","result":{"pong":true},"status":"ok"})"},
      {0, R"({"error":"no such channel"})", R"({"id":"r","result":{"error":"no such channel"},"status":"error"})"},
      {7, R"([1])", R"({"id":"r","result":[1],"status":"error"})"},
      {1, "not json{", R"({"id":"r","result":{"error":"Failed to parse SysEx response payload"},"status":"error"})"},
  };
  std::uint16_t id = 1;
  for (const Row& row : rows) {
    send("ping", "r");
    answer(id++, row.status, row.payload);
    const auto e = ring.pop();
    ASSERT_TRUE(e.has_value()) << row.payload;
    EXPECT_EQ(e->text, row.reply);
  }
  answer(999, 1, "{}");  // stray id
  EXPECT_FALSE(ring.pop().has_value());
}

TEST_F(MidiBridgeTest, TimeOutAfterStrictlyMoreThanLimitAndLateAnswerDropped) {
  send("ping", "slow");
  now += 5000ms;
  // Exactly at the limit the request still waits; one millisecond more ends it.
  bridge.check_timeouts(5000);
  EXPECT_FALSE(reply().has_value());
  now += 1ms;
  bridge.check_timeouts(5000);
  EXPECT_EQ(
      *reply(),
      json::parse(
          R"({"id":"slow","status":"error","result":{"error":"SysEx request timed out","request_id":1,"timeout_ms":5000}})"));
  answer(1, 1, R"({"pong":true})");
  EXPECT_FALSE(reply().has_value());
}

TEST_F(MidiBridgeTest, IdsWrapAfter16383) {
  // Ids have 14 bits, so the largest is 16383. The loop uses each one up and frees it by
  // answering; the next id is then 1, as 0 is not used.
  for (int i = 0; i < 16383; ++i) {
    send("ping", "x");
    answer(static_cast<std::uint16_t>(i + 1), 1, "");
  }
  send("ping", "wrapped");
  const Bytes last = frames().back();
  EXPECT_EQ(last[5], 0x00);
  EXPECT_EQ(last[6], 0x01);
}

// A request that is still waiting keeps its id: the wrapped counter skips it rather
// than overwriting it, which would leave that request without any reply.
TEST_F(MidiBridgeTest, WrappedIdsSkipPendingRequests) {
  send("ping", "long-waiting");  // id 1 stays pending
  for (int i = 2; i <= 16383; ++i) {
    send("ping", "x");
    answer(static_cast<std::uint16_t>(i), 1, "");
  }
  // Empties the ring of the loop's replies, so that the last check sees only the answer to id 1.
  while (ring.pop()) {
  }
  send("ping", "after-wrap");
  const Bytes last = frames().back();
  EXPECT_EQ((last[5] << 7) | last[6], 2);
  EXPECT_EQ(bridge.pending_count(), 2u);
  answer(1, 1, R"({"pong":true})");
  EXPECT_EQ((*reply())["id"], "long-waiting");
}

}  // namespace
}  // namespace velarion
